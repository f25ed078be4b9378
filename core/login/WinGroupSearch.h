// The group listing of system-account vaults: the groups of the global catalog whose
// common name is the asked one (every group for an empty name), streamed to the client
// while the directory search still runs.
//
// What the client reads on the conversation:
//   int32 first status: 0 when groups follow, S_ADS_NOMORE_ROWS (0x5012) when the
//         search found none; then, from the group sender (WinGroupThreaded.h), one
//         group record per group in the order found, "DOMAIN\group" (the empty name when
//         the entry's name cannot be translated), keep-alive records while the directory
//         is slow, and the end record int32 0.
//   or, when the search fails before its first answer (the catalog is not configured
//         or cannot be reached, the search is refused), that failure as int32 alone.
//
// The search: the naming contexts of the catalog's domains, subtree, in pages of 100
// entries, bounded by 180 seconds in all. The name from the client enters the filter
// escaped, so it only ever matches names. At most kMaxStreamedGroups groups are sent:
// a directory larger than that ends the list there (noted in the server log).
#pragma once

#include <cstddef>
#include <string>

#include "platform/Types.h"

class LoginConnection;

inline constexpr int kGroupSearchPageSize = 100;
inline constexpr int kGroupSearchTimeLimitSeconds = 180;
inline constexpr size_t kMaxStreamedGroups = 100000;

// Runs the search and writes the answer above on the connection's socket. Returns the
// failure written as the first status; S_ADS_NOMORE_ROWS after a complete walk; S_FALSE
// when the list stopped at kMaxStreamedGroups; a failure of the search after groups had
// been sent (the client then saw the end record). A socket failure of the sender is
// thrown (CWinSocketException) once the sender has stopped.
HRESULT ghSendWinGroupsThreaded(LoginConnection& connection, const std::string& groupName);
