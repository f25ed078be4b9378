/*
 * Decides whether an account may log in, and lists the accounts that may, from three lists kept
 * per vault: users, local groups and directory groups. A check first compares names through
 * gbIsNameOnAccountLists and asks the directory only when that finds no match. Verdicts have three
 * values, so that a question the directory could not answer (Unknown) stays apart from a plain
 * refusal (NotAllowed). The enabled-accounts setting is read once and shared by all later checks.
 */
#include "dirsync/AllowedAccounts.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "AccountLists.h"
#include "ComputerName.h"
#include "ErrorTexts.h"
#include "GlobalCatalog.h"
#include "ICorvaneInterface.h"
#include "LocalGroups.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/GroupExpansion.h"
#include "platform/Com.h"
#include "platform/Registry.h"

namespace {

// The user's record (account name, user principal name, domain) by any of its names;
// S_OK with found false for a name the catalog does not know.
HRESULT identify(const std::string& name, bool& found, ADUserInfo& info) {
  return ghLookupDirectoryObjects(name, DirectoryObjectKind::User, found, &info, true);
}

// Compares catalog records, not the names as typed, so a bare name and a DOMAIN\name entry match
// when both resolve to the same account.
bool sameUser(const ADUserInfo& a, const ADUserInfo& b) {
  return a[ADUserInfo::AccountName] == b[ADUserInfo::AccountName] && a[ADUserInfo::Domain] == b[ADUserInfo::Domain] &&
         a[ADUserInfo::UserPrincipalName] == b[ADUserInfo::UserPrincipalName];
}

}  // namespace

// Resolves the user first, then tries the user entries, then the groups, and asks for the enabled
// state only once something covers the user. The first lookup that fails ends the search with
// Unknown, even if a later entry would have matched.
AccountVerdict geDirectoryUserVerdict(const std::string& user, const std::vector<std::string>& users,
                                      const std::vector<std::string>& groups, bool enabledOnly) {
  bool found = false;
  ADUserInfo who;
  const HRESULT asked = identify(user, found, who);
  // Must come before the FAILED test: this code is a failure too, and would otherwise turn a
  // computer without a catalog from NotAllowed into Unknown.
  if (asked == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return AccountVerdict::NotAllowed;  // no catalog
  if (FAILED(asked)) return AccountVerdict::Unknown;
  if (!found) return AccountVerdict::NotAllowed;
  bool covered = false;
  for (const std::string& entry : users) {
    bool listed = false;
    ADUserInfo named;
    // An entry the catalog does not know as a user leaves listed false and is passed over; only a
    // failed lookup ends the check.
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

// The value is kept for the life of the process, so a changed setting counts only after a restart.
// A missing value reads as 0: disabled accounts are then not filtered out.
bool gbCheckEnabledAccountsOnly() {
  static std::once_flag once;
  static bool enabledOnly = false;
  std::call_once(once, [] {
    enabledOnly = settings::goReadMachineDword(settings::kCheckWinUserAccEnabledStatus).value_or(0) != 0;
  });
  return enabledOnly;
}

namespace {

void logError(const std::string& text, const char* source) {
  if (UserInterface* ui = gpoGetUserInterface()) ui->mvLogError(E_FAIL, text, source, kCatDirectorySync);
}

// The part of a list entry after its first backslash (the whole entry without one).
std::string bareName(const std::string& entry) {
  // "DOM\ann" gives "ann", and "DOM\" gives an empty name, which callers here must test for.
  const size_t cut = entry.find('\\');
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

// The local group a LocalGroupsList entry names on this computer ("name",
// "<this computer>\name", "BUILTIN\name" through BuiltinGroupMap); empty for an entry
// of another domain.
std::string localGroupOf(const std::string& entry, const AccountLists& lists, const std::string& computer) {
  const size_t cut = entry.find('\\');
  const std::string domain = cut == std::string::npos ? std::string() : entry.substr(0, cut);
  std::string name = bareName(entry);
  if (plat::iequals(domain, "BUILTIN")) {
    // A BUILTIN name without a mapping is used as it stands.
    const auto mapped = lists.builtinGroups.find(name);
    return mapped == lists.builtinGroups.end() ? name : mapped->second;
  }
  return gbIsThisComputer(domain, computer) ? name : std::string();
}

}  // namespace

// An exception ends in the log line at the bottom and in Unknown, like lists that could not be
// read.
AccountVerdict gbCheckUserExistsOnCorvane(const std::string& user, const std::string& vaultName) {
  static const char* const kSource = "gbCheckUserExistsOnCorvane";
  try {
    const bool enabledOnly = gbCheckEnabledAccountsOnly();
    AccountLists lists;
    if (FAILED(ghReadAccountLists(vaultName, 0, lists))) {
      logError("Could not open registry section for Windows users at gbCheckUserExistsOnCorvane", kSource);
      return AccountVerdict::Unknown;
    }
    // With nothing listed nobody is allowed, and the directory is not asked.
    if (lists.users.empty() && lists.localGroups.empty() && lists.groups.empty()) return AccountVerdict::NotAllowed;
    if (gbIsNameOnAccountLists(user, lists, ComputerName::gzGetName())) {
      if (!enabledOnly) return AccountVerdict::Allowed;
      // Only the catalog says whether an account is enabled: one it does not know
      // (an account of this computer alone) counts as not enabled.
      bool enabled = false;
      const HRESULT asked = ghIsAccountEnabled(user, enabled);
      if (FAILED(asked) && asked != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return AccountVerdict::Unknown;
      return enabled ? AccountVerdict::Allowed : AccountVerdict::NotAllowed;
    }
    // Local groups are not passed on: only the name check above covers them.
    const AccountVerdict verdict = geDirectoryUserVerdict(user, lists.users, lists.groups, enabledOnly);
    if (verdict == AccountVerdict::Unknown)
      logError("Failed to verify user " + user + " against Corvane: the directory cannot be asked", kSource);
    return verdict;
  } catch (const std::exception&) {
    // Logged just below; the verdict is Unknown, which refuses the log-in.
  }
  logError("Failed to verify user " + user + " against Corvane", kSource);
  return AccountVerdict::Unknown;
}

// The account may be a user or a group, so it is passed to the directory check as both. An Unknown
// verdict and an exception both come back as false, so a caller cannot tell them from a real no.
bool gbIsUserInAccount(const std::string& user, const std::string& account) {
  try {
    if (user.empty() || bareName(account).empty()) return false;
    AccountLists lists;
    lists.users = {account};
    if (gbIsNameOnAccountLists(user, lists, ComputerName::gzGetName())) return true;
    return geDirectoryUserVerdict(user, {account}, {account}, false) == AccountVerdict::Allowed;
  } catch (const std::exception&) {
    return false;
  }
}

// Adds to both containers without clearing them. New names go to the front, so entries A, B put
// into an empty list end as B, A. The result is true even when some groups could not be read.
bool gbGetCorvaneUsers(std::deque<std::string>& users, const std::string& vaultName,
                       std::map<std::string, std::string>& members, bool usersOnly) {
  static const char* const kSource = "gbGetCorvaneUsers";
  try {
    AccountLists lists;
    if (FAILED(ghReadAccountLists(vaultName, 0, lists))) {
      logError("Could not open registry section for Windows users at gbGetCorvaneUsers", kSource);
      return false;
    }
    const std::string computer = ComputerName::gzGetName();
    // Each user entry as listed ("DOMAIN\name" or a bare name) and as it goes to the list.
    std::vector<std::pair<std::string, std::string>> entries;
    // Duplicates are judged by the shown form: without usersOnly, "D1\ann" and "D2\ann" both show
    // as "ann" and only the first is kept.
    auto addEntry = [&](const std::string& listed) {
      const std::string shown = usersOnly ? listed : bareName(listed);
      if (shown.empty()) return;
      for (const auto& e : entries)
        if (e.second == shown) return;
      entries.emplace_back(listed, shown);
    };
    for (const std::string& u : lists.users) addEntry(u);
    for (const std::string& g : lists.localGroups) {
      const std::string group = localGroupOf(g, lists, computer);
      std::vector<std::string> names;
      // A group of another domain, or one whose members cannot be read, is skipped without a log
      // line.
      if (group.empty() || !gbLocalGroupMemberNames(group, names, kMaxDirectoryMembers)) continue;
      for (const std::string& n : names) addEntry(computer + "\\" + n);
    }
    for (const auto& e : entries)
      if (std::find(users.begin(), users.end(), e.second) == users.end()) users.push_front(e.second);
    // emplace keeps an existing key, so the first listed form of a bare name wins, including one
    // the caller already had in the map.
    for (const auto& e : entries) members.emplace(bareName(e.first), e.first);
    if (usersOnly) return true;

    for (const std::string& group : lists.groups) {
      std::vector<std::string> texts;
      // The result is tested only after the loop, so names gathered before a failure are still
      // listed. The loop bound drops an incomplete last triple: 7 texts give the names at 0 and 3.
      // These users do not enter members.
      const HRESULT hr = ghExpandDirectoryGroup(group, texts, GroupExpansionOptions());
      // Three texts per user: its account name first.
      for (size_t i = 0; i + 3 <= texts.size(); i += 3) users.push_front(texts[i]);
      if (FAILED(hr))
        if (UserInterface* ui = gpoGetUserInterface())
          ui->mvLogWarning(hr,
                           "Could not read users " + group + " for group at function gbGetCorvaneUsers due to '" +
                               gzVaultErrorText(hr) + "'\n",
                           kSource, kCatDirectorySync);
    }
    return true;
  } catch (const std::exception&) {
    logError("Failed to get Corvane users at function gbGetCorvaneUsers", kSource);
    return false;
  }
}
