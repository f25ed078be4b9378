#include "platform/Process.h"

#include <unistd.h>

#include <vector>

#include "platform/Files.h"

namespace plat {

namespace {

std::string readLink(const std::string& link) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    if (buffer.size() >= 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string executablePath() { return readLink("/proc/self/exe"); }

std::string executableDirectory() {
  std::string self = executablePath();
  return self.empty() ? std::string() : parentDirectory(self);
}

std::string processExecutable(pid_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }

}  // namespace plat
