// Security identifier (SID) texts in the account lists (the REG_MULTI_SZ values
// UsersList, LocalGroupsList and GroupsList of a WinUsers, CanCreate or CanAttachTo key,
// and the lists of the vault users file), and the older form of those lists: SID texts
// separated by blanks, in the REG_SZ values Users, LocalGroups and Groups, and in the
// users file of format 0.
//
// The accounts of this computer's account database have the SIDs "S-1-22-1-<uid>"
// (users) and "S-1-22-2-<gid>" (groups). The well-known SIDs of the built-in groups
// (S-1-5-32-544 Administrators, -545 Users, -546 Guests, -547 Power Users) stand for
// "BUILTIN\<name>", which the log-in check maps to a local group through the server
// key's BuiltinGroupMap. Any other SID (a domain's, "S-1-5-21-...") has no account here.
//
// Converting an older list never loses an entry: what this computer cannot name stays
// in the list as its text, so that an account the list allowed is still allowed where
// it can be named (a domain's SID, a uid that exists only on another computer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"

inline constexpr std::string_view kLocalUserSidPrefix = "S-1-22-1-";
inline constexpr std::string_view kLocalGroupSidPrefix = "S-1-22-2-";

// The number of a SID text "<prefix><decimal>" (the prefix's letter case aside; one to
// ten digits, at most UINT32_MAX), if it is one.
bool gbSidNumber(std::string_view text, std::string_view prefix, uint32_t& number);

// True for a text of the SID form "S-1-<number>[-<number>...]" (the "S" of either case).
bool gbIsSidText(std::string_view text);

// True for a SID text of this computer's account database: "S-1-22-1-<uid>" or
// "S-1-22-2-<gid>". Such an entry means an account of the computer that holds the list.
bool gbIsLocalAccountSid(std::string_view text);

// The name of the built-in group that a well-known SID text stands for
// ("Administrators" for "S-1-5-32-544", letter case aside); empty for any other text.
std::string_view gzBuiltinGroupOfSid(std::string_view text);

// The account a SID text names, as "DOMAIN\name": "S-1-22-1-<uid>" and "S-1-22-2-<gid>"
// as "<computerName>\<name>" when this computer's account database knows the id, the
// built-in groups as "BUILTIN\<name>"; empty when it names nothing here.
std::string gzAccountOfSidText(std::string_view text, const std::string& computerName);

// The list entry that one entry of an older list becomes: the account it names (above),
// else the text itself.
std::string gzListEntryOfSidText(const std::string& text, const std::string& computerName);

// Appends the entries of an older list text (SID texts separated by blanks, runs of
// blanks counting as one) to `entries`, each as gzListEntryOfSidText gives it, unless
// `entries` holds it already (letter case aside).
void gvAppendOlderListEntries(const std::string& text, const std::string& computerName,
                              std::vector<std::string>& entries);

// Converts the older lists of an open key into the name lists, unless all three name
// lists are there: each old value's entries (gvAppendOlderListEntries) are appended to
// the name list of the same kind (Users to UsersList, LocalGroups to LocalGroupsList,
// Groups to GroupsList; empty entries of a name list are dropped), and the old value is
// removed once that list is written. A pair whose list cannot be written is left as it
// was; nothing is reported.
void gvMigrateAccountLists(HKEY key, const std::string& computerName);
