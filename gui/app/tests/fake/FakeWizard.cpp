// A stand-in setup wizard library for the configuration program's tests. Every entry
// point appends one line to the file named by CVFAKEWIZ_RECORD: its name and its
// arguments, separated by '|'. Results come from the environment: CVFAKEWIZ_RESULT for
// DoSetupSteps, SilentInstall and SilentInstallChecked, CVFAKEWIZ_SAVE for SaveSettings
// (decimal, default 0). CVFAKEWIZ_HELD=TEXT makes SilentInstallChecked tell a given root
// folder that differs from the stored one, which holds TEXT, and refuse (3).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "wizard/SetupWizard.h"

namespace {

void record(const std::string& line) {
  const char* path = std::getenv("CVFAKEWIZ_RECORD");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int result(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : 0;
}

std::string text(const char* s) { return s ? s : "<null>"; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int DoSetupSteps(const char* library, const char* data, const char* language,
                                                        int flags) {
  record("DoSetupSteps|" + text(library) + "|" + text(data) + "|" + text(language) + "|" + std::to_string(flags));
  return result("CVFAKEWIZ_RESULT");
}

__attribute__((visibility("default"))) int SilentInstall(const char* data, const char* adminPassword,
                                                         const char* sqlLogin, const char* sqlPassword) {
  record("SilentInstall|" + text(data) + "|" + text(adminPassword) + "|" + text(sqlLogin) + "|" + text(sqlPassword));
  return result("CVFAKEWIZ_RESULT");
}

__attribute__((visibility("default"))) int SilentInstallChecked(const char* data, const char* adminPassword,
                                                                const char* sqlLogin, const char* sqlPassword,
                                                                unsigned given, SetupKeptFn tell, void* context) {
  record("SilentInstallChecked|" + text(data) + "|" + text(adminPassword) + "|" + text(sqlLogin) + "|" +
         text(sqlPassword) + "|" + std::to_string(given));
  const char* held = std::getenv("CVFAKEWIZ_HELD");
  if (!held || !*held) return result("CVFAKEWIZ_RESULT");
  const SetupKeptAnswer kept{kAnswerRootFolder, 1, "the archive root folder setting", held, "add it beside"};
  if (tell) tell(context, &kept);
  return 3;
}

__attribute__((visibility("default"))) int SaveSettings() {
  record("SaveSettings");
  return result("CVFAKEWIZ_SAVE");
}

__attribute__((visibility("default"))) void CleanupReg() { record("CleanupReg"); }
}
