// The account lists of the server's registry and this computer's account database
// (NSS: the local files, or whatever the machine is set up with), as the log-ins of
// system accounts and the directory synchronisation both read them.
//
// Three keys hold account lists, each with up to three REG_MULTI_SZ values: `UsersList`
// (user accounts), `LocalGroupsList` and `GroupsList` (groups). Which key is read is a
// right: 0 the vault's `WinUsers` (the vault's own when its key holds
// UseDefaultUsers = 0, else the server's), 1 the server's `CanCreate`, any other value
// the server's `CanAttachTo`.
//
// An account of this computer is on a key's lists when an entry of any of the three
// names it or one of its groups (its primary group and every supplementary one); which
// list an entry stands in does not matter, so a group admits its members from
// `UsersList` too (the conversion of older lists puts the built-in groups there):
//  - "S-1-22-1-<uid>" names the user with that uid and "S-1-22-2-<gid>" the group with
//    that gid (the identifiers of Unix accounts in the security-identifier form);
//  - any other entry is a name, "name" or "DOMAIN\name", of the user or of one of its
//    groups. Names are compared without regard to letter case. The domain must say
//    "this computer": empty, ".", or this computer's name (the host name's first label
//    as ComputerName gives it, letter case aside, a longer label compared by its first
//    15 characters; a dotted name is a domain's, not this computer's); or "BUILTIN",
//    which names a group only: the local group that stands for the built-in one
//    (BuiltinGroupMap below), and so do the built-in groups' SIDs ("S-1-5-32-544" ...).
//    An entry of any other domain names a domain account and never matches a local one.
// An empty or missing list matches nothing, so a key without entries refuses everyone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/RegKey.h"
#include "platform/Text.h"
#include "platform/Types.h"

// A user account of this computer with its groups, as the lists see it.
struct LocalAccount {
  struct Group {
    std::string name;  // empty when the group has no name in the account database
    uint32_t gid = 0;
  };
  std::string name;
  uint32_t uid = 0;
  std::string sid;            // its security identifier text
  std::vector<Group> groups;  // the primary group first
};

// The three lists of one key, entries in their stored order, and the local groups that
// stand for the built-in ones.
struct AccountLists {
  std::vector<std::string> users;
  std::vector<std::string> localGroups;
  std::vector<std::string> groups;
  // A built-in group's name (as in "BUILTIN\\Administrators") to the local group that
  // stands for it: the server key's `BuiltinGroupMap` (REG_MULTI_SZ entries
  // "Administrators=wheel"). A built-in group not mapped stands for the local group of
  // its own name.
  std::map<std::string, std::string, plat::CaselessLess> builtinGroups = {};
};

// "S-1-22-1-<uid>" and "S-1-22-2-<gid>".
std::string gzLocalUserSid(uint32_t uid);
std::string gzLocalGroupSid(uint32_t gid);

// True when an entry of the lists names the account (rules above). `computerName` is
// this computer's name (ComputerName); when it is empty only the empty and "."
// domains mean this computer.
bool gbIsAccountListed(const LocalAccount& account, const AccountLists& lists, const std::string& computerName);

// True when a domain, as a log-in or a list entry gives it, means this computer.
bool gbIsThisComputer(const std::string& domain, const std::string& computerName);

// The lists of the key of a right (vault name only for the right 0): S_OK, or
// E_ZLC_CANT_OPEN_REGISTRY when `CanCreate` or `CanAttachTo` cannot be opened,
// E_ZLC_CANT_READ_REGISTRY when the vault's `WinUsers` cannot be. A value that is
// missing or not a REG_MULTI_SZ gives an empty list.
HRESULT ghReadAccountLists(const std::string& vaultName, int right, AccountLists& lists);

// The account of that name in the system's account database, with its groups; false
// when there is none.
bool gbLookUpLocalAccount(const std::string& name, LocalAccount& account);

// Whether the account a name gives ("name" or "DOMAIN\name" of this computer) is an
// account of this computer's database that the lists name; false for a name of any
// other domain.
bool gbIsNameOnAccountLists(const std::string& userName, const AccountLists& lists, const std::string& computer);

// Opens the registry key that holds one kind of user settings for a vault. Modes: 0
// the key that applies to the vault (its own when its key holds UseDefaultUsers = 0,
// else the server's), 1 the server's only, 2 the vault's only. Read-only opens query
// access and creates nothing; otherwise the vault's key is opened for all access and
// its subkey created when missing (the server's subkey is never created). A vault
// name that cannot name a key opens nothing.
bool gbOpenUsersKey(const std::string& vaultName, const char* usersKeyName, bool readOnly, int mode, CRegKey& key);
