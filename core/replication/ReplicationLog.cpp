/*
 * Builds the two-part log lines of replication and hands them to the server's log sink. The
 * information and warning functions ask the sink whether the level passes before they put the text
 * together, while the error function has no level and writes at once. Those that take an object
 * let it describe itself into a string, which then serves as the detail.
 */
#include "replication/ReplicationLog.h"

#include <sstream>

#include "base/UserInterface.h"

namespace {
std::string twoLines(const std::string& message, const std::string& detail) { return message + "\n" + detail + "\n"; }
// The object's lines keep their own line breaks, and twoLines adds one more at the end.
std::string describe(const DescribedObject& object) {
  std::ostringstream out;
  object.mvDescribe(out);
  return out.str();
}
}  // namespace

void gvLogWarningWithDetail(HRESULT code, const std::string& message, const std::string& detail,
                            const std::string& source, WORD category, uint32_t level) {
  UserInterface* ui = gpoGetUserInterface();
  // The sink's warning call takes no level, so this test is the only place where the level counts.
  if (ui->mbLevelPasses(level)) ui->mvLogWarning(code, twoLines(message, detail), source, category);
}

void gvLogInformationWithDetail(const std::string& message, const std::string& detail, const std::string& source,
                                WORD category, uint32_t level) {
  UserInterface* ui = gpoGetUserInterface();
  if (ui->mbLevelPasses(level)) ui->mvLogInformation(twoLines(message, detail), source, 0, category, level);
}

void gvLogJobError(HRESULT code, const std::string& message, const DescribedObject& job, const std::string& source,
                   WORD category) {
  // With no level to test, the job is described on every call.
  gpoGetUserInterface()->mvLogError(code, twoLines(message, describe(job)), source, category);
}

void gvLogJobInformation(const std::string& message, const DescribedObject& job, const std::string& source,
                         WORD category, uint32_t level) {
  UserInterface* ui = gpoGetUserInterface();
  // The description is built only for a line that is written.
  if (ui->mbLevelPasses(level)) ui->mvLogInformation(twoLines(message, describe(job)), source, 0, category, level);
}

void gvLogJobWarning(HRESULT code, const std::string& message, const DescribedObject& job, const std::string& source,
                     WORD category, uint32_t level) {
  UserInterface* ui = gpoGetUserInterface();
  if (ui->mbLevelPasses(level)) ui->mvLogWarning(code, twoLines(message, describe(job)), source, category);
}
