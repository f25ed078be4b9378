/*
 * Reads the folder tree from the registry and a folder's contents from the vault-control
 * component. Tree nodes carry a folder path that maps directly to a registry key, so a node's path
 * is enough to fetch its children later. The two sources are independent: without a component the
 * tree still fills, but the contents stay empty.
 */
#include "app/VaultTree.h"

#include <algorithm>

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace gui::app {

namespace {

std::vector<std::string> folderList(const std::string& key, bool* present = nullptr) {
  Registry open;
  std::vector<std::string> read;
  // `present` reports that the list could be read, not that it has names: an empty list gives true
  // with no names, while a key that does not open gives false.
  const bool ok = open.mbOpen(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) &&
                  settings::glReadList(open.hKey, settings::kFolders, read) == ERROR_SUCCESS;
  if (present) *present = ok;
  if (!ok) return {};
  std::vector<std::string> names;
  for (std::string& name : read)
    if (!name.empty()) names.push_back(std::move(name));
  return names;
}

bool caselessLess(const std::string& a, const std::string& b) { return plat::icompare(a, b) < 0; }

}  // namespace

std::vector<std::string> splitNames(const std::string& answer) {
  std::vector<std::string> names;
  if (answer.size() < 2) return names;
  std::string text = answer;
  // A closing backslash lets the loop treat the last name like the others. "a\b" becomes "a\b\",
  // with backslashes found at 1 and 3, giving "a" and "b"; an empty piece between two backslashes
  // is skipped.
  if (text.back() != '\\') text += '\\';
  size_t start = 0;
  for (size_t bs = text.find('\\'); bs != std::string::npos; bs = text.find('\\', start)) {
    if (bs > start) names.push_back(text.substr(start, bs - start));
    start = bs + 1;
  }
  return names;
}

plat::ComPtr<IZLControl> VaultTree::createControl(std::string& error) {
  plat::ComPtr<IZLControl> control;
  if (FAILED(CoCreateInstance(CLSID_ZLControl, control))) {
    error = "The dynamic link library 'libZLControlService.so' is not registered.";
    return {};
  }
  return control;
}

std::string VaultTree::registryKeyOf(const std::string& folderPath) {
  // An empty path gives the Computers key itself, whose list names the computers; "<local>\Vaults"
  // gives the key two levels below it.
  return folderPath.empty() ? std::string(kComputersKey) : std::string(kComputersKey) + "\\" + folderPath;
}

std::vector<TreeNode> VaultTree::computers() const {
  std::vector<TreeNode> nodes;
  nodes.push_back({kThisComputer, kLocal, !folderList(registryKeyOf(kLocal)).empty()});
  std::vector<std::string> remote = folderList(kComputersKey);
  // This computer is already the first node, so an entry for it in the list, in whatever case,
  // would show it twice.
  remote.erase(
      std::remove_if(remote.begin(), remote.end(), [](const std::string& n) { return plat::iequals(n, kLocal); }),
      remote.end());
  std::sort(remote.begin(), remote.end(), caselessLess);
  for (const std::string& name : remote) nodes.push_back({name, name, !folderList(registryKeyOf(name)).empty()});
  return nodes;
}

std::vector<TreeNode> VaultTree::children(const std::string& folderPath) const {
  std::vector<TreeNode> nodes;
  std::vector<std::string> names = folderList(registryKeyOf(folderPath));
  std::sort(names.begin(), names.end(), caselessLess);
  for (const std::string& name : names) {
    const std::string path = folderPath + "\\" + name;
    // Each child's own list is read just to learn whether it can expand; deeper levels are left
    // until asked for.
    nodes.push_back({name, path, !folderList(registryKeyOf(path)).empty()});
  }
  return nodes;
}

bool VaultTree::noRootFolder() const {
  bool present = false;
  folderList(registryKeyOf(kLocal), &present);
  return !present;
}

std::vector<ContentRow> VaultTree::contents(const std::string& folderPath) const {
  std::vector<ContentRow> rows;
  if (!control_ || folderPath.empty()) return rows;
  std::string vaultsAnswer, foldersAnswer;
  // Both answers are needed before a row is made, so a failure of either never shows half a
  // folder.
  if (FAILED(control_->GetVaultsInFolder(folderPath, vaultsAnswer)) ||
      FAILED(control_->GetSubFolders(folderPath, foldersAnswer)))
    return rows;
  std::vector<std::string> folders = splitNames(foldersAnswer), vaults = splitNames(vaultsAnswer);
  std::sort(folders.begin(), folders.end(), caselessLess);
  std::sort(vaults.begin(), vaults.end(), caselessLess);
  for (const std::string& name : folders) rows.push_back({name, ContentRow::Kind::Folder, {}, {}, {}});
  for (const std::string& name : vaults) {
    std::string answer;
    if (FAILED(control_->GetProperties(name, "VaultType\nServer\nSQLDbName\nDescription\n", answer))) continue;
    std::vector<std::string> lines = plat::splitLines(answer);
    // The lines follow the order of the names requested. Resizing makes all four safe to index: an
    // answer of two lines leaves the database name and description empty, and lines past the
    // fourth are dropped.
    lines.resize(4);
    rows.push_back({name, lines[0] == "1" ? ContentRow::Kind::StandardVault : ContentRow::Kind::Vault, lines[1],
                    lines[2], lines[3]});
  }
  return rows;
}

}  // namespace gui::app
