// The entry points of the setup wizard library libCVSetupWizard.so, which the
// configuration program loads (dlopen, absolute path) for its first-installation modes
// and the command cvsetup uses for the silent installation. Texts are UTF-8.
//
// A setup runs in two stages: DoSetupSteps (the pages) or SilentInstall (no window)
// keeps the answers in the hand-off tree InstallSettings below the server key; then
// SaveSettings applies them to the live settings (all or nothing) and removes the
// hand-off tree with CleanupReg.
//
// Results: kSetupSuccess (0), kSetupCancelled (1602), kSetupFailed (1603).
#pragma once

#define CV_SETUP_EXPORT __attribute__((visibility("default")))

extern "C" {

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

}  // extern "C"
