#include "login/LoginConnectionVelloran.h"

#include <string.h>  // explicit_bzero

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "LsaPasswordStore.h"
#include "RegistryHelpers.h"
#include "SecretReferences.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/LogText.h"
#include "peersync/UserFileSync.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/DbsMgr.h"

namespace {

// The own users' key below the server's or the vault's key, and the administrator's value
// in it (whose name is the administrator's user name).
constexpr const char* kOwnUsersKey = settings::kAtOwnUsers[0];
constexpr const char* kAdmin = settings::kAdministrator.value;
constexpr const char* kAuthSource = "LoginConnectionVelloran::mvAuthSimple";
constexpr const char* kAddSource = "LoginConnectionVelloran::mvAddUser";
constexpr WORD kCategoryReplication = 5;

// The enumeration takes names of up to 256 characters and data of up to 128 bytes.
constexpr DWORD kEnumNameChars = 257;
constexpr size_t kEnumDataBytes = 128;

std::atomic<LoginConnectionVelloran::AddUserHook> gAddUserHook{nullptr};

[[noreturn]] void fail(HRESULT code, const std::string& text, const char* source) {
  throw CWinSocketException(code, text, source, 0);
}

// Compares two texts in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// Fails the step with the test hook's code, when one is set for it.
HRESULT hookResult(const char* step) {
  if (LoginConnectionVelloran::AddUserHook hook = gAddUserHook.load()) return hook(step);
  return S_OK;
}

void removeSecretQuietly(const std::string& name) {
  if (plat::isSecretName(name)) plat::secretRemove(name);
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return plat::icompare(a, b) < 0; }
};
using UserSet = std::set<std::string, NoCaseLess>;

UserSet buildUserSet(const std::string& vault) {
  UserSet users;
  CRegKey key;
  if (!gbOpenVelloranUsersKey(vault, key, true, 0)) return users;
  users.insert(kAdmin);
  std::string name;
  std::vector<uint8_t> data;
  for (DWORD i = 0;; ++i) {
    DWORD type = REG_NONE;
    const LONG rc = RegEnumValue(key, i, name, kEnumNameChars, &type, &data);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) continue;  // a name too long for the enumeration
    if (rc != ERROR_SUCCESS) break;
    if (!name.empty() && data.size() > 1 && data.size() <= kEnumDataBytes && type == REG_SZ) users.insert(name);
  }
  return users;
}

}  // namespace

void LoginConnectionVelloran::gvSetAddUserHook(AddUserHook hook) { gAddUserHook.store(hook); }

bool gbOpenVelloranUsersKey(const std::string& vaultName, CRegKey& key, bool readOnly, int mode) {
  return gbOpenUsersKey(vaultName, kOwnUsersKey, readOnly, mode, key);
}

HRESULT LoginConnectionVelloran::mhCheckPassword(const std::string& userName, const std::string& password,
                                                 const char* source) {
  // "Admin" is the vault's administrator when the vault's own key has one, else the
  // server's.
  int mode = 0;
  if (plat::iequals(userName, kAdmin)) {
    CRegKey own;
    if (gbOpenVelloranUsersKey(vaultName_, own, true, 2)) {
      DWORD type = REG_NONE, size = 0;
      mode = gbQueryValueInfo(own, kAdmin, type, size) && size > 0 ? 2 : 1;
    }
  }
  CRegKey key;
  if (!gbOpenVelloranUsersKey(vaultName_, key, true, mode))
    fail(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Velloran users.", source);

  HRESULT result = E_KESH_LOGIN_FAILED;
  DWORD type = REG_NONE, size = 0;
  if (gbQueryValueInfo(key, userName, type, size) && size > 0 && type == REG_SZ) {
    std::string secretName;
    bool read = false;
    try {
      secretName = gzQueryString(key, userName);
      read = true;
    } catch (const plat::ComError&) {
    }
    if (read) {
      std::string stored;
      try {
        stored = gzRetrievePrivateData(secretName);
      } catch (const plat::ComError&) {
        fail(E_ZLC_BAD_USER_ACCOUNT, "Could not retrieve private data from the LSA.", source);
      }
      if (sameSecret(stored, password)) result = S_OK;
      plat::wipeSecret(stored);
    }
  }
  return result;
}

void LoginConnectionVelloran::mvAuthSimple() {
  if (vaultName_.empty()) fail(E_INVALIDARG, "No vault name specified for authentication.", kAuthSource);
  const std::string user = record_.mzGetUserName();
  if (user.empty()) fail(E_INVALIDARG, "No username specified for authentication.", kAuthSource);
  if (!mbTakeCheckTurn(user)) {
    mvSetResult(E_KESH_LOGIN_FAILED);  // refused unchecked: its turn lies too far ahead
    return;
  }
  std::string password = record_.mzGetPassword();
  HRESULT result = E_KESH_LOGIN_FAILED;
  try {
    // In a replicated vault another server may have published a newer users file (a
    // new user, a changed or removed password): it is taken before the password is
    // checked, so that a revoked password stops working here at once.
    mvTakeNewestUsersFile();
    result = mhCheckPassword(user, password, kAuthSource);
  } catch (...) {
    plat::wipeSecret(password);
    throw;
  }
  plat::wipeSecret(password);
  mvNoteLoginAttempt(user, result);
  if (result == S_OK) result = mhGetSqlCredentials();
  mvSetResult(result);
}

std::vector<std::string> LoginConnectionVelloran::mvGetUserSet() {
  const UserSet users = buildUserSet(vaultName_);
  return {users.begin(), users.end()};
}

void LoginConnectionVelloran::mvGetUsers(bool withSecondLine) {
  if (vaultName_.empty())
    fail(E_INVALIDARG, "No vault name specified to get users from.", "LoginConnectionVelloran::mvGetUsers");
  for (const std::string& name : mvGetUserSet()) {
    if (withSecondLine)
      mvSendListEntry(name, std::string());
    else
      mvSendListEntry(name);
  }
  mvSendZero();
}

void LoginConnectionVelloran::mvUsersExist(std::vector<std::string>& names) {
  if (vaultName_.empty())
    fail(E_INVALIDARG, "No vault name specified to get users from.", "LoginConnectionVelloran::mvUsersExist");
  const UserSet users = buildUserSet(vaultName_);
  std::vector<std::string> missing;
  for (const std::string& name : names)
    if (users.find(name) == users.end()) missing.push_back(name);
  names = std::move(missing);
}

void LoginConnectionVelloran::mvUserExists() {
  constexpr const char* source = "LoginConnectionVelloran::mvUserExists";
  const std::string user = record_.mzGetUserName();
  if (vaultName_.empty()) fail(E_INVALIDARG, "No vault name specified to validate user '" + user + "'.", source);
  CRegKey key;
  if (!gbOpenVelloranUsersKey(vaultName_, key, true, 0))
    fail(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Velloran users.", source);
  DWORD type = REG_NONE, size = 0;
  mvSetResult(gbQueryValueInfo(key, user, type, size) && size > 0 ? S_OK : S_FALSE);
}

void LoginConnectionVelloran::mvRemoveUser() { mvSetResult(E_NOTIMPL); }

bool gbVelloranUserExists(const std::string& vaultName, const std::string& userName) {
  if (vaultName.empty()) fail(E_INVALIDARG, "No vault name specified for authentication.", kAuthSource);
  CRegKey key;
  if (!gbOpenVelloranUsersKey(vaultName, key, true, 0))
    fail(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Velloran users.", kAuthSource);
  DWORD type = REG_NONE, size = 0;
  return gbQueryValueInfo(key, userName, type, size) && size > 0 && type == REG_SZ;
}

void LoginConnectionVelloran::mvTakeNewestUsersFile() {
  std::shared_ptr<Replicator> replicator;
  try {
    replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vaultName_, false);
    if (!replicator) return;
    // One question to the vault database; the fetch only when another server published,
    // and no longer than a log-in may wait for it (a server that holds the file but does
    // not answer costs the log-in that long, not the transfer's time-out).
    replicator->mvTakeNewestUserFileWithin(Replicator::kLogInUsersFileWaitMs);
  } catch (const plat::ComError& e) {
    // The log-in answers with the lists this server has; the administrator learns why.
    gvLogText(e.Error(),
              "A log-in to vault '" + vaultName_ +
                  "' could not take the newest users file of the vault's other servers; the password is checked "
                  "against this server's lists, which may be out of date." +
                  (e.Description().empty() ? std::string() : "\n" + e.Description()),
              "Vault '" + vaultName_ + "'.", kAuthSource, kCategoryReplication);
  }
}

void LoginConnectionVelloran::mvReplicateUsers() {
  const HRESULT hooked = hookResult("replicate");
  if (FAILED(hooked)) plat::throwComError(hooked);
  if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vaultName_, false))
    replicator->mvSyncUserSettings();
}

bool LoginConnectionVelloran::mbMayChangeUser(const std::string& userName) {
  std::string acting = record_.mzGetDomain();
  std::string proof = record_.mzGetSqlPassword();
  struct Wiper {
    std::string& s;
    ~Wiper() { plat::wipeSecret(s); }
  } wiper{proof};
  const bool mayAct = !acting.empty() && (plat::iequals(acting, kAdmin) || plat::iequals(acting, userName));
  // A turn that lies ahead (TurnAhead) leaves the record as it is: the same check runs
  // again once it is due. A turn refused: the try is refused unchecked.
  const bool admitted = mayAct && mbTakeCheckTurn(acting);
  record_.mvClearText(LoginStruct::Field::Domain);
  record_.mvClearText(LoginStruct::Field::SqlPassword);
  bool allowed = false;
  if (admitted) {
    const HRESULT hr = mhCheckPassword(acting, proof, kAddSource);
    allowed = hr == S_OK;
    mvNoteLoginAttempt(acting, hr);
  } else if (!mayAct && !acting.empty()) {
    mvNoteLoginAttempt(acting, E_KESH_LOGIN_FAILED);
  }
  return allowed;
}

void LoginConnectionVelloran::mvAddUser() {
  const std::string user = record_.mzGetUserName();
  if (vaultName_.empty() || !gbIsValidVaultName(vaultName_))
    fail(E_INVALIDARG, "No vault name specified to add user '" + user + "' to.", kAddSource);
  if (user.empty()) fail(E_INVALIDARG, "No username specified to add.", kAddSource);
  if (!mbMayChangeUser(user)) {
    mvSetResult(E_ACCESSDENIED);
    return;
  }

  // A replicated vault: the change is made and published with this server's users-file
  // work held off (Replicator::mlHoldUserSettings), on top of the vault's newest users,
  // so that no other server's file applied meanwhile overwrites it unseen. A user that
  // the vault's users file would not carry from here is refused: it would be acknowledged
  // and then lost to the next file applied.
  const std::string context = "User '" + user + "' of vault '" + vaultName_ + "'.";
  std::shared_ptr<Replicator> replicator;
  Replicator::UserSettingsHold replicationHeld;
  try {
    replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vaultName_, false);
    if (replicator) {
      replicationHeld = replicator->mlHoldUserSettings();
      replicator->mvReplicateUserFile();
    }
  } catch (const plat::ComError& e) {
    gvLogText(e.Error(),
              "Could not take the vault's newest users before the change; the user was not changed." +
                  (e.Description().empty() ? std::string() : "\n" + e.Description()),
              context, kAddSource, kCategoryReplication);
    mvSetResult(e.Error());
    return;
  }
  if (replicator && !gbUsersFileCarriesOwnUser(vaultName_, user)) {
    gvLogText(E_ZLC_BAD_LOGIN_TYPE,
              "The vault is replicated, but its own users are not set up on this server (or its log-in kinds do "
              "not include own users), so the change could not reach its other servers; the user was not changed.",
              context, kAddSource, kCategoryReplication);
    mvSetResult(E_ZLC_BAD_LOGIN_TYPE);
    return;
  }

  CRegKey key;
  if (!gbOpenVelloranUsersKey(vaultName_, key, false, plat::iequals(user, kAdmin) ? 2 : 0))
    fail(E_ZLC_CANT_OPEN_REGISTRY, "Could not open registry section for Velloran users.", kAddSource);

  std::string password = record_.mzGetPassword();
  struct Wiper {
    std::string& s;
    ~Wiper() { plat::wipeSecret(s); }
  } wiper{password};

  DWORD type = REG_NONE, size = 0;
  const bool existing = gbQueryValueInfo(key, user, type, size) && size > 0;
  std::string oldSecret;
  if (existing) {
    try {
      oldSecret = gzQueryString(key, user);
    } catch (const plat::ComError&) {
      fail(E_ZLC_CANT_READ_REGISTRY, "Could not read user information for '" + user + "' from the registry.",
           kAddSource);
    }
    std::string current;
    bool haveCurrent = false;
    try {
      current = gzRetrievePrivateData(oldSecret);
      haveCurrent = true;
    } catch (const plat::ComError&) {
    }
    const bool same = haveCurrent && sameSecret(current, password);
    plat::wipeSecret(current);
    if (same) {
      mvSetResult(S_OK);
      return;
    }
  }

  // The password goes under a secret of its own, so the one in force stays until the
  // value points to the new one.
  const std::string newSecret = plat::guidToString(plat::newGuid(), false, false);
  if (!plat::isSecretName(newSecret)) fail(E_OUTOFMEMORY, "Could not convert UUID to string.", kAddSource);
  // Each secret that a kill from here on could leave unnamed is listed as pending
  // (SecretReferences.h), so that the next start deletes it at once: the new one until
  // the value names it, then the one it replaces until it is deleted.
  const std::string purpose = "password of user '" + user + "' of vault '" + vaultName_ + "'";
  if (glMarkSecretsPending({newSecret}, purpose) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_WRITE_TO_REGISTRY, "Could not write user information for '" + user + "' to the registry.",
         kAddSource);
  if (const HRESULT hr = hookResult("store"); FAILED(hr))
    fail(hr, "Could not store private data in the LSA.", "LoginConnection::mvStorePrivateData");
  mvStorePrivateData(newSecret, password);

  HRESULT written = hookResult("value");
  if (SUCCEEDED(written)) {
    try {
      plat::RegistryTransaction transaction;
      if (transaction.result() != ERROR_SUCCESS) plat::throwComError(E_ZLC_CANT_OPEN_REGISTRY);
      gvSetString(key, user, newSecret);
      if (glClearSecretsPending({newSecret}) != ERROR_SUCCESS ||
          (existing && glMarkSecretsPending({oldSecret}, purpose) != ERROR_SUCCESS) ||
          transaction.commit() != ERROR_SUCCESS)
        written = E_ZLC_CANT_WRITE_TO_REGISTRY;
    } catch (const plat::ComError& e) {
      written = e.Error();
    }
  }
  if (FAILED(written)) {
    removeSecretQuietly(newSecret);
    glClearSecretsPending({newSecret});
    fail(E_ZLC_CANT_WRITE_TO_REGISTRY, "Could not write user information for '" + user + "' to the registry.",
         kAddSource);
  }

  // Replication (publication of the change, carried into a newer file of another
  // server when there is one). A failure takes the change back where it is still in
  // force, so that the password in force here is the one in force on the vault's other
  // servers, and the client hears the code.
  const int mode = plat::iequals(user, kAdmin) ? 2 : 0;
  const auto secretInForce = [&]() -> std::string {
    CRegKey now;
    DWORD t = REG_NONE, sz = 0;
    if (!gbOpenVelloranUsersKey(vaultName_, now, true, mode) || !gbQueryValueInfo(now, user, t, sz) || sz == 0)
      return {};
    try {
      return gzQueryString(now, user);
    } catch (const plat::ComError&) {
      return {};
    }
  };
  HRESULT failed = S_OK;
  try {
    mvReplicateUsers();
  } catch (const plat::ComError& e) {
    failed = e.Error();
  }
  bool inForce = plat::iequals(secretInForce(), newSecret);
  if (SUCCEEDED(failed) && !inForce) failed = E_ZLC_COULD_NOT_REPLICATE;
  if (FAILED(failed)) {
    if (inForce) {
      CRegKey back;
      try {
        if (gbOpenVelloranUsersKey(vaultName_, back, false, mode)) {
          plat::RegistryTransaction transaction;
          if (existing)
            gvSetString(back, user, oldSecret);
          else
            gvDeleteValue(back, user);
          if (glMarkSecretsPending({newSecret}, purpose) == ERROR_SUCCESS) transaction.commit();
        }
      } catch (const plat::ComError&) {
      }
      inForce = plat::iequals(secretInForce(), newSecret);
      if (inForce)
        gvLogText(E_ZLC_UNKNOWN_ERROR,
                  existing ? "Could not reset user password after replication failure!"
                           : "Could not delete user after replication failure!",
                  context, kAddSource, kCategoryReplication);
    }
    if (!inForce) removeSecretQuietly(newSecret);
    glClearSecretsPending({newSecret, oldSecret});
    // The client hears the code (its change is not in force); the connection goes on.
    gvLogText(failed, existing ? "Could not replicate new settings" : "Could not replicate new user.", context,
              kAddSource, kCategoryReplication);
    mvSetResult(failed);
    return;
  }

  // The previous password is no longer named by any value.
  if (existing && !plat::iequals(oldSecret, newSecret)) removeSecretQuietly(oldSecret);
  if (existing) glClearSecretsPending({oldSecret});
  mvSetResult(S_OK);
}
