// The entry points of the setup wizard library libCVSetupWizard.so, which the
// configuration program loads (dlopen, absolute path) for its first-installation modes
// and the command cvsetup uses for the silent installation. Texts are UTF-8.
//
// A setup runs in two stages: DoSetupSteps (the pages) or SilentInstall (no window)
// keeps the answers in the hand-off tree InstallSettings below the server key; then
// SaveSettings applies them to the live settings (all or nothing) and removes the
// hand-off tree with CleanupReg.
//
// Results: kSetupSuccess (0), kSetupCancelled (1602), kSetupFailed (1603), and for
// SilentInstallChecked kSetupSettingsKept (3).
#pragma once

#define CV_SETUP_EXPORT __attribute__((visibility("default")))

extern "C" {

// The answers a silent setup is given, as SilentInstallChecked names them.
enum SetupAnswer {
  kAnswerRootFolder = 0,
  kAnswerAdminPassword = 1,
  kAnswerSqlLogin = 2,
  kAnswerSqlPassword = 3,
  kAnswerCanCreate = 4,
  kAnswerCanAttach = 5,
};

// One given answer a setup would not apply because the server has the setting already
// (wizard/KeptSettings.h). The texts live for the call of the callback only; `holds`
// never shows a secret.
struct SetupKeptAnswer {
  enum SetupAnswer answer;
  int differs;          // 1: differs from the stored setting; 0: a password, kept without a comparison
  const char* setting;  // the setting as an administrator finds it
  const char* holds;    // what it holds now ("" for a password)
  const char* change;   // how to change it instead
};
typedef void (*SetupKeptFn)(void* context, const struct SetupKeptAnswer* kept);

// Removes InstallSettings (and the secrets its values name); then the server key when
// nothing else is left in it. A cancelled first installation thus leaves the server key
// with its empty Vaults sub-key.
CV_SETUP_EXPORT void CleanupReg();

// Shows the wizard's pages over the answers loaded from the live settings and
// InstallSettings and keeps the answers in InstallSettings. `libraryPath` is not used;
// `dataFolder` is the proposed archive root folder (an answer kept from an earlier run
// wins); `language` is the text language ("GB" when empty or null); `flag` is kept.
// 0 when the pages were finished and the answers kept, 1602 when cancelled (the
// hand-off tree is removed), 1603 when the answers could not be kept.
CV_SETUP_EXPORT int DoSetupSteps(const char* libraryPath, const char* dataFolder, const char* language, int flag);

// Applies the answers kept in InstallSettings to the live settings, all or nothing, and
// removes InstallSettings in every case. 0, or 1603 when a step failed (the message
// names the step; nothing of the apply stays) or no answers were kept (nothing is
// written).
CV_SETUP_EXPORT int SaveSettings();

// Keeps the answers of a first installation without any window: the archive root
// folder (made when missing; the service account gets full access to it), the password
// of the own user Admin (empty allowed: kept as a confirmed blank password), and the
// default SQL login of new vaults with its password (none when the login is empty or
// null; no login is made up). The other answers keep their defaults, and SaveSettings
// applies only what the live settings still lack. 0, or 1603.
CV_SETUP_EXPORT int SilentInstall(const char* rootFolder, const char* adminPassword, const char* sqlLogin,
                                  const char* sqlPassword);

// SilentInstall that never reports success for an answer it drops. First each given
// answer the setup would not apply is told to `tell` (when not null), in page order;
// `given` has the bit (1 << SetupAnswer) of each answer the caller was given, the others
// are its defaults and are not compared (an empty SQL login is none given). When one of
// them differs from the stored setting nothing is kept and the result is
// kSetupSettingsKept (3, also the exit status of the commands that run it); a password
// where one is stored is only told (differs 0). Otherwise as SilentInstall: 0 or 1603.
// Given the same answers as stored (a script run twice) it succeeds.
CV_SETUP_EXPORT int SilentInstallChecked(const char* rootFolder, const char* adminPassword, const char* sqlLogin,
                                         const char* sqlPassword, unsigned given, SetupKeptFn tell, void* context);

}  // extern "C"
