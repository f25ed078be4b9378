/*
 * Probes the server's registry key and turns the outcome into the warning text, with the state
 * passed between the two functions as a plain value.
 */
#include "app/StartupRefusal.h"

#include "RegistryKeys.h"
#include "platform/Registry.h"

namespace gui::app {

ServerKeyState serverKeyState() {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(key);
    return ServerKeyState::Readable;
  }
  // The error code decides: a key or path that was not found means not set up, and every other
  // failure, not just denied access, counts as Refused, so the user then reads the text about
  // rights.
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? ServerKeyState::Missing : ServerKeyState::Refused;
}

QString startupRefusalText(ServerKeyState state, const std::string& stateRoot) {
  switch (state) {
    case ServerKeyState::Readable:
      return {};
    case ServerKeyState::Missing:
      return QStringLiteral(
                 "The Corvane server on this computer is not set up yet: its state root \"%1\" holds no "
                 "server settings.\n\nRun the setup first (\"CorvaneGUI /setup\", or \"cvsetup\" for "
                 "a setup without pages; see the manual pages CorvaneGUI(1) and cvsetup(1)), then "
                 "start this program again.")
          .arg(QString::fromStdString(stateRoot));
    case ServerKeyState::Refused:
      break;
  }
  return QStringLiteral(
      "You are not permitted to change the Corvane configuration.\nYou must log in as a user with "
      "administrative rights to run this tool.");
}

}  // namespace gui::app
