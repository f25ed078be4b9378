// Fuzz target of the control client's reply readers: any bytes as an event-log reply,
// a work's data, a list of work ids, a message-box question a check's status record and a replication test's answer. A
// reader either refuses the bytes with a reason or gives entries whose texts lie within the input; it never reads past
// the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ControlClient.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ControlReplyFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem;
  std::vector<cvclient::EventLogEntry> entries;
  if (cvclient::gbParseEventLog(data, size, entries, problem)) {
    size_t texts = 0;
    for (const auto& e : entries) texts += e.source.size() + e.routine.size() + e.message.size();
    // UTF-8 of UTF-16 text takes at most 3 bytes per 2 bytes of input.
    if (texts > size * 3 / 2 + 3) fault("event-log texts longer than the reply could hold");
  } else if (problem.empty()) {
    fault("an event-log reply refused without a reason");
  }
  problem.clear();
  cvclient::WorkData work;
  if (!cvclient::gbParseWorkData(data, size, work, problem) && problem.empty())
    fault("a work's data refused without a reason");
  problem.clear();
  std::vector<int32_t> ids;
  if (cvclient::gbParseWorkIds(data, size, ids, problem)) {
    if (ids.size() * 4 != size) fault("work ids that do not account for the reply");
  } else if (problem.empty()) {
    fault("work ids refused without a reason");
  }
  problem.clear();
  std::string question;
  int32_t type = 0;
  if (cvclient::gbParseMsgBoxQuestion(data, size, question, type, problem)) {
    if (question.size() > size * 3 / 2 + 3) fault("a question longer than the reply could hold");
  } else if (problem.empty()) {
    fault("a question refused without a reason");
  }
  problem.clear();
  cvclient::CheckRecord record;
  if (cvclient::gbParseCheckRecord(data, size, record, problem)) {
    if (record.text.size() > size * 3 / 2 + 3) fault("a status text longer than the record could hold");
  } else if (problem.empty()) {
    fault("a status record refused without a reason");
  }
  problem.clear();
  std::string testText;
  HRESULT test = S_OK;
  if (cvclient::gbParseTestReplication(data, size, test, testText, problem)) {
    if (size < 8 || testText.size() > (size - 8) * 3 / 2) fault("a test text longer than the reply could hold");
  } else if (problem.empty()) {
    fault("a replication test's answer refused without a reason");
  }
  return 0;
}
