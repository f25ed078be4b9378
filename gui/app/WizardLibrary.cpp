/*
 * Loads the setup library for the length of one run, calls its entry points through looked-up
 * function pointers and passes their result codes back. Both runs have two stages: the setup or
 * installation step, then SaveSettings, which is reached only when the first step returned 0. The
 * loaded handle lives until the function returns, so the pointers stay valid throughout. Failures
 * to load or to find an entry point return 0 as well, so 0 alone does not prove that anything was
 * installed.
 */
#include "app/WizardLibrary.h"

#include <dlfcn.h>

#include <QString>

#include "wizard/KeptSettings.h"

namespace gui::app {

namespace {

// The library for one run, freed at the end of the scope.
struct Loaded {
  // RTLD_NOW resolves the library's symbols here, so a missing dependency shows up as a failed
  // load and not in the middle of a setup.
  explicit Loaded(const std::string& path) : handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Loaded() {
    if (handle) ::dlclose(handle);
  }
  template <typename Fn>
  Fn find(const char* name) const {
    // Check `handle` before calling this, as a null handle would not confine the search to this
    // library. The result is null when the name is not found, and `Fn` must match the real
    // signature because the cast checks nothing.
    return reinterpret_cast<Fn>(::dlsym(handle, name));
  }
  void* handle;
};

// The switch of the command line that gives an answer.
const char* switchOf(SetupAnswer answer) {
  switch (answer) {
    case kAnswerRootFolder:
      return "/data";
    case kAnswerAdminPassword:
      return "/adminpwdfile";
    case kAnswerSqlLogin:
      return "/sqllogin";
    case kAnswerSqlPassword:
      return "/sqlpwdfile";
    default:
      return "an answer";  // the command line gives no account lists
  }
}

struct KeptReport {
  std::ostream& err;
  bool differs = false;
};

void tellKept(void* context, const SetupKeptAnswer* kept) {
  auto& report = *static_cast<KeptReport*>(context);
  // Once one answer differs the flag stays set, whatever later answers report.
  report.differs = report.differs || kept->differs;
  report.err << gzKeptAnswerLine("CorvaneGUI", switchOf(kept->answer), *kept);
}

}  // namespace

WizardLibrary::WizardLibrary(std::string folder, std::string dataFolder, std::string productName, Prompter& prompter,
                             std::function<void()> startService)
    : folder_(std::move(folder)),
      dataFolder_(std::move(dataFolder)),
      productName_(std::move(productName)),
      prompter_(prompter),
      startService_(std::move(startService)) {}

void WizardLibrary::showCorrupt() {
  prompter_.error(QStringLiteral("The dynamic link library '%1' is corrupt.\nPlease repair/reinstall %2.")
                      .arg(QString::fromStdString(libraryPath()), QString::fromStdString(productName_)));
}

int WizardLibrary::runSetupWizard(const std::string& language) {
  const std::string path = libraryPath();
  ::dlerror();
  Loaded library(path);
  if (!library.handle) {
    QString text = QStringLiteral("Could not load the dynamic link library '%1'.\nPlease repair/reinstall %2.")
                       .arg(QString::fromStdString(path), QString::fromStdString(productName_));
    // The error text is cleared before the load, so what is read here belongs to this attempt.
    if (const char* why = ::dlerror()) text += QStringLiteral("\n\nSystem error:\n") + QString::fromUtf8(why);
    prompter_.error(text);
    return 0;
  }
  auto doSetupSteps = library.find<DoSetupStepsFn>("DoSetupSteps");
  if (!doSetupSteps) {
    showCorrupt();
    return 0;
  }
  const std::string data = defaultDataFolder();
  if (int result = doSetupSteps(path.c_str(), data.c_str(), language.c_str(), 0); result != 0) return result;
  auto saveSettings = library.find<SaveSettingsFn>("SaveSettings");
  if (!saveSettings) {
    showCorrupt();
    return 0;
  }
  const int result = saveSettings();
  if (startService_) startService_();
  return result;
}

int WizardLibrary::runSilentInstall(SilentAnswers answers, std::ostream& err) {
  // One bit per answer the user really gave. The data folder's bit must be taken before the
  // default is filled in below, or the default would count as given. Passwords use their own
  // flags, so an empty password that was given still sets its bit.
  unsigned given = 0;
  if (!answers.dataFolder.empty()) given |= 1u << kAnswerRootFolder;
  if (answers.adminPasswordGiven) given |= 1u << kAnswerAdminPassword;
  if (!answers.sqlLogin.empty()) given |= 1u << kAnswerSqlLogin;
  if (answers.sqlPasswordGiven) given |= 1u << kAnswerSqlPassword;
  if (answers.dataFolder.empty()) answers.dataFolder = defaultDataFolder();
  Loaded library(libraryPath());
  if (!library.handle) return 0;
  auto silentInstall = library.find<SilentInstallCheckedFn>("SilentInstallChecked");
  if (!silentInstall) {
    showCorrupt();
    return 0;
  }
  KeptReport report{err};
  const int result = silentInstall(answers.dataFolder.c_str(), answers.adminPassword.c_str(), answers.sqlLogin.c_str(),
                                   answers.sqlPassword.c_str(), given, tellKept, &report);
  // Written after the call, so it follows the lines that tellKept wrote during it.
  if (report.differs) err << gzNothingWrittenLine("CorvaneGUI");
  // The answers' passwords are not kept beyond the call.
  std::fill(answers.adminPassword.begin(), answers.adminPassword.end(), '\0');
  std::fill(answers.sqlPassword.begin(), answers.sqlPassword.end(), '\0');
  if (result != 0) return result;
  auto saveSettings = library.find<SaveSettingsFn>("SaveSettings");
  if (!saveSettings) {
    showCorrupt();
    return 0;
  }
  return saveSettings();
}

}  // namespace gui::app
