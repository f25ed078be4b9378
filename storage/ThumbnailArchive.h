// `ThumbnailArchive`: the preview thumbnails of a document's versions inside the
// document folder, "<folder>/Thumb.<DATE bits as %16llX>.img". A date that names no
// thumbnail is first replaced by the date of the version that holds the file of the
// version with that date (a reference shares the thumbnail of its target).
#pragma once

#include <string>

#include "FileStorage.h"
#include "PartialArchive.h"

class ThumbnailStorage : public FileStorage {
 public:
  ThumbnailStorage(const std::string& basePath, int32_t mode, DATE date);

  // "%s.%16llX.img" from the base and the date's 64 bits.
  static std::string mzThumbnailName(const std::string& basePath, DATE date);
  // The final name (the date replaced when its thumbnail does not exist).
  std::string ThumbnailName() { return FileName(); }

 protected:
  std::string FileName() override;

 private:
  DATE date_;
};

class ThumbnailArchive : public ReadableStorageArchive<ThumbnailArchive, IThumbnailArchive, ThumbnailStorage> {
 public:
  // IThumbnailArchive
  HRESULT put_ModifiedDate(DATE oDate) override;
  // IArchive (Read, GetReadHandle, CloseOperation, AbandonOperation and ReadFile from
  // the base; the rest answers E_NOTIMPL)
  HRESULT AddFile(const std::string& bsLocalPath, int64_t lFileSize, const std::string& bsFileName, DATE oFileDate,
                  int64_t* plArcFile) override;
  HRESULT GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                  int64_t* pllFileSize) override;

 private:
  DATE date_ = 0;
};
