#include "platform/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), 0755);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ssize_t readSome(int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int readAll(int fd, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > maxBytes - bytes.size()) {
      bytes.append(buffer, maxBytes - bytes.size());
      return EFBIG;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

int readFile(const std::string& path, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = readAll(fd, bytes, maxBytes);
  ::close(fd);
  return err;
}

int syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err == EINVAL || err == EROFS) err = 0;
  return err;
}

int writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp creates the name exclusively (O_EXCL), so no two calls share it.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  syncDirectory(parentDirectory(path));
  return 0;
}

}  // namespace plat
