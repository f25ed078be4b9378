// Test support: a whole file's bytes read or written in one call.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace plat::testing {

// Reads the file to its end; false when it cannot be opened or read.
inline bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// The file's bytes; empty when it cannot be read.
inline std::string readWhole(const std::string& path) {
  std::string s;
  readWhole(path, s);
  return s;
}

// Writes all of the data to a descriptor.
inline bool writeAllFd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates or replaces the file with the data.
inline bool writeWhole(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = writeAllFd(fd, data);
  return ::close(fd) == 0 && ok;
}

}  // namespace plat::testing
