#include "platform/testing/AllocationWatch.h"

#include <atomic>
#include <cstddef>

// Without a sanitizer, malloc and realloc are replaced (operator new and the C
// library's own allocations end in malloc). Under AddressSanitizer or ThreadSanitizer
// that replacement would take the place of the sanitizer's own malloc (ASan: before
// its allocator is ready; TSan: memory it did not hand out comes back to its free), so
// the sanitizer's allocation hook does the counting instead; it sees malloc, realloc,
// calloc and new alike.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_TEST_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CV_TEST_SANITIZER_HOOKS 1
#endif
#endif

#ifdef CV_TEST_SANITIZER_HOOKS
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

#ifdef CV_TEST_SANITIZER_HOOKS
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
