// The archive store of one document folder: "<root>/<id as %08x>/" with its index.xml,
// its version files and the moved-aside leftovers of operations that are not final yet.
//
// A store serves one chain of operations of one COM call sequence. Every change on disk
// is a reversible action kept in the store's StoreTransaction: EndOperation makes them
// final, destroying a store that was not ended undoes them. Operations report failures
// by throwing plat::ComError; none returns an error value.
//
// Folder layout (names relative to the folder):
//   index.xml                         the version index
//   %08x.<ext>                        plain file of a version (read-only once stored)
//   %08x.<ext>.gz                     gzip file of a compressed version
//   Thumb.<16 hex of DATE bits>.img   preview thumbnail of the version with that date
//   ver*                              a new version being received
//   <name>.%d.deleted                 a file moved aside by a delete step until commit
//   index.xml.%d.tmp                  a copy of the index kept by an index rewrite until
//                                     commit: number 0 marks an unfinished operation
//   index.xml.append.tmp              the mark of a version appended to index.xml in
//                                     place until commit (IndexAppend.h): it gives the
//                                     old index back and marks an unfinished operation
//   index.xml.tmp.*                   an index being written
//   index.xml.open.tmp                an operation made files and has not ended (above)
//   <thumb>.__r                       a thumbnail moved aside by a delete until commit
//   bak_%d_<version file>             the old file of a replaced version
//   replace.bin                       uploaded data of a replacement
// Beside the folder, in the root: "<id as %08x>.new/", a new document being built
// (BuildAside below), renamed to the folder's name once whole.
//
// Crashes: an operation that moves or removes stored files first keeps a copy of the
// index ("index.xml.0.tmp"); removing it is the operation's commit point. A put that
// appends its version to the index in place keeps the append mark instead, which
// serves the same way (the whole index is not copied for it); a put appends only once
// its version is flushed and in place, so its complete append is its commit point and
// the recovery keeps it (the order of its writes: storage/README.md). An operation
// makes "index.xml.open.tmp" before its first file in the folder and removes it when it
// ended with everything final and no other operation announced itself there meanwhile
// (one that finds it appends a byte), so files that no committed state names can only
// be in a folder that has one of the two marks. The recovery (at set-up, and before an
// operation starts when nobody else works on the folder) runs only when a mark is there
// or the index is missing, so opening a clean folder lists nothing, whatever the number
// of versions. It undoes an unfinished operation by the kept index: every moved-aside
// file goes back first, the copy replaces index.xml last, so a recovery that is killed
// is finished by the next one. Once no operation is unfinished, what no committed state
// names goes (files moved aside, "ver*" files, index.xml.tmp.*), then the open mark. A
// store holds an advisory lock (flock) on the folder, shared, from its first look at
// the index until it is ended or destroyed; the recovery runs only when it gets that
// lock exclusively, so it never undoes an operation that a live store of any process
// is running.
//
// Sizes, handles and version identifiers are 64 bits; OS file handles are file
// descriptors carried in int64_t (-1 = none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ArchiveLockManager.h"
#include "platform/Time.h"
#include "platform/Types.h"

// Modes of the named locks.
inline constexpr int32_t kArchiveLockShared = kLockShared;
inline constexpr int32_t kArchiveLockExclusive = kLockExclusive;
// Timeout of the index lock and of the locks of the maintenance operations.
inline constexpr uint32_t kArchiveIndexLockTimeoutMs = 5000;
// How long a read that records its version identifier waits for the version's lock.
inline constexpr uint32_t kFirstReadLockWaitMs = 5000;

// A step that a caller runs after a version came back from cold storage.
class ArchiveOpCb {
 public:
  virtual ~ArchiveOpCb() = default;
  // A failure HRESULT fails the restore with that code.
  virtual HRESULT Exec() = 0;
};

class IArchiveStore {
 public:
  virtual ~IArchiveStore() = default;

  // Locks (mode kArchiveLockShared / kArchiveLockExclusive, timeout 0 = do not wait)
  // held until the store is ended or destroyed. Nothing happens when last < first.
  virtual void LockVersionRange(int32_t first, int32_t last, int32_t mode, uint32_t timeoutMs) = 0;
  virtual void LockVersion(int32_t version, int32_t mode, uint32_t timeoutMs) = 0;
  // The larger of the highest plain version file in the folder and the highest index entry.
  virtual int32_t GetHeadVersion() = 0;
  // Puts replace.bin in place of the version's file; newUid 0 keeps the identifier.
  virtual void ReplaceVersion(int32_t version, uint64_t newUid, bool deleteBackup) = 0;
  // One record of a bulk replacement: the next `length` bytes of the handle.
  virtual void ReplaceVersionData(int32_t version, int64_t fileHandle, uint64_t length) = 0;
  // Makes every step final, releases the locks; the store is then empty.
  virtual void EndOperation() = 0;
  virtual void DeleteArchive() = 0;
  // Moves the pending new version into place, then writes the index entry that
  // PrepareNewVersion left for it (a new highest version's).
  virtual void StoreVersion() = 0;
  virtual void RollbackToVersion(int32_t version) = 0;
  // Makes the pending version file a new version; date or uid not 0 resets the entry.
  // The entry of a new highest version is written when the version is stored
  // (StoreVersion or EndOperation), after its file is in place: until then the index
  // does not name it.
  virtual void PrepareNewVersion(int32_t version, DATE date, uint64_t uid) = 0;
  // Writes to / reads from the pending version file.
  virtual uint32_t WriteVersionData(const void* buffer, uint32_t length) = 0;
  virtual uint32_t ReadVersionData(void* buffer, uint32_t length) = 0;
  // Makes the pending version file a reader of the version. When the caller's identifier
  // differs from the recorded one, accept = record the caller's instead of refusing (an
  // identifier of 0 from the caller is never recorded over a known one).
  virtual void OpenVersion(int32_t version, uint64_t uid, uint32_t timeoutMs, bool accept) = 0;
  // The same for the stored file as it is on disk; `path` gets its full path.
  virtual void OpenPhysicalVersion(std::string& path, int32_t version, uint64_t uid, uint32_t timeoutMs,
                                   bool accept) = 0;
  virtual uint64_t GetVersionSize() = 0;
  virtual void CreateRef(int32_t newVersion, uint64_t newUid, int32_t targetVersion, uint64_t targetUid, DATE date) = 0;
  virtual void MoveToColdStorage(int32_t version) = 0;
  // fileHandle stays owned by the caller; callback may be null.
  virtual void RestoreFromColdStorage(int32_t version, int64_t fileHandle, ArchiveOpCb* callback) = 0;
  // The folder path (ends with "/"); empty once ended.
  virtual std::string GetArchivePath() = 0;
  virtual void Compress() = 0;
  virtual void DecompressVersion(int32_t version) = 0;
  virtual bool IsVersionInColdStorage(int32_t version) = 0;
  // 0 none, 1 gzip (of the version resolved one reference step).
  virtual int32_t GetCompressionKind(int32_t version) = 0;
  virtual DATE GetVersionDateAt(DATE date) = 0;
  virtual void RenameArchive(const std::string& newName) = 0;
  // Handle of the pending version file (owned by the store); -1 by default.
  virtual int64_t GetVersionHandle() { return -1; }
  // Target path of a pending new version; "" for a reader.
  virtual std::string GetVersionPath() = 0;
  virtual void SetVersionUID(int32_t version, uint64_t uid) = 0;
};

class ArchiveStore : public IArchiveStore {
 public:
  // root: the archive root ("/" is appended when missing); documentId: the folder's
  // number; create: make the archive when it has no index; fileName: the document's
  // file name for a new index ("" when none).
  // Throws E_ZLC_FILE_NOT_FOUND (no archive and not to be created),
  // E_ZLC_ARCHIVE_EXISTS / E_ZLC_IO_ERROR "Could not create new archive.".
  ArchiveStore(const std::string& root, uint32_t documentId, bool create, const std::string& fileName);
  // A new document built beside its place: the folder is made under the build name
  // (mzMakeBuildPath), the operation's versions are written there and its index is kept
  // in memory, and EndOperation writes the index, flushes the files, syncs the build
  // folder, renames it into place and syncs the root: four flushes for a new document
  // with one version, no marks, and nothing visible under the document's name before
  // the whole of it is durable. A kill at any moment leaves either no document or the
  // whole one (and perhaps a build folder, which the next creation of the document
  // or the next open of it removes: mbRemoveLeftoverBuild). Until the end the store's folder is the build
  // folder (GetVersionPath names the version's place in the document's folder).
  // Another live store that builds the same document is waited for (up to
  // kArchiveIndexLockTimeoutMs). Throws E_ZLC_ARCHIVE_EXISTS when the document's folder
  // exists (then, or after that wait) or the other build outlasts the wait (the caller
  // opens or creates it the usual way), E_ZLC_IO_ERROR when
  // the build folder cannot be made; EndOperation throws E_ZLC_ARCHIVE_EXISTS when a
  // folder took the document's place meanwhile (nothing of the build is left then).
  struct BuildAside {};
  ArchiveStore(const std::string& root, uint32_t documentId, BuildAside, const std::string& fileName);
  // Rolls back what was not ended; removes a folder this store created and did not end.
  ~ArchiveStore() override;

  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  void LockVersionRange(int32_t first, int32_t last, int32_t mode, uint32_t timeoutMs) override;
  void LockVersion(int32_t version, int32_t mode, uint32_t timeoutMs) override;
  int32_t GetHeadVersion() override;
  void ReplaceVersion(int32_t version, uint64_t newUid, bool deleteBackup) override;
  void ReplaceVersionData(int32_t version, int64_t fileHandle, uint64_t length) override;
  void EndOperation() override;
  void DeleteArchive() override;
  void StoreVersion() override;
  void RollbackToVersion(int32_t version) override;
  void PrepareNewVersion(int32_t version, DATE date, uint64_t uid) override;
  uint32_t WriteVersionData(const void* buffer, uint32_t length) override;
  uint32_t ReadVersionData(void* buffer, uint32_t length) override;
  void OpenVersion(int32_t version, uint64_t uid, uint32_t timeoutMs, bool accept) override;
  void OpenPhysicalVersion(std::string& path, int32_t version, uint64_t uid, uint32_t timeoutMs, bool accept) override;
  uint64_t GetVersionSize() override;
  void CreateRef(int32_t newVersion, uint64_t newUid, int32_t targetVersion, uint64_t targetUid, DATE date) override;
  void MoveToColdStorage(int32_t version) override;
  void RestoreFromColdStorage(int32_t version, int64_t fileHandle, ArchiveOpCb* callback) override;
  std::string GetArchivePath() override;
  void Compress() override;
  void DecompressVersion(int32_t version) override;
  bool IsVersionInColdStorage(int32_t version) override;
  int32_t GetCompressionKind(int32_t version) override;
  DATE GetVersionDateAt(DATE date) override;
  void RenameArchive(const std::string& newName) override;
  int64_t GetVersionHandle() override;
  std::string GetVersionPath() override;
  void SetVersionUID(int32_t version, uint64_t uid) override;

  // The folder path of a root and document identifier: root + "/" (when missing) + "%08x/".
  static std::string mzMakeFolderPath(const std::string& root, uint32_t documentId);
  // The build folder of a new document beside its place: root + "/" + "%08x.new/".
  static std::string mzMakeBuildPath(const std::string& root, uint32_t documentId);
  // Removes the build folder of the document that a killed process left (one that no
  // live store holds); true when there is none now. One lookup when there is none.
  static bool mbRemoveLeftoverBuild(const std::string& root, uint32_t documentId);
  // The recovery of set-up on its own (exposed for the maintenance tools and tests):
  // undoes an operation that did not finish and removes the leftovers, unless a live
  // store (of any process) holds the folder lock; then nothing is done. True when an
  // index was restored.
  static bool mbRecoverIndex(const std::string& folderPath);
  // True when a mark in the folder says that the recovery has work there: the kept
  // index of an unfinished operation, or the mark of an operation that made files and
  // has not ended with everything final. Two lookups by name; the folder is not listed.
  static bool mbNeedsRecovery(const std::string& folderPath);
  // Test hook: how many times this process listed a document folder.
  static uint64_t mullFolderListings();
  // Test hook: how many names (the marks, the index) the set-ups and operations of this
  // process looked up in document folders.
  static uint64_t mullEntryLookups();

  // Test hook: called with a step name at the points where an operation or the recovery
  // could be interrupted; a test may _exit() there in a child process. Operation:
  // "store:before-execute", "store:after-execute", "tx:after-execute" (each step),
  // "index:after-keep" (the old index kept, or the append mark made), "index:after-entry"
  // (an append wrote the new element but not yet the closing text again),
  // "index:after-save" (the new one in place),
  // "end:before-commit", "index:after-commit" (the commit point passed),
  // "tx:after-commit-step" (each step of the commit), "end:after-commit". Recovery:
  // "recover:after-restore" (each moved-aside file back), "recover:after-undo",
  // "recover:after-index" (the kept index back), "recover:before-sync" (before the folder is
  // synced, only when the recovery changed something), "recover:after-clean".
  // A new document built beside its place (BuildAside): "build:after-make",
  // "build:before-folder-sync", "build:before-place", "build:after-place",
  // "build:waiting-for-another" (each look while another store builds the same
  // document), "build:before-leftover-removal".
  static void mvSetTestHook(std::function<void(const char* step)> hook);

  // The store's inside (ArchiveStoreInternal.h).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
