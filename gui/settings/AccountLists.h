// The account lists in the registry: who may create vaults (CanCreate), who may attach
// to them (CanAttachTo), and which system accounts may log in (WinUsers, under the
// server key for the default and under a vault's key for that vault).
//
// Each such key holds three REG_MULTI_SZ values, one entry per account, "DOMAIN\name":
// UsersList (users), LocalGroupsList (this computer's and the built-in groups) and
// GroupsList (a domain's groups). An older form (REG_SZ Users, LocalGroups, Groups of SID
// texts) is converted on first use by shared/AccountSids.h's gvMigrateAccountLists,
// which every reader here runs right after opening the key; it keeps what it cannot
// name as its SID text, so a conversion never drops an account.
//
// Key paths are below HKEY_LOCAL_MACHINE. Qt-free.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"
#include "settings/Accounts.h"

namespace gui::common {

// The value that holds a kind's list: "UsersList", "LocalGroupsList", "GroupsList".
const char* gzAccountListValue(AccountKind kind);

// The keys that hold lists.
std::string gzCanCreateKey();                              // <server>\CanCreate
std::string gzCanAttachToKey();                            // <server>\CanAttachTo
std::string gzWinUsersKey();                               // <server>\WinUsers
std::string gzVaultWinUsersKey(const std::string& vault);  // <server>\Vaults\<vault>\WinUsers

struct AccountLists {
  std::vector<std::string> users, localGroups, groups;

  std::vector<std::string>& of(AccountKind kind);
  const std::vector<std::string>& of(AccountKind kind) const;
  // No entry in any of the three.
  bool mbEmpty() const { return users.empty() && localGroups.empty() && groups.empty(); }
  // Every entry as a row, users first, then local groups, then groups, each in list order.
  std::vector<AccountRow> mvRows() const;
  bool operator==(const AccountLists&) const = default;
};

// Reads the three lists of `keyPath` after converting its older form (a list that
// cannot be read is empty). False, with `lists` empty, when the key cannot be opened
// (it does not exist, or it cannot be read).
bool gbReadAccountLists(const std::string& keyPath, AccountLists& lists);

// Writes all three lists (REG_MULTI_SZ, also when empty), creating the key when it is
// missing. ERROR_SUCCESS or the registry's error of the first write that failed;
// callers that need all or nothing hold a plat::RegistryTransaction around it.
LONG glWriteAccountLists(const std::string& keyPath, const AccountLists& lists);

// Takes every entry that names `accountName` out of all three lists of `keyPath`,
// whatever list it stands in and however its letters are cased (the account database
// does not tell two spellings of one account apart), so a removed account keeps no
// right through a second entry. A key without such an entry is not written.
// ERROR_SUCCESS (also when the key does not exist), or the registry's error.
LONG glRemoveAccount(const std::string& keyPath, const std::string& accountName);

// Adds `accountName` to the list of `kind` in `keyPath` (creating the key) unless that
// list names it already, letter case aside. ERROR_SUCCESS or the registry's error.
LONG glAddAccount(const std::string& keyPath, AccountKind kind, const std::string& accountName);

}  // namespace gui::common
