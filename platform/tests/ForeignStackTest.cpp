// Foreign calls from threads with small and large stacks: a call that needs most of
// kForeignStackBytes runs through from a thread of a connection's stack size, results
// and exceptions come back, a thread with room of its own (or a nested call) runs the
// call itself, and no call runs on a small stack when no thread can be started. Which
// thread ran a call is told by the kernel's thread id.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ForeignStack.h"
#include "platform/Sync.h"

namespace {

// The default stack of the server's connection threads.
constexpr size_t kConnectionStack = size_t{256} << 10;
constexpr size_t kLargeStack = size_t{16} << 20;

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Runs the body on a thread of its own with that stack and waits for it.
void onThreadWithStack(size_t stackBytes, const std::function<void()>& body) {
  auto thread = plat::ThreadHandle::start(body, stackBytes, "stack test");
  ASSERT_EQ(thread->wait(60000), WAIT_OBJECT_0);
}

// Writes into 7 MiB of a frame of its own, one byte in 512, from the top down (a fault
// at the first write past the stack's end), and answers how many read back as written.
__attribute__((noinline)) long useStack() {
  constexpr size_t kFrame = size_t{7} << 20;
  volatile char frame[kFrame];
  long kept = 0;
  for (size_t at = kFrame; at >= 512; at -= 512) {
    const char mark = static_cast<char>((at >> 9) & 0x7f);
    frame[at - 1] = mark;
    if (frame[at - 1] == mark) ++kept;
  }
  return kept;
}

TEST(ForeignStack, ADeepCallRunsThroughFromAConnectionSizedThread) {
  long caller = 0, callee = 0, kept = -1;
  onThreadWithStack(kConnectionStack, [&] {
    caller = threadId();
    kept = plat::onForeignStack([&] {
      callee = threadId();
      return useStack();
    });
  });
  EXPECT_EQ(kept, (long{7} << 20) / 512);
  EXPECT_NE(callee, 0);
  EXPECT_NE(callee, caller);
}

// Where the call runs: on the caller's thread when it has the room (a large stack, or a
// call nested inside a foreign call), on another thread when it has not.
TEST(ForeignStack, ThreadsWithRoomRunTheCallThemselves) {
  const struct {
    const char* what;
    size_t stack;
    bool nested;
    bool sameThread;
  } cases[] = {
      {"connection-sized stack", kConnectionStack, false, false},
      {"large stack", kLargeStack, false, true},
      {"nested inside a foreign call", kConnectionStack, true, true},
  };
  for (const auto& c : cases) {
    long outer = 0, inner = 0;
    size_t free = 0;
    onThreadWithStack(c.stack, [&] {
      outer = threadId();
      free = plat::freeStackBytes();
      if (c.nested) {
        plat::onForeignStack([&] {
          outer = threadId();
          plat::onForeignStack([&] { inner = threadId(); });
        });
      } else {
        plat::onForeignStack([&] { inner = threadId(); });
      }
    });
    EXPECT_NE(inner, 0) << c.what;
    EXPECT_EQ(inner == outer, c.sameThread) << c.what;
    EXPECT_LT(free, c.stack) << c.what;
    EXPECT_GT(free, c.stack - (size_t{64} << 10)) << c.what;
  }
}

TEST(ForeignStack, ResultsAndExceptionsComeBack) {
  onThreadWithStack(kConnectionStack, [] {
    // A value that can only be moved.
    std::unique_ptr<std::string> text = plat::onForeignStack([] { return std::make_unique<std::string>("moved"); });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "moved");
    // No value.
    bool ran = false;
    plat::onForeignStack([&] { ran = true; });
    EXPECT_TRUE(ran);
    // An exception of the standard library, and a thrown pointer: whatever the call
    // throws comes back as it was thrown.
    try {
      plat::onForeignStack([]() -> int { throw std::runtime_error("from the foreign side"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "from the foreign side");
    }
    static int marker = 7;
    try {
      plat::onForeignStack([] { throw &marker; });
      ADD_FAILURE() << "no exception";
    } catch (int* p) {
      EXPECT_EQ(p, &marker);
    }
  });
}

// Without a thread a call that needs one is not run at all (never on the small stack);
// a thread with room of its own still runs it.
TEST(ForeignStack, NoThreadNoCallOnASmallStack) {
  plat::setForeignThreadStartFailure(EAGAIN);
  struct Restore {
    ~Restore() { plat::setForeignThreadStartFailure(0); }
  } restore;
  bool smallRan = true, largeRan = false;
  int code = 0;
  onThreadWithStack(kConnectionStack, [&] {
    smallRan = false;
    try {
      plat::onForeignStack([&] { smallRan = true; });
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
  });
  onThreadWithStack(kLargeStack, [&] { plat::onForeignStack([&] { largeRan = true; }); });
  EXPECT_FALSE(smallRan);
  EXPECT_EQ(code, EAGAIN);
  EXPECT_TRUE(largeRan);
}

// Threads of this process whose name is the foreign calls' threads', as the kernel
// lists them.
int foreignThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "foreign call";
  }
  return n;
}

// Calls one after another from one thread, and from 16 threads at once, run on a few
// threads that wait for the next call (the kernel's thread ids of the threads that ran
// them): at most one for the calls in a row, at most one per calling thread for the
// calls at once. The waiting threads end once idle. (Before, each call started a thread
// of its own: 200 threads for 200 calls, 1,600 for 16 x 100.)
TEST(ForeignStack, CallsReuseWaitingThreadsThatEndWhenIdle) {
  const struct {
    const char* what;
    int callers, calls;
    size_t mostThreads;
  } cases[] = {
      {"one after another", 1, 200, 1},
      {"16 callers at once", 16, 100, 16},
  };
  for (const auto& c : cases) {
    std::mutex lock;
    std::set<long> ran;
    std::atomic<long> sum{0};
    std::vector<std::shared_ptr<plat::ThreadHandle>> callers;
    for (int t = 0; t < c.callers; ++t)
      callers.push_back(plat::ThreadHandle::start(
          [&, t] {
            for (int i = 0; i < c.calls; ++i) {
              const long callee = plat::onForeignStack([] { return threadId(); });
              sum += plat::onForeignStack([t, i] { return long{t} * 1000 + i; });
              std::lock_guard<std::mutex> hold(lock);
              ran.insert(callee);
            }
          },
          kConnectionStack, "stack test"));
    for (auto& caller : callers) ASSERT_EQ(caller->wait(60000), WAIT_OBJECT_0) << c.what;
    long expected = 0;
    for (int t = 0; t < c.callers; ++t)
      for (int i = 0; i < c.calls; ++i) expected += long{t} * 1000 + i;
    EXPECT_EQ(sum.load(), expected) << c.what;
    EXPECT_LE(ran.size(), c.mostThreads) << c.what;
    std::printf("%s: %d calls ran on %zu threads\n", c.what, 2 * c.callers * c.calls, ran.size());
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(plat::kForeignThreadIdleMs + 10000);
  while (foreignThreads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(foreignThreads(), 0) << "threads of foreign calls stayed after their idle time";
}

// 160 callers on connection-sized stacks each make a call that holds its thread until
// all of them are under way or 0.5 s have passed (a slow directory's look-up): the
// threads of foreign calls alive (the kernel's list) never exceed kMostForeignThreads,
// the callers beyond them wait for a thread to end its call, and every call runs and
// returns its own result. (Before, each busy call had a thread of its own: 160.)
TEST(ForeignStack, CallsAtOnceBeyondTheBoundWaitForAThread) {
  constexpr int kCallers = 160;
  static_assert(kCallers > static_cast<int>(plat::kMostForeignThreads));
  std::atomic<int> started{0}, mostAlive{0};
  std::atomic<long> sum{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int alive = foreignThreads();
      int most = mostAlive.load();
      while (alive > most && !mostAlive.compare_exchange_weak(most, alive)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::shared_ptr<plat::ThreadHandle>> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.push_back(plat::ThreadHandle::start(
        [&, t] {
          sum += plat::onForeignStack([&, t] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (started.load() < kCallers && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return long{t} + 1;
          });
        },
        kConnectionStack, "stack test"));
  for (auto& caller : callers) ASSERT_EQ(caller->wait(60000), WAIT_OBJECT_0);
  sampling = false;
  sampler.join();
  EXPECT_EQ(sum.load(), long{kCallers} * (kCallers + 1) / 2);
  EXPECT_EQ(started.load(), kCallers);
  EXPECT_LE(mostAlive.load(), static_cast<int>(plat::kMostForeignThreads));
  EXPECT_GT(mostAlive.load(), 0);
  std::printf("%d calls at once ran on at most %d threads of foreign calls\n", kCallers, mostAlive.load());
}

}  // namespace
