#include "AllocationWatch.h"

#include <atomic>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_ALLOCATION_WATCH_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CV_ALLOCATION_WATCH_OFF 1
#endif

namespace {
std::atomic<size_t> gLargest{0};
[[maybe_unused]] void note(size_t n) {
  size_t seen = gLargest.load(std::memory_order_relaxed);
  while (n > seen && !gLargest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

#ifndef CV_ALLOCATION_WATCH_OFF
// Every malloc/realloc of the test program passes here.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
#endif

namespace sharedtest {

bool allocationWatchActive() {
#ifdef CV_ALLOCATION_WATCH_OFF
  return false;
#else
  return true;
#endif
}
void resetLargestAllocation() { gLargest.store(0); }
size_t largestAllocation() { return gLargest.load(); }

}  // namespace sharedtest
