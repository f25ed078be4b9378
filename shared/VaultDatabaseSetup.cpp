#include "VaultDatabaseSetup.h"

#include <cstring>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// 64 hexadecimal digits from two random (version 4) GUIDs: 244 random bits.
std::string randomPassword() {
  std::string text;
  for (int i = 0; i < 2; ++i)
    for (char c : plat::guidToString(plat::newGuid(), false, false))
      if (c != '-') text += c;
  return text;
}

}  // namespace

HRESULT ghSetUpVaultDatabase(const VaultDatabaseSetup& setup, std::string& problem) {
  const bool sqlite = setup.server.empty() || plat::asciiIEquals(setup.server, "(local)");
  if (!sqlite && setup.sqlUser.empty()) {
    problem = "a vault on the database server " + setup.server +
              " needs its SQL account (the account of that server its users connect with)";
    return E_INVALIDARG;
  }
  const std::string database = setup.database.empty() ? setup.vault + ".sqlite" : setup.database;
  if (sqlite && database.find('/') != std::string::npos) {
    problem = "the database name of a vault on SQLite is a file name in the vault folder";
    return E_INVALIDARG;
  }
  std::string user = setup.sqlUser, password = setup.sqlPassword;
  if (user.empty()) {
    user = "corvane-" + plat::toLower(setup.vault);
    password = randomPassword();
  }
  HRESULT hr = ghSetSqlCredentials(setup.vault, user, password);
  plat::wipeSecret(password);
  if (FAILED(hr)) {
    problem = "storing the vault's SQL account";
    return hr;
  }
  const std::string settingsPath = setup.vaultFolder + "/" + setup.vault + ".keshdb";
  const std::string settings = "[General]\nServer=" + setup.server + "\nSQLDbName=" + database +
                               "\nFileVersion=9.0\nVaultID=" + setup.vaultId + "\n";
  if (int err = plat::writeFileAtomic(settingsPath, settings, 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure)) {
    problem = "writing " + settingsPath + ": " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  if (plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + setup.vault, settings::kVaultFolder.value,
                         settingsPath) != ERROR_SUCCESS) {
    problem = "writing the settings file's path to the vault key";
    return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  return S_OK;
}
