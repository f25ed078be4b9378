// The maintenance operations of the archive store: delete the archive, roll back,
// replace a version's file, compress and decompress, cold storage out and back, rename.
//
// Every operation that moves, removes or makes stored files first rewrites the index
// (see Impl::markOperation), so a crash before the operation is final leaves the kept
// copy of the index by which the next recovery undoes it; files are moved aside or
// linked under their new names, never renamed away, so the undo finds them. A file
// moved aside goes back even over a file the operation put under its name (replace.bin
// moved into place, for one).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "ArchiveStoreMaintenance.h"

#include "ArchiveStore.h"
#include "ArchiveStoreActions.h"
#include "ArchiveStoreInternal.h"
#include "FileOps.h"
#include "StorageErrors.h"
#include "VersionFile.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace fo = StorageFileOps;
using namespace ArchiveStoreActionsNS;

namespace {

// Gives a file a second name (a hard link; where the file system has none, the file is
// moved). Rollback removes the new name (or moves the file back). The old name is
// removed by a DeleteFileAction performed after this one.
class LinkFileAction : public Action {
 public:
  LinkFileAction(const std::string& from, const std::string& to) : from_(from), to_(to) {}
  void Execute() override {
    if (::link(from_.c_str(), to_.c_str()) == 0) {
      linked_ = true;
    } else {
      int err = errno;
      if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV && err != EMLINK)
        gvThrowSystemError("Could not move file from \"" + from_ + "\" to \"" + to_ + "\"", err);
      err = fo::RenameNoReplace(from_, to_);
      if (err != 0) gvThrowSystemError("Could not move file from \"" + from_ + "\" to \"" + to_ + "\"", err);
      moved_ = true;
    }
    fo::SyncParent(to_);
  }
  void Rollback() override {
    if (linked_) ::unlink(to_.c_str());
    if (moved_) fo::RenameNoReplace(to_, from_);
    linked_ = moved_ = false;
  }
  void Commit() override {}

 private:
  std::string from_;
  std::string to_;
  bool linked_ = false;
  bool moved_ = false;
};

// Renames a stored file reversibly across a crash: link under the new name, then move
// the old name aside.
void performRename(ArchiveStore::Impl& s, const std::string& from, const std::string& to) {
  s.perform(std::make_unique<LinkFileAction>(from, to));
  s.perform(std::make_unique<DeleteFileAction>(from));
}

// The start of a step that moves a version to cold storage or back: the version
// number checked (above 0), the index locked exclusively and loaded for its rewrite,
// then the version locked exclusively; file = the version's file name.
LoadedIndex startColdStorageStep(ArchiveStore::Impl& s, int32_t version, std::string& file) {
  s.requireOpen();
  if (version <= 0) plat::throwComError(E_INVALIDARG, "Invalid version number.");
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  file = s.fileName(loaded.index, version);
  s.lock(version, kLockExclusive, kArchiveIndexLockTimeoutMs);
  return loaded;
}

void fsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the rename that follows reports a missing file
  const int err = plat::flushFile(fd);
  ::close(fd);
  if (err != 0) gvThrowSystemError("Could not flush file \"" + path + "\"", err);
}

// Removes the versions above `above` (0 = all).
void removeVersionsAbove(ArchiveStore& store, ArchiveStore::Impl& s, VersionIndex& index, int32_t above) {
  const int32_t head = s.headVersion(index);
  if (above < 1) above = 0;
  store.LockVersionRange(above + 1, head, kLockExclusive, kArchiveIndexLockTimeoutMs);
  s.markOperation(index);
  std::vector<std::string> files;
  for (int32_t v = head; v > above; --v) {
    if (index.mlResolveRef(v) == v && !index.mbIsArchived(v)) files.push_back(s.fileName(index, v));
    index.mvRemoveVersion(v);
  }
  for (const std::string& f : files) s.perform(std::make_unique<DeleteFileAction>(f));
  s.modifyIndex(index);
}

}  // namespace

void ArchiveStoreMaintenance::RollbackToVersion(int32_t version) {
  ArchiveStore::Impl& s = s_;
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  removeVersionsAbove(store_, s, loaded.index, version);
}

void ArchiveStoreMaintenance::DeleteArchive() {
  ArchiveStore::Impl& s = s_;
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  removeVersionsAbove(store_, s, loaded.index, 0);
  s.perform(std::make_unique<DeleteFileAction>(s.indexPath()));
  s.perform(std::make_unique<DeleteThumbsAction>(s.folder));
  s.perform(std::make_unique<DeleteDirectoryAction>(s.folder));
}

void ArchiveStoreMaintenance::ReplaceVersion(int32_t version, uint64_t newUid, bool deleteBackup) {
  ArchiveStore::Impl& s = s_;
  s.requireOpen();
  if (version <= 0) plat::throwComError(E_INVALIDARG, "Invalid version number.");
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  const std::string ext = index.mzGetExtension();
  const std::set<int32_t> plain = s.listVersionFiles(ext);
  const std::set<int32_t> zipped = s.listVersionFiles(ext + ".gz");
  const std::string plainName = s.plainFileName(index, version);

  std::string source;  // the file that is replaced, when there is one
  std::string target = plainName;
  bool wasZipped = false;
  bool wasRef = false;
  if (zipped.count(version)) {
    source = plainName + ".gz";
    wasZipped = true;
  } else if (plain.count(version)) {
    source = plainName;
  } else {
    if (index.mlResolveRef(version) == version) plat::throwComError(E_ZLC_UNKNOWN_ERROR);
    wasRef = true;
  }
  std::string backup;
  if (!source.empty()) {
    s.lock(version, kLockExclusive, kArchiveIndexLockTimeoutMs);
    const std::string base = fo::BaseName(source);
    for (int n = 0;; ++n) {
      backup = s.folder + "bak_" + std::to_string(n) + "_" + base;
      if (!fo::Exists(backup)) break;
    }
  }
  const std::string replacement = s.folder + "replace.bin";
  if (!fo::Exists(replacement))
    gvThrowSystemError("Could not move file from \"" + replacement + "\" to \"" + target + "\"", ENOENT);
  // The uploaded content becomes a version: it is on disk before any name points at it.
  fsyncFile(replacement);

  s.markOperation(index);
  if (!source.empty()) performRename(s, source, backup);
  s.perform(std::make_unique<RenameArchiveFileAction>(replacement, target, false, true));
  if (deleteBackup && !backup.empty()) s.perform(std::make_unique<DeleteFileAction>(backup));
  bool changed = false;
  if (newUid != 0) index.mvSetValue(version, newUid), changed = true;
  if (wasRef) index.mvClearRef(version), changed = true;
  if (wasZipped) index.mvSetCompression(version, kCompressionNone, "", 0), changed = true;
  if (changed) s.modifyIndex(index);
}

void ArchiveStoreMaintenance::ReplaceVersionData(int32_t version, int64_t fileHandle, uint64_t length) {
  ArchiveStore::Impl& s = s_;
  s.requireOpen();
  if (version <= 0) plat::throwComError(E_INVALIDARG, "Invalid version number.");
  if (fileHandle < 0 || fileHandle > INT32_MAX) plat::throwComError(E_INVALIDARG, "Invalid file handle.");
  if (length > static_cast<uint64_t>(INT64_MAX)) plat::throwComError(E_INVALIDARG, "Invalid length.");
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  if (index.mlResolveRef(version) != version) plat::throwComError(E_ZLC_IO_ERROR, "Can't replace version reference.");
  const std::string oldName = s.fileName(index, version);
  s.markOperation(index);
  index.mvSetCompression(version, kCompressionNone, "", 0);
  const std::string newName = s.fileName(index, version);
  s.perform(std::make_unique<ReplaceFileAction>(oldName, newName, static_cast<int>(fileHandle),
                                                static_cast<int64_t>(length)));
  std::vector<std::pair<DATE, DATE>> shifted;
  if (index.mbShiftDates(version, shifted))
    for (const auto& [before, after] : shifted)
      s.perform(std::make_unique<RenameThumbAction>(s.thumbName(before), s.thumbName(after)));
  s.modifyIndex(index);
}

void ArchiveStoreMaintenance::Compress() {
  ArchiveStore::Impl& s = s_;
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  const int32_t head = s.headVersion(index);
  // The versions worth it in steps of kCompressBatchFiles: the files of a step compressed
  // side by side and made durable together; then every plain file moved aside in one
  // step; then the index. The index is kept first (a durable copy, not rewritten), so
  // until the commit a crash undoes every step by it; the folder sync of the index
  // rewrite makes the new names and the moves durable before the commit, so the steps
  // make no folder sync of their own. Flushes: the kept copy and its folder, each new
  // file, the new index and its folder, then the commit's two folder syncs (the kept
  // copy gone, then the plain files).
  const auto stepSync = plat::FolderSync::kLeftToCaller;
  std::vector<CompressFilesAction::File> files;
  std::vector<std::string> plains;
  for (int32_t v = 1; v < head; ++v) {
    if (!index.mbCanCompress(v, head)) continue;
    s.lock(v, kLockExclusive, kArchiveIndexLockTimeoutMs);
    const std::string plain = s.fileName(index, v);
    auto source = std::make_unique<ExistingVersion>(plain);
    const uint64_t size = source->Size();
    s.keepIndexForOperation();
    index.mvSetCompression(v, kCompressionZlib, "gz", size);
    files.push_back({std::move(source), s.fileName(index, v)});
    plains.push_back(plain);
    if (files.size() == kCompressBatchFiles) {
      s.perform(std::make_unique<CompressFilesAction>(std::move(files), stepSync));
      files.clear();
    }
  }
  if (plains.empty()) return;
  if (!files.empty()) s.perform(std::make_unique<CompressFilesAction>(std::move(files), stepSync));
  s.perform(std::make_unique<DeleteFilesAction>(std::move(plains)));
  s.modifyIndex(index);
}

void ArchiveStoreMaintenance::DecompressVersion(int32_t version) {
  ArchiveStore::Impl& s = s_;
  s.lock(0, kLockExclusive, kArchiveIndexLockTimeoutMs);
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  if (s.headVersion(index) < version) plat::throwComError(E_KESH_INVALID_REVISION_NUMBER);
  if (version > 0 && index.mbIsZipped(version)) {
    s.lock(version, kLockExclusive, kArchiveIndexLockTimeoutMs);
    const std::string zipped = s.fileName(index, version);
    auto source = std::make_unique<ZippedVersion>(zipped, index.mullGetSize(version));
    const uint64_t size = source->Size();
    s.markOperation(index);
    index.mvSetCompression(version, kCompressionNone, "", size);
    s.perform(std::make_unique<DeCompressFileAction>(std::move(source), s.fileName(index, version)));
    s.perform(std::make_unique<DeleteFileAction>(zipped));
  }
  s.modifyIndex(index);
}

void ArchiveStoreMaintenance::MoveToColdStorage(int32_t version) {
  ArchiveStore::Impl& s = s_;
  std::string file;
  LoadedIndex loaded = startColdStorageStep(s, version, file);
  VersionIndex& index = loaded.index;
  s.markOperation(index);
  int32_t heir = 0;
  if (index.mbMoveDataToReferrer(version, heir)) {
    s.lock(heir, kLockExclusive, kArchiveIndexLockTimeoutMs);
    performRename(s, file, s.fileName(index, heir));
  } else if (fo::Exists(file)) {
    s.perform(std::make_unique<DeleteFileAction>(file));
  }
  index.mvSetStatus(version, kVersionArchived);
  s.modifyIndex(index);
}

void ArchiveStoreMaintenance::RestoreFromColdStorage(int32_t version, int64_t fileHandle, ArchiveOpCb* callback) {
  ArchiveStore::Impl& s = s_;
  std::string file;
  LoadedIndex loaded = startColdStorageStep(s, version, file);
  VersionIndex& index = loaded.index;
  struct stat st;
  if (fileHandle < 0 || fileHandle > INT32_MAX || ::fstat(static_cast<int>(fileHandle), &st) != 0)
    gvThrowSystemError("Could not get coldstored file size", fileHandle < 0 ? EBADF : errno);
  // The file made here belongs to no committed state until the commit: the mark lets
  // the recovery remove it after a crash.
  s.markOperation(index);
  if (!fo::Exists(file))
    s.perform(
        std::make_unique<ReplaceFileAction>("", file, static_cast<int>(fileHandle), static_cast<int64_t>(st.st_size)));
  index.mvSetStatus(version, kVersionInFolder);
  s.modifyIndex(index);
  if (callback) {
    HRESULT hr = callback->Exec();
    if (FAILED(hr)) {
      plat::ComPtr<IErrorInfo> info;
      if (::GetErrorInfo(0, info.put()) == S_OK && info) throw plat::ComError(hr, info.get(), true);
      throw plat::ComError(hr);
    }
  }
}

void ArchiveStoreMaintenance::RenameArchive(const std::string& newName) {
  ArchiveStore::Impl& s = s_;
  s.requireOpen();
  LoadedIndex loaded = s.load(kLockExclusive);
  VersionIndex& index = loaded.index;
  const std::string ext = index.mzGetExtension();
  const std::set<int32_t> plain = s.listVersionFiles(ext);
  const std::set<int32_t> zipped = s.listVersionFiles(ext + ".gz");
  VersionIndex renamed;
  renamed.mvSetFileName(newName);
  const std::string newExt = renamed.mzGetExtension();
  // Refuses an extension that cannot be part of a file name before anything moves.
  renamed.mzGetVersionFileName(s.folder, 1);
  if (newExt != ext && (!plain.empty() || !zipped.empty())) {
    s.markOperation(index);
    for (int32_t v : plain) {
      s.lock(v, kLockExclusive, kArchiveIndexLockTimeoutMs);
      performRename(s, s.plainFileName(index, v), s.plainFileName(renamed, v));
    }
    for (int32_t v : zipped) {
      s.lock(v, kLockExclusive, kArchiveIndexLockTimeoutMs);
      performRename(s, s.plainFileName(index, v) + ".gz", s.plainFileName(renamed, v) + ".gz");
    }
  }
  index.mvSetFileName(newName);
  s.modifyIndex(index);
}
