// `ArchiveFileBackup`: one backup copy of a file, "<path>/00000000.backup", written
// through "<path>/00000000.tmp" and put in place at CloseOperation (replacing the
// backup before in one rename, so a backup is always there once one was made).
#pragma once

#include <string>

#include "FileStorage.h"
#include "PartialArchive.h"

class ArchiveFileBackupStorage : public FileStorage {
 public:
  // basePath: the usable path; the storage's base is "<path>/00000000".
  ArchiveFileBackupStorage(const std::string& path, int32_t mode, int32_t version);

  static std::string mzBase(const std::string& path);
  int32_t Version() const { return version_; }

 protected:
  std::string FileName() override;

 private:
  int32_t version_;
};

class ArchiveFileBackup : public StorageArchive<ArchiveFileBackup, IArchiveFileBackup, ArchiveFileBackupStorage> {
 public:
  // IArchiveFileBackup
  HRESULT PutFileBackup(const std::string& bsLocalPath, int32_t lVersion, int64_t* plArcFile) override;
  // IArchive (ReadFile from the base; the rest answers E_NOTIMPL)
  HRESULT GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                  int64_t* pllFileSize) override;
  HRESULT CloseOperation() override;
  HRESULT AbandonOperation() override;

 private:
  void mvMakeStorage(const std::string& path, int32_t mode, int32_t version);

  bool committed_ = false;
};
