// Test support: the test's side of alloc_count.c, the library a test preloads into a
// server process of its own to count the server's heap allocations (malloc, calloc and
// realloc calls, over all its threads) while it serves requests. The counters live in
// a file of this object's temporary folder, mapped shared by the server and the test.
// Not available under AddressSanitizer or ThreadSanitizer (available() is false): their
// own malloc must stay in place.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_ALLOCATION_COUNT_UNAVAILABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CV_ALLOCATION_COUNT_UNAVAILABLE 1
#endif
#endif

namespace plat::testing {

class AllocationCount {
 public:
  // The three counters of alloc_count.c, in its order.
  struct Calls {
    long malloc = 0, calloc = 0, realloc = 0;
    long total() const { return malloc + calloc + realloc; }
    Calls operator-(const Calls& o) const { return {malloc - o.malloc, calloc - o.calloc, realloc - o.realloc}; }
  };

  AllocationCount() {
    if (!available()) return;
    const std::string file = path();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, kBytes) == 0) {
      void* map = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) counters_ = static_cast<long*>(map);
    }
    ::close(fd);
  }
  ~AllocationCount() {
    if (counters_) ::munmap(counters_, kBytes);
  }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  static constexpr bool available() {
#ifdef CV_ALLOCATION_COUNT_UNAVAILABLE
    return false;
#else
    return true;
#endif
  }
  bool ready() const { return counters_ != nullptr; }

  // The environment entries of a server that is counted (none when it cannot be).
  std::vector<std::string> environment() const {
    if (!ready()) return {};
    return {"LD_PRELOAD=" + std::string(CV_BIN_DIR) + "/cv_alloc_count.so", "CORVANE_TEST_ALLOC_COUNT=" + path()};
  }

  // The calls counted since the server started.
  Calls calls() const {
    if (!ready()) return {};
    auto load = [&](int i) { return __atomic_load_n(&counters_[i], __ATOMIC_RELAXED); };
    return {load(0), load(1), load(2)};
  }

 private:
  static constexpr size_t kBytes = 64;
  std::string path() const { return dir_.path() + "/counters"; }

  TempDir dir_;
  long* counters_ = nullptr;
};

}  // namespace plat::testing
