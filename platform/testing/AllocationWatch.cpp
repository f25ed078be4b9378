#include "platform/testing/AllocationWatch.h"

#include <atomic>
#include <cstddef>

// Without AddressSanitizer, malloc and realloc are replaced (operator new and the C
// library's own allocations end in malloc). Under AddressSanitizer that replacement
// would run before the sanitizer's allocator is ready, so the sanitizer's allocation
// hook does the counting instead; it sees malloc, realloc, calloc and new alike.

#if defined(__SANITIZE_ADDRESS__)
#define CV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_TEST_ASAN 1
#endif
#endif

#ifdef CV_TEST_ASAN
// From the sanitizer runtime (clang's <sanitizer/allocator_interface.h>, which GCC does
// not ship): the hooks run after every allocation and before every release.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {
std::atomic<size_t> gLargest{0};
void note(size_t n) {
  size_t seen = gLargest.load(std::memory_order_relaxed);
  while (n > seen && !gLargest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

#ifdef CV_TEST_ASAN
namespace {
void onAllocate(const volatile void*, size_t n) { note(n); }
void onFree(const volatile void*) {}
// Installed before main, so that no test runs unwatched.
[[maybe_unused]] const int gHooks = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
}  // namespace
#else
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

namespace plat::testing {

void resetLargestAllocation() { gLargest.store(0); }
size_t largestAllocation() { return gLargest.load(); }

}  // namespace plat::testing
