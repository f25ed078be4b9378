// The directory search of the directory synchronisation, as the system-account
// listings call it: a search text (or, with an empty text, the names of `names`), the
// result lines out. The synchronisation is not part of this server yet: every search
// answers E_NOTIMPL with no lines, so a listing reports that it cannot search instead
// of an empty directory.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

// What the search returns and how: the option values the callers pass.
struct DirectorySearchOptions {
  int d = 0, e = 0, f = 0, g = 0;
  int picture = 0;  // 1: user pictures for `names`, into `secondLines`
};

HRESULT ghSearchDirectory(const std::string& searchText, std::vector<std::string>& names, std::string& errorText,
                          const DirectorySearchOptions& options, const std::string& extraText,
                          const std::string& vaultText, std::vector<std::string>& secondLines);
