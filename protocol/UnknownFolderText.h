// The check's record about an unknown document folder: a folder in one of a vault's
// archive roots, named as a document id (eight hexadecimal digits), that the vault
// database does not know. The consistency check and every repair send it as a status
// record; its English wording is fixed here once, because clients recognise it (the
// server fills it, cvctl reads it back to add what an administrator can do about it).
#pragma once

#include <string>
#include <string_view>

// "%08x" takes the folder's id, "%s" the folder's full path. The wording stays as it is
// even where it promises more than the archive clean up does (that removes only what
// the vault database marks destroyed): clients rely on it.
inline constexpr const char* kUnknownFolderText =
    "The file (ID = %08x) has been deleted from the vault. The physical file (%s) will be removed from the "
    "archive on the next scheduled run of the archive clean up.";

struct UnknownFolderRecord {
  std::string id;      // the eight hexadecimal digits, as sent
  std::string folder;  // the folder's full path
};

// Reads a record's text as kUnknownFolderText filled in: the fixed words around exactly
// eight hexadecimal digits and a non-empty path (which may itself hold ")" or "."). False
// for every other text, a translated one included; `record` is then left alone.
bool gbParseUnknownFolderText(std::string_view text, UnknownFolderRecord& record);
