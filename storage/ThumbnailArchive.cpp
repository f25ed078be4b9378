#include "ThumbnailArchive.h"

#include <cstdio>
#include <cstring>

#include "ArchiveStore.h"
#include "FileOps.h"
#include "UsablePath.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

// ---- ThumbnailStorage ----

ThumbnailStorage::ThumbnailStorage(const std::string& basePath, int32_t mode, DATE date)
    : FileStorage(basePath, mode), date_(date) {}

std::string ThumbnailStorage::mzThumbnailName(const std::string& basePath, DATE date) {
  unsigned long long bits = 0;
  static_assert(sizeof bits == sizeof date);
  std::memcpy(&bits, &date, sizeof bits);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%16llX.img", bits);
  return basePath + suffix;
}

std::string ThumbnailStorage::FileName() {
  std::string name = mzThumbnailName(BasePath(), date_);
  if (StorageFileOps::Exists(name)) return name;
  // "<root>/<document id>/Thumb": the date of the version that holds the file.
  const std::string folder = StorageFileOps::ParentDir(BasePath());
  const std::string idText = StorageFileOps::BaseName(folder);
  const std::string root = StorageFileOps::ParentDir(folder);
  uint32_t id = 0;
  if (!gbParseDocumentId(idText, id)) plat::throwComError(E_ZLC_FILE_NOT_FOUND);
  ArchiveStore store(root, id, false, {});
  date_ = store.GetVersionDateAt(date_);
  store.EndOperation();
  return mzThumbnailName(BasePath(), date_);
}

// ---- ThumbnailArchive ----

HRESULT ThumbnailArchive::put_ModifiedDate(DATE oDate) {
  date_ = oDate;
  return S_OK;
}

HRESULT ThumbnailArchive::AddFile(const std::string& bsLocalPath, int64_t, const std::string&, DATE,
                                  int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    makeStorage(bsLocalPath, FileStorage::kModeWrite, date_);
    if (StorageFileOps::Exists(storage_->ThumbnailName())) return E_ZLC_ARCHIVE_EXISTS;
    *plArcFile = storage_->Open();
    return S_OK;
  });
}

HRESULT ThumbnailArchive::GetFile(const std::string& bsLocalPath, int32_t, int64_t, int64_t* pllFileSize) {
  return guarded([&] {
    if (!pllFileSize) return E_POINTER;
    makeStorage(bsLocalPath, FileStorage::kModeRead, date_);
    *pllFileSize = PartialArchive::StorageSize(*storage_);
    return S_OK;
  });
}
