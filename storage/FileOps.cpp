#include "FileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace StorageFileOps {

namespace {

int renameat2NoReplace(const char* from, const char* to) {
#if defined(SYS_renameat2)
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2NoReplace(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system cannot refuse an existing target by itself: a hard link cannot
  // replace one either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string NumberedName(const std::string& path, int number, const std::string& suffix) {
  return path + "." + std::to_string(number) + "." + suffix;
}

int MoveAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside, bool keepOriginal,
                      bool* keptOriginal) {
  if (keptOriginal) *keptOriginal = false;
  bool tryLink = keepOriginal;
  for (int n = 0; n < 1000000; ++n) {
    std::string name = NumberedName(path, n, suffix);
    int err;
    if (tryLink) {
      if (::link(path.c_str(), name.c_str()) == 0) {
        if (keptOriginal) *keptOriginal = true;
        aside = name;
        return 0;
      }
      err = errno;
      if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
        // No hard links here: move the file instead.
        tryLink = false;
        err = RenameNoReplace(path, name);
      }
    } else {
      err = RenameNoReplace(path, name);
    }
    if (err == 0) {
      aside = name;
      return 0;
    }
    if (err != EEXIST && err != ENOTEMPTY) return err;
  }
  return EEXIST;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

bool GetMode(const std::string& path, mode_t& mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  mode = st.st_mode & 07777;
  return true;
}

int SetMode(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode & 07777) == 0 ? 0 : errno; }

int ClearAttributes(const std::string& path) {
  mode_t mode;
  if (!GetMode(path, mode)) return errno;
  if (mode & S_IWUSR) return 0;
  return SetMode(path, mode | S_IWUSR);
}

int SetReadOnly(const std::string& path) {
  mode_t mode;
  if (!GetMode(path, mode)) return errno;
  if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 0;
  return SetMode(path, mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
}

int DeleteFile(const std::string& path) {
  ClearAttributes(path);
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int CopyAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside) {
  std::string bytes;
  int err = plat::readFile(path, bytes);
  if (err != 0) return err;
  std::string temp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ::fchmod(fd, plat::lessUmask(0666));
  err = WriteAll(fd, bytes.data(), bytes.size());
  if (err == 0) err = plat::flushFile(fd);
  int closeErr = CloseFd(fd);
  if (err == 0) err = closeErr;
  if (err == 0) {
    err = EEXIST;
    for (int n = 0; n < 1000000 && err == EEXIST; ++n) {
      std::string name = NumberedName(path, n, suffix);
      err = RenameNoReplace(temp, name);
      if (err == 0) aside = name;
    }
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncParent(path);
  return 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int RestoreAside(const std::string& aside, const std::string& path) {
  if (!Exists(aside)) return 0;
  if (SameFile(aside, path)) return DeleteFile(aside);
  return RenameReplace(aside, path);
}

bool FolderLock::open(const std::string& folder) {
  if (fd_ >= 0) return true;
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

bool FolderLock::TryExclusive(const std::string& folder) {
  if (!open(folder)) return false;
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  Release();
  return false;
}

bool FolderLock::Shared(const std::string& folder) {
  if (!open(folder)) return false;
  int rc;
  do rc = ::flock(fd_, LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  Release();
  return false;
}

bool FolderLock::ExclusiveWithin(const std::string& folder, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!TryExclusive(folder)) {
    if (!IsDirectory(folder) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void FolderLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

int MakeTempFile(const std::string& folder, std::string& path) {
  std::string pattern = (folder.empty() ? std::string(".") : folder) + "/verXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // A version file is readable like any other stored file (mkstemp makes it 0600):
  // the mode a new file gets, as the umask gives it (private to the service).
  ::fchmod(fd, plat::lessUmask(0666));
  path.assign(name.data());
  return fd;
}

int CloseFd(int& fd) {
  if (fd < 0) return 0;
  int err = ::close(fd) == 0 ? 0 : errno;
  fd = -1;
  return err == EINTR ? 0 : err;
}

}  // namespace StorageFileOps
