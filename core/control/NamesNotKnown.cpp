/*
 * Strikes from a set the names this server can account for, so that those left are unknown here.
 * Groups are sought in the directory, then among the local groups; users are tested against the
 * vault's allowed accounts, then by a directory verdict on its lists. A lookup without a clear
 * answer throws, and the caller's set is then unchanged.
 */
#include "control/NamesNotKnown.h"

#include "ComputerName.h"
#include "dirsync/AllowedAccounts.h"
#include "dirsync/DirectoryLookup.h"
#include "login/LoginConnectionWin.h"
#include "platform/Accounts.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace {

// "SRV\Staff" sets bare to "Staff" and is true only if SRV is this computer; a plain "Staff"
// counts as local.
bool namesThisComputer(const std::string& name, std::string& bare) {
  const size_t cut = name.find('\\');
  bare = cut == std::string::npos ? name : name.substr(cut + 1);
  return cut == std::string::npos || gbIsThisComputer(name.substr(0, cut), ComputerName::gzGetName());
}

bool groupKnown(const std::string& name) {
  bool found = false;
  const HRESULT hr = ghLookupDirectoryObjects(name, DirectoryObjectKind::Group, found);
  // Not found is the one failure that does not throw; the local groups are still tried.
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    plat::throwComError(hr, "The directory could not be asked for the group '" + name + "'.");
  if (found) return true;
  std::string bare;
  gid_t gid = 0;
  return namesThisComputer(name, bare) && !bare.empty() && plat::groupIdOf(bare, gid);
}

bool userKnown(const std::string& name, const std::string& vault, const AccountLists& lists) {
  if (LoginConnectionWin::gbIsAllowedUser(vault, name)) return true;
  switch (geDirectoryUserVerdict(name, lists.users, lists.groups, gbCheckEnabledAccountsOnly())) {
    case AccountVerdict::Allowed:
      return true;
    case AccountVerdict::NotAllowed:
      return false;
    case AccountVerdict::Unknown:
      break;
  }
  // Only an unknown verdict gets here, so an unanswered lookup never passes for a missing user.
  plat::throwComError(E_FAIL, "The directory could not be asked for the user '" + name + "'.");
}

}  // namespace

void gvGetGroupsOrUsersNotExist(std::set<std::string>& names, const std::string& vault, bool groups) {
  AccountLists lists;
  if (!groups) {
    const HRESULT hr = ghReadAccountLists(vault, 0, lists);
    if (FAILED(hr)) plat::throwComError(hr, "The allowed lists of vault '" + vault + "' cannot be read.");
  }
  // Collected apart because erasing from the set while looping over it would invalidate the
  // iterator.
  std::set<std::string> known;
  for (const std::string& name : names)
    if (groups ? groupKnown(name) : userKnown(name, vault, lists)) known.insert(name);
  for (const std::string& name : known) names.erase(name);
}
