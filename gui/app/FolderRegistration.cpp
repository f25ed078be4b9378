/*
 * Removes a folder from the registry's tree of computers and folders, after making sure that no
 * vault is registered in it or below it. The path is validated first, then checkNoVaults walks the
 * subtree, and only when that returns S_OK does removeFolderRegistration delete the key and take
 * the name out of the parent's list. The changes are separate registry writes without a rollback,
 * so a failure midway returns an error and leaves the earlier ones in place.
 */
#include "app/FolderRegistration.h"

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "app/VaultTree.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace gui::app {

namespace {

constexpr int kMaxDepth = 64;

// A key that cannot be opened, a failed read and an empty list all come back as an empty vector,
// so callers cannot tell them apart. Empty strings are dropped, which lets callers use empty() to
// ask whether any name is listed.
std::vector<std::string> listValue(const std::string& key, const settings::Setting& setting) {
  Registry open;
  std::vector<std::string> read;
  if (!open.mbOpen(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) ||
      settings::glReadList(open.hKey, setting, read) != ERROR_SUCCESS)
    return {};
  std::vector<std::string> list;
  for (std::string& e : read)
    if (!e.empty()) list.push_back(std::move(e));
  return list;
}

LONG writeList(const std::string& key, const settings::Setting& setting, const std::vector<std::string>& list) {
  Registry open;
  if (!open.mbOpen(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_SET_VALUE)) return open.lastResult;
  return settings::glWriteList(open.hKey, setting, list);
}

// S_OK when the folder and every folder below it hold no vault, E_ZLC_VAULT_EXISTS when
// one does, the component's failure otherwise.
HRESULT checkNoVaults(IZLControl* control, const std::string& path, int depth) {
  // The first call passes 0, so levels 0 to 64 are examined and the next one down stops the
  // recursion with a refusal.
  if (depth > kMaxDepth) return E_ZLC_VAULT_EXISTS;  // deeper than any real tree: keep it
  const std::string key = VaultTree::registryKeyOf(path);
  if (!listValue(key, settings::kFolderVaults).empty()) return E_ZLC_VAULT_EXISTS;
  std::string current, older, folders;
  if (HRESULT hr = control->GetVaultsInFolder(path, current); FAILED(hr)) return hr;
  if (HRESULT hr = control->GetOldVaultsInFolder(path, older); FAILED(hr)) return hr;
  if (!splitNames(current).empty() || !splitNames(older).empty()) return E_ZLC_VAULT_EXISTS;
  if (HRESULT hr = control->GetSubFolders(path, folders); FAILED(hr)) return hr;
  // Subfolders come from both the component and the registry, so a folder known to just one of
  // them is still checked. A name in both is visited twice, which costs time but does not alter
  // the result.
  std::vector<std::string> below = splitNames(folders);
  for (const std::string& name : listValue(key, settings::kFolders)) below.push_back(name);
  for (const std::string& name : below)
    if (HRESULT hr = checkNoVaults(control, path + "\\" + name, depth + 1); hr != S_OK) return hr;
  return S_OK;
}

}  // namespace

bool isFolderPath(const std::string& folderPath) {
  if (folderPath.empty() || folderPath.size() > 4096) return false;
  size_t parts = 0, start = 0;
  for (;;) {
    const size_t bs = folderPath.find('\\', start);
    const std::string part = folderPath.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    // An empty part catches a leading, trailing or doubled backslash.
    if (part.empty() || part == "." || part == "..") return false;
    // The bytes are taken as unsigned so that those of non-ASCII UTF-8 characters, 0x80 and up, do
    // not turn negative and fail the control character test.
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '/') return false;
    ++parts;
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  // "fileserver" has one part and is refused; "fileserver\Archives" has two and passes.
  return parts >= 2;
}

HRESULT removeFolderRegistration(IZLControl* control, const std::string& folderPath) {
  if (!control) return E_POINTER;
  if (!isFolderPath(folderPath)) return E_INVALIDARG;
  if (HRESULT hr = checkNoVaults(control, folderPath, 0); hr != S_OK) return hr;

  const size_t last = folderPath.find_last_of('\\');
  const std::string parentPath = folderPath.substr(0, last);
  const std::string name = folderPath.substr(last + 1);
  const std::string parentKey = VaultTree::registryKeyOf(parentPath);
  HKEY parent = nullptr;
  if (LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, parentKey.c_str(), 0, KEY_READ | KEY_WRITE, &parent);
      rc != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(rc);
  // A key that is already gone counts as success, so a call repeated after the list write failed
  // can still remove the leftover entry.
  LONG rc = RegDeleteTree(parent, name.c_str());
  RegCloseKey(parent);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc);

  std::vector<std::string> siblings = listValue(parentKey, settings::kFolders);
  // Registry key names ignore case, so the entry is matched the same way.
  std::erase_if(siblings, [&](const std::string& e) { return plat::iequals(e, name); });
  if (rc = writeList(parentKey, settings::kFolders, siblings); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);

  // The last root folder of a remote computer takes the computer with it.
  const bool computerKey = parentPath.find('\\') == std::string::npos;
  // For "fileserver\Archives" the parent is "fileserver", which has no backslash and so is a
  // computer; for "fileserver\Archives\Old" the parent is itself a folder and stays, even when its
  // list is now empty.
  if (siblings.empty() && computerKey && !plat::iequals(parentPath, VaultTree::kLocal)) {
    HKEY computers = nullptr;
    if (rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kComputersKey, 0, KEY_READ | KEY_WRITE, &computers); rc != ERROR_SUCCESS)
      return HRESULT_FROM_WIN32(rc);
    rc = RegDeleteTree(computers, parentPath.c_str());
    RegCloseKey(computers);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc);
    std::vector<std::string> names = listValue(kComputersKey, settings::kFolders);
    std::erase_if(names, [&](const std::string& e) { return plat::iequals(e, parentPath); });
    if (rc = writeList(kComputersKey, settings::kFolders, names); rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}

}  // namespace gui::app
