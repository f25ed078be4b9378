// The allocation counter that tests preload into a server process of their own
// (platform/testing/AllocationCount.h), checked on another process whose allocations are
// known: python3 calling the C library's malloc through ctypes a given number of times.
// The counter sees those calls, and none of a child the process forks.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/AllocationCount.h"
#include "platform/testing/Commands.h"

using plat::testing::AllocationCount;

namespace {

// Runs python3 under the counter: `mallocs` calls of malloc, then a forked child that
// makes `childMallocs` more. The calls counted.
AllocationCount::Calls countedRun(const AllocationCount& count, int mallocs, int childMallocs) {
  std::string env;
  for (const std::string& e : count.environment()) env += plat::testing::shellQuoted(e) + " ";
  const std::string code =
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None)\n"
      "libc.malloc.restype = ctypes.c_void_p\n"
      "libc.free.argtypes = [ctypes.c_void_p]\n"
      "def take(n):\n"
      "    for _ in range(n):\n"
      "        libc.free(libc.malloc(64))\n"
      "take(int(sys.argv[1]))\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    take(int(sys.argv[2]))\n"
      "    os._exit(0)\n"
      "os.waitpid(pid, 0)\n";
  EXPECT_EQ(plat::testing::run("env " + env + "python3 -c " + plat::testing::shellQuoted(code) + " " +
                               std::to_string(mallocs) + " " + std::to_string(childMallocs)),
            0);
  return count.calls();
}

}  // namespace

TEST(AllocationCount, CountsAnotherProcessesMallocsAndNoneOfItsChildren) {
  if (!AllocationCount::available()) GTEST_SKIP() << "a sanitizer's malloc stays in place";
  if (plat::testing::run("python3 -c 'import ctypes' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  constexpr int kMallocs = 10000;
  AllocationCount base, more;
  ASSERT_TRUE(base.ready() && more.ready());
  const AllocationCount::Calls without = countedRun(base, 0, 0);
  const AllocationCount::Calls with = countedRun(more, kMallocs, 2 * kMallocs);
  ASSERT_GT(without.malloc, 0) << "the counter saw the interpreter start";
  const long added = with.malloc - without.malloc;
  // The interpreter's own work around the calls allocates mostly from its own pools: a
  // few calls of malloc more, not the child's.
  EXPECT_GE(added, kMallocs);
  EXPECT_LT(added, kMallocs + kMallocs / 10);
}
