// The archive store of a document folder: set-up and index recovery, locks, the head
// version, new versions, readers, references and version identifiers.
#include "ArchiveStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ArchiveStoreActions.h"
#include "ArchiveStoreInternal.h"
#include "ArchiveStoreMaintenance.h"
#include "FileOps.h"
#include "IndexAppend.h"
#include "StampCache.h"
#include "StorageErrors.h"
#include "VersionFile.h"
#include "platform/Errors.h"
#include "platform/FolderTree.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"

namespace fo = StorageFileOps;
using ArchiveStoreActionsNS::kIndexName;
using ArchiveStoreActionsNS::kKeptIndexMark;
using ArchiveStoreActionsNS::kOpenOperationMark;

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const char*)>& hookSlot() {
  static std::function<void(const char*)> hook;
  return hook;
}

std::atomic<uint64_t>& folderListings() {
  static std::atomic<uint64_t> count{0};
  return count;
}

std::atomic<uint64_t>& entryLookups() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Whether the open folder has an entry of the name (of any kind; a link is not followed).
bool hasEntry(int folderFd, const char* name) {
  entryLookups().fetch_add(1, std::memory_order_relaxed);
  struct stat st;
  return ::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in a folder ("." and ".." left out); empty when it cannot be listed. Its
// cost grows with the history of the document: only the recovery, the head version and
// maintenance that walks every version file list a folder.
std::vector<std::string> listFolder(const std::string& folder) {
  folderListings().fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// "<prefix><decimal n><suffix>" -> n; -1 when the name is not of that form.
long numberBetween(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return -1;
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 9) return -1;
  for (char c : digits)
    if (c < '0' || c > '9') return -1;
  return std::stol(digits);
}

bool loadsCleanly(const std::string& path) {
  try {
    VersionIndex probe;
    probe.mhLoad(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// "<base>.<n>.deleted" -> base and n; false for other names.
bool splitMovedAside(const std::string& name, std::string& base, long& number) {
  static const std::string tail = ".deleted";
  if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string head = name.substr(0, name.size() - tail.size());
  const size_t dot = head.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  number = numberBetween(head.substr(dot), ".", "");
  if (number < 0) return false;
  base = head.substr(0, dot);
  return true;
}

// Undoes the moves of an unfinished operation, given the index from before it. Every
// step is complete in itself and finds its own work from the folder, so a recovery that
// is killed half-way and run again ends in the same state:
//  - every file moved aside ("<name>.<n>.deleted") goes back under its name, also over a
//    file the operation put there (a replacement, a new version over an old one): the
//    lowest number is the file as it was before the operation. The index moved aside by
//    a delete is removed: the kept index replaces it;
//  - for a file the index names that is still missing, the newest "bak_<n>_<name>" of a
//    replacement comes back;
//  - the other form of a version (the gzip file next to a plain one the index names, or
//    the other way round), the files of versions the index has in cold storage, and
//    second names linked to a version file are removed;
//  - thumbnails moved aside by a delete come back.
// False when a moved-aside file could not be put back: the mark of the operation must
// then stay for the next attempt.
bool restoreMovedAside(const std::string& folder, const VersionIndex& index) {
  bool complete = true;
  std::map<std::string, std::map<long, std::string>> asides;
  for (const std::string& n : listFolder(folder)) {
    std::string base;
    long k;
    if (splitMovedAside(n, base, k)) asides[base][k] = n;
  }
  for (const auto& [base, copies] : asides) {
    auto first = copies.begin();
    if (base != "index.xml") {
      if (fo::RestoreAside(folder + first->second, folder + base) != 0) {
        complete = false;
        continue;
      }
      gvArchiveStoreTestPoint("recover:after-restore");
      ++first;
    }
    for (auto it = first; it != copies.end(); ++it) fo::DeleteFile(folder + it->second);
  }
  const std::vector<std::string> names = listFolder(folder);
  std::set<std::string> wanted;
  try {
    for (const auto& [version, entry] : index.moGetVersions()) {
      if (version <= 0 || entry.status == kVersionArchived || entry.reference != kNoReference) continue;
      wanted.insert(fo::BaseName(index.mzGetVersionFileName(folder, version)));
    }
  } catch (const plat::ComError&) {
    // An index whose names cannot be made names no file to bring back.
  }
  for (const std::string& base : wanted) {
    if (fo::Exists(folder + base)) continue;
    long best = -1;
    std::string bestName;
    for (const std::string& n : names) {
      long k = numberBetween(n, "bak_", "_" + base);
      if (k > best) best = k, bestName = n;
    }
    if (best >= 0) fo::RenameNoReplace(folder + bestName, folder + base);
  }
  // The other form of a version that an unfinished compress or decompress (or a
  // replacement) left next to the form the restored index names.
  {
    VersionIndex names;
    names.mvSetFileName(index.mzGetFileName());
    for (const auto& [version, entry] : index.moGetVersions()) {
      if (version <= 0 || entry.status == kVersionArchived || entry.reference != kNoReference) continue;
      try {
        const std::string plain = names.mzGetVersionFileName(folder, version);
        const bool zipped = entry.compression == kCompressionZlib && !entry.postfix.empty();
        const std::string named = zipped ? plain + "." + entry.postfix : plain;
        const std::string other = zipped ? plain : plain + ".gz";
        if (fo::Exists(named) && fo::Exists(other)) fo::DeleteFile(other);
      } catch (const plat::ComError&) {
      }
    }
    // A version in cold storage has no file here: what a killed restore made goes.
    for (const auto& [version, entry] : index.moGetVersions()) {
      if (version <= 0 || entry.status != kVersionArchived || entry.reference != kNoReference) continue;
      try {
        const std::string plain = names.mzGetVersionFileName(folder, version);
        fo::DeleteFile(plain);
        fo::DeleteFile(plain + ".gz");
      } catch (const plat::ComError&) {
      }
    }
  }
  // Second names that an unfinished rename or hand-over linked to a version file.
  std::map<ino_t, std::string> inodes;
  for (const std::string& base : wanted) {
    struct stat st;
    if (::lstat((folder + base).c_str(), &st) == 0 && st.st_nlink > 1) inodes[st.st_ino] = base;
  }
  if (!inodes.empty()) {
    for (const std::string& n : listFolder(folder)) {
      struct stat st;
      if (n.compare(0, 9, "index.xml") == 0 || ::lstat((folder + n).c_str(), &st) != 0) continue;
      auto it = inodes.find(st.st_ino);
      if (it != inodes.end() && it->second != n) ::unlink((folder + n).c_str());
    }
  }
  const std::string thumbSuffix = ".img.__r";
  for (const std::string& n : names) {
    if (n.size() > thumbSuffix.size() && n.compare(0, 6, "Thumb.") == 0 &&
        n.compare(n.size() - thumbSuffix.size(), thumbSuffix.size(), thumbSuffix) == 0) {
      std::string original = n.substr(0, n.size() - 4);
      fo::RenameNoReplace(folder + n, folder + original);
    }
  }
  return complete;
}

// The files of the versions that the append which the folder's mark records (a put's,
// IndexAppend.h) added, as they are in the folder now, when no moved-aside file of the
// same name is there: the put made them, and undoing it removes them. `original` is
// the index from before the append.
std::vector<std::string> filesOfAppendedVersions(const std::string& folder, const std::string& original,
                                                 const VersionIndex& before) {
  std::vector<std::string> made;
  IndexAppendMark mark;
  if (!IndexAppend::ReadMark(folder, mark) || mark.appended.empty() || mark.cut > original.size()) return made;
  VersionIndex after;
  try {
    if (FAILED(after.mhParse(original.substr(0, static_cast<size_t>(mark.cut)) + mark.appended, folder + "index.xml")))
      return made;
  } catch (const std::exception&) {
    return made;  // not an index: it names no file
  }
  const std::vector<std::string> names = listFolder(folder);
  for (const auto& [version, entry] : after.moGetVersions()) {
    if (version <= 0 || before.mbHasEntry(version) || entry.status == kVersionArchived ||
        entry.reference != kNoReference)
      continue;
    std::string path;
    try {
      path = after.mzGetVersionFileName(folder, version);
    } catch (const plat::ComError&) {
      continue;
    }
    const std::string base = fo::BaseName(path);
    bool aside = false;
    for (const std::string& n : names) {
      std::string of;
      long k;
      aside = aside || (splitMovedAside(n, of, k) && of == base);
    }
    if (!aside && fo::Exists(path)) made.push_back(path);
  }
  return made;
}

// Removes what belongs to no committed state once no operation is unfinished: the
// files moved aside by an operation that committed but was killed before it removed
// them, new version files that were never put in place ("ver" and six characters),
// temporary index files ("index.xml.tmp.*"), and thumbnails moved aside.
// True when it removed something.
bool removeLeftovers(const std::string& folder) {
  static const std::string thumbSuffix = ".img.__r";
  bool removed = false;
  for (const std::string& n : listFolder(folder)) {
    std::string base;
    long k;
    const bool leftover = splitMovedAside(n, base, k) || (n.size() == 9 && n.compare(0, 3, "ver") == 0) ||
                          n.rfind(kIndexTempStem, 0) == 0 ||
                          (n.size() > thumbSuffix.size() && n.compare(0, 6, "Thumb.") == 0 &&
                           n.compare(n.size() - thumbSuffix.size(), thumbSuffix.size(), thumbSuffix) == 0);
    if (leftover && !fo::IsDirectory(folder + n)) {
      fo::DeleteFile(folder + n);
      removed = true;
    }
  }
  return removed;
}

// The recovery of a folder whose lock is held exclusively (no operation runs on it).
// "index.xml.0.tmp" is the index from before an unfinished operation: the operation's
// moves are undone first and the kept index is put back last, so the mark of the
// unfinished operation stays until nothing is left to undo. Without it no operation is
// unfinished (one that committed removed it first); index.xml stands unless it is
// damaged, when the newest kept copy is the best there is. Then the leftovers go.
bool recoverLocked(const std::string& folder) {
  const std::string index = folder + "index.xml";
  std::map<long, std::string> kept;
  for (const std::string& n : listFolder(folder)) {
    long k = numberBetween(n, "index.xml.", ".tmp");
    if (k >= 0) kept[k] = folder + n;
  }
  bool restored = false;
  bool rolledForward = false;
  // The mark of an append in place of an unfinished operation gives the index from
  // before it (IndexAppend.h), as the kept copy does: the moves are undone first, the
  // old bytes replace index.xml last, and the mark goes with that. A kept copy beside
  // it was made from it whole and holds instead. The complete append of a stored new
  // version is the put's committed state: it stays, and only the mark goes.
  if (!kept.count(0) && IndexAppend::AppendComplete(folder)) {
    ::unlink((folder + kIndexAppendMark).c_str());
    rolledForward = true;
    gvArchiveStoreTestPoint("recover:after-index");
  } else if (fo::Exists(folder + kIndexAppendMark)) {
    std::string original;
    VersionIndex before;
    bool usable = !kept.count(0) && IndexAppend::ReadOriginal(folder, original);
    if (usable) {
      try {
        before.mhParse(original, index);
      } catch (const std::exception&) {
        usable = false;  // it never described a readable index: nothing to undo by it
      }
    }
    if (usable) {
      // A put whose append did not complete: its version's file goes too (it was in
      // place before the append began), so the folder is as it was before the put.
      const std::vector<std::string> made = filesOfAppendedVersions(folder, original, before);
      const bool complete = restoreMovedAside(folder, before);
      for (const std::string& path : made) fo::DeleteFile(path);
      fo::SyncDir(folder);
      if (!complete) return false;  // the mark stays: the next attempt goes on
      gvArchiveStoreTestPoint("recover:after-undo");
      for (const auto& [n, path] : kept) fo::DeleteFile(path);
      kept.clear();
      if (IndexAppend::RestoreOriginal(folder, original) != 0) return false;  // left for the next attempt
      restored = true;
      gvArchiveStoreTestPoint("recover:after-index");
    } else {
      ::unlink((folder + kIndexAppendMark).c_str());
      fo::SyncDir(folder);
    }
  }
  if (kept.count(0)) {
    const std::string marker = kept[0];
    kept.erase(0);
    if (loadsCleanly(marker)) {
      VersionIndex before;
      before.mhLoad(marker);
      const bool complete = restoreMovedAside(folder, before);
      fo::SyncDir(folder);
      if (!complete) return false;  // the kept index stays: the next attempt goes on
      gvArchiveStoreTestPoint("recover:after-undo");
      for (const auto& [n, path] : kept) fo::DeleteFile(path);
      kept.clear();
      fo::ClearAttributes(index);
      if (fo::RestoreAside(marker, index) != 0) return false;  // left for the next attempt
      fo::ClearAttributes(index);
      restored = true;
    } else {
      fo::DeleteFile(marker);  // never written whole: it marks nothing
    }
    fo::SyncDir(folder);
    gvArchiveStoreTestPoint("recover:after-index");
  } else if (!kept.empty() && !loadsCleanly(index)) {
    fo::ClearAttributes(index);
    if (fo::RestoreAside(kept.rbegin()->second, index) != 0) return false;
    kept.erase(kept.rbegin()->first);
    fo::ClearAttributes(index);
    restored = true;
  }
  bool changed = restored || rolledForward || !kept.empty();
  for (const auto& [n, path] : kept) fo::DeleteFile(path);
  if (removeLeftovers(folder)) changed = true;
  // A folder the recovery found clean is not synced: an open after a kill costs no
  // disk flush for nothing.
  if (changed) {
    gvArchiveStoreTestPoint("recover:before-sync");
    fo::SyncDir(folder);
  }
  // Nothing is left over now: the mark goes last (lost in a crash, it costs one more
  // search).
  ::unlink((folder + kOpenOperationMark).c_str());
  gvArchiveStoreTestPoint("recover:after-clean");
  return restored;
}

}  // namespace

void gvArchiveStoreTestPoint(const char* step) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> g(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(step);
}

uint64_t ArchiveStore::mullFolderListings() { return folderListings().load(std::memory_order_relaxed); }
uint64_t ArchiveStore::mullEntryLookups() { return entryLookups().load(std::memory_order_relaxed); }

bool ArchiveStore::mbNeedsRecovery(const std::string& folderPath) {
  std::string folder = folderPath;
  if (folder.empty()) return false;
  if (folder.back() != '/') folder += '/';
  // The append mark (IndexAppend.h) is made only inside an operation that made the open
  // mark first, but a put's commit removes both without a folder sync: a crash may bring
  // back the one and not the other, so it is looked up too.
  return fo::Exists(folder + kKeptIndexMark) || fo::Exists(folder + kOpenOperationMark) ||
         fo::Exists(folder + kIndexAppendMark);
}

namespace {

// mbNeedsRecovery's lookups, relative to the open folder of a held lock; a folder whose
// stamp is one at which they found no mark is not looked in again (marksIn, below).
// `index`, when given, is set to whether the folder has an entry index.xml; `seen`, when
// given, is the folder's stat taken under the lock just now (else it is taken here).
bool marksIn(const std::string& folder, int folderFd, bool* index = nullptr, const struct stat* seen = nullptr);
// The lookups themselves, always made: what decides a recovery.
bool marksLookedUp(int folderFd) {
  for (const char* mark : {kKeptIndexMark, kOpenOperationMark, kIndexAppendMark})
    if (hasEntry(folderFd, mark)) return true;
  return false;
}

}  // namespace

void ArchiveStore::mvSetTestHook(std::function<void(const char* step)> hook) {
  std::lock_guard<std::mutex> g(hookMutex());
  hookSlot() = std::move(hook);
}

// ---------------------------------------------------------------------------
// Folder path and index recovery

std::string ArchiveStore::mzMakeFolderPath(const std::string& root, uint32_t documentId) {
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", documentId);
  return path + hex + "/";
}

std::string ArchiveStore::mzMakeBuildPath(const std::string& root, uint32_t documentId) {
  std::string path = mzMakeFolderPath(root, documentId);
  path.insert(path.size() - 1, ".new");
  return path;
}

bool ArchiveStore::mbRemoveLeftoverBuild(const std::string& root, uint32_t documentId) {
  const std::string build = mzMakeBuildPath(root, documentId);
  const std::string bare = build.substr(0, build.size() - 1);
  if (!fo::Exists(bare)) return true;
  // A live builder holds the folder's lock from just after it made the folder until the
  // folder is in place or gone; this process's builders also hold the build's named lock
  // (taken before the folder is made), so none of them is taken for a leftover.
  LockHandle named;
  try {
    named = ArchiveLockManager::Instance().Acquire(gzMakeLockKey(build, 0), kLockExclusive, 0);
  } catch (const plat::ComError&) {
    return false;
  }
  {
    fo::FolderLock lock;
    if (!lock.TryExclusive(build)) return !fo::Exists(bare);
  }
  gvArchiveStoreTestPoint("build:before-leftover-removal");
  return plat::removeTree(bare);
}

bool ArchiveStore::mbRecoverIndex(const std::string& folderPath) {
  std::string folder = folderPath;
  if (folder.empty()) return false;
  if (folder.back() != '/') folder += '/';
  fo::FolderLock lock;
  if (!lock.TryExclusive(folder)) return false;  // an operation of a live store runs here
  return recoverLocked(folder);
}

// ---------------------------------------------------------------------------
// Impl

ArchiveStore::Impl::~Impl() = default;

void ArchiveStore::Impl::requireOpen() const {
  if (folder.empty()) throwPlain(E_ZLC_INVALID_OPERATION);
}

StoreTransaction& ArchiveStore::Impl::trans() {
  if (!tx) {
    beginOperation();
    tx = std::make_unique<StoreTransaction>();
  }
  return *tx;
}

void ArchiveStore::Impl::beginOperation(bool* index) {
  if (index) *index = false;
  if (folderLock.Held()) {
    // The set-up's look does not serve an operation that may write: another process may
    // have been killed in the folder since (while this store held its shared lock).
    if (!marksSeenAtSetUp) return;
    marksSeenAtSetUp = false;
    if (!marksIn(folder, folderLock.Fd())) return;
    if (folderLock.TryExclusive(folder) && marksLookedUp(folderLock.Fd())) recoverLocked(folder);
    folderLock.Shared(folder);
    return;
  }
  // The lock is taken shared first and the marks looked up under it: a folder without
  // marks (nearly every one) costs one lock and three lookups. Only a mark found asks
  // for the exclusive lock: when nobody else works on the folder, an operation that a
  // killed process left unfinished is undone now, so this one can never be taken for
  // it; when someone does, the mark is theirs (or waits for a later opener), as before.
  if (!folderLock.Shared(folder)) return;
  struct stat seen {};
  const bool fresh = folderLock.TakeSeen(seen);
  if (!marksIn(folder, folderLock.Fd(), index, fresh ? &seen : nullptr)) return;
  if (folderLock.TryExclusive(folder) && marksLookedUp(folderLock.Fd())) recoverLocked(folder);
  if (folderLock.Shared(folder) && index) *index = hasEntry(folderLock.Fd(), kIndexName);
}

void ArchiveStore::Impl::markOpen() {
  // A build folder has no mark: nothing in it is visible before it is placed whole.
  if (openMarked || builtIndex) return;
  const std::string mark = folder + kOpenOperationMark;
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Only a mark that is there already is another operation's; any other failure (a full
  // or read-only disk) is this one's, and says why.
  if (fd < 0 && errno != EEXIST)
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not mark the operation in the document folder.", "creating", mark, errno);
  if (fd >= 0) {
    struct stat st;
    openMarkOwned = ::fstat(fd, &st) == 0;
    openMarkInode = openMarkOwned ? static_cast<uint64_t>(st.st_ino) : 0;
    ::close(fd);
  } else {
    // Another operation's mark (of a live store, or of a killed process): one byte more
    // tells its maker that it is not the only one to have announced an operation.
    fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool appended = fd >= 0 && ::write(fd, "+", 1) == 1;
    const int err = appended ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (!appended)
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not mark the operation in the document folder.", "appending to", mark,
                       err != 0 ? err : EIO);
  }
  openMarked = true;
}

void ArchiveStore::Impl::endOperation(bool committed) {
  // The exclusive lock means no other store works on the folder, so no operation that
  // announced itself after this one made the mark is still running; one that was killed
  // has made the mark longer.
  if (openMarkOwned && !folder.empty() && folderLock.TryExclusive(folder)) {
    if (committed) {
      struct stat st;
      const std::string mark = folder + kOpenOperationMark;
      if (::lstat(mark.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == openMarkInode && st.st_size == 0)
        ::unlink(mark.c_str());
    } else {
      // An abandoned operation: its rollback undid what it could; the recovery clears
      // whatever is left (and a killed operation's leftovers) and the mark last, so an
      // abandoned upload leaves the folder as it was. One listing, only on this path.
      try {
        recoverLocked(folder);
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the mark stays; the next open recovers
      }
    }
  }
  openMarked = openMarkOwned = false;
  openMarkInode = 0;
  folderLock.Release();
}

LoadedIndex ArchiveStore::Impl::load(int32_t mode) {
  requireOpen();
  beginOperation();
  LoadedIndex loaded;
  loaded.lock = ArchiveLockManager::Instance().Acquire(gzMakeLockKey(folder, 0), mode, kArchiveIndexLockTimeoutMs);
  if (builtIndex) {
    loaded.index = *builtIndex;  // a build's index is written once, at its end
    return loaded;
  }
  // The folder is held open under its lock, its path checked (beginOperation): the index
  // is looked up in it.
  loaded.index.mhLoadCached(indexPath(), folderLock.Held() ? folderLock.Fd() : -1);
  return loaded;
}

void ArchiveStore::Impl::upgrade(LoadedIndex& loaded) {
  if (!loaded.upgraded) {
    loaded.upgraded =
        ArchiveLockManager::Instance().Acquire(gzMakeLockKey(folder, 0), kLockExclusive, kArchiveIndexLockTimeoutMs);
    if (!builtIndex) loaded.index.mvDetachCached(indexPath());
  }
}

void ArchiveStore::Impl::lock(int32_t version, int32_t mode, uint32_t timeoutMs) {
  requireOpen();
  if (version < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  LockHandle h = ArchiveLockManager::Instance().Acquire(gzMakeLockKey(folder, version), mode, timeoutMs);
  trans().AddLock(std::move(h));
}

void ArchiveStore::Impl::perform(std::unique_ptr<Action> action) {
  StoreTransaction& t = trans();
  markOpen();
  t.Perform(std::move(action));
}

void ArchiveStore::Impl::modifyIndex(const VersionIndex& index, int32_t appendVersion, std::string replacedEntry,
                                     bool completeCounts) {
  if (builtIndex) {
    *builtIndex = index;  // written when the build is placed
    return;
  }
  // The step keeps the index as it was first (the append mark or a kept copy), which
  // syncs the folder: with it the new index of a created folder is durable.
  const bool keeps = !rewritten;
  perform(std::make_unique<ArchiveStoreActionsNS::ModifyIndexAction>(indexPath(), index, appendVersion,
                                                                     std::move(replacedEntry), completeCounts));
  rewritten = true;
  if (keeps) createdIndexUnsynced = false;
}

void ArchiveStore::Impl::storePending() {
  if (!tx || !tx->Pending()) return;
  const StoredEntry entry = storedEntry;
  auto* fresh = dynamic_cast<NewVersion*>(tx->Pending());
  if (builtIndex) {
    // A build: the version's data is flushed (it must be on the disk before the build's
    // rename can make it visible); its name is synced with the build folder, once, and
    // its entry written with the index at the end.
    if (fresh) fresh->LeaveFolderSync();
    tx->RunPending();
    storedEntry = {};
    if (entry.version > 0) builtIndex->mvAddVersion(entry.version, entry.uid, entry.date);
    return;
  }
  // The index step below syncs the folder before it changes the index (its mark, or
  // the explicit sync): that one flush also makes the version's entry durable.
  if (entry.version > 0 && fresh) fresh->LeaveFolderSync();
  // Otherwise the version syncs its folder after its rename; in this folder, that sync
  // comes after the created index's rename too and makes it durable as well, so the end
  // of the operation need not sync the folder a second time.
  const bool syncsCreatedIndex =
      fresh && entry.version <= 0 && createdIndexUnsynced && fo::ParentDir(fresh->Path()) + "/" == folder;
  tx->RunPending();  // a failure leaves the version pending and its entry to write
  if (syncsCreatedIndex) createdIndexUnsynced = false;
  storedEntry = {};
  if (entry.version <= 0) return;
  LoadedIndex loaded = load(kLockShared);
  upgrade(loaded);
  // Others may have changed other entries since the version was prepared (its own entry
  // is under its version lock): the entry goes into the index as it is now.
  const bool appends = !loaded.index.mbHasEntry(entry.version) && entry.version > loaded.index.mlGetHeadVersion();
  if (rewritten) {
    // An earlier step keeps the index from before the operation, so this one makes no
    // mark of its own and no folder sync: the version's entry is synced here.
    if (const int err = fo::SyncDir(folder))
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not move version file into position.", "syncing the folder", folder, err);
  }
  loaded.index.mvAddVersion(entry.version, entry.uid, entry.date);
  modifyIndex(loaded.index, appends ? entry.version : 0, {}, appends);
}

void ArchiveStore::Impl::markOperation(const VersionIndex& index) {
  if (!rewritten) modifyIndex(index);
}

void ArchiveStore::Impl::keepIndexForOperation() {
  if (rewritten) return;
  // The kept copy syncs the folder: with it the new index of a created folder is durable.
  perform(std::make_unique<ArchiveStoreActionsNS::ModifyIndexAction>(
      indexPath(), ArchiveStoreActionsNS::ModifyIndexAction::KeepOnly{}));
  rewritten = true;
  createdIndexUnsynced = false;
}

std::string ArchiveStore::Impl::plainFileName(const VersionIndex& index, int32_t version) const {
  VersionIndex names;
  names.mvSetFileName(index.mzGetFileName());
  return names.mzGetVersionFileName(folder, version);
}

std::set<int32_t> ArchiveStore::Impl::listVersionFiles(const std::string& suffix) const {
  std::set<int32_t> versions;
  const std::string tail = "." + suffix;
  for (const std::string& n : listFolder(folder)) {
    if (n.size() <= tail.size() || n.compare(n.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string digits = n.substr(0, n.size() - tail.size());
    if (digits.empty() || digits.size() > 8) continue;
    bool hex = true;
    for (char c : digits) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) continue;
    unsigned long v = std::stoul(digits, nullptr, 16);
    if (v == 0 || v > static_cast<unsigned long>(INT32_MAX)) continue;
    if (fo::IsDirectory(folder + n)) continue;
    versions.insert(static_cast<int32_t>(v));
  }
  return versions;
}

namespace {

// What identifies a folder's entries as they were listed: any entry made, removed or
// renamed in it gives the folder a new modification time (and change time, which no
// caller can set back).
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{}, changed{};
  off_t size = 0;
  nlink_t links = 0;

  bool operator==(const FolderStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && size == o.size && links == o.links;
  }
};

FolderStamp stampFrom(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size, st.st_nlink};
}

bool stampOf(const std::string& folder, FolderStamp& stamp) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  stamp = stampFrom(st);
  return true;
}

bool stampOf(int folderFd, FolderStamp& stamp) {
  struct stat st {};
  if (::fstat(folderFd, &st) != 0) return false;
  stamp = stampFrom(st);
  return true;
}

// A stamp at least this much older than the start of a listing cannot be given again
// by a later change: a change after the listing has a later time. File systems whose
// times have whole seconds only (no nanoseconds) need two seconds (some count in two).
constexpr int64_t kSettledNs = 20'000'000;
constexpr int64_t kSettledCoarseNs = 2'000'000'000;

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool settledBefore(const FolderStamp& stamp, const timespec& listed) {
  for (const timespec& t : {stamp.modified, stamp.changed}) {
    const int64_t margin = t.tv_nsec == 0 ? kSettledCoarseNs : kSettledNs;
    if (nanoseconds(listed) - nanoseconds(t) < margin) return false;
  }
  return true;
}

// How many folders each of the stamp caches below keeps (a store of more folders looks
// again in the ones it drops).
constexpr size_t kMaxStampedFolders = 4096;

// The settled stamps of folders in which the marks' lookups found none: a mark is a new
// entry, so a folder with the same stamp has none either. The same holds for the index:
// an index.xml found at a settled stamp is there while the folder keeps it (taking it
// away, or renaming another file over it, gives the folder a new stamp). A get of an
// unchanged folder costs one stat of the folder instead of four lookups; the index's own
// identity is still taken when it is read (VersionIndex::mhLoadCached), so a change of
// its bytes in place is seen as before.
struct Clean {
  bool index = false;  // index.xml was found at the stamp (false: absent, or not looked for)
};
StampCache<FolderStamp, Clean>& cleanFolders() {
  static StampCache<FolderStamp, Clean> folders(kMaxStampedFolders);
  return folders;
}

bool marksIn(const std::string& folder, int folderFd, bool* index, const struct stat* seen) {
  FolderStamp stamp;
  if (seen) stamp = stampFrom(*seen);
  const bool stamped = seen || stampOf(folderFd, stamp);
  const std::optional<Clean> clean = stamped ? cleanFolders().Find(folder, stamp) : std::nullopt;
  if (clean && (!index || clean->index)) {
    if (index) *index = true;
    return false;
  }
  timespec looked{};
  ::clock_gettime(CLOCK_REALTIME, &looked);
  if (!clean && marksLookedUp(folderFd)) return true;
  const bool found = index && hasEntry(folderFd, kIndexName);
  if (index) *index = found;
  // Any entry made or removed after the stamp gives the folder a later time than a
  // settled stamp's (a stamp kept before is settled for ever).
  if (stamped && (clean || settledBefore(stamp, looked)) && (!clean || found))
    cleanFolders().Keep(folder, stamp, Clean{found});
  return false;
}

// The highest version file of each settled folder, by the stamp of its listing, so
// that the head version of an unchanged folder costs no listing, whatever its history.
struct HighestFile {
  std::string suffix;
  int32_t highest = 0;
};
StampCache<FolderStamp, HighestFile>& highestFiles() {
  static StampCache<FolderStamp, HighestFile> files(kMaxStampedFolders);
  return files;
}

}  // namespace

int32_t ArchiveStore::Impl::highestVersionFile(const std::string& suffix) const {
  FolderStamp before;
  const bool stamped = stampOf(folder, before);
  if (stamped) {
    const std::optional<HighestFile> kept = highestFiles().Find(folder, before);
    if (kept && kept->suffix == suffix) return kept->highest;
  }
  timespec listed{};
  ::clock_gettime(CLOCK_REALTIME, &listed);
  const std::set<int32_t> files = listVersionFiles(suffix);
  const int32_t highest = files.empty() ? 0 : *files.rbegin();
  FolderStamp after;
  if (stamped && stampOf(folder, after) && after == before && settledBefore(before, listed))
    highestFiles().Keep(folder, before, HighestFile{suffix, highest});
  return highest;
}

int32_t ArchiveStore::Impl::headVersion(const VersionIndex& index) const {
  int32_t head = index.mlGetHeadVersion();
  const int32_t file = highestVersionFile(index.mzGetExtension());
  if (file > head) head = file;
  return head < 0 ? 0 : head;
}

std::string ArchiveStore::Impl::thumbName(DATE date) const {
  uint64_t bits;
  static_assert(sizeof bits == sizeof date);
  std::memcpy(&bits, &date, sizeof bits);
  char name[64];
  std::snprintf(name, sizeof name, "Thumb.%16" PRIX64 ".img", bits);
  return folder + name;
}

void ArchiveStore::Impl::placeBuild() {
  const std::string build = folder.substr(0, folder.size() - 1);
  const std::string target = placed.substr(0, placed.size() - 1);
  {
    const std::string index = indexPath();
    const std::string text = builtIndex->mzToXml(kIndexFormatMajor, kIndexFormatMinor);
    int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    int err = fd < 0 ? errno : fo::WriteAll(fd, text.data(), text.size());
    if (err == 0) err = plat::flushFile(fd);
    if (fd >= 0 && fo::CloseFd(fd) != 0 && err == 0) err = EIO;
    if (err != 0) gvThrowFileError(E_ZLC_IO_ERROR, "Could not write contents file " + index, "writing", index, err);
  }
  gvArchiveStoreTestPoint("build:before-folder-sync");
  if (const int err = fo::SyncDir(folder))
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "syncing the folder", folder, err);
  gvArchiveStoreTestPoint("build:before-place");
  if (const int err = fo::RenameNoReplace(build, target)) {
    if (err == EEXIST || err == ENOTEMPTY)
      plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "Could not create new archive: the folder " + target +
                                                    " was made by another operation while this one built it.");
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "renaming the folder", build, err);
  }
  gvArchiveStoreTestPoint("build:after-place");
  // The document is whole under its name; a failed sync of the root is reported, but the
  // folder stays (it is complete: a crash can only lose it whole).
  folder = placed;
  placed.clear();
  builtIndex.reset();
  fo::ForgetKeptUnder(build);
  if (const int err = fo::SyncParent(target))
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "syncing the folder", fo::ParentDir(target), err);
}

// ---------------------------------------------------------------------------
// Set-up and end

ArchiveStore::ArchiveStore(const std::string& root, uint32_t documentId, BuildAside, const std::string& fileName)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  const std::string placed = mzMakeFolderPath(root, documentId);
  const std::string build = mzMakeBuildPath(root, documentId);
  const std::string bare = build.substr(0, build.size() - 1);
  // Another live builder of the document (a fetch of another of its versions) is waited
  // for, a bounded time: its document is then there, and the caller stores into it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArchiveIndexLockTimeoutMs);
  while (!mbRemoveLeftoverBuild(root, documentId)) {
    if (std::chrono::steady_clock::now() >= giveUp)
      plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "Another operation builds the document's folder " + build + " now.");
    gvArchiveStoreTestPoint("build:waiting-for-another");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fo::Exists(placed.substr(0, placed.size() - 1)))
    plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "The document's folder " + placed + " exists.");
  try {
    s.buildLock = ArchiveLockManager::Instance().Acquire(gzMakeLockKey(build, 0), kLockExclusive, 0);
  } catch (const plat::ComError&) {
    plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "Another operation builds the document's folder " + build + " now.");
  }
  if (::mkdir(bare.c_str(), plat::kPrivateFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST)
      plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "Another operation builds the document's folder " + build + " now.");
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "making the folder", bare, err);
  }
  s.folder = build;
  s.documentId = documentId;
  if (!s.folderLock.Shared(build)) {
    const int err = errno != 0 ? errno : EIO;
    plat::removeTree(bare);
    s.folder.clear();
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "locking the folder", bare, err);
  }
  gvArchiveStoreTestPoint("build:after-make");
  s.placed = placed;
  s.builtIndex = std::make_unique<VersionIndex>();
  s.builtIndex->mvSetFileName(fileName);
}

ArchiveStore::ArchiveStore(const std::string& root, uint32_t documentId, bool create, const std::string& fileName)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.folder = mzMakeFolderPath(root, documentId);
  s.documentId = documentId;
  const std::string index = s.indexPath();
  try {
    // An operation that did not finish is undone, and what a killed one left is removed,
    // before anything else looks at the folder (also when the folder is to be created:
    // its leftovers would block that). Only the marks tell: a clean folder is not listed.
    // An index found means a folder found: one lookup on a get's way.
    //
    // A document that is to exist already (a get, a check-in) takes the folder lock here,
    // so the marks are looked up once, under it, for the set-up and the operation both;
    // an index found under the lock is one that no recovery takes away. In a folder whose
    // settled stamp an earlier look saw with the index and no mark, the stat of the folder
    // tells both (the index's identity is taken when it is read, as always). Anything else
    // (no folder, no index) goes the long way below, with the lock let go again.
    if (!create) {
      bool hasIndexEntry = false;
      s.beginOperation(&hasIndexEntry);
      if (s.folderLock.Held() && hasIndexEntry) {
        s.marksSeenAtSetUp = true;
        return;
      }
      s.folderLock.Release();
    }
    bool hasIndex = fo::Exists(index);
    if ((hasIndex || fo::IsDirectory(s.folder)) && (!hasIndex || mbNeedsRecovery(s.folder))) {
      mbRecoverIndex(s.folder);
      hasIndex = fo::Exists(index);
    }
    if (!hasIndex) {
      if (!create) {
        // The open of a document that is not here removes the build of it that a killed
        // process left (one lookup when there is none).
        if (!fo::IsDirectory(s.folder)) mbRemoveLeftoverBuild(root, documentId);
        throwPlain(E_ZLC_FILE_NOT_FOUND);
      }
      // A build of this document that a killed process left goes before the folder is
      // made (a live one is left to finish: its placing then fails, as the folder exists).
      mbRemoveLeftoverBuild(root, documentId);
      if (fo::Exists(s.folder)) {
        std::string bare = s.folder.substr(0, s.folder.size() - 1);
        fo::RemoveFolder(bare);
        if (fo::Exists(bare)) plat::throwComError(E_ZLC_ARCHIVE_EXISTS, "Could not create new archive.");
      }
      std::string bare = s.folder.substr(0, s.folder.size() - 1);
      if (::mkdir(bare.c_str(), plat::kPrivateFolderMode) != 0)
        gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "making the folder", bare, errno);
      s.created = true;
      try {
        // The folder is synced by the operation's first index step or its end, before
        // anything relies on the new index: a crash before that leaves a folder without
        // an index, which the next set-up clears (as for a crash before the index was
        // written), and no operation has ended in it.
        VersionIndex fresh;
        fresh.mvSetFileName(fileName);
        const int err = plat::writeFileAtomic(index, fresh.mzToXml(kIndexFormatMajor, kIndexFormatMinor), 0644,
                                              kIndexTempName, plat::FolderSync::kLeftToCaller);
        if (err != 0) gvThrowComError(plat::hresultFromErrno(err), "Could not write contents file " + index);
        s.createdIndexUnsynced = true;
      } catch (...) {
        fo::DeleteFile(index);
        fo::RemoveFolder(bare);
        s.created = false;
        throw;
      }
      fo::SyncParent(bare);
      if (!fo::IsDirectory(s.folder)) throwPlain(E_ZLC_FILE_NOT_FOUND);
    }
  } catch (...) {
    if (s.created) {
      fo::DeleteFile(index);
      fo::RemoveFolder(s.folder);
    }
    s.folder.clear();
    s.documentId = 0;
    throw;
  }
}

ArchiveStore::~ArchiveStore() {
  Impl& s = *impl_;
  if (s.tx) {
    s.tx->Rollback();
    s.tx.reset();
  }
  if (s.builtIndex) {
    // A build that was not placed: nothing of it is visible; the folder goes whole,
    // under its lock (so no other builder has taken it for a leftover meanwhile).
    const std::string build = s.folder.substr(0, s.folder.size() - 1);
    plat::removeTree(build);
    s.folderLock.Release();
    s.folder.clear();
    return;
  }
  s.endOperation(false);
  if (!s.folder.empty() && s.created) {
    fo::DeleteFile(s.indexPath());
    ::unlink((s.folder + kOpenOperationMark).c_str());
    fo::RemoveFolder(s.folder);
  }
}

void ArchiveStore::EndOperation() {
  Impl& s = *impl_;
  s.storePending();  // a version that was not stored yet, and its index entry
  if (s.builtIndex) {
    if (s.tx) {
      s.tx->Commit();
      s.tx.reset();
    }
    s.placeBuild();  // a failure leaves the build, which the destructor removes
    s.folderLock.Release();
    s.buildLock.reset();
    s.folder.clear();
    s.documentId = 0;
    return;
  }
  if (s.createdIndexUnsynced) {
    // A created folder whose operation made no index step: its new index is made durable
    // before the operation ends.
    if (const int err = fo::SyncDir(s.folder))
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not create new archive.", "syncing the folder", s.folder, err);
    s.createdIndexUnsynced = false;
  }
  if (s.tx) {
    gvArchiveStoreTestPoint("end:before-commit");
    s.tx->Commit();  // a failure to put the pending version in place leaves the store open
    s.tx.reset();
    gvArchiveStoreTestPoint("end:after-commit");
  }
  s.endOperation(true);
  s.rewritten = false;
  s.folder.clear();
  s.documentId = 0;
}

// ---------------------------------------------------------------------------
// Locks and head version

void ArchiveStore::LockVersion(int32_t version, int32_t mode, uint32_t timeoutMs) {
  impl_->lock(version, mode, timeoutMs);
}

void ArchiveStore::LockVersionRange(int32_t first, int32_t last, int32_t mode, uint32_t timeoutMs) {
  Impl& s = *impl_;
  s.requireOpen();
  if (last < first) return;
  if (first < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  // One lock per version: a range wider than an index can hold is not a document's.
  if (static_cast<int64_t>(last) - first >= static_cast<int64_t>(kMaxIndexVersions))
    plat::throwComError(E_INVALIDARG, "The version range is too large.");
  std::vector<LockHandle> taken;
  taken.reserve(static_cast<size_t>(last - first) + 1);
  for (int32_t v = first;; ++v) {
    taken.push_back(ArchiveLockManager::Instance().Acquire(gzMakeLockKey(s.folder, v), mode, timeoutMs));
    if (v == last) break;
  }
  s.trans().AddLocks(std::move(taken));
}

int32_t ArchiveStore::GetHeadVersion() {
  LoadedIndex loaded = impl_->load(kLockShared);
  return impl_->headVersion(loaded.index);
}

// ---------------------------------------------------------------------------
// New versions

void ArchiveStore::PrepareNewVersion(int32_t version, DATE date, uint64_t uid) {
  Impl& s = *impl_;
  s.requireOpen();
  if (version == 0) throwPlain(E_ZLC_INVALID_OPERATION);
  if (version < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  LoadedIndex loaded = s.load(kLockShared);
  s.lock(version, kLockExclusive, 0);
  std::string target = s.fileName(loaded.index, version);
  std::string postfix;
  if (loaded.index.mlGetCompression(version) == kCompressionZlib) postfix = loaded.index.moGetEntry(version).postfix;
  s.markOpen();  // the new version file is made now
  s.storedEntry = {};
  s.trans().SetPending(std::make_unique<NewVersion>(target, postfix));
  if (date != 0 || uid != 0) {
    // A new highest version's entry is written once its file is in place (storePending),
    // appended to the file in place: one put costs the same whatever the length of the
    // history, and the index never names a version whose bytes are not on the disk.
    if (!loaded.index.mbHasEntry(version) && version > loaded.index.mlGetHeadVersion()) {
      s.storedEntry = {version, uid, date};
      return;
    }
    s.upgrade(loaded);
    loaded.index.mvAddVersion(version, uid, date);
    s.modifyIndex(loaded.index);
  }
}

void ArchiveStore::StoreVersion() {
  Impl& s = *impl_;
  if (!s.tx || !s.tx->Pending()) return;
  gvArchiveStoreTestPoint("store:before-execute");
  s.storePending();
  gvArchiveStoreTestPoint("store:after-execute");
}

namespace {
VersionFile& pendingOf(const std::unique_ptr<StoreTransaction>& tx) {
  if (!tx || !tx->Pending()) plat::throwComError(E_ZLC_INVALID_OPERATION);
  return *tx->Pending();
}
}  // namespace

uint32_t ArchiveStore::WriteVersionData(const void* buffer, uint32_t length) {
  pendingOf(impl_->tx).Write(buffer, length);
  return length;
}

uint32_t ArchiveStore::ReadVersionData(void* buffer, uint32_t length) {
  return pendingOf(impl_->tx).Read(buffer, length);
}

uint64_t ArchiveStore::GetVersionSize() { return pendingOf(impl_->tx).Size(); }

int64_t ArchiveStore::GetVersionHandle() { return pendingOf(impl_->tx).Handle(); }

std::string ArchiveStore::GetVersionPath() {
  std::string path = pendingOf(impl_->tx).Path();
  // A build's version is named by its place in the document's folder.
  if (impl_->builtIndex && path.compare(0, impl_->folder.size(), impl_->folder) == 0)
    path.replace(0, impl_->folder.size(), impl_->placed);
  return path;
}

// ---------------------------------------------------------------------------
// Readers

namespace {
enum class Decision { Open, Record, Refuse };

// What a read does with the caller's identifier: open the version as it is, record the
// caller's identifier first, or refuse. `reference` is true for a version that refers to
// another one's data (the physical reader treats every version as its own).
Decision decideIdentifier(uint64_t recorded, uint64_t uid, int32_t version, bool reference, bool accept) {
  if (recorded == uid) return Decision::Open;
  // A reader that knows no identifier never erases the one recorded.
  if (recorded != 0 && uid == 0 && accept) return Decision::Open;
  if (recorded != 0 || reference) return accept ? Decision::Record : Decision::Refuse;
  if (version != 0) return Decision::Record;
  return accept ? Decision::Record : Decision::Open;
}
}  // namespace

void ArchiveStore::OpenVersion(int32_t version, uint64_t uid, uint32_t timeoutMs, bool accept) {
  Impl& s = *impl_;
  s.requireOpen();
  if (version < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  // A read of a version takes the set-up's look at the marks (under the lock the store
  // holds since): it changes nothing, as a read that began before another process was
  // killed in the folder does not. Only recording an identifier (below) writes, and it
  // looks again first.
  const bool seenAtSetUp = s.marksSeenAtSetUp;
  s.marksSeenAtSetUp = false;
  LoadedIndex loaded = s.load(kLockShared);
  VersionIndex& index = loaded.index;
  const uint64_t recorded = index.mullGetUid(version);
  // A cold-stored version has no file here. Recording an identifier would also mark it
  // present (status 0) and hide it from the restore, so it is refused whatever the
  // identifiers.
  if (index.mbIsArchived(version)) throwPlain(E_KESH_FILE_IN_COLDSTORAGE);

  Decision d = decideIdentifier(recorded, uid, version, index.mlResolveRef(version) != version, accept);
  if (d == Decision::Refuse) throwPlain(E_ZLC_FILE_NOT_FOUND);
  if (d == Decision::Record) {
    // Readers that find a version without their identifier may come at once (the first
    // reads of a new version). The shared index lock is let go and the index taken
    // exclusively (a bounded wait: others hold it only while they decide), and the
    // decision is made again on the index as it is then: a reader that recorded the
    // same identifier meanwhile leaves nothing to record. Only a version that another
    // reader is reading under another identifier keeps the version lock; that is
    // awaited for a bounded time too.
    loaded = LoadedIndex{};
    s.marksSeenAtSetUp = seenAtSetUp;
    loaded = s.load(kLockExclusive);
    loaded.upgraded = loaded.lock;
    if (index.mbIsArchived(version)) throwPlain(E_KESH_FILE_IN_COLDSTORAGE);
    d = decideIdentifier(index.mullGetUid(version), uid, version, index.mlResolveRef(version) != version, accept);
    if (d == Decision::Refuse) throwPlain(E_ZLC_FILE_NOT_FOUND);
  }
  if (d == Decision::Record) {
    // The version's lock is held only while the identifier is recorded, not for the
    // read that follows: the other first readers wait for the exclusive index lock,
    // which this operation keeps until the version is open.
    LockHandle recording = ArchiveLockManager::Instance().Acquire(gzMakeLockKey(s.folder, version), kLockExclusive,
                                                                  std::max(timeoutMs, kFirstReadLockWaitMs));
    // The index lock is held exclusively: the edit changes the versions in place. The
    // head version's element (the first read of a new version) is written again in
    // place, so the read costs the same whatever the length of the history.
    index.mvDetachCached(s.indexPath());
    std::string before;
    const bool inPlace = version > 0 && version == index.mlGetHeadVersion() && index.mbEntryText(version, before);
    index.mvSetValue(version, uid);
    index.mvSetStatus(version, kVersionInFolder);
    if (inPlace)
      s.modifyIndex(index, version, std::move(before));
    else
      s.modifyIndex(index);
  }

  const int32_t holder = index.mlResolveRef(version);
  s.lock(holder, kLockShared, std::max(timeoutMs, kFirstReadLockWaitMs));
  const std::string path = holder == 0 ? s.indexPath() : s.fileName(index, holder);
  std::unique_ptr<VersionFile> reader;
  if (holder != 0 && index.mlGetCompression(holder) == kCompressionZlib) {
    try {
      reader = std::make_unique<ZippedVersion>(path, index.mullGetSize(holder));
    } catch (const plat::ComError&) {
      // The compressed file is gone: read the plain file and forget the compression.
      const std::string postfix = index.moGetEntry(holder).postfix;
      std::string plain = path.substr(0, path.size() - (postfix.empty() ? 0 : postfix.size() + 1));
      reader = std::make_unique<ExistingVersion>(plain, true);
      s.lock(holder, kLockExclusive, timeoutMs);
      s.upgrade(loaded);
      index.mvSetCompression(holder, kCompressionNone, "", 0);
      s.modifyIndex(index);
    }
  } else {
    // A stored version is kept open, and looked up in the folder held open under its lock.
    reader = std::make_unique<ExistingVersion>(path, holder != 0, s.folderLock.Held() ? s.folderLock.Fd() : -1);
  }
  s.trans().SetPending(std::move(reader));
}

void ArchiveStore::OpenPhysicalVersion(std::string& path, int32_t version, uint64_t uid, uint32_t timeoutMs,
                                       bool accept) {
  Impl& s = *impl_;
  s.requireOpen();
  if (version < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  LoadedIndex loaded = s.load(kLockShared);
  VersionIndex& index = loaded.index;
  if (index.mbIsArchived(version)) throwPlain(E_KESH_FILE_IN_COLDSTORAGE);
  const uint64_t recorded = index.mullGetUid(version);
  const Decision d = decideIdentifier(recorded, uid, version, false, accept);
  if (d == Decision::Refuse) throwPlain(E_ZLC_FILE_NOT_FOUND);
  if (d == Decision::Record) {
    s.lock(version, kLockExclusive, timeoutMs);
    s.upgrade(loaded);
    // The head version's element is written again in place, as by OpenVersion.
    std::string before;
    const bool inPlace = version > 0 && version == index.mlGetHeadVersion() && index.mbEntryText(version, before);
    index.mvSetValue(version, uid);
    if (inPlace)
      s.modifyIndex(index, version, std::move(before));
    else
      s.modifyIndex(index);
  }
  const int32_t holder = index.mlResolveRef(version);
  s.lock(holder, kLockShared, timeoutMs);
  std::string file = holder == 0 ? s.indexPath() : s.fileName(index, holder);
  s.trans().SetPending(std::make_unique<ExistingVersion>(file, holder != 0));
  path = file;
}

// ---------------------------------------------------------------------------
// References, identifiers, queries

void ArchiveStore::CreateRef(int32_t newVersion, uint64_t newUid, int32_t targetVersion, uint64_t targetUid,
                             DATE date) {
  Impl& s = *impl_;
  s.requireOpen();
  if (newVersion <= 0 || targetVersion < 0) plat::throwComError(E_INVALIDARG, "Invalid version number.");
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  if (index.mbIsArchived(newVersion) || index.mbIsArchived(targetVersion)) throwPlain(E_KESH_FILE_IN_COLDSTORAGE);
  s.lock(targetVersion, kLockShared, kArchiveIndexLockTimeoutMs);
  s.lock(newVersion, kLockExclusive, kArchiveIndexLockTimeoutMs);
  // Held exclusively: the edits below change the versions in place, and a new highest
  // version that only refers to the target is appended to the file in place.
  index.mvDetachCached(s.indexPath());
  bool appends = !index.mbHasEntry(newVersion) && newVersion > index.mlGetHeadVersion();
  if (index.mullGetUid(targetVersion) == 0) {
    s.lock(targetVersion, kLockExclusive, kArchiveIndexLockTimeoutMs);
    index.mvSetValue(targetVersion, targetUid);
    appends = false;
  }
  index.mvAddRef(newVersion, index.mlResolveRef(targetVersion));
  index.mvSetValue(newVersion, newUid);
  if (date != 0) index.mvSetDate(newVersion, date);
  s.modifyIndex(index, appends ? newVersion : 0);
}

bool ArchiveStore::IsVersionInColdStorage(int32_t version) {
  LoadedIndex loaded = impl_->load(kLockExclusive);
  return loaded.index.mbIsArchived(version);
}

int32_t ArchiveStore::GetCompressionKind(int32_t version) {
  LoadedIndex loaded = impl_->load(kLockExclusive);
  return loaded.index.mlGetCompression(loaded.index.mlResolveRef(version));
}

DATE ArchiveStore::GetVersionDateAt(DATE date) {
  Impl& s = *impl_;
  s.lock(0, kLockShared, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockShared);
  int32_t v = loaded.index.mlFindVersionByDate(date);
  DATE holderDate = loaded.index.mdGetDate(loaded.index.mlResolveRef(v));
  return holderDate != 0 ? holderDate : date;
}

std::string ArchiveStore::GetArchivePath() { return impl_->folder; }

void ArchiveStore::SetVersionUID(int32_t version, uint64_t uid) {
  Impl& s = *impl_;
  s.requireOpen();
  if (version < 0) plat::throwComError(E_INVALIDARG, "Version numbers are not negative.");
  LoadedIndex loaded = s.load(kLockShared);
  s.lock(version, kLockExclusive, 0);
  s.upgrade(loaded);
  loaded.index.mvSetValue(version, uid);
  s.modifyIndex(loaded.index);
}

// ---- maintenance: ArchiveStoreMaintenance's ----

void ArchiveStore::RollbackToVersion(int32_t version) {
  ArchiveStoreMaintenance(*this, *impl_).RollbackToVersion(version);
}
void ArchiveStore::DeleteArchive() { ArchiveStoreMaintenance(*this, *impl_).DeleteArchive(); }
void ArchiveStore::ReplaceVersion(int32_t version, uint64_t newUid, bool deleteBackup) {
  ArchiveStoreMaintenance(*this, *impl_).ReplaceVersion(version, newUid, deleteBackup);
}
void ArchiveStore::ReplaceVersionData(int32_t version, int64_t fileHandle, uint64_t length) {
  ArchiveStoreMaintenance(*this, *impl_).ReplaceVersionData(version, fileHandle, length);
}
void ArchiveStore::Compress() { ArchiveStoreMaintenance(*this, *impl_).Compress(); }
void ArchiveStore::DecompressVersion(int32_t version) {
  ArchiveStoreMaintenance(*this, *impl_).DecompressVersion(version);
}
void ArchiveStore::MoveToColdStorage(int32_t version) {
  ArchiveStoreMaintenance(*this, *impl_).MoveToColdStorage(version);
}
void ArchiveStore::RestoreFromColdStorage(int32_t version, int64_t fileHandle, ArchiveOpCb* callback) {
  ArchiveStoreMaintenance(*this, *impl_).RestoreFromColdStorage(version, fileHandle, callback);
}
void ArchiveStore::RenameArchive(const std::string& newName) {
  ArchiveStoreMaintenance(*this, *impl_).RenameArchive(newName);
}
