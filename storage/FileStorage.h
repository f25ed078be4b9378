// The base of the single-file storages (simple, thumbnail and backup archives): one
// stored file under a base path, read whole or written whole through "<base>.tmp"
// and renamed into place at commit. While a FileStorage lives it holds its base path
// in the process's FileGate, so a second one for the same base path waits (about
// 5000 ms at most, then E_ZLC_ARCHIVE_IS_LOCKED).
#pragma once

#include <cstdint>
#include <string>

#include "FileGate.h"

class FileStorage {
 public:
  static constexpr int32_t kModeWrite = 0;
  static constexpr int32_t kModeRead = 1;

  // Enters the gate (the process's gate unless another is given).
  FileStorage(const std::string& basePath, int32_t mode, FileGate& gate = FileGate::Instance());
  // Discard, then leaves the gate.
  virtual ~FileStorage();
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // The open descriptor; opens it first when there is none. Read mode: FileName()
  // for reading (missing: E_ZLC_CANT_OPEN_LOCAL_FILE, no text). Write mode: creates
  // (replacing) "<base>.tmp" (failure: E_ZLC_ARCHIVE_IS_LOCKED when the system says
  // it exists, else E_ZLC_IO_ERROR, no text).
  int Open();
  // Reads up to length bytes into the buffer; end of file is no error. Failure:
  // system-error form "Couldn't read from file.".
  uint32_t Read(void* buffer, uint32_t length);
  // BeforeCommit; closes the descriptor; in write mode flushes the data to disk,
  // renames the temporary file to FileName() (replacing; failure E_ZLC_IO_ERROR, no
  // text), flushes the folder and calls AfterCommit.
  void Commit();
  // Closes the descriptor and deletes the temporary file when one is left.
  void Discard();

  int32_t Mode() const { return mode_; }
  const std::string& BasePath() const { return basePath_; }
  const std::string& TempPath() const { return tempPath_; }
  int Handle() const { return fd_; }

 protected:
  // The final file name of the stored file.
  virtual std::string FileName() = 0;
  virtual void AfterCommit() {}
  virtual void BeforeCommit() {}

 private:
  int32_t mode_;
  std::string basePath_;
  std::string tempPath_;
  int fd_ = -1;
  FileGateEntry gate_;
};
