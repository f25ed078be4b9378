// Inside of ArchiveStore, shared by ArchiveStore.cpp (set-up, reads, new versions) and
// ArchiveStoreMaintenance (delete, roll back, replace, compress, cold storage, rename).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "Action.h"
#include "ArchiveLockManager.h"
#include "ArchiveStore.h"
#include "FileOps.h"
#include "StoreTransaction.h"
#include "VersionIndex.h"

// The index of the folder, loaded for one operation under the index lock (version 0),
// which it keeps until the operation returns.
struct LoadedIndex {
  LockHandle lock;
  LockHandle upgraded;  // the exclusive index lock taken for a rewrite, when any
  VersionIndex index;
};

struct ArchiveStore::Impl {
  std::string folder;  // ends with "/"; empty once ended
  // A new document built beside its place (ArchiveStore::BuildAside): `folder` is the
  // build folder, `placed` the document's folder it is renamed to at the end, and
  // `builtIndex` its index, kept here (load gives a copy, modifyIndex takes the new one)
  // and written once, at the end. Empty / null otherwise.
  std::string placed;
  std::unique_ptr<VersionIndex> builtIndex;
  LockHandle buildLock;  // this process's builders of one document exclude each other
  uint32_t documentId = 0;
  bool created = false;
  // The new index of a folder this store created is not yet durable in the folder: the
  // first index step syncs the folder (after the entries it makes itself), or a new
  // version's own sync of the folder after its rename, or the end of the operation does. One folder flush then covers
  // the new index, the open mark and the first step's own entries.
  bool createdIndexUnsynced = false;
  std::unique_ptr<StoreTransaction> tx;
  // Held shared from the first look at the index or the first step until the store is
  // ended or destroyed: the recovery (which takes it exclusively) leaves this store's
  // operation alone.
  StorageFileOps::FolderLock folderLock;
  // The set-up of a document that exists took the lock and looked at the marks under it
  // (one look for the set-up and a get, not two): the store's first operation looks
  // again, unless it is a version read (OpenVersion), which writes nothing.
  bool marksSeenAtSetUp = false;
  // An index rewrite (or a keep of the index, keepIndexForOperation) was performed in
  // this transaction, so a crash before commit leaves the kept copy of the index that
  // the recovery undoes the operation with.
  bool rewritten = false;
  // This transaction made the open-operation mark (openMarkOwned: as a new, empty file,
  // whose inode is openMarkInode) or announced itself in an existing one.
  bool openMarked = false;
  bool openMarkOwned = false;
  uint64_t openMarkInode = 0;
  // The index entry of the pending new version, a new highest version: written when the
  // version is stored (storePending), after its file is in place, not when it is
  // prepared. Version 0: none.
  struct StoredEntry {
    int32_t version = 0;
    uint64_t uid = 0;
    DATE date = 0;
  } storedEntry;

  ~Impl();

  std::string indexPath() const { return folder + ArchiveStoreActionsNS::kIndexName; }
  void requireOpen() const;
  StoreTransaction& trans();
  // Takes the folder lock (once); when nobody else holds it, first finishes the
  // recovery of an operation that a killed process left unfinished. The lock is taken
  // shared and the marks looked up under it; only a mark found asks for the exclusive
  // lock. With the lock held since the set-up, looks at the marks again once
  // (marksSeenAtSetUp). `index`, when given and the lock is taken here: set to whether
  // the folder has an entry index.xml after any recovery (known from the folder's stamp
  // when an earlier look found it at the same settled stamp); false otherwise.
  void beginOperation(bool* index = nullptr);
  // Releases the folder lock. committed: the transaction ended with everything final;
  // then the open-operation mark it made goes, when nobody else announced an operation
  // in it and no other store works on the folder.
  void endOperation(bool committed);
  // Before the transaction makes its first file in the folder: makes the open-operation
  // mark (kOpenOperationMark), or, when it exists, appends one byte to it, so that its
  // maker leaves it in place. Throws E_ZLC_IO_ERROR when neither can be done.
  void markOpen();
  // Ends a build (BuildAside): writes and flushes the index, syncs the build folder,
  // renames it into place and syncs the root.
  void placeBuild();

  // Takes the index lock in the mode (5000 ms) and loads index.xml (through the
  // process's cache of parsed indexes: an unchanged index is not parsed again).
  LoadedIndex load(int32_t mode);
  // Takes the index lock exclusively for a rewrite (the loaded index stays current:
  // every rewrite happens under the exclusive index lock), and takes the loaded index's
  // versions from the cache of parsed indexes, so the edit does not copy them.
  void upgrade(LoadedIndex& loaded);
  // Takes the version's lock into the held locks.
  void lock(int32_t version, int32_t mode, uint32_t timeoutMs);
  void perform(std::unique_ptr<Action> action);
  // Rewrites index.xml with the index (ModifyIndexAction). appendVersion: the index is
  // the loaded one plus the entry of this new highest version (appended in place when
  // the file allows it); 0 when the edit is of another kind.
  // completeCounts: the append of a stored new version (ModifyIndexAction).
  void modifyIndex(const VersionIndex& index, int32_t appendVersion = 0, std::string replacedEntry = {},
                   bool completeCounts = false);
  // Puts the pending version file in place and then, for a new highest version, writes
  // its index entry (storedEntry): the version is durable in its folder before the
  // index names it. Nothing when no version is pending.
  void storePending();
  // Before the first step that moves or removes a stored file: when this transaction
  // has not rewritten the index yet, rewrites it unchanged, so that a crash before
  // commit leaves the kept copy of the index as the mark of an unfinished operation (the
  // next set-up then puts the moved-aside files back).
  void markOperation(const VersionIndex& index);
  // The same mark for an operation that rewrites the index itself before it ends (a
  // compression): the index is only kept (ModifyIndexAction::KeepOnly: a copy and a
  // folder sync), not first rewritten with the same bytes; that later rewrite keeps
  // nothing more and makes the operation's entries durable with its folder sync.
  void keepIndexForOperation();

  std::string fileName(const VersionIndex& index, int32_t version) const {
    return index.mzGetVersionFileName(folder, version);
  }
  // The plain file name of a version ("%08x.<ext>"), whatever its compression.
  std::string plainFileName(const VersionIndex& index, int32_t version) const;
  // Version numbers of the files "<non-zero hex>.<suffix>" in the folder.
  std::set<int32_t> listVersionFiles(const std::string& suffix) const;
  // The highest of those with `suffix`, 0 when none: listed once while the folder is
  // unchanged (kept by the folder's stamp: a listing only of a folder that changed).
  int32_t highestVersionFile(const std::string& suffix) const;
  // The larger of the index's highest version and the highest plain version file.
  int32_t headVersion(const VersionIndex& index) const;
  std::string thumbName(DATE date) const;
};
