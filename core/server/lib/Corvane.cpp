// The server library's entry points, bound by name by the service program.
#include "ICorvaneInterface.h"
#include "base/UserInterface.h"
#include "platform/Boundary.h"
#include "platform/Com.h"
#include "server/MainClass.h"
#include "vaultdb/VaultDbInfo.h"

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

CORVANE_EXPORT HRESULT ghInitializeServer(ICorvaneInterface* host) {
  try {
    gpoGetUserInterface()->mvSetHost(host);
    MainClass* main = gpoGetMainClass();
    HRESULT hr = main->mhStartup();
    if (hr < 0) main->mvCleanUp();
    return hr;
  } catch (...) {
    plat::reportCaughtException("ghInitializeServer");  // logged here; the service reads the code
    return E_UNEXPECTED;
  }
}

CORVANE_EXPORT HRESULT ghStartServer(ICorvaneInterface* host) {
  try {
    gpoGetUserInterface()->mvSetHost(host);
    MainClass* main = gpoGetMainClass();
    HRESULT hr = main->mhStartup();
    if (hr < 0) {
      main->mvCleanUp();
      return hr;
    }
    main->mvRunServer();
    return hr;
  } catch (...) {
    plat::reportCaughtException("ghStartServer");  // logged here; the service reads the code
    return E_UNEXPECTED;
  }
}

CORVANE_EXPORT HRESULT ghStartServerEx() { return E_NOTIMPL; }

CORVANE_EXPORT HRESULT ghStopServer() {
  try {
    gpoGetMainClass()->mvStop();
    return 0;
  } catch (...) {
    plat::reportCaughtException("ghStopServer");  // logged here; the service reads the code
    return E_UNEXPECTED;
  }
}

CORVANE_EXPORT HRESULT ghSettingsChanged() {
  try {
    if (plat::Event* ev = gpoGetMainClass()->mpoGetSettingsChangedEvent()) ev->set();
    // What the rooms keep of the settings is read again at its next use.
    serverSignals().callListeners(kServerEventSettingsChanged, 0);
    // One line at every level, so that an administrator who sent the notice sees it taken.
    std::vector<std::string> vaults;
    gvGetVaultNames(vaults);
    gpoGetUserInterface()->mvLogInformation(
        "Settings changed notice received: the server's settings are read again at their next use, the "
        "replicated users' settings are sent again (" +
            std::to_string(vaults.size()) + (vaults.size() == 1 ? " vault" : " vaults") + " registered).",
        "ghSettingsChanged", 0, kCatServerControl, 0);
    return 0;
  } catch (...) {
    plat::reportCaughtException("ghSettingsChanged");  // logged here; the service reads the code
    return E_UNEXPECTED;
  }
}
