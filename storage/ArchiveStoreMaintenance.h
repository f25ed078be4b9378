// The maintenance operations of one document folder: delete the archive, roll back,
// replace a version's file, compress and decompress, cold storage out and back, rename.
// ArchiveStore's methods of these names forward here; the contract of each is
// IArchiveStore's (ArchiveStore.h), and the folder's state is the store's
// (ArchiveStoreInternal.h). A maintenance object lives for one call.
#pragma once

#include <cstdint>
#include <string>

#include "ArchiveStore.h"

class ArchiveStoreMaintenance {
 public:
  ArchiveStoreMaintenance(ArchiveStore& store, ArchiveStore::Impl& state) : store_(store), s_(state) {}

  void RollbackToVersion(int32_t version);
  void DeleteArchive();
  void ReplaceVersion(int32_t version, uint64_t newUid, bool deleteBackup);
  void ReplaceVersionData(int32_t version, int64_t fileHandle, uint64_t length);
  void Compress();
  void DecompressVersion(int32_t version);
  void MoveToColdStorage(int32_t version);
  void RestoreFromColdStorage(int32_t version, int64_t fileHandle, ArchiveOpCb* callback);
  void RenameArchive(const std::string& newName);

 private:
  ArchiveStore& store_;    // its version-range lock
  ArchiveStore::Impl& s_;  // the folder's state and transaction
};
