#include "FileStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FileOps.h"
#include "StorageErrors.h"
#include "platform/Errors.h"

namespace ops = StorageFileOps;

FileStorage::FileStorage(const std::string& basePath, int32_t mode, FileGate& gate)
    : mode_(mode), basePath_(basePath), gate_(gate, basePath) {}

FileStorage::~FileStorage() { Discard(); }

int FileStorage::Open() {
  if (fd_ >= 0) return fd_;
  if (mode_ == kModeRead) {
    std::string name = FileName();
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) plat::throwComError(E_ZLC_CANT_OPEN_LOCAL_FILE);
    return fd_;
  }
  tempPath_ = basePath_ + ".tmp";
  fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    int err = errno;
    const std::string temp = tempPath_;
    tempPath_.clear();
    if (err == EEXIST) plat::throwComError(E_ZLC_ARCHIVE_IS_LOCKED);
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not write the archive's file.", "creating", temp, err);
  }
  return fd_;
}

uint32_t FileStorage::Read(void* buffer, uint32_t length) {
  ssize_t n = ops::ReadSome(fd_, buffer, std::min<uint32_t>(length, 0x7FFFF000u));
  if (n < 0) gvThrowSystemError("Couldn't read from file.");
  return static_cast<uint32_t>(n);
}

void FileStorage::Commit() {
  BeforeCommit();
  if (mode_ == kModeRead) {
    ops::CloseFd(fd_);
    return;
  }
  // The new content must be on disk before it takes the place of the old one.
  if (const int err = fd_ >= 0 ? plat::flushFile(fd_) : 0)
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not write the archive's file.", "flushing", tempPath_, err);
  if (ops::CloseFd(fd_) != 0)
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not write the archive's file.", "closing", tempPath_, errno);
  if (tempPath_.empty()) plat::throwComError(E_ZLC_IO_ERROR);
  std::string name = FileName();
  if (ops::RenameReplace(tempPath_, name) != 0)
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not write the archive's file.", "renaming " + tempPath_ + " to", name,
                     errno);
  tempPath_.clear();
  ops::SyncParent(name);
  AfterCommit();
}

void FileStorage::Discard() {
  ops::CloseFd(fd_);
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}
