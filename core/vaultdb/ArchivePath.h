// Archive paths: where an item of a vault lies on disk. A vault's files live under
// sixteen archive roots, read from the registry (HKEY_LOCAL_MACHINE, the vault's key,
// sub-key "ArchiveTable", string values "ArchiveTable0" to "ArchiveTablef") once per
// vault and kept in the owner's cache. The item's path is the root followed by the
// relative path of its archive type:
//   0 document folder            root id % 16   "%08x"
//   1 card image                 root 0         "Images/%08x"
//   2 add-in                     root 0         "Plugins/%08x"
//   3 the vault's users file     root 0         "users.dat"
//   4 thumbnail folder           root id % 16   "%08x/Thumb"
//   5 connection test            root 0         "Dummy"
//   6 cold-stored document       root id % 16   "%08x"
//   7 directory profile pictures root 0         "Images/ADProfilePics"
//
// Failures leave every operation as plat::ComError without description; each is
// reported to the log sink first (category 3, file operation).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "CHeader.h"
#include "SettingsCatalogue.h"

inline constexpr int kArchiveRootCount = static_cast<int>(settings::kArchiveTableValues);

// The root (0 to 15) in which an item of the archive type lies: the file identifier's
// root for the types that use one (0, 4 and 6), root 0 for the others (and for a
// negative identifier, which names no item).
int giArchiveRootOf(int32_t fileId, int32_t archiveType);

class ArchivePath {
 public:
  ArchivePath() = default;
  ArchivePath(const ArchivePath&) = delete;
  ArchivePath& operator=(const ArchivePath&) = delete;

  // The local path of an item. Loads the vault's roots when the cache lacks them.
  // E_INVALIDARG for an archive type outside 0 to 7 (after the roots are loaded) and for
  // a negative file identifier of a type that uses it (before anything is read);
  // E_ACCESSDENIED when the root is not a usable local folder; the failures of
  // mvInitCache.
  std::string moGetLocalPath(const std::string& vaultName, int32_t fileId, int32_t archiveType);
  // The local folder of a root, ending with "/". E_INVALIDARG for a root number outside
  // 0 to 15; E_ACCESSDENIED when the root is not a usable local folder; the failures of
  // mvInitCache.
  std::string mzGetArchiveRoot(const std::string& vaultName, int rootNumber);
  // Reads the vault's sixteen roots and keeps them under the vault name as given (letter
  // case counts here, though the registry finds the key either way). Failures leave the
  // cache as it was: E_INVALIDARG for a name that cannot be a vault's,
  // E_ZLC_VAULT_DOESNT_EXIST without the vault's key, E_ZLC_CANT_READ_REGISTRY without
  // its "ArchiveTable" key or when one of the sixteen values is missing or not a string.
  void mvInitCache(const std::string& vaultName);
  // Forgets the roots of every vault, so that the next use reads them again (a vault
  // installed or removed, the server's settings-changed notice).
  void mvForgetAll();

 private:
  using Roots = std::array<std::string, kArchiveRootCount>;

  // The registry text of a root, loading the vault when needed; `room` more bytes are
  // reserved in the copy, for what the caller appends.
  std::string cachedRoot(const std::string& vaultName, int rootNumber, size_t room = 0);

  // Several threads may share one owner.
  std::mutex lock_;
  std::map<std::string, Roots> cache_;
};

// The local folder of an archive root as the registry holds it: an absolute folder,
// given back ending with "/". Network paths ("\\host\share\..." or "//host/share/...")
// cannot be reached from here yet, and relative, drive-letter and empty texts name no
// folder of this machine: all of them fail with E_ACCESSDENIED (the path is not usable).
std::string gzArchiveRootToLocalPath(const std::string& root);

// The process's shared cache of the roots: the file requests' paths and the replication
// downloads', so a fetched version and the request that serves it name the same folder.
// The request caches forget it at the settings-changed notice, when a vault is installed
// or removed and when an archive folder moved (requests/RequestConnection.h,
// gvStartRequestCaches); it forgets itself when the state root changes. One shared cache
// spares a download the registry reads of the vault's sixteen roots.
ArchivePath& grSharedArchivePaths();
