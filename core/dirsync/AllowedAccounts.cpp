#include "dirsync/AllowedAccounts.h"

#include <mutex>

#include "GlobalCatalog.h"
#include "RegistryKeys.h"
#include "dirsync/DirectoryLookup.h"
#include "platform/Com.h"
#include "platform/Registry.h"

namespace {

// The user's record (account name, user principal name, domain) by any of its names;
// S_OK with found false for a name the catalog does not know.
HRESULT identify(const std::string& name, bool& found, ADUserInfo& info) {
  return ghLookupDirectoryObjects(name, DirectoryObjectKind::User, found, &info, true);
}

bool sameUser(const ADUserInfo& a, const ADUserInfo& b) {
  return a[ADUserInfo::AccountName] == b[ADUserInfo::AccountName] && a[ADUserInfo::Domain] == b[ADUserInfo::Domain] &&
         a[ADUserInfo::UserPrincipalName] == b[ADUserInfo::UserPrincipalName];
}

}  // namespace

AccountVerdict geDirectoryUserVerdict(const std::string& user, const std::vector<std::string>& users,
                                      const std::vector<std::string>& groups, bool enabledOnly) {
  bool found = false;
  ADUserInfo who;
  const HRESULT asked = identify(user, found, who);
  if (asked == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return AccountVerdict::NotAllowed;  // no catalog
  if (FAILED(asked)) return AccountVerdict::Unknown;
  if (!found) return AccountVerdict::NotAllowed;
  bool covered = false;
  for (const std::string& entry : users) {
    bool listed = false;
    ADUserInfo named;
    if (FAILED(identify(entry, listed, named))) return AccountVerdict::Unknown;
    if (listed && sameUser(who, named)) {
      covered = true;
      break;
    }
  }
  for (size_t i = 0; !covered && i < groups.size(); ++i) {
    bool member = false;
    if (FAILED(ghIsUserInDirectoryGroup(user, groups[i], member))) return AccountVerdict::Unknown;
    covered = member;
  }
  if (!covered) return AccountVerdict::NotAllowed;
  if (!enabledOnly) return AccountVerdict::Allowed;
  bool enabled = false;
  if (FAILED(ghIsAccountEnabled(user, enabled))) return AccountVerdict::Unknown;
  return enabled ? AccountVerdict::Allowed : AccountVerdict::NotAllowed;
}

bool gbCheckEnabledAccountsOnly() {
  static std::once_flag once;
  static bool enabledOnly = false;
  std::call_once(once, [] {
    DWORD value = 0;
    enabledOnly =
        plat::regGetDword(HKEY_LOCAL_MACHINE, kServerKey, "CheckWinUserAccEnabledStatus", value) == ERROR_SUCCESS &&
        value != 0;
  });
  return enabledOnly;
}

AccountVerdict gbCheckUserExistsOnCorvane(const std::string&, const std::string&) { return AccountVerdict::Unknown; }

bool gbIsUserInAccount(const std::string&, const std::string&) { return false; }

bool gbGetCorvaneUsers(std::deque<std::string>&, const std::string&, std::map<std::string, std::string>&, bool) {
  return false;
}
