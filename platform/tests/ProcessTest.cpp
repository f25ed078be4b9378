// keepFreedMemory: a thread that takes and frees blocks of 96 KiB (a small file's pieces)
// keeps the freed space in its heap for its next blocks, where the C library's default,
// the reference beside it, gives it back to the system at once. Each case runs in a child
// process of its own, since the setting is the process's.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PROCESS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PROCESS_TEST_SANITIZED 1
#endif
#endif

namespace {

constexpr size_t kBlock = size_t{96} << 10;  // below the library's default mapping threshold
constexpr int kBlocks = 24;

// In a thread of its own: whether the heaps' space (every arena's, mallinfo2) stayed as
// large once the thread freed its blocks.
bool freedSpaceStays() {
  bool stays = false;
  std::thread worker([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      void* block = std::malloc(kBlock);
      if (!block) return;
      std::memset(block, 1, kBlock);
      blocks.push_back(block);
    }
    const size_t before = mallinfo2().arena;
    for (void* block : blocks) std::free(block);
    stays = mallinfo2().arena >= before;
  });
  worker.join();
  return stays;
}

// The exit code of a child that, with `keep`, calls keepFreedMemory first: 0 when the
// freed space stayed, 1 when it was given back, 2 when the call failed.
int inChild(bool keep) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (keep && !plat::keepFreedMemory()) ::_exit(2);
    ::_exit(freedSpaceStays() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProcessTest, KeptFreedMemoryStaysInTheHeapForTheNextBlocks) {
#ifdef PROCESS_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator takes no mallopt settings";
#endif
  struct Case {
    bool keep;
    int expected;
    const char* what;
  };
  const Case cases[] = {
      {false, 1, "the library's default gives the freed top of the heap back"},
      {true, 0, "after keepFreedMemory the heap keeps it"},
  };
  for (const Case& c : cases) EXPECT_EQ(inChild(c.keep), c.expected) << c.what;
}

}  // namespace
