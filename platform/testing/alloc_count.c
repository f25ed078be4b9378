/* Test support, never part of a server: a library that a test preloads into a server
 * process (LD_PRELOAD) to count the heap allocations the server makes, so that a test
 * can hold a request's allocations under a ceiling as it holds its system calls.
 *
 * It takes the place of malloc(3), calloc(3) and realloc(3) (operator new and the
 * libraries' own allocations end in them) and counts every call into a file that the
 * test made: the file named by CORVANE_TEST_ALLOC_COUNT (unset: it only passes the
 * calls on), mapped shared, three counters of 8 bytes at its start (malloc, calloc,
 * realloc). The test maps the same file and reads the counters while the server runs
 * (platform/testing/AllocationCount.h). A child the server forks counts nothing: its
 * allocations are not the server's.
 *
 * Not under AddressSanitizer or ThreadSanitizer: their own malloc must stay in place.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

enum { kMalloc, kCalloc, kRealloc, kCounters };

static _Atomic(long)* _Atomic counters;

static void count(int which) {
  _Atomic(long)* c = atomic_load_explicit(&counters, memory_order_relaxed);
  if (c) atomic_fetch_add_explicit(&c[which], 1, memory_order_relaxed);
}

static void in_child(void) { atomic_store(&counters, NULL); }

__attribute__((constructor)) static void start_counting(void) {
  const char* path = getenv("CORVANE_TEST_ALLOC_COUNT");
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(NULL, kCounters * sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  pthread_atfork(NULL, NULL, in_child);
  atomic_store(&counters, (_Atomic(long)*)map);
}

void* malloc(size_t n) {
  count(kMalloc);
  return __libc_malloc(n);
}

void* calloc(size_t count_, size_t size) {
  count(kCalloc);
  return __libc_calloc(count_, size);
}

void* realloc(void* p, size_t n) {
  count(kRealloc);
  return __libc_realloc(p, n);
}
