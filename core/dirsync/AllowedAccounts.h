// The directory's part of the question which accounts a vault allows: whether a user of
// the global catalog is covered by the vault's allowed lists (the `WinUsers` lists, read
// by their owner and passed in), and whether only enabled accounts count.
//
// The answer has three values, so that a failure is never taken for an answer: an
// account whose lists or directory entries cannot be read is Unknown, never Allowed
// (which would let it in) nor NotAllowed (which a synchronisation would take as "gone"
// and act on).
#pragma once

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
