/*
 * Answers whether an account of this computer is admitted by lists kept in the registry. A user
 * name is split at its backslash and its domain checked, then the account and its groups are
 * fetched from the system's account database and each list entry is compared with them, by number
 * or by name. The lists are read beforehand into a plain structure, together with the map for
 * built-in groups, so the comparing itself reads no registry. Which key the lists come from
 * depends on the right asked for, and for a vault also on whether it uses the server's defaults.
 */
#include "AccountLists.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "AccountSids.h"
#include "ComputerName.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "platform/ForeignStack.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"

namespace {

// "DOMAIN\name" into its two parts; no backslash: no domain.
void splitAccountName(const std::string& text, std::string& domain, std::string& name, bool& hasDomain) {
  const size_t slash = text.find('\\');
  hasDomain = slash != std::string::npos;
  domain = hasDomain ? text.substr(0, slash) : std::string();
  name = hasDomain ? text.substr(slash + 1) : text;
}

// Whether one entry names the account: its user or one of its groups, in whichever
// list the entry stands.
bool entryMatches(const std::string& entry, const LocalAccount& account, const std::string& computerName,
                  const AccountLists& lists) {
  uint32_t id = 0;
  // An entry that parses as a numbered SID is settled by its number alone and never reaches the
  // name comparison below.
  if (gbSidNumber(entry, kLocalUserSidPrefix, id)) return id == account.uid;
  if (gbSidNumber(entry, kLocalGroupSidPrefix, id)) {
    for (const LocalAccount::Group& g : account.groups)
      if (g.gid == id) return true;
    return false;
  }
  std::string domain, name;
  bool hasDomain = false;
  splitAccountName(entry, domain, name, hasDomain);
  bool builtin = hasDomain && plat::iequals(domain, "BUILTIN");
  // A SID has no backslash, so the split found no domain; setting the flag here sends it through
  // the same mapping as a "BUILTIN\" name. With "Administrators=wheel" in the map,
  // "BUILTIN\Administrators" is compared as "wheel".
  if (const std::string_view group = gzBuiltinGroupOfSid(entry); !group.empty()) {
    name = group;
    builtin = true;
  }
  // An entry such as "HOST\" leaves no name and must match nobody.
  if (name.empty()) return false;
  if (builtin) {
    const auto mapped = lists.builtinGroups.find(name);
    if (mapped != lists.builtinGroups.end()) name = mapped->second;
  } else if (hasDomain && !gbIsThisComputer(domain, computerName)) {
    return false;
  }
  if (!builtin && plat::iequals(name, account.name)) return true;  // a built-in entry is a group
  for (const LocalAccount::Group& g : account.groups)
    if (!g.name.empty() && plat::iequals(name, g.name)) return true;
  return false;
}

// The account database's part of gbLookUpLocalAccount, run where its modules have the
// stack they need.
bool lookUpLocalAccountHere(const std::string& name, LocalAccount& account) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles while it is too small: from 4096 bytes, eight doublings reach the 1 MiB
    // limit, and if that is still too small the lookup fails.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    break;
  }
  // The strings in pw point into buf, so buf must stay alive and unresized until getgrouplist has
  // used pw.pw_name.
  account.name = pw.pw_name;
  account.uid = pw.pw_uid;
  account.sid = gzLocalUserSid(pw.pw_uid);

  int count = 32;
  std::vector<gid_t> gids;
  for (;;) {
    gids.assign(static_cast<size_t>(count), 0);
    int asked = count;
    // When the array is too small the call fails and puts the needed count in asked. An account in
    // 40 groups fails with 32, then succeeds on the second pass with 40.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, gids.data(), &asked) >= 0) {
      gids.resize(static_cast<size_t>(asked));
      break;
    }
    if (asked <= count || asked > 65536) {  // no growth asked for: give the primary group alone
      gids.assign(1, pw.pw_gid);
      break;
    }
    count = asked;
  }

  long grHint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> grBuf(grHint > 0 ? static_cast<size_t>(grHint) : 4096);
  // The primary group is usually in getgrouplist's result as well, so a gid already present is
  // skipped. The name buffer is shared and keeps its size from one group to the next.
  auto addGroup = [&](gid_t gid) {
    for (const LocalAccount::Group& g : account.groups)
      if (g.gid == gid) return;
    LocalAccount::Group entry;
    entry.gid = gid;
    struct group gr {};
    struct group* hit = nullptr;
    for (;;) {
      const int rc = ::getgrgid_r(gid, &gr, grBuf.data(), grBuf.size(), &hit);
      if (rc == ERANGE && grBuf.size() < (1u << 22)) {
        grBuf.resize(grBuf.size() * 2);
        continue;
      }
      // A group that cannot be looked up is still added without a name, so entries with its number
      // go on matching.
      if (rc == 0 && hit) entry.name = gr.gr_name;
      break;
    }
    account.groups.push_back(std::move(entry));
  };
  // Added ahead of the others to keep the primary group first.
  addGroup(pw.pw_gid);
  for (gid_t gid : gids) addGroup(gid);
  return true;
}

}  // namespace

std::string gzLocalUserSid(uint32_t uid) { return std::string(kLocalUserSidPrefix) + std::to_string(uid); }
std::string gzLocalGroupSid(uint32_t gid) { return std::string(kLocalGroupSidPrefix) + std::to_string(gid); }

bool gbIsThisComputer(const std::string& domain, const std::string& computerName) {
  // The lone "." has to be accepted before the next test, which turns away every domain containing
  // a dot.
  if (domain.empty() || domain == ".") return true;
  if (computerName.empty() || domain.find('.') != std::string::npos) return false;
  return plat::iequals(ComputerName::gzNetBiosName(domain), computerName);
}

bool gbIsAccountListed(const LocalAccount& account, const AccountLists& lists, const std::string& computerName) {
  for (const std::vector<std::string>* list : {&lists.users, &lists.localGroups, &lists.groups})
    for (const std::string& e : *list)
      if (entryMatches(e, account, computerName, lists)) return true;
  return false;
}

HRESULT ghReadAccountLists(const std::string& vaultName, int right, AccountLists& lists) {
  // Cleared first, so a failed open leaves empty lists, not those of an earlier call.
  lists = AccountLists();
  CRegKey key;
  if (right == 0) {
    if (!gbOpenUsersKey(vaultName, settings::kWindowsUsersKeyName, true, 0, key)) return E_ZLC_CANT_READ_REGISTRY;
  } else {
    // The lists' keys (kAtAccountLists): 1 CanCreate, 2 CanAttachTo.
    const std::string path = settings::gzSettingKey(settings::kUsersList, right == 1 ? 1 : 2);
    if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
  }
  gvMigrateAccountLists(key, ComputerName::gzGetName());
  lists.users = settings::gzReadListEntries(key, settings::kUsersList);
  lists.localGroups = settings::gzReadListEntries(key, settings::kLocalGroupsList);
  lists.groups = settings::gzReadListEntries(key, settings::kGroupsList);
  CRegKey server;
  // Failing to open the server's key is no error: the map stays empty and built-in groups keep
  // their own names.
  if (server.Open(HKEY_LOCAL_MACHINE, kServerKey, KEY_QUERY_VALUE) == ERROR_SUCCESS)
    for (const std::string& entry : settings::gzReadListEntries(server, settings::kBuiltinGroupMap)) {
      const size_t eq = entry.find('=');
      // Both sides must be non-empty, so "=wheel" and "Administrators=" are skipped. If a group is
      // mapped twice, the later entry wins.
      if (eq != std::string::npos && eq > 0 && eq + 1 < entry.size())
        lists.builtinGroups[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  return S_OK;
}

bool gbLookUpLocalAccount(const std::string& name, LocalAccount& account) {
  account = LocalAccount();
  if (name.empty()) return false;
  return plat::onForeignStack([&] { return lookUpLocalAccountHere(name, account); });
}

bool gbIsNameOnAccountLists(const std::string& userName, const AccountLists& lists, const std::string& computer) {
  std::string domain, name;
  bool hasDomain = false;
  splitAccountName(userName, domain, name, hasDomain);
  // Checked before the lookup, so a name from another domain is never mistaken for a local account
  // of the same name.
  if (name.empty() || !gbIsThisComputer(domain, computer)) return false;
  LocalAccount account;
  return gbLookUpLocalAccount(name, account) && gbIsAccountListed(account, lists, computer);
}

bool gbOpenUsersKey(const std::string& vaultName, const char* usersKeyName, bool readOnly, int mode, CRegKey& key) {
  if (!usersKeyName || !*usersKeyName) return false;
  const REGSAM access = readOnly ? KEY_QUERY_VALUE : KEY_ALL_ACCESS;
  if (mode == 2 || (mode == 0 && !vaultName.empty())) {
    // The name becomes part of a registry path. An invalid one fails in mode 0 too, without
    // falling back to the server's key.
    if (!gbIsValidVaultName(vaultName)) return false;
    const std::string vaultPath = std::string(kVaultsKey) + "\\" + vaultName;
    {
      CRegKey probe;
      // Create below would make a missing vault key, so the vault must be shown to exist first;
      // only its subkey may be created.
      if (probe.Open(HKEY_LOCAL_MACHINE, vaultPath, access) != ERROR_SUCCESS) return false;
    }
    CRegKey vaultKey, sub;
    bool opened = false;
    if (readOnly) {
      opened = vaultKey.Open(HKEY_LOCAL_MACHINE, vaultPath, access) == ERROR_SUCCESS &&
               sub.Open(vaultKey, usersKeyName, access) == ERROR_SUCCESS;
    } else {
      opened = vaultKey.Create(HKEY_LOCAL_MACHINE, vaultPath, access) == ERROR_SUCCESS &&
               sub.Create(vaultKey, usersKeyName, access) == ERROR_SUCCESS;
    }
    if (opened) {
      if (mode == 2) {
        // Detach hands the open handle over to the caller's key, so sub does not close it on
        // return.
        key.Attach(sub.Detach());
        return true;
      }
      // Starts at 1 so that a missing or unreadable value means the server's key; only a stored 0
      // selects the vault's own.
      DWORD value = 1;
      CRegKey reader;
      if (reader.Open(HKEY_LOCAL_MACHINE, vaultPath, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
          settings::glReadDword(reader, settings::kUseDefaultUsers, value) == ERROR_SUCCESS && value == 0) {
        key.Attach(sub.Detach());
        return true;
      }
    } else if (mode == 2) {
      // Mode 0 instead goes on to the server's key when the vault's subkey cannot be opened,
      // whatever UseDefaultUsers holds.
      return false;
    }
  }
  CRegKey server;
  if (server.Open(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + usersKeyName, access) != ERROR_SUCCESS)
    return false;
  key.Attach(server.Detach());
  return true;
}
