/*
 * Turns SID texts into account names and rewrites the older SID lists of a registry key as name
 * lists. The parsers look only at the text; gzAccountOfSidText adds lookups in the system's user
 * and group databases, and the list functions build on it. gvMigrateAccountLists drives the whole
 * chain for one key: it reads an old value, passes its text through gvAppendOlderListEntries and
 * stores the result. No state is kept between calls; the values in the key alone decide whether
 * there is work to do.
 */
#include "AccountSids.h"

#include <cerrno>
#include <utility>

#include "RegistryHelpers.h"
#include "SettingsCatalogue.h"
#include "platform/Accounts.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// The built-in groups every installation knows, by SID.
constexpr std::pair<std::string_view, std::string_view> kBuiltinGroups[] = {
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
    {"S-1-5-32-547", "Power Users"},
};

bool containsNoCase(const std::vector<std::string>& list, const std::string& entry) {
  for (const std::string& e : list)
    if (plat::iequals(e, entry)) return true;
  return false;
}

}  // namespace

bool gbSidNumber(std::string_view text, std::string_view prefix, uint32_t& number) {
  // A text equal to the prefix has no digits and is refused here, so the loop runs at least once.
  if (text.size() <= prefix.size() || !plat::asciiStartsWithNoCase(text, prefix)) return false;
  uint64_t value = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    // Ten digits cannot overflow the 64-bit value but can exceed 32 bits: 4294967296 passes the
    // loop and is refused by the check after it.
    if (c < '0' || c > '9' || i - prefix.size() >= 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

bool gbIsSidText(std::string_view text) {
  if (!plat::asciiStartsWithNoCase(text, "S-1-")) return false;
  // Digits since the last dash. "S-1-5--21" fails at the second of its double dashes, and "S-1-5-"
  // fails at the end, where the count is back at zero.
  size_t digits = 0;
  for (size_t i = 4; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '-' && digits > 0) {
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool gbIsLocalAccountSid(std::string_view text) {
  uint32_t id = 0;
  return gbSidNumber(text, kLocalUserSidPrefix, id) || gbSidNumber(text, kLocalGroupSidPrefix, id);
}

std::string_view gzBuiltinGroupOfSid(std::string_view text) {
  for (const auto& [sid, name] : kBuiltinGroups)
    if (plat::iequals(text, sid)) return name;
  return {};
}

std::string gzAccountOfSidText(std::string_view text, const std::string& computerName) {
  uint32_t id = 0;
  std::string name;
  // The two prefixes differ, so at most one of them matches. A local id whose lookup gives an
  // empty name is not tried against the built-in groups.
  if (gbSidNumber(text, kLocalUserSidPrefix, id))
    name = plat::userNameOf(static_cast<uid_t>(id));
  else if (gbSidNumber(text, kLocalGroupSidPrefix, id))
    name = plat::groupNameOf(static_cast<gid_t>(id));
  else if (const std::string_view builtin = gzBuiltinGroupOfSid(text); !builtin.empty())
    return "BUILTIN\\" + std::string(builtin);
  if (name.empty()) return {};
  return computerName + "\\" + name;
}

std::string gzListEntryOfSidText(const std::string& text, const std::string& computerName) {
  std::string account = gzAccountOfSidText(text, computerName);
  return account.empty() ? text : account;
}

void gvAppendOlderListEntries(const std::string& text, const std::string& computerName,
                              std::vector<std::string>& entries) {
  size_t start = 0;
  // Two blanks in a row give an empty piece, which is skipped.
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string entry = gzListEntryOfSidText(piece, computerName);
    // Compared after conversion, so a SID adds nothing when the list already holds its account by
    // name.
    if (!containsNoCase(entries, entry)) entries.push_back(std::move(entry));
  }
}

void gvMigrateAccountLists(HKEY key, const std::string& computerName) {
  // Opening the empty subkey name gives a second handle to the same key with full access, whatever
  // access the caller's handle has.
  CRegKey all;
  if (RegOpenKeyEx(key, "", 0, KEY_ALL_ACCESS, &all.m_hKey) != ERROR_SUCCESS) return;
  const std::pair<const char*, const char*> pairs[] = {{settings::kUsers.value, settings::kUsersList.value},
                                                       {settings::kLocalGroups.value, settings::kLocalGroupsList.value},
                                                       {settings::kGroups.value, settings::kGroupsList.value}};
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  // One missing list starts the work for all three pairs, so a list that is already there is read
  // and extended, not replaced.
  bool allThere = true;
  for (const auto& [old, list] : pairs)
    allThere = allThere && plat::regGetValue(all, "", list, type, data) == ERROR_SUCCESS;
  if (allThere) return;
  for (const auto& [old, list] : pairs) {
    std::string text;
    if (plat::regGetValue(all, "", old, type, data) == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ))
      text = plat::fromUtf16leToNul(data);
    std::vector<std::string> entries = gzReadMultiSzEntries(all, list);
    gvAppendOlderListEntries(text, computerName, entries);
    // In the other order, a failed write would lose the old entries.
    if (plat::regSetValue(all, "", list, REG_MULTI_SZ, plat::toMultiString(entries)) == ERROR_SUCCESS)
      RegDeleteValue(all, old);
  }
}
