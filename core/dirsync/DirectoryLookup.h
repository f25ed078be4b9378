// Look-ups of single names in the global catalog (GlobalCatalog.h): a user by user
// principal name or account name, a group by its account name or common name, the
// enabled state of a user, and whether a user belongs to a group, nested groups
// included. Used by the group and user synchronisation, the listings of the log-ins
// and the names-not-known command of the control connection.
//
// A name "DOMAIN\name" is looked up by its name part below the naming context of that
// domain when the catalog's domain map knows it; a name of a domain the map does not
// know (another domain, this computer) is not in the catalog. A bare name is looked up
// in every naming context of the map. Every name enters a filter escaped (RFC 4515), so
// "*" or ")" in a name match themselves. A name that matches several objects of the
// searched contexts is treated as not found: the answer would otherwise depend on the
// order in which the server returns them.
//
// Each call opens its own connection to the catalog (bounded by the catalog's
// time-outs) and holds no lock, so calls may run on any threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "GlobalCatalog.h"
#include "platform/Types.h"

enum class DirectoryObjectKind { User, Group };

// The HRESULT of a failed directory call: HRESULT_FROM_WIN32(ERROR_TIMEOUT) for a
// time-out, HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN) when the server cannot be
// reached, E_FAIL for any other failure.
HRESULT ghDirectoryResult(int ldapResult);

// The answer of a look-up whose name several directory objects carry: not "gone", as
// the synchronisation would otherwise deny or delete a user the directory still has.
inline constexpr HRESULT kDirectoryNameNotUnique = static_cast<HRESULT>(0x80072136u);  // ERROR_DS_NAME_ERROR_NOT_UNIQUE

// Looks a user or a group up: S_OK with `found` telling whether exactly one object
// carries the name; kDirectoryNameNotUnique when several do; the catalog's failure (ghGetGlobalCatalog: not configured,
// not reachable) or the search's otherwise, `found` false. With `info` and `fullRead` the record of a found user is
// reset and filled: Domain from the domain map, every other field from the attribute that `mapping` (the
// property-mapping text, may be null) gives its logical name (a multi-valued attribute as each value followed by ";",
// line feeds made blanks), and the second and third e-mail address by the proxy split of the user's proxy addresses
// unless the mapping redirects them. A global catalog holds only part of a user's attributes: the fields still empty
// after its answer are then read from the user's own entry by the distinguished name the catalog gave (the account
// name, names, mail and principal name stay the catalog's); a failure of that read leaves the catalog's answer as it
// was.
HRESULT ghLookupDirectoryObjects(const std::string& name, DirectoryObjectKind kind, bool& found,
                                 ADUserInfo* info = nullptr, bool fullRead = false,
                                 const std::string* mapping = nullptr);

// Whether the user is found and its account is not disabled (userAccountControl bit 2):
// S_OK with `enabled` false for a name the catalog does not know; a failure leaves
// `enabled` false.
HRESULT ghIsAccountEnabled(const std::string& name, bool& enabled);

// Whether the user is a member of the group, directly or through nested groups (each
// group entered once, at most kMaxDirectoryNesting levels deep): S_OK with `member`
// telling; the catalog's failure otherwise, `member` false.
HRESULT ghIsUserInDirectoryGroup(const std::string& user, const std::string& group, bool& member);

// Test hook: called with the catalog's entry of each name that a look-up found, before
// the record is filled; a test removes attributes there as a global catalog leaves out
// those outside its partial attribute set. An empty hook removes it.
void gvSetCatalogAnswerHook(std::function<void(DirectoryEntry&)> hook);
