/*
 * Keeps a single backup file per folder. PutFileBackup makes a storage for writing and hands out
 * its descriptor; CloseOperation then commits that storage, or AbandonOperation drops it
 * uncommitted. GetFile makes a storage for reading on the same name and reports its size.
 */
#include "ArchiveFileBackup.h"

#include <cstdio>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

ArchiveFileBackupStorage::ArchiveFileBackupStorage(const std::string& path, int32_t mode, int32_t version)
    : FileStorage(mzBase(path), mode), version_(version) {}

std::string ArchiveFileBackupStorage::mzBase(const std::string& path) {
  char name[16];
  // The number is fixed at 0, so backups of versions 5 and 7 both go to 00000000.
  std::snprintf(name, sizeof name, "%08x", 0u);
  return path + "/" + name;
}

std::string ArchiveFileBackupStorage::FileName() { return BasePath() + ".backup"; }

void ArchiveFileBackup::mvMakeStorage(const std::string& path, int32_t mode, int32_t version) {
  makeStorage(path, mode, version);
  // Without this reset, a close after an earlier commit would return S_OK with the new storage
  // uncommitted.
  committed_ = false;
}

HRESULT ArchiveFileBackup::PutFileBackup(const std::string& bsLocalPath, int32_t lVersion, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    mvMakeStorage(bsLocalPath, FileStorage::kModeWrite, lVersion);
    int fd = storage_->Open();
    if (fd == -1) return E_ZLC_IO_ERROR;
    *plArcFile = fd;
    return S_OK;
  });
}

HRESULT ArchiveFileBackup::GetFile(const std::string& bsLocalPath, int32_t, int64_t, int64_t* pllFileSize) {
  return guarded([&] {
    if (!pllFileSize) return E_POINTER;
    mvMakeStorage(bsLocalPath, FileStorage::kModeRead, 0);
    *pllFileSize = PartialArchive::StorageSize(*storage_);
    return S_OK;
  });
}

HRESULT ArchiveFileBackup::CloseOperation() {
  return guarded([&] {
    // The storage stays with the object after its commit (once).
    if (!storage_ || committed_) return S_OK;
    storage_->Commit();
    // Set only once Commit has returned: if it throws, a later close tries again.
    committed_ = true;
    return S_OK;
  });
}

HRESULT ArchiveFileBackup::AbandonOperation() {
  storage_.reset();
  committed_ = false;
  return S_OK;
}
