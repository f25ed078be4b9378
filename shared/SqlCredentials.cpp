/*
 * Reads and writes the SQL account and the administrator password, which are split between two
 * places: the registry holds the user name and a generated secret name, and the secret store holds
 * the password under that name. Readers therefore go through the registry first and then to the
 * store. Writers reuse the existing secret name or register a new one before they store the
 * password. Exceptions of type plat::ComError from the store are turned into result codes here.
 */
#include "SqlCredentials.h"

#include <string.h>  // explicit_bzero

#include <vector>

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

constexpr size_t kMaxPwGuidChars = 63;

// A REG_SZ or REG_EXPAND_SZ value as stored, up to its first NUL, of at most maxChars
// UTF-16 units; false for anything else.
bool readText(HKEY key, const char* name, size_t maxChars, std::string& text) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query asks only for type and size, the second fetches the data. If the value grew in
  // between, the second query fails and the value counts as unreadable.
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<uint8_t> data(size);
  if (size && RegQueryValueEx(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  // The second query reports the bytes it really wrote, which may be fewer when the value shrank.
  data.resize(size);
  std::string value = plat::fromUtf16leToNul(data);
  // The limit is in UTF-16 units, not bytes: 127 letters "é" take 254 bytes in UTF-8 but count as
  // 127.
  if (plat::utf16Length(value) > maxChars) return false;
  text = std::move(value);
  return true;
}

std::string vaultKeyPath(const std::string& vaultName) { return std::string(kVaultsKey) + "\\" + vaultName; }

}  // namespace

SqlAccountRead geReadSqlAccount(const std::string& keyPath, size_t maxUserChars, std::string& user,
                                std::string& password, HRESULT& secretError) {
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE) != ERROR_SUCCESS) return SqlAccountRead::NoKey;
  std::string name, guid;
  if (!readText(key, settings::kSqlUsername.value, maxUserChars, name) ||
      !readText(key, settings::kSqlPasswordName.value, kMaxPwGuidChars, guid))
    return SqlAccountRead::Missing;
  try {
    // The secret is fetched into a local before any output is touched, so an exception leaves
    // `user` and `password` as they were.
    std::string secret = gzRetrievePrivateData(guid);
    user = std::move(name);
    // The old password's characters are wiped before the string is given its new content.
    plat::wipeSecret(password);
    password = std::move(secret);
    return SqlAccountRead::Found;
  } catch (const plat::ComError& e) {
    secretError = e.Error();
    return SqlAccountRead::SecretFailed;
  }
}

HRESULT ghReadSqlCredentials(const std::string& vaultName, std::string& user, std::string& password) {
  // The name is checked before it becomes part of a registry path.
  if (!vaultName.empty() && !gbIsValidVaultName(vaultName)) return E_ZLC_VAULT_DOESNT_EXIST;
  // A Missing outcome leaves `result` alone. If the vault's secret cannot be read and the server's
  // values are missing, E_ZLC_BAD_SQL_ACCOUNT from the first pass is returned; if both passes find
  // values missing, this initial code is.
  HRESULT result = E_ZLC_CANT_READ_REGISTRY;
  std::string path = vaultName.empty() ? std::string(kServerKey) : vaultKeyPath(vaultName);
  // Allows one more pass, on the server key, so the loop runs at most twice. With an empty vault
  // name the first pass already reads the server key.
  bool fallback = !vaultName.empty();
  for (;;) {
    std::string name, secret;
    HRESULT secretError = S_OK;
    switch (geReadSqlAccount(path, kMaxSqlPasswordChars, name, secret, secretError)) {
      case SqlAccountRead::NoKey:
        return E_ZLC_VAULT_DOESNT_EXIST;
      case SqlAccountRead::Found:
        // A password of 128 units is not cut to fit: it is wiped, and the server's account is
        // tried if that pass is still to come.
        if (plat::utf16Length(secret) <= kMaxSqlPasswordChars) {
          user = std::move(name);
          password = std::move(secret);
          return S_OK;
        }
        plat::wipeSecret(secret);
        result = E_ZLC_BAD_SQL_ACCOUNT;
        break;
      case SqlAccountRead::SecretFailed:
        result = E_ZLC_BAD_SQL_ACCOUNT;
        break;
      case SqlAccountRead::Missing:
        break;
    }
    if (!fallback) return result;
    fallback = false;
    path = kServerKey;
  }
}

HRESULT ghGetDefaultCredentials(std::string& sqlUser, std::string& sqlPassword, std::string& adminPassword) {
  Registry server;
  if (!server.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ)) return E_ZLC_CANT_OPEN_REGISTRY;
  std::string guid;
  if (settings::glReadString(server.hKey, settings::kSqlUsername, sqlUser) != ERROR_SUCCESS ||
      settings::glReadString(server.hKey, settings::kSqlPasswordName, guid) != ERROR_SUCCESS)
    return E_ZLC_CANT_READ_REGISTRY;
  try {
    sqlPassword = gzRetrievePrivateData(guid);
  } catch (const plat::ComError&) {
    return E_ZLC_BAD_SQL_ACCOUNT;
  }
  Registry users;
  // The administrator's secret name is kept under a different key, so a second one is opened; by
  // now the SQL outputs are filled.
  if (!users.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kAdministrator).c_str(), KEY_READ))
    return E_ZLC_CANT_OPEN_REGISTRY;
  std::string adminGuid;
  if (settings::glReadString(users.hKey, settings::kAdministrator, adminGuid) != ERROR_SUCCESS)
    return E_ZLC_CANT_READ_REGISTRY;
  try {
    adminPassword = gzRetrievePrivateData(adminGuid);
  } catch (const plat::ComError&) {
    return E_ZLC_BAD_USER_ACCOUNT;
  }
  return S_OK;
}

HRESULT ghSetSqlCredentials(const std::string& vaultName, const std::string& user, const std::string& password) {
  Registry key;
  // The server key is opened even for a vault, so its absence is reported before the vault is
  // looked at. Write access is requested only when this key itself will be written.
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, vaultName.empty() ? KEY_READ | KEY_WRITE : KEY_READ))
    return E_ZLC_CANT_OPEN_REGISTRY;
  // For a vault, `key` is reopened on the vault's key, so the writes below serve both cases.
  if (!vaultName.empty()) {
    // The vault's key of the account's entries (kAtServerAndVaults: 1).
    if (!gbIsValidVaultName(vaultName) ||
        !key.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kSqlUsername, 1, vaultName).c_str(),
                    KEY_READ | KEY_WRITE))
      return E_ZLC_VAULT_DOESNT_EXIST;
  }
  if (!key.mbSetString(settings::kSqlUsername.value, user)) return E_ZLC_CANT_WRITE_TO_REGISTRY;
  std::string guid;
  // Keeping the existing name replaces the old secret in place; a fresh name on each change would
  // leave the old one behind in the store.
  if (settings::glReadString(key.hKey, settings::kSqlPasswordName, guid) != ERROR_SUCCESS || guid.empty()) {
    guid = plat::guidToString(plat::newGuid(), false, false);
    if (!key.mbSetString(settings::kSqlPasswordName.value, guid)) return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  try {
    gvStorePrivateData(guid, password);
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT ghSetAdminPassword(const std::string& password) {
  Registry users;
  if (!users.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kAdministrator).c_str(), KEY_READ | KEY_WRITE))
    return E_ZLC_CANT_OPEN_REGISTRY;
  std::string guid;
  // Works like ghSetSqlCredentials: a missing or empty value gets a new name, which is written to
  // the registry before the password is stored.
  if (settings::glReadString(users.hKey, settings::kAdministrator, guid) != ERROR_SUCCESS || guid.empty()) {
    guid = plat::guidToString(plat::newGuid(), false, false);
    if (!users.mbSetString(settings::kAdministrator.value, guid)) return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  try {
    gvStorePrivateData(guid, password);
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}
