// The records of the vault users file (users.dat) before encryption, and the filter
// that decides which Windows accounts travel in it. Registry and LSA access stay with
// the callers: this module only turns a UsersFileContent into bytes and back.
//
// Layout (integers int32 little-endian, texts as Blob's counted text: int32 byte
// count, then UTF-16LE without terminator):
//   -1, format version (2), connect type, then the body by the connect type's bits:
//   bits 4 and 8  records, each a tag: 1 = own user (name, password key, password);
//                 2 = the Windows lists (GroupsList, LocalGroupsList, UsersList texts)
//   bit 4 only    untagged own-user triples up to the end of the data
//   bit 8 only    the three list texts, then the administrator's triple ("Admin", ...)
// List texts of format 2 join their entries with "\n" (no final one).
//
// Older files read as well: a first integer other than -1 is the connect type of a file
// without header (format 0). Format 0 lists are blank-separated SID strings, format 1
// blank-separated account names; any other format gives empty lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Blob.h"
#include "SettingsCatalogue.h"
#include "platform/Types.h"

// The format version this server writes (UsersFileFormatVersion).
constexpr int32_t kUsersFileFormatVersion = 2;

// Largest users file accepted: far above any real one (a few hundred bytes a user),
// and a bound on what a damaged or hostile file can make us hold.
constexpr uint32_t kMaxUsersFileSize = 16u * 1024u * 1024u;

// One value of a VelloranUsers key with its password from the LSA store.
struct OwnUser {
  std::string name;
  std::string passwordKey;  // GUID text naming the LSA secret
  std::string password;
  bool operator==(const OwnUser&) const = default;
};

// The entries of a WinUsers key's three lists (DOMAIN\name or COMPUTER\name; SID
// strings when read from a format-0 file).
struct WindowsLists {
  std::vector<std::string> groups;       // GroupsList
  std::vector<std::string> localGroups;  // LocalGroupsList
  std::vector<std::string> users;        // UsersList
  bool operator==(const WindowsLists&) const = default;
};

struct UsersFileContent {
  // As read from the file (0 for a file without header). The writer always writes 2.
  int32_t formatVersion = kUsersFileFormatVersion;
  DWORD connectType = 0;
  // Bit 4: every own user, in file order. Bit 8 only: exactly the administrator.
  std::vector<OwnUser> ownUsers;
  // Whether the file carries the Windows lists: always with bit 8 only; with bits 4
  // and 8 when a tag-2 record is present (the last one wins). Never with bit 4 only.
  bool hasWindowsLists = false;
  WindowsLists windowsLists;
  bool operator==(const UsersFileContent&) const = default;
};

// The value name of the administrator among the own users.
inline constexpr std::string_view kAdministratorName = settings::kAdministrator.value;

// Writes the plain bytes of the file into an empty blob. E_ZLC_BAD_LOGIN_TYPE for a
// connect type with neither bit 4 nor bit 8; E_INVALIDARG when the content does not fit
// its layout (bit 8 only needs the lists and exactly one own user named "Admin";
// bit 4 only has no lists). Entries containing "\n" are refused with E_INVALIDARG, since
// the list text could not carry them.
HRESULT ghWriteUsersFileContent(const UsersFileContent& content, Blob& out);

// Reads the plain bytes from the blob's start. Results: S_OK; E_ZLC_BAD_LOGIN_TYPE for a
// connect type with neither bit; E_ZLC_IO_ERROR for data that ends inside a field or a
// file larger than kMaxUsersFileSize. A damaged file is never an empty user list.
HRESULT ghReadUsersFileContent(Blob& plain, UsersFileContent& content);

// Whether a list entry is an account of this server: its computer part (the text before
// the first backslash, which must be non-empty) is this server's NetBIOS name, compared
// without regard to case, or it is a SID text of this server's account database
// ("S-1-22-1-<uid>", "S-1-22-2-<gid>": another server has other accounts by those ids).
bool isOwnAccount(std::string_view entry, std::string_view netbiosName);

// The list entries that travel in the file: those with a computer part that is not this
// server's, and the SID texts that are not this server's own (a domain's SID, a
// well-known SID, kept as text where no name was found for it). Other entries without a
// backslash, and those starting with one, are left out; the others keep their order.
std::vector<std::string> foreignAccounts(const std::vector<std::string>& entries, std::string_view netbiosName);

// Splits a list text of the given format version into entries: format 0 at runs of
// blanks (empty tokens dropped); formats 1 (blank) and 2 (newline) at each separator,
// where an empty text gives no entry, two separators in a row an empty entry, and the
// piece after the last separator is always taken; any other format gives no entries.
std::vector<std::string> splitListText(const std::string& text, int32_t formatVersion);
