/*
 * Turns a vault's connect type into the object that serves its users, and derives from the same
 * type what kind of user a name is. ghReadConnectType supplies the type from the registry or from
 * a table of earlier answers. To check a caller, callerLoginKind builds the object with the
 * caller's record in it, and callerPasswordPasses then runs the check on that object.
 */
#include "login/LoginKinds.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "CWinSocketException.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "login/LoginConnectionLDAP.h"
#include "login/LoginConnectionVelloran.h"
#include "login/LoginConnectionWin.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

std::unique_ptr<LoginConnection> gpoChooseLoginKind(int32_t connectType, LoginKindRule rule, const std::string& vault,
                                                    const std::string& user,
                                                    const std::function<void()>& beforeDirectory) {
  switch (settings::geConnectKind(static_cast<DWORD>(connectType))) {
    case settings::ConnectKind::kOwnAndWindows:
      if (rule == LoginKindRule::OwnFirst) return std::make_unique<LoginConnectionVelloran>();
      // WindowsFirst is tested first, so the account lists, and perhaps the directory behind them,
      // are asked only under AllowedWindows.
      if (rule == LoginKindRule::WindowsFirst || LoginConnectionWin::gbIsAllowedUser(vault, user, beforeDirectory))
        return std::make_unique<LoginConnectionWin>();
      return std::make_unique<LoginConnectionVelloran>();
    case settings::ConnectKind::kOwn:
      return std::make_unique<LoginConnectionVelloran>();
    case settings::ConnectKind::kWindows:
      return std::make_unique<LoginConnectionWin>();
    case settings::ConnectKind::kDirectory:
      return std::make_unique<LoginConnectionLDAP>();
    case settings::ConnectKind::kNone:
      break;
  }
  // Connect types that name no kind end here, so the result is never null; callerLoginKind tells
  // this base object apart by isUserStore.
  return std::make_unique<LoginConnection>();
}

std::unique_ptr<LoginConnection> loginKindOfUserType(int32_t userType) {
  switch (userType) {
    case kUserTypeOwn:
      return std::make_unique<LoginConnectionVelloran>();
    case kUserTypeWindows:
      return std::make_unique<LoginConnectionWin>();
    case kUserTypeLdap:
      return std::make_unique<LoginConnectionLDAP>();
    default:
      return nullptr;
  }
}

std::unique_ptr<LoginConnection> ownUsersKind() { return std::make_unique<LoginConnectionVelloran>(); }

bool isAdminName(const std::string& name) { return plat::iequals(name, settings::kAdministrator.value); }

std::unique_ptr<LoginConnection> callerLoginKind(const LoginConnection& base, int32_t connectType,
                                                 const std::string& vault) {
  const std::string user = base.mrGetLoginStruct().mzGetUserName();
  if (user.empty()) return nullptr;
  std::unique_ptr<LoginConnection> kind =
      isAdminName(user) ? ownUsersKind() : gpoChooseLoginKind(connectType, LoginKindRule::AllowedWindows, vault, user);
  if (!kind->isUserStore()) return nullptr;
  // The chosen object starts with a blank record; without this copy callerPasswordPasses would
  // have no name or password to check.
  kind->mvCopyFrom(base);
  return kind;
}

bool callerPasswordPasses(LoginConnection& kind) {
  try {
    kind.mvAuthSimple();
    // mvAuthSimple leaves its outcome in the record, where a negative result is a refusal.
    return kind.mrGetLoginStruct().mhGetResult() >= 0;
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError&) {
    return false;
  }
}

int32_t userTypeOf(const LoginConnection& base, int32_t connectType, const std::string& vault, const std::string& text,
                   const std::function<void()>& beforeDirectory) {
  // A lambda, so that the own users are looked up only in the cases that need the answer.
  auto ownUser = [&] { return gbVelloranUserExists(vault, text); };
  // Decided before the connect type is looked at, so this name never becomes a system or directory
  // user, whatever the vault allows.
  if (isAdminName(text)) return ownUser() ? kUserTypeOwn : kUserTypeNone;
  switch (settings::geConnectKind(static_cast<DWORD>(connectType))) {
    case settings::ConnectKind::kOwnAndWindows:
      return LoginConnectionWin::gbIsAllowedUser(vault, text, beforeDirectory) ? kUserTypeWindows : kUserTypeOwn;
    case settings::ConnectKind::kOwn:
      return ownUser() ? kUserTypeOwn : kUserTypeNone;
    case settings::ConnectKind::kWindows:
      return LoginConnectionWin::gbIsAllowedUser(vault, text, beforeDirectory) ? kUserTypeWindows : kUserTypeNone;
    case settings::ConnectKind::kNone:
      return kUserTypeNone;
    case settings::ConnectKind::kDirectory:
      break;
  }
  // Every name of the set must be a directory user.
  std::set<std::string, plat::CaselessLess> names;
  // The set ignores letter case and blank lines are dropped: the lines "Anna", "" and "anna" make
  // one name to ask for.
  for (const std::string& name : plat::splitLines(text))
    if (!name.empty()) names.insert(name);
  LoginConnectionLDAP ldap;
  ldap.mvCopyFrom(base);
  // Called without a test for an empty function, so a caller whose vault uses the directory must
  // pass a real one; gpoChooseLoginKind accepts an empty one.
  beforeDirectory();
  std::vector<std::string> missing(names.begin(), names.end());
  // The list goes in with every name and comes back with those the directory did not find, so an
  // empty list means that all exist.
  ldap.mvUsersExist(missing);
  return missing.empty() ? kUserTypeLdap : kUserTypeNone;
}

namespace {

constexpr size_t kMaxKeptConnectTypes = 256;

// The connect type as the store holds it now (ghReadConnectType's answers).
HRESULT readConnectTypeFromStore(const std::string& vault, int32_t& connectType) {
  // The keys are opened with the platform's calls and read through the catalogue.
  HKEY server = nullptr, vaultKey = nullptr;
  // Opened before the vault's key, so that an unreadable server key is reported as such and not as
  // a vault that does not exist.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &server) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  HRESULT hr = E_ZLC_VAULT_DOESNT_EXIST;
  // The name is checked before it becomes part of a key path. From here hr holds the error of the
  // step reached, and only a value that was read turns it into 0.
  if (gbIsValidVaultName(vault) &&
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kConnectType, 0, vault), 0, KEY_READ,
                   &vaultKey) == ERROR_SUCCESS) {
    DWORD value = 0;
    hr = E_ZLC_CANT_READ_REGISTRY;
    // The vault's own value wins; the server's default is read only when that fails. A vault
    // without the value on a server whose default is 4 gets 4.
    if (settings::glReadDword(vaultKey, settings::kConnectType, value) == ERROR_SUCCESS ||
        settings::glReadDword(server, settings::kDefaultConnectType, value) == ERROR_SUCCESS) {
      connectType = static_cast<int32_t>(value);
      hr = 0;
    }
    RegCloseKey(vaultKey);
  }
  RegCloseKey(server);
  return hr;
}

}  // namespace

HRESULT ghReadConnectType(const std::string& vault, int32_t& connectType) {
  struct Kept {
    uint64_t version = 0;
    HRESULT hr = 0;
    int32_t connectType = 0;
  };
  // Never destroyed: detached connection threads may still ask while the process ends.
  static std::mutex* const lock = new std::mutex();
  static std::map<std::string, Kept>* const kept = new std::map<std::string, Kept>();
  // Taken before the read: a change after it gives another version.
  const uint64_t version = plat::registryVersion();
  // Version 0 turns the table off for this call: nothing is looked up here and nothing is stored
  // below.
  if (version != 0) {
    std::lock_guard<std::mutex> hold(*lock);
    auto it = kept->find(vault);
    if (it != kept->end() && it->second.version == version) {
      // Errors are kept as well; for those the caller's value stays untouched, as it does after a
      // fresh read that fails.
      if (it->second.hr == 0) connectType = it->second.connectType;
      return it->second.hr;
    }
  }
  // The store is read without the lock, so a slow registry does not hold up requests for other
  // vaults; two threads may then read the same vault at once.
  int32_t read = connectType;
  const HRESULT hr = readConnectTypeFromStore(vault, read);
  if (hr == 0) connectType = read;
  // A vault that is there (a name in any letter case may be asked): the bound keeps the
  // table small.
  if (version != 0 && hr != E_ZLC_VAULT_DOESNT_EXIST) {
    std::lock_guard<std::mutex> hold(*lock);
    // Emptying the whole table costs only fresh reads. If a slower thread stores an answer under
    // an older version, the next call sees that the versions differ and reads again.
    if (kept->size() >= kMaxKeptConnectTypes) kept->clear();
    (*kept)[vault] = Kept{version, hr, read};
  }
  return hr;
}
