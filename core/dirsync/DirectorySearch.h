// The directory search as the system-account listings call it (requests 251, 254 and
// 255): the users of a group, or the pictures of named users.
//
//  - A search text names a group ("DOMAIN\group" or a bare name); its users are listed
//    as GroupExpansion.h expands them: 3 texts each, or with the extended options
//    (f or g set) the 28 texts of the user line text, read through the property mapping
//    `extraText`. The texts go to `names`.
//  - With the picture option and an empty search text, `names` are the wanted users
//    (user principal names or account names): the catalog is searched for them, a
//    hundred names per search, and each found user's picture (thumbnailPhoto, else
//    jpegPhoto) goes to the installed picture writer, whose file is listed in
//    `secondLines` as three lines: the name it was found under, the file's full path,
//    the file's name. Without a writer, or for users without a picture, nothing is
//    listed; the answer is S_OK whatever was found.
// A failure leaves its text in `errorText`.
#pragma once

#include <functional>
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

// The directory picture of one user, found by user principal name or account name
// (thumbnailPhoto, else jpegPhoto), as the listing above reads it. S_OK with empty
// `bytes` when the user has no picture, is not found, or several users carry the name;
// the catalog's failure when it cannot be asked.
HRESULT ghGetDirectoryUserPicture(const std::string& name, std::string& bytes);

// Saves one user's picture from the directory's bytes for the vault; true with the
// file's full path and name when it was saved. The server installs one at start
// (server/DirectoryPictures.h); none before.
using DirectoryPictureWriter = std::function<bool(const std::string& vault, const std::string& name,
                                                  const std::string& bytes, std::string& path, std::string& file)>;
void gvSetDirectoryPictureWriter(DirectoryPictureWriter writer);
