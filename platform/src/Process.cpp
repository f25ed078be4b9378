/*
 * Answers questions about running processes and tunes the current one through Linux calls.
 * Executable paths come from the links under /proc, and an empty string stands for a link that
 * could not be read. The priority functions act on the calling thread alone, while keepFreedMemory
 * changes the allocator for the whole process.
 */
#include "platform/Process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/Files.h"

namespace plat {

namespace {

std::string readLink(const std::string& link) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: 256 bytes in 256 leads to another try with 512, up to 65536.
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

namespace plat {

namespace {

// The I/O priority of ioprio_set(2): class in the top bits, level below.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

}  // namespace

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this thread may run on, which can be fewer than the machine
  // has. The fallback may report 0, hence the minimum of 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool lowerThreadPriority() {
  // Linux keeps nice values per thread, so a thread id here leaves the other threads as they are.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const bool cpu = ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), 19) == 0;
  // Tried even when the nice value was refused. The idle class with level 0 is 3 << 13 = 24576.
  const bool io = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, self, kIoprioClassIdle << kIoprioClassShift) == 0;
  return cpu && io;
}

int threadNice() {
  // -1 is also a valid nice value; with errno cleared, a caller can tell it from a failure.
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

int threadIoClass() {
  const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, static_cast<pid_t>(::syscall(SYS_gettid)));
  // The shift drops the level: 24576 >> 13 gives 3, the idle class.
  return value < 0 ? -1 : static_cast<int>(value >> kIoprioClassShift);
}

bool keepFreedMemory() {
  // Setting either threshold ends the library's own adjustment of both: both are set.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThreshold)) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold)) == 1;
  return mapped && trimmed;
}

}  // namespace plat
