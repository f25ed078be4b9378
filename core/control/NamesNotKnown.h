// The check behind the names-not-known command (169), which another server of a vault
// asks before it treats users or groups as gone: which of the names this server does
// not know.
//
// A group is known when the global catalog finds it (DirectoryLookup.h) or, for a name
// of this computer, when the account database has a group of that name. A user is known
// when the vault's allowed lists (the `WinUsers` lists of the system-account log-ins)
// cover it: as an account of this computer (LoginConnectionWin's list rules, local
// groups included) or as a directory user (AllowedAccounts.h: listed, or a member of a
// listed domain group), enabled when CheckWinUserAccEnabledStatus asks for it.
//
// A name whose answer cannot be found out (the lists cannot be read, the catalog fails)
// is not guessed at: the whole check fails with a plat::ComError, so that the asking
// server gets no answer rather than a wrong one. A catalog that is not configured is
// no failure: then nothing is known through it.
#pragma once

#include <set>
#include <string>

// Removes from `names` every group (groups true) or user of the vault that this server
// knows.
void gvGetGroupsOrUsersNotExist(std::set<std::string>& names, const std::string& vault, bool groups);
