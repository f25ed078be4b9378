// The directory's part of the question which accounts a vault allows: whether a user of
// the global catalog is covered by the vault's allowed lists (the `WinUsers` lists, read
// by their owner and passed in), and whether only enabled accounts count.
//
// The answer has three values, so that a failure is never taken for an answer: an
// account whose lists or directory entries cannot be read is Unknown, never Allowed
// (which would let it in) nor NotAllowed (which a synchronisation would take as "gone"
// and act on).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

enum class AccountVerdict { Allowed, NotAllowed, Unknown };

// Whether the directory user `user` ("DOMAIN\name", a user principal name or an account
// name) is covered by `users` (entries naming the same directory user, however
// written) or by `groups` (domain groups it belongs to, nested groups included). With
// `enabledOnly`, a covered account must also be enabled. Allowed or NotAllowed (also
// when no catalog is configured: then no directory user is allowed); Unknown when the
// configured catalog cannot be asked (not reachable, failing).
AccountVerdict geDirectoryUserVerdict(const std::string& user, const std::vector<std::string>& users,
                                      const std::vector<std::string>& groups, bool enabledOnly);

// CheckWinUserAccEnabledStatus (DWORD under the server key): non-zero when only enabled
// accounts count as allowed. Read once per process at its first use, as a change is
// meant to take effect at the next start; missing counts as 0.
bool gbCheckEnabledAccountsOnly();

// ---------------------------------------------------------------------------------
// The accounts a vault allows, over both account sources: the vault's `WinUsers` lists
// (UsersList, LocalGroupsList, GroupsList; the vault's own key or the server's, as the
// log-ins choose it) against this computer's account database (NSS: users, groups,
// group membership including the primary group; the entry rules of
// login/LoginConnectionWin.h) and the directory (geDirectoryUserVerdict above).

// Whether `user` ("DOMAIN\name", a user principal name or an account name) is covered
// by one of the vault's allowed accounts: an account of this computer that the lists
// name (itself, or a group it belongs to), or a directory user that the lists cover;
// with CheckWinUserAccEnabledStatus set (gbCheckEnabledAccountsOnly) a covered
// directory account must also be enabled. Unknown when the vault's lists cannot be
// read, or the directory cannot be asked and no local entry covered the user: a
// caller must never take Unknown for NotAllowed (a synchronisation would delete or
// deny every user when the lists could not be read). Logs its failures; throws nothing.
AccountVerdict gbCheckUserExistsOnCorvane(const std::string& user, const std::string& vaultName);

// Whether `user` is `account` or a member of the group `account` (nested directory
// groups included): an account of this computer (a user, or a group among its groups,
// the primary one included) or of the directory. False for an account that exists
// nowhere, and when the directory cannot be asked. Throws nothing.
bool gbIsUserInAccount(const std::string& user, const std::string& account);

// The user names the vault's lists allow. `users` gets at its head every entry of
// UsersList not yet in it (exact comparison) and the user members of the groups of
// LocalGroupsList (this computer's account database); without `usersOnly`, the entries
// lose their domain and the members of every GroupsList group (directory groups,
// nested ones included, disabled accounts left out) are put at the head too, without a
// duplicate check. `members` maps each user's name without domain to the entry as the
// lists give it ("DOMAIN\name" or the bare name; local members as
// "COMPUTER\name"), the first entry of a name kept, names compared exactly. A group
// that cannot be read is logged as a warning and the next one read. False when the
// lists cannot be read (then nothing was added) or on an unexpected failure (what was
// added stays); throws nothing.
bool gbGetCorvaneUsers(std::deque<std::string>& users, const std::string& vaultName,
                       std::map<std::string, std::string>& members, bool usersOnly);
