#include "SimpleArchive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "FileOps.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

// ---- VersionStorage ----

VersionStorage::VersionStorage(const std::string& basePath, int32_t mode) : FileStorage(basePath, mode) {}

std::string VersionStorage::mzGenerationFileName(const std::string& basePath, uint32_t generation) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%04x.bin", generation);
  return basePath + suffix;
}

std::vector<uint32_t> VersionStorage::mvListGenerations(const std::string& basePath) {
  std::vector<uint32_t> found;
  const std::string folder = StorageFileOps::ParentDir(basePath);
  const std::string stem = StorageFileOps::BaseName(basePath);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // "<stem>.<hex>.bin"
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0) continue;
    std::string rest = name.substr(stem.size());
    if (rest.size() < 6 || rest[0] != '.' || rest.compare(rest.size() - 4, 4, ".bin") != 0) continue;
    std::string digits = rest.substr(1, rest.size() - 5);
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (StorageFileOps::IsDirectory(folder + "/" + name)) continue;
    found.push_back(static_cast<uint32_t>(std::stoul(digits, nullptr, 16)));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

uint32_t VersionStorage::NewestGeneration() {
  if (!newestKnown_) {
    auto all = mvListGenerations(BasePath());
    newest_ = all.empty() ? 0 : all.back();
    newestKnown_ = true;
  }
  return newest_;
}

std::string VersionStorage::FileName() {
  if (Mode() == kModeRead) return mzGenerationFileName(BasePath(), NewestGeneration());
  if (toWrite_ == 0) plat::throwComError(E_ZLC_INVALID_OPERATION);
  return mzGenerationFileName(BasePath(), toWrite_);
}

void VersionStorage::AfterCommit() {
  newest_ = toWrite_;
  newestKnown_ = true;
  for (uint32_t g : mvListGenerations(BasePath())) {
    if (g < toWrite_) StorageFileOps::DeleteFile(mzGenerationFileName(BasePath(), g));
  }
}

// ---- SimpleArchive ----

HRESULT SimpleArchive::put_Version(int32_t lVersion) {
  if (!storage_) return E_ZLC_INVALID_OPERATION;
  if (lVersion < 0) return E_INVALIDARG;
  storage_->SetGenerationToWrite(static_cast<uint32_t>(lVersion));
  return S_OK;
}

HRESULT SimpleArchive::get_Version(int32_t* plVersion) {
  return guarded([&] {
    if (!storage_) return E_ZLC_INVALID_OPERATION;
    if (!plVersion) return E_POINTER;
    *plVersion = static_cast<int32_t>(storage_->NewestGeneration());
    return S_OK;
  });
}

HRESULT SimpleArchive::Open(const std::string& oPath, int64_t* plFileHandle) {
  return guarded([&] {
    if (!plFileHandle) return E_POINTER;
    makeStorage(oPath, FileStorage::kModeRead);
    *plFileHandle = storage_->Open();
    return S_OK;
  });
}

HRESULT SimpleArchive::get_Size(int64_t* plSize) {
  return guarded([&] {
    if (!storage_) return E_ZLC_INVALID_OPERATION;
    if (!plSize) return E_POINTER;
    *plSize = PartialArchive::StorageSize(*storage_);
    return S_OK;
  });
}

HRESULT SimpleArchive::GetFile(const std::string& bsLocalPath, int32_t, int64_t, int64_t* pllFileSize) {
  return guarded([&] {
    if (!pllFileSize) return E_POINTER;
    int64_t fd = -1;
    HRESULT hr = Open(bsLocalPath, &fd);
    if (FAILED(hr)) return hr;
    *pllFileSize = PartialArchive::StorageSize(*storage_);
    return S_OK;
  });
}

HRESULT SimpleArchive::Delete(const std::string& bsLocalPath) {
  return guarded([&] {
    std::string base = PartialArchive::UsableBasePath(bsLocalPath);
    HRESULT hr = S_OK;
    for (uint32_t g : VersionStorage::mvListGenerations(base)) {
      if (StorageFileOps::DeleteFile(VersionStorage::mzGenerationFileName(base, g)) != 0) hr = E_ZLC_IO_ERROR;
    }
    return hr;
  });
}

HRESULT SimpleArchive::UpdateArchive(const std::string& bsLocalPath, const std::string&, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    makeStorage(bsLocalPath, FileStorage::kModeWrite);
    *plArcFile = storage_->Open();
    return S_OK;
  });
}

HRESULT SimpleArchive::GetHeadRevision(const std::string& bsLocalPath, int32_t* plHeadRev) {
  return guarded([&] {
    if (!plHeadRev) return E_POINTER;
    if (storage_) {
      *plHeadRev = static_cast<int32_t>(storage_->NewestGeneration());
      return S_OK;
    }
    // Read without the file gate: a commit renames its generation into place in one
    // step, so the listing sees the old newest or the new one, never a half; a caller
    // that only asks which generation is newest does not wait for a writer that holds
    // the file for a whole transfer.
    const std::vector<uint32_t> all = VersionStorage::mvListGenerations(PartialArchive::UsableBasePath(bsLocalPath));
    *plHeadRev = static_cast<int32_t>(all.empty() ? 0 : all.back());
    return S_OK;
  });
}

HRESULT SimpleArchive::UpdateVersion(int32_t lVersionID, int64_t, DATE, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    if (!storage_) return E_ZLC_INVALID_OPERATION;
    if (lVersionID < 0) return E_INVALIDARG;
    storage_->SetGenerationToWrite(static_cast<uint32_t>(lVersionID));
    *plArcFile = storage_->Open();
    return S_OK;
  });
}

HRESULT SimpleArchive::StoreVersion() { return S_OK; }
