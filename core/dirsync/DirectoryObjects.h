// What the look-ups and the group expansion share: the filters and naming contexts of
// a name (its one entry is found by geFindOne of GlobalCatalog.h), telling users from
// groups, and the disabled flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "GlobalCatalog.h"

namespace dirsync {

// The user filter of a name: its user principal name or its account name.
std::string gzUserFilter(std::string_view name);
// The group filter of a name: its account name or its common name.
std::string gzGroupFilter(std::string_view name);

// Splits "DOMAIN\name" at its first backslash; a bare name has an empty domain.
void gvSplitDomainName(std::string_view text, std::string& domain, std::string& name);

// The naming contexts a name of `domain` is searched in: that domain's when the map
// knows it; every context of the map for a bare name; none for a domain the map does
// not know (when the map has entries).
std::vector<std::string> gvBasesOf(GlobalCatalog& catalog, std::string_view domain);

bool gbIsGroupEntry(const DirectoryEntry& entry);
bool gbIsUserEntry(const DirectoryEntry& entry);
// userAccountControl with bit 2 (ACCOUNTDISABLE) set.
bool gbIsDisabledEntry(const DirectoryEntry& entry);

}  // namespace dirsync
