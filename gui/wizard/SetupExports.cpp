// SilentInstall, SilentInstallChecked, SaveSettings and CleanupReg: the stages of a
// setup that need no window.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "kit/QMessageBoxPrompter.h"
#include "platform/EventLog.h"
#include "platform/Process.h"
#include "platform/SecretStore.h"
#include "wizard/KeptSettings.h"
#include "wizard/SetupPrompter.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
gui::Prompter* gPrompter = nullptr;

std::string text(const char* s) { return s ? s : ""; }

// Deletes every sub-key of the held key (a deleted one shifts the rest down, so the
// index moves on only past one that cannot be deleted).
void deleteSubKeys(Registry& key) {
  std::string name;
  for (DWORD i = 0; key.mbEnumKey(i, &name);)
    if (!key.mbDeleteKeyTree(name.c_str())) ++i;
}

// The secrets the hand-off tree names go with it.
void removeHandOffSecrets() {
  for (const settings::Setting* value :
       {&settings::kInstallSharePasswordName, &settings::kInstallAdminPasswordName,
        &settings::kInstallDirectoryPasswordName, &settings::kInstallSqlPasswordName}) {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(*value).c_str(), KEY_READ)) continue;
    std::string guid;
    if (settings::glReadString(key.hKey, *value, guid) == ERROR_SUCCESS && plat::isSecretName(guid))
      plat::secretRemove(guid);
  }
}

}  // namespace

void gvSetSetupPrompter(gui::Prompter* prompter) { gPrompter = prompter; }

void gvTellSetupFailure(const std::string& detail) {
  const QString message =
      QStringLiteral("Could not save configuration data to the registry.\nThe installation will be aborted.");
  std::fprintf(stderr, "setup: %s\n", detail.c_str());
  if (gPrompter) {
    gPrompter->error(message + "\n\n" + QString::fromStdString(detail));
  } else if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    gui::QMessageBoxPrompter prompter;
    prompter.error(message + "\n\n" + QString::fromStdString(detail));
  }
}

extern "C" CV_SETUP_EXPORT void CleanupReg() {
  removeHandOffSecrets();
  Registry product;
  if (!product.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, KEY_ALL_ACCESS)) return;
  Registry server;
  if (!server.mbOpen(product.hKey, "Corvane", KEY_ALL_ACCESS)) return;
  {
    Registry install;
    if (install.mbOpen(HKEY_LOCAL_MACHINE, gzInstallSettingsKey().c_str(), kReadWrite)) deleteSubKeys(install);
  }
  RegDeleteKey(HKEY_LOCAL_MACHINE, gzInstallSettingsKey());
  // The server key goes only when it has nothing left: a value that cannot be read (a
  // name too long for a reader) still counts.
  DWORD subKeys = 0, values = 0;
  if (RegQueryInfoKey(server.hKey, &subKeys, &values) != ERROR_SUCCESS || subKeys != 0 || values != 0) return;
  server.mvClose();
  {
    Registry again;
    if (again.mbOpen(product.hKey, "Corvane", KEY_ALL_ACCESS)) deleteSubKeys(again);
  }
  RegDeleteKey(product.hKey, "Corvane");
  // An emptied product key stays: it is the product's, not the setup's.
}

namespace {

// One information line in the server's event log that says what the setup applied and
// how much, so that an administrator finds it beside the server's own messages. A part
// whose setting the server had already is named unchanged, never counted as nothing.
void logApplied(const WizardData& data) {
  std::string vaults;
  for (const std::string& name : data.mvRegisteredVaults()) vaults += (vaults.empty() ? "" : ", ") + name;
  const bool rootFolder = data.mbPageNeeded(WizardPage::RootFolder);
  std::string text = "Setup applied: archive root folder " + (rootFolder ? data.rootFolder : std::string("unchanged"));
  if (data.mbPageNeeded(WizardPage::CVAccess))
    text += "; " + std::to_string(data.canCreate.size()) + " account(s) may create vaults, " +
            std::to_string(data.canAttach.size()) + " may attach them";
  else
    text += "; who may create and attach vaults unchanged";
  text += data.mbPageNeeded(WizardPage::AdminPwd) ? "; Admin password set" : "; Admin password unchanged";
  if (rootFolder)
    text += "; " + std::to_string(data.mvRegisteredVaults().size()) + " vault(s) found in the root folder registered" +
            (vaults.empty() ? std::string() : " (" + vaults + ")") + ", " +
            std::to_string(data.mvSkippedVaults().size()) + " already registered.";
  else
    text += "; registered vaults unchanged.";
  plat::EventLogEntry entry;
  // Signed by the program that ran the setup: cvsetup for its silent installation, the
  // configuration program for its wizard and /setupsilent.
  const std::string program = std::filesystem::path(plat::executablePath()).filename().string();
  entry.source = program.empty() ? "CVSetupWizard" : program;
  entry.strings = {text};
  plat::eventLogAppend(kServerEventLogName, entry);  // a log that cannot be written costs the setup nothing
}

}  // namespace

extern "C" CV_SETUP_EXPORT int SaveSettings() {
  {
    // Without kept answers there is nothing to apply: the defaults are no answers.
    Registry install;
    if (!install.mbOpen(HKEY_LOCAL_MACHINE, gzInstallSettingsKey().c_str(), KEY_READ)) {
      gvTellSetupFailure("no answers are kept in InstallSettings; nothing was applied");
      return kSetupFailed;
    }
  }
  WizardData data;
  data.mvLoad();
  int result = kSetupSuccess;
  if (!data.mbApply()) {
    const auto step = data.moFailedStep();
    gvTellSetupFailure(std::string("applying the answers failed") +
                       (step ? std::string(" at step ") + gzWizardPageName(*step) : std::string()) + ": " +
                       data.mzFailure() + "; the settings are as they were");
    result = kSetupFailed;
  }
  for (const std::string& name : data.mvSkippedVaults())
    std::fprintf(stderr,
                 "setup: the folder of vault %s was not registered: a vault of that name is registered already\n",
                 name.c_str());
  if (result == kSetupSuccess) logApplied(data);
  CleanupReg();
  return result;
}

extern "C" CV_SETUP_EXPORT int SilentInstall(const char* rootFolder, const char* adminPassword, const char* sqlLogin,
                                             const char* sqlPassword) {
  WizardData data;
  data.mvLoad();
  data.rootFolder = text(rootFolder);
  data.adminPassword = text(adminPassword);
  data.sqlUsername = text(sqlLogin);
  data.sqlPassword = text(sqlPassword);
  data.loginType = 0;
  data.blankPassword = data.adminPassword.empty() ? 1 : 0;
  // A root folder on this computer: made when missing, with full access for the service.
  if (!data.rootFolder.empty() && data.rootFolder.front() == '/') {
    data.compName = "<local>";
    data.createPath = data.rootFolder;
    data.realRootPath = data.rootFolder;
    data.setSystem = true;
  }
  return data.mbSaveInstallSettings() ? kSetupSuccess : kSetupFailed;
}

extern "C" CV_SETUP_EXPORT int SilentInstallChecked(const char* rootFolder, const char* adminPassword,
                                                    const char* sqlLogin, const char* sqlPassword, unsigned given,
                                                    SetupKeptFn tell, void* context) {
  auto isGiven = [given](SetupAnswer answer) { return (given & (1u << answer)) != 0; };
  GivenAnswers answers;
  if (isGiven(kAnswerRootFolder)) answers.rootFolder = text(rootFolder);
  answers.adminPassword = isGiven(kAnswerAdminPassword);
  if (isGiven(kAnswerSqlLogin)) answers.sqlUser = text(sqlLogin);
  bool differs = false;
  for (const KeptSetting& kept : gvSettingsKept(answers)) {
    differs = differs || kept.differs;
    if (!tell) continue;
    const SetupKeptAnswer told = goToldAnswer(kept);
    tell(context, &told);
  }
  if (differs) return kSetupSettingsKept;
  return SilentInstall(rootFolder, adminPassword, sqlLogin, sqlPassword);
}
