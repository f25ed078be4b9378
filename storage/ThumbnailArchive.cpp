#include "ThumbnailArchive.h"

#include <cstdio>
#include <cstring>

#include "ArchiveStore.h"
#include "FileOps.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

using PartialArchive::Guarded;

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
  uint64_t id = 0;
  size_t digits = 0;
  for (char c : idText) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) break;
    id = id * 16 + static_cast<uint64_t>(v);
    if (id > 0xFFFFFFFFull) plat::throwComError(E_ZLC_FILE_NOT_FOUND);
    ++digits;
  }
  if (digits == 0) plat::throwComError(E_ZLC_FILE_NOT_FOUND);
  ArchiveStore store(root, static_cast<uint32_t>(id), false, {});
  date_ = store.GetVersionDateAt(date_);
  store.EndOperation();
  return mzThumbnailName(BasePath(), date_);
}

// ---- ThumbnailArchive ----

HRESULT ThumbnailArchive::QueryInterface(REFIID iid, void** out) {
  if (out && iid == IID_OF(IArchive)) {
    *out = static_cast<IArchive*>(this);
    AddRef();
    return S_OK;
  }
  return ComObject::QueryInterface(iid, out);
}

void ThumbnailArchive::mvMakeStorage(const std::string& path, int32_t mode) {
  std::string base = PartialArchive::UsableBasePath(path);
  storage_.reset();
  storage_ = std::make_unique<ThumbnailStorage>(base, mode, date_);
}

HRESULT ThumbnailArchive::put_ModifiedDate(DATE oDate) {
  date_ = oDate;
  return S_OK;
}

HRESULT ThumbnailArchive::AddFile(const std::string& bsLocalPath, int64_t, const std::string&, DATE,
                                  int64_t* plArcFile) {
  return Guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    mvMakeStorage(bsLocalPath, FileStorage::kModeWrite);
    if (StorageFileOps::Exists(storage_->ThumbnailName())) return E_ZLC_ARCHIVE_EXISTS;
    *plArcFile = storage_->Open();
    return S_OK;
  });
}

HRESULT ThumbnailArchive::GetFile(const std::string& bsLocalPath, int32_t, int64_t, int64_t* pllFileSize) {
  return Guarded([&] {
    if (!pllFileSize) return E_POINTER;
    mvMakeStorage(bsLocalPath, FileStorage::kModeRead);
    *pllFileSize = PartialArchive::StorageSize(*storage_);
    return S_OK;
  });
}

HRESULT ThumbnailArchive::Read(int64_t* plOSFHandle) {
  return Guarded([&] {
    if (!plOSFHandle) return E_POINTER;
    if (!storage_) return E_ZLC_INVALID_OPERATION;
    PartialArchive::CopyOut(*storage_, plOSFHandle);
    return S_OK;
  });
}

HRESULT ThumbnailArchive::GetReadHandle(int64_t* plOSFHandle) {
  return Guarded([&] {
    if (!storage_) return E_ZLC_INVALID_OPERATION;
    if (!plOSFHandle) return E_INVALIDARG;
    *plOSFHandle = storage_->Open();
    return S_OK;
  });
}

HRESULT ThumbnailArchive::CloseOperation() {
  return Guarded([&] {
    if (!storage_) return S_OK;
    storage_->Commit();
    storage_.reset();
    return S_OK;
  });
}

HRESULT ThumbnailArchive::AbandonOperation() {
  storage_.reset();
  return S_OK;
}

HRESULT ThumbnailArchive::ReadFile(void* lpvBuffer, ULONG dwNumberOfBytesToRead, ULONG* lpdwNumberOfBytesRead) {
  return PartialArchive::ReadSome(storage_.get(), lpvBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
}
