// The expansion of a group into its users: the group's entry in the global catalog
// (found by "DOMAIN\name" or a bare name, account name or common name), its "member"
// values read in ranges (RangedValues.h) and handled in batches of kMemberBatch (the
// entries of a batch read in parallel, on a catalog connection per thread), nested
// groups expanded in turn; then the group of the same name in this computer's account
// database (NSS), when the name names no other domain.
//
// Every user is listed once per expansion, however many groups (or both sources) name
// it; a disabled account (userAccountControl bit 2) and a member whose account name
// cannot be read are left out. A group is entered once per expansion, so groups that
// contain one another end; nesting deeper than kMaxDirectoryNesting levels is not
// followed and at most kMaxDirectoryMembers member values are read in all.
//
// Each user adds 3 texts (account name, full name or else the account name, mail) or,
// with full details, the 28 texts of the user line text (DirectoryRecord.h): the fields
// as the property mapping reads them, the whole proxy-address list as line 21, "@" as
// line 22 unless "proxyAddresses1" is mapped, and the user's domain as line 28.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "GlobalCatalog.h"
#include "platform/Types.h"

inline constexpr int kMaxDirectoryNesting = 32;
inline constexpr size_t kMaxDirectoryMembers = 100000;
inline constexpr size_t kMemberBatch = 200;

struct GroupExpansionOptions {
  bool fullDetails = false;
  std::string mapping;  // the property-mapping text; used with full details
  // With full details, called after each user with its record; an answer of
  // E_KESH_CANCELLED_BY_USER ends the expansion with that result, the texts so far
  // staying in the list.
  std::function<HRESULT(std::vector<ADUserInfo>&)> callback;
  // Test hook: called with the size of each batch of members before it is handled.
  std::function<void(size_t)> batchObserver;
};

// Appends the users' texts to `texts`. S_OK when the catalog or the account database
// knows the group; HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_RESOLVING) (0x80072115) when
// neither does; the catalog's failure when it cannot be asked and the account database
// does not know the group either, or when a member or a nested group of the group
// cannot be read (the texts so far stay, but they are not the whole group: a user is
// never left out for a failure). A member named in a list but not there is passed over.
HRESULT ghExpandDirectoryGroup(const std::string& groupName, std::vector<std::string>& texts,
                               const GroupExpansionOptions& options);
