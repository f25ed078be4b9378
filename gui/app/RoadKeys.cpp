#include "app/RoadKeys.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/StateRoot.h"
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

// The road's keys, derived from the settings catalogue: each key pattern of each entry
// the road may write, with the entry's value name.
const std::vector<RoadKey>& roadKeys() {
  static const std::vector<RoadKey> keys = [] {
    std::vector<RoadKey> list;
    for (const settings::Setting* setting : settings::gaAllSettings()) {
      if (setting->road == settings::Road::kNone) continue;
      for (size_t i = 0; setting->keys[i]; ++i) {
        const std::string root = setting->root == settings::Root::kServer ? kServerKey : kProductKey;
        const std::string pattern = *setting->keys[i] ? root + "\\" + setting->keys[i] : root;
        auto found = std::find_if(list.begin(), list.end(), [&](const RoadKey& k) { return k.pattern == pattern; });
        if (found == list.end()) found = list.insert(list.end(), RoadKey{pattern, {}, false});
        found->values.push_back(setting->value);
        if (setting->road == settings::Road::kWriteRemoveKey && pattern.ends_with("\\**")) found->removable = true;
      }
    }
    return list;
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

std::string roadFolderRefusal(const plat::RegChange& change) {
  if (change.kind != plat::RegChange::kSetValue || !change.name.empty()) return {};
  if (change.type != REG_SZ && change.type != REG_EXPAND_SZ) return {};
  const std::string_view path = change.path;
  if (path.size() <= kMachine.size() || !plat::iequals(path.substr(0, kMachine.size()), kMachine)) return {};
  const std::vector<std::string_view> names = split(path.substr(kMachine.size()));
  bool folder = false;
  for (const settings::Setting* setting : {&settings::kFolderPath, &settings::kVaultFolder})
    for (size_t i = 0; setting->keys[i]; ++i)
      folder = folder || relation(names, std::string(kServerKey) + "\\" + setting->keys[i]) == 2;
  if (!folder) return {};
  std::string text = plat::fromUtf16leToNul(change.data);
  if (change.type == REG_EXPAND_SZ) text = ExpandEnvironmentStrings(text);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text.front() != '/') return {};
  const std::string root = plat::chooseStateRoot().path;
  const plat::StateRootPlace place = plat::stateRootPlace(text, root);
  if (place != plat::StateRootPlace::HoldsRoot && place != plat::StateRootPlace::ServerData) return {};
  return "the folder registered in " + change.path + ": " + plat::stateRootPlaceText(text, root, place);
}

}  // namespace gui::app
