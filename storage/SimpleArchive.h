// `SimpleArchive`: numbered generations of one file, "<base>.%04x.bin" (lower-case
// hexadecimal, at least four digits). Writing goes through "<base>.tmp"; at
// CloseOperation the temporary file becomes the generation to write and every
// older generation file is deleted, so only the newest stays on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileStorage.h"
#include "PartialArchive.h"

class VersionStorage : public FileStorage {
 public:
  VersionStorage(const std::string& basePath, int32_t mode);

  // The generation numbers of the base path's files in its folder.
  static std::vector<uint32_t> mvListGenerations(const std::string& basePath);
  // "%s.%04x.bin".
  static std::string mzGenerationFileName(const std::string& basePath, uint32_t generation);

  // The newest generation on disk (0 = none); computed once per storage.
  uint32_t NewestGeneration();
  void SetGenerationToWrite(uint32_t generation) { toWrite_ = generation; }
  uint32_t GenerationToWrite() const { return toWrite_; }

 protected:
  // Read mode: the newest generation; write mode: the generation to write (0 there:
  // E_ZLC_INVALID_OPERATION).
  std::string FileName() override;
  // The written generation becomes the newest; every lower one is deleted.
  void AfterCommit() override;

 private:
  uint32_t toWrite_ = 0;
  uint32_t newest_ = 0;
  bool newestKnown_ = false;
};

class SimpleArchive : public ReadableStorageArchive<SimpleArchive, ISimpleArchive, VersionStorage> {
 public:
  // ISimpleArchive
  HRESULT put_Version(int32_t lVersion) override;
  HRESULT get_Version(int32_t* plVersion) override;
  HRESULT Open(const std::string& oPath, int64_t* plFileHandle) override;
  HRESULT get_Size(int64_t* plSize) override;
  // IArchive (Read, GetReadHandle, CloseOperation, AbandonOperation and ReadFile from
  // the base; the rest answers E_NOTIMPL). A failed CloseOperation leaves the older
  // generations untouched.
  HRESULT GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                  int64_t* pllFileSize) override;
  HRESULT Delete(const std::string& bsLocalPath) override;
  HRESULT UpdateArchive(const std::string& bsLocalPath, const std::string& bsFileName, int64_t* plArcFile) override;
  // The newest generation (0: none): of the open storage when there is one, else of
  // the base path's folder as it is now, read without entering the file gate (a writer
  // that holds the path, e.g. a fetch whose transfer stalls, does not hold this up).
  HRESULT GetHeadRevision(const std::string& bsLocalPath, int32_t* plHeadRev) override;
  HRESULT UpdateVersion(int32_t lVersionID, int64_t llVersionUID, DATE oFileDate, int64_t* plArcFile) override;
  HRESULT StoreVersion() override;
};
