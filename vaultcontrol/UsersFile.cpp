/*
 * Turns a UsersFileContent into the plain bytes of the users file and back, and tells this
 * server's own accounts in a list from foreign ones. The connect type's bits choose one of three
 * body layouts, in the writer and again in readBody, so a change to one side needs the same change
 * in the other. The reader stores format version and connect type in the content first, since
 * readBody takes both from there. Blob reports trouble by exceptions, which the two gh functions
 * turn into result codes.
 */
#include "UsersFile.h"

#include <stdexcept>

#include "AccountSids.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

// Taken as a connect type, -1 would have both bits set, so the reader has to test for the marker
// before it looks at any bits.
constexpr int32_t kHeaderMarker = -1;
constexpr int32_t kTagOwnUser = 1;
constexpr int32_t kTagWindowsLists = 2;

bool hasOwnUsers(DWORD connectType) { return (connectType & settings::kConnectOwn) != 0; }
bool hasWindowsAccounts(DWORD connectType) { return (connectType & settings::kConnectWindows) != 0; }

// {"A", "", "B"} becomes "A\n\nB", which format 2 cuts into the same three entries. An empty list
// gives an empty text.
std::string joinLines(const std::vector<std::string>& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += '\n';
    text += entries[i];
  }
  return text;
}

// An entry "A\nB" would come back from the file as the two entries "A" and "B".
bool listFits(const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (e.find('\n') != std::string::npos) return false;
  return true;
}

void writeOwnUser(Blob& out, const OwnUser& user) { out << user.name << user.passwordKey << user.password; }

void writeLists(Blob& out, const WindowsLists& lists) {
  out << joinLines(lists.groups) << joinLines(lists.localGroups) << joinLines(lists.users);
}

// Counted-text reads go through Blob, which checks each count against the bytes left
// before it allocates anything: a count read from the file is bounded there.
OwnUser readOwnUser(Blob& in) {
  OwnUser user;
  in >> user.name >> user.passwordKey >> user.password;
  return user;
}

// The order of the three texts must match writeLists. All three are read before any is split, so
// the blob's position is past the lists even when the format version yields no entries.
WindowsLists readLists(Blob& in, int32_t formatVersion) {
  std::string groups, localGroups, users;
  in >> groups >> localGroups >> users;
  return WindowsLists{splitListText(groups, formatVersion), splitListText(localGroups, formatVersion),
                      splitListText(users, formatVersion)};
}

// Cuts at every separator; see splitListText for formats 1 and 2.
std::vector<std::string> cutAt(const std::string& text, char separator) {
  std::vector<std::string> entries;
  // Without this an empty text would give one empty entry, because the search fails at once and
  // the whole text counts as the last piece.
  if (text.empty()) return entries;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      entries.push_back(text.substr(start));
      return entries;
    }
    entries.push_back(text.substr(start, at - start));
    // After a separator at the very end, start equals the text's length; substr accepts that and
    // gives an empty last entry, so "a b " cut at blanks is "a", "b", "".
    start = at + 1;
  }
}

void readBody(Blob& in, UsersFileContent& content) {
  const DWORD connectType = content.connectType;
  if (hasOwnUsers(connectType) && hasWindowsAccounts(connectType)) {
    while (in.miGetRemaining() > 0) {
      int32_t tag;
      in >> tag;
      if (tag == kTagOwnUser) {
        content.ownUsers.push_back(readOwnUser(in));
      } else if (tag == kTagWindowsLists) {
        // Assigned, not appended: a later record replaces the lists of an earlier one.
        content.windowsLists = readLists(in, content.formatVersion);
        content.hasWindowsLists = true;
      }
      // Any other tag is passed over (only the tag itself): the format has no record
      // length. Data that then ends inside a tag fails like any truncation.
    }
  } else if (hasOwnUsers(connectType)) {
    while (in.miGetRemaining() > 0) content.ownUsers.push_back(readOwnUser(in));
  } else {
    content.windowsLists = readLists(in, content.formatVersion);
    content.hasWindowsLists = true;
    content.ownUsers.push_back(readOwnUser(in));
  }
}

}  // namespace

std::vector<std::string> splitListText(const std::string& text, int32_t formatVersion) {
  switch (formatVersion) {
    case 0: {
      std::vector<std::string> tokens;
      // Two blanks in a row leave an empty piece, which is dropped here but kept in format 1: "a
      // b" gives two entries here and three there.
      for (std::string& piece : cutAt(text, ' '))
        if (!piece.empty()) tokens.push_back(std::move(piece));
      return tokens;
    }
    case 1:
      return cutAt(text, ' ');
    case 2:
      return cutAt(text, '\n');
    default:
      return {};
  }
}

bool isOwnAccount(std::string_view entry, std::string_view netbiosName) {
  if (gbIsLocalAccountSid(entry)) return true;
  const size_t slash = entry.find('\\');
  // A leading backslash is ruled out because its empty computer part would equal an empty NetBIOS
  // name.
  if (slash == std::string_view::npos || slash == 0) return false;
  return plat::iequals(entry.substr(0, slash), netbiosName);
}

// On server ALPHA, "alpha\ann" is dropped as an own account, "CORP\bob" is kept, and "bob" and
// "\bob" are dropped for want of a computer part.
std::vector<std::string> foreignAccounts(const std::vector<std::string>& entries, std::string_view netbiosName) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (isOwnAccount(entry, netbiosName)) continue;
    const size_t slash = entry.find('\\');
    const bool named = slash != std::string::npos && slash != 0;
    if (named || gbIsSidText(entry)) kept.push_back(entry);
  }
  return kept;
}

HRESULT ghWriteUsersFileContent(const UsersFileContent& content, Blob& out) {
  const DWORD connectType = content.connectType;
  const bool own = hasOwnUsers(connectType), windows = hasWindowsAccounts(connectType);
  // This and the checks below come before the first write, so a refused content leaves the blob
  // untouched.
  if (!own && !windows) return E_ZLC_BAD_LOGIN_TYPE;
  const WindowsLists& lists = content.windowsLists;
  if (!listFits(lists.groups) || !listFits(lists.localGroups) || !listFits(lists.users)) return E_INVALIDARG;
  if (own && !windows && content.hasWindowsLists) return E_INVALIDARG;
  // The size is tested before ownUsers[0] is read, here and for the write further down.
  if (!own &&
      (!content.hasWindowsLists || content.ownUsers.size() != 1 || content.ownUsers[0].name != kAdministratorName))
    return E_INVALIDARG;
  try {
    out << kHeaderMarker << kUsersFileFormatVersion << static_cast<int32_t>(connectType);
    if (own && windows) {
      for (const OwnUser& user : content.ownUsers) {
        out << kTagOwnUser;
        writeOwnUser(out, user);
      }
      if (content.hasWindowsLists) {
        out << kTagWindowsLists;
        writeLists(out, lists);
      }
    } else if (own) {
      for (const OwnUser& user : content.ownUsers) writeOwnUser(out, user);
    } else {
      writeLists(out, lists);
      writeOwnUser(out, content.ownUsers[0]);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::runtime_error&) {
    return E_OUTOFMEMORY;  // Blob's "Out of memory": the data would not fit 32 bits
  }
  // The same bound as in the reader, so that a file reported as written is not refused for its
  // size later. The blob already holds the bytes when this fails.
  if (out.miGetLength() > kMaxUsersFileSize) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT ghReadUsersFileContent(Blob& plain, UsersFileContent& content) {
  content = UsersFileContent{};
  if (plain.miGetLength() > kMaxUsersFileSize) return E_ZLC_IO_ERROR;
  try {
    plain.mvSetPosition(0);
    int32_t first;
    plain >> first;
    // A file that starts with 12 (4 + 8) has no header: it is format 0 with both bits set.
    if (first == kHeaderMarker) {
      int32_t connectType;
      plain >> content.formatVersion >> connectType;
      content.connectType = static_cast<DWORD>(connectType);
    } else {
      content.formatVersion = 0;
      content.connectType = static_cast<DWORD>(first);
    }
    if (!hasOwnUsers(content.connectType) && !hasWindowsAccounts(content.connectType)) {
      content = UsersFileContent{};
      return E_ZLC_BAD_LOGIN_TYPE;
    }
    readBody(plain, content);
  } catch (const std::bad_alloc&) {
    // Users read before the failure are discarded, so the caller never gets part of a list.
    content = UsersFileContent{};
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    // Blob's "End of blob": the data ends inside a field.
    content = UsersFileContent{};
    return E_ZLC_IO_ERROR;
  }
  return S_OK;
}
