#include "OwnUsers.h"

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// The keys of kAtOwnUsers: the server's own users and a vault's.
constexpr size_t kOwnUsersOfServer = 0;
constexpr size_t kOwnUsersOfVault = 1;

bool usesOwnUsers(HKEY vaultKey) {
  DWORD useDefault = 1;
  return settings::glReadDword(vaultKey, settings::kUseDefaultUsers, useDefault) == ERROR_SUCCESS && useDefault == 0;
}

}  // namespace

bool gbVaultHasOwnUsers(const std::string& vaultName) {
  if (!gbIsValidVaultName(vaultName)) return false;
  const std::string vaultPath = std::string(kVaultsKey) + "\\" + vaultName;
  CRegKey vaultKey;
  if (vaultKey.Open(HKEY_LOCAL_MACHINE, vaultPath, KEY_READ) != ERROR_SUCCESS || !usesOwnUsers(vaultKey)) return false;
  CRegKey users;
  if (users.Open(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kAdministrator, kOwnUsersOfVault, vaultName),
                 KEY_READ) != ERROR_SUCCESS)
    return false;
  // A text that is not empty names a password.
  std::string stored;
  return settings::glReadString(users, settings::kAdministrator, stored) == ERROR_SUCCESS && !stored.empty();
}

HRESULT ghRemoveOwnUser(const std::string& vaultName, const std::string& userName, OwnUsersKey& from) {
  if (!gbIsValidVaultName(vaultName) || userName.empty() || plat::iequals(userName, settings::kAdministrator.value))
    return E_INVALIDARG;
  const std::string vaultPath = std::string(kVaultsKey) + "\\" + vaultName;
  CRegKey vaultKey;
  if (vaultKey.Open(HKEY_LOCAL_MACHINE, vaultPath, KEY_READ) != ERROR_SUCCESS) return E_ZLC_VAULT_DOESNT_EXIST;
  const bool own = usesOwnUsers(vaultKey);
  DWORD type = REG_NONE, size = 0;
  const std::string usersPath =
      settings::gzSettingKey(settings::kAdministrator, own ? kOwnUsersOfVault : kOwnUsersOfServer, vaultName);
  CRegKey users;
  if (users.Open(HKEY_LOCAL_MACHINE, usersPath, KEY_READ | KEY_SET_VALUE) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  if (RegQueryValueEx(users, userName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return E_KESH_INVALID_USER_NAME;
  std::vector<uint8_t> data(size);
  std::string secret;
  if (type == REG_SZ && RegQueryValueEx(users, userName, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
    data.resize(size);
    secret = plat::fromUtf16leToNul(data);
  }
  if (RegDeleteValue(users, userName) != ERROR_SUCCESS) return E_ZLC_CANT_WRITE_TO_REGISTRY;
  if (plat::isSecretName(secret)) plat::secretRemove(secret);
  from = own ? OwnUsersKey::Vault : OwnUsersKey::Server;
  return S_OK;
}
