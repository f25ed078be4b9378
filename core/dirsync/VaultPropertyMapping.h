// A vault's property mapping as its database keeps it (the directory synchronisation's
// settings tables, read by SpSettings::mhGetADPropertyMapping of libs/querrow): for each
// entry the card field it concerns, the logical name of a record field and the
// directory attribute read in its place. The look-ups and searches take it as the
// property-mapping text (DirectoryRecord.h), so a vault reads the attributes its
// administrator mapped rather than a built-in choice.
#pragma once

#include <string>
#include <vector>

#include "dirsync/DirectoryRecord.h"
#include "platform/Types.h"
#include "querrow/SpMgr.h"

// The entries in their stored order: S_OK; E_POINTER for a null session; the
// database's failure otherwise. `entries` is empty unless the read succeeded.
HRESULT ghReadPropertyMapping(SpMgrPtr session, std::vector<PropertyMappingEntry>& entries);

// The vault's property-mapping text, "logical,attribute;" for each stored entry in
// order; empty when the session is null or the read fails (then the vault reads its
// standard attributes and leaves the user-data fields empty).
std::string gzGetPropertyMappingText(SpMgrPtr session);
