#include "vaultdb/ArchivePath.h"

#include <cstdio>

#include "ICorvaneInterface.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "vaultdb/VaultIds.h"

namespace {

constexpr const char* kInitSource = "ArchivePath::mvInitCache";
constexpr const char* kPathSource = "ArchivePath::moGetLocalPath";
constexpr const char* kRootSource = "ArchivePath::mzGetArchiveRoot";

[[noreturn]] void reportAndThrow(HRESULT code, const std::string& text, const char* source) {
  gpoGetUserInterface()->mvLogError(code, text, source, kCatFileOperation);
  plat::throwComError(code);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string hex8(int32_t id) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(id));
  return buffer;
}

bool usesFileId(int32_t archiveType) {
  return archiveType == kArchiveTypeDocument || archiveType == kArchiveTypeCardImage ||
         archiveType == kArchiveTypeAddIn || archiveType == kArchiveTypeThumbnails ||
         archiveType == kArchiveTypeColdStored;
}

bool usesFileRoot(int32_t archiveType) {
  return archiveType == kArchiveTypeDocument || archiveType == kArchiveTypeThumbnails ||
         archiveType == kArchiveTypeColdStored;
}

}  // namespace

int giArchiveRootOf(int32_t fileId, int32_t archiveType) {
  return usesFileRoot(archiveType) && fileId >= 0 ? fileId % kArchiveRootCount : 0;
}

namespace {
// Throws E_ACCESSDENIED unless the registry text of a root names a local folder.
void checkLocalRoot(const std::string& root) {
  // A network path starts with two separators; reaching it needs the share layer.
  if (root.size() >= 2 && isSeparator(root[0]) && isSeparator(root[1])) plat::throwComError(E_ACCESSDENIED);
  // Only an absolute folder names the same place whatever the current folder is; an
  // empty text would otherwise become the file system's root.
  if (root.empty() || root[0] != '/') plat::throwComError(E_ACCESSDENIED);
  if (root.find('\0') != std::string::npos) plat::throwComError(E_ACCESSDENIED);
}

// The room an item's path needs past its root's text: the separator and the longest
// relative path of an archive type ("Images/ADProfilePics").
constexpr size_t kRelativeRoom = 1 + 24;
}  // namespace

std::string gzArchiveRootToLocalPath(const std::string& root) {
  checkLocalRoot(root);
  return root.back() == '/' ? root : root + '/';
}

void ArchivePath::mvInitCache(const std::string& vaultName) {
  // The name becomes part of a registry key path.
  if (!gbIsValidVaultName(vaultName)) reportAndThrow(E_INVALIDARG, "Invalid vault name.", kInitSource);

  // The registry is read outside the lock; the roots enter the cache all at once.
  Registry key;
  std::string path = std::string(kVaultsKey) + "\\" + vaultName;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | KEY_WOW64_64KEY))
    reportAndThrow(E_ZLC_VAULT_DOESNT_EXIST, "Could not open the registry key for vault '" + vaultName + "'.",
                   kInitSource);
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, vaultName).c_str(),
                  KEY_QUERY_VALUE | KEY_WOW64_64KEY))
    reportAndThrow(E_ZLC_CANT_READ_REGISTRY,
                   "Could not open the archive table registry key for vault '" + vaultName + "'.", kInitSource);

  Roots roots;
  for (int i = 0; i < kArchiveRootCount; ++i) {
    char number[4];
    std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(i));
    const std::string name = settings::gzArchiveTableValue(static_cast<unsigned>(i));
    if (!key.mbQueryString(name.c_str(), roots[static_cast<size_t>(i)]))
      reportAndThrow(E_ZLC_CANT_READ_REGISTRY,
                     std::string("Could not read the archive path table 0x") + number + " for vault '" + vaultName +
                         "' from the registry.",
                     kInitSource);
  }

  std::lock_guard<std::mutex> hold(lock_);
  cache_[vaultName] = std::move(roots);
}

void ArchivePath::mvForgetAll() {
  std::lock_guard<std::mutex> hold(lock_);
  cache_.clear();
}

std::string ArchivePath::cachedRoot(const std::string& vaultName, int rootNumber, size_t room) {
  auto copy = [&](const std::string& kept) {
    std::string out;
    out.reserve(kept.size() + room);
    out = kept;
    return out;
  };
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = cache_.find(vaultName);
    if (found != cache_.end()) return copy(found->second[static_cast<size_t>(rootNumber)]);
  }
  mvInitCache(vaultName);
  std::lock_guard<std::mutex> hold(lock_);
  return copy(cache_.at(vaultName)[static_cast<size_t>(rootNumber)]);
}

std::string ArchivePath::mzGetArchiveRoot(const std::string& vaultName, int rootNumber) {
  if (rootNumber < 0 || rootNumber >= kArchiveRootCount)
    reportAndThrow(E_INVALIDARG, "Archive root " + std::to_string(rootNumber) + " does not exist.", kRootSource);
  std::string root = cachedRoot(vaultName, rootNumber);
  try {
    return gzArchiveRootToLocalPath(root);
  } catch (const plat::ComError& e) {
    reportAndThrow(e.Error(),
                   "Archive root " + std::to_string(rootNumber) + " of vault '" + vaultName +
                       "' is not a folder of this computer: '" + root + "'.",
                   kRootSource);
  }
}

std::string ArchivePath::moGetLocalPath(const std::string& vaultName, int32_t fileId, int32_t archiveType) {
  if (!gbIsValidVaultName(vaultName)) reportAndThrow(E_INVALIDARG, "Invalid vault name.", kPathSource);
  // Identifiers are positive; a negative one would pick no root and name no file.
  if (fileId < 0 && usesFileId(archiveType))
    reportAndThrow(E_INVALIDARG, "Invalid file ID " + std::to_string(fileId) + ".\nVault: " + vaultName, kPathSource);
  const int rootNumber = giArchiveRootOf(fileId, archiveType);
  // The roots are loaded before the type is looked at.
  std::string root = cachedRoot(vaultName, rootNumber, kRelativeRoom);

  std::string relative;
  switch (archiveType) {
    case kArchiveTypeDocument:
    case kArchiveTypeColdStored:
      relative = hex8(fileId);
      break;
    case kArchiveTypeCardImage:
      relative = "Images/" + hex8(fileId);
      break;
    case kArchiveTypeAddIn:
      relative = "Plugins/" + hex8(fileId);
      break;
    case kArchiveTypeUsersFile:
      relative = "users.dat";
      break;
    case kArchiveTypeThumbnails:
      relative = hex8(fileId) + "/Thumb";
      break;
    case kArchiveTypeConnectionTest:
      relative = "Dummy";
      break;
    case kArchiveTypeProfilePictures:
      relative = "Images/ADProfilePics";
      break;
    default: {
      char text[64];
      std::snprintf(text, sizeof text,
                    "Unhandled file type 0x%x.\nFile ID: 0x%08x\nVault: ", static_cast<unsigned>(archiveType),
                    static_cast<unsigned>(fileId));
      reportAndThrow(E_INVALIDARG, text + vaultName, kPathSource);
    }
  }

  try {
    checkLocalRoot(root);
  } catch (const plat::ComError& e) {
    reportAndThrow(e.Error(),
                   "Archive root " + std::to_string(rootNumber) + " of vault '" + vaultName +
                       "' is not a folder of this computer: '" + root + "'.",
                   kPathSource);
  }
  // In the room reserved with the copy: no further allocation.
  if (root.back() != '/') root += '/';
  root += relative;
  return root;
}

ArchivePath& grSharedArchivePaths() {
  // Never destroyed: detached connection threads may still use it while the process ends.
  static ArchivePath* const shared = new ArchivePath();
  static std::mutex rootLock;
  static std::string root;
  std::lock_guard<std::mutex> hold(rootLock);
  if (!plat::isStateRoot(root)) {
    root = plat::chooseStateRoot().path;
    shared->mvForgetAll();
  }
  return *shared;
}
