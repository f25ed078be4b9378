#pragma once
// The setup wizard library, libCVSetupWizard.so, loaded from this program's own folder
// for "/setup" and "/setupsilent" and freed afterwards. Its entry points (C linkage,
// UTF-8 texts):
//
//   int  DoSetupSteps(const char* libraryPath, const char* dataFolder, const char* language, int flags);
//   int  SilentInstall(const char* dataFolder, const char* adminPassword, const char* sqlLogin,
//                      const char* sqlPassword);
//   int  SilentInstallChecked(... the four texts, unsigned given, SetupKeptFn tell, void* context);
//   int  SaveSettings(void);
//   void CleanupReg(void);
//
// Results: 0 done, 1602 cancelled, 1603 failed, 3 (the silent installation) a given
// answer differs from a setting the server has. A library that cannot be loaded or
// lacks an entry point gives 0 and a message (none for a silent installation that
// cannot load it).
#include <functional>
#include <ostream>
#include <string>

#include "kit/Prompter.h"
#include "wizard/SetupWizard.h"

namespace gui::app {

using DoSetupStepsFn = int (*)(const char*, const char*, const char*, int);
using SilentInstallFn = int (*)(const char*, const char*, const char*, const char*);
using SilentInstallCheckedFn = decltype(&SilentInstallChecked);
using SaveSettingsFn = int (*)();
using CleanupRegFn = void (*)();

inline constexpr const char* kWizardLibraryName = "libCVSetupWizard.so";

struct SilentAnswers {
  std::string dataFolder;  // empty: the default data folder
  std::string adminPassword;
  std::string sqlLogin;  // empty: none (no SQL login is made up)
  std::string sqlPassword;
  bool adminPasswordGiven = false;  // from /adminpwdfile (else the empty default)
  bool sqlPasswordGiven = false;    // from /sqlpwdfile
};

class WizardLibrary {
 public:
  // `folder`: where the library lies (this program's folder); `dataFolder`: the
  // default data folder (defaultDataFolder() of Startup.h); `productName` for
  // the messages; `startService` runs after a successful "/setup" when the service
  // is stopped.
  WizardLibrary(std::string folder, std::string dataFolder, std::string productName, Prompter& prompter,
                std::function<void()> startService);

  int runSetupWizard(const std::string& language);
  // The silent installation (SilentInstallChecked, then SaveSettings). An answer given
  // for a setting the server has already is named on `err` with the switch that gave it,
  // what the setting holds and how to change it; when one differs nothing is written and
  // the result is 3. Answers left to their defaults are not compared.
  int runSilentInstall(SilentAnswers answers, std::ostream& err);

  std::string libraryPath() const { return folder_ + "/" + kWizardLibraryName; }
  const std::string& defaultDataFolder() const { return dataFolder_; }

 private:
  void showCorrupt();

  std::string folder_, dataFolder_, productName_;
  Prompter& prompter_;
  std::function<void()> startService_;
};

}  // namespace gui::app
