#include "app/RoadKeys.h"

#include <string>
#include <string_view>
#include <vector>

#include "RegistryKeys.h"
#include "platform/Text.h"

namespace gui::app {

namespace {

constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE\\";

// A key pattern below HKEY_LOCAL_MACHINE: names separated by "\", where "*" stands for
// one name and a final "**" for any number of names (one at least). `values`: the value
// names a change may set or remove there ("" is the default value); `removable`: the
// key and what is below it may be removed.
struct RoadKey {
  std::string pattern;
  std::vector<std::string> values;
  bool removable = false;
};

const std::vector<std::string> kAccountLists = {"UsersList", "LocalGroupsList", "GroupsList"};
const std::vector<std::string> kDirectory = {"Server",     "Port",   "Username",       "UserContext", "Contexts",
                                             "UserPrefix", "PWGuid", "AllowPlainBind", "StartTls"};

const std::vector<RoadKey>& roadKeys() {
  static const std::vector<RoadKey> keys = [] {
    const std::string server = kServerKey, vault = std::string(kVaultsKey) + "\\*";
    const std::string computers = kComputersKey;
    return std::vector<RoadKey>{
        // The settings sheet (Login, Security, Notifications) and the server's accounts.
        {server, {"DefaultConnectType", "SqlUsername", "SqlPWGuid"}},
        {server + "\\Notifications", {"SendInterval"}},
        {server + "\\VelloranUsers", {"Admin"}},
        {server + "\\LdapUsers", kDirectory},
        {server + "\\WinUsers", kAccountLists},
        {server + "\\CanCreate", kAccountLists},
        {server + "\\CanAttachTo", kAccountLists},
        // A vault's settings, and the vaults a new root folder registers.
        {std::string(kVaultsKey), {}},
        {vault, {"", "ConnectType", "UseDefaultUsers", "SqlUsername", "SqlPWGuid"}},
        {vault + "\\VelloranUsers", {"Admin"}},
        {vault + "\\LdapUsers", kDirectory},
        {vault + "\\WinUsers", kAccountLists},
        // Root folders and the accounts of remote computers.
        {computers, {"Folders"}},
        {computers + "\\*", {"Folders", "Username", "PWGuid"}},
        {computers + "\\*\\**", {"", "Folders", "Vaults"}, true},
    };
  }();
  return keys;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// How `names` relates to `pattern`: 2 matches, 1 is a key above it (a key a change may
// make on the way), 0 neither.
int relation(const std::vector<std::string_view>& names, const std::string& pattern) {
  const std::vector<std::string_view> parts = split(pattern);
  size_t i = 0;
  for (; i < parts.size() && i < names.size(); ++i) {
    if (parts[i] == "**") return 2;
    if (parts[i] != "*" && !plat::iequals(parts[i], names[i])) return 0;
  }
  if (i == parts.size() && i == names.size()) return 2;
  return i == names.size() ? 1 : 0;
}

}  // namespace

bool roadMayChange(const plat::RegChange& change) {
  const std::string_view path = change.path;
  if (path.size() <= kMachine.size() || !plat::iequals(path.substr(0, kMachine.size()), kMachine)) return false;
  const std::vector<std::string_view> names = split(path.substr(kMachine.size()));
  for (std::string_view name : names)
    if (name.empty()) return false;
  for (const RoadKey& key : roadKeys()) {
    const int r = relation(names, key.pattern);
    if (r == 0) continue;
    switch (change.kind) {
      case plat::RegChange::kCreateKey:
        return true;
      case plat::RegChange::kDeleteTree:
        if (r == 2 && key.removable) return true;
        break;
      case plat::RegChange::kSetValue:
      case plat::RegChange::kDeleteValue:
        if (r != 2) break;
        for (const std::string& value : key.values)
          if (plat::iequals(value, change.name)) return true;
        break;
    }
  }
  return false;
}

}  // namespace gui::app
