#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/testing/FakeClock.h"

// Counts the allocations of the thread that asked for it (allocationCounting): the looks
// at an event that never wait must not allocate (a server makes them per request, from
// every thread). Sanitizer builds keep their own operator new, and the count is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SYNC_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SYNC_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef SYNC_TEST_COUNTS_ALLOCATIONS
#define SYNC_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool allocationCounting = false;
thread_local long allocationsCounted = 0;
}  // namespace

#if SYNC_TEST_COUNTS_ALLOCATIONS
// The replacement pairs malloc with free; the compiler, seeing both inlined, would take
// them for a mismatched new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (allocationCounting) ++allocationsCounted;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace std::chrono;

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet) {
  plat::Event ev(true);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (ev.wait(5000) == WAIT_OBJECT_0) ++woken;
    });
  std::this_thread::sleep_for(milliseconds(50));
  ev.set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(ev.wait(0), WAIT_OBJECT_0);
  ev.reset();
  EXPECT_EQ(ev.wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  plat::Event ev(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (ev.wait(400) == WAIT_OBJECT_0) ++woken;
    });
  std::this_thread::sleep_for(milliseconds(50));
  ev.set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(ev.isSet());
}

// The voluntary context switches of a thread of this process, as the kernel counts them.
long voluntarySwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// A set of an auto-reset event wakes one idle waiter, the last to begin waiting; the
// others sleep on (the kernel counts no switch of theirs), and each later set wakes the
// next one.
TEST(Event, AutoResetSetWakesOnlyTheLastWaiter) {
  constexpr int kWaiters = 6;
  plat::Event ev(false);
  std::atomic<int> ready{0};
  std::vector<std::atomic<long>> tids(kWaiters);
  std::vector<std::atomic<int>> got(kWaiters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i) {
    ts.emplace_back([&, i] {
      tids[i] = static_cast<long>(::syscall(SYS_gettid));
      ++ready;
      if (ev.wait(20000) == WAIT_OBJECT_0) got[i] = 1;
    });
    // One after the other, so the order of the waits is known.
    while (ready.load() < i + 1) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::vector<long> before(kWaiters);
  for (int i = 0; i < kWaiters; ++i) before[i] = voluntarySwitches(tids[i]);
  ev.set();
  const auto deadline = steady_clock::now() + seconds(5);
  while (!got[kWaiters - 1] && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(got[kWaiters - 1], 1);
  for (int i = 0; i < kWaiters - 1; ++i) {
    EXPECT_EQ(got[i], 0) << i;
    EXPECT_EQ(voluntarySwitches(tids[i]), before[i]) << "waiter " << i << " was woken for nothing";
  }
  for (int i = 0; i < kWaiters - 1; ++i) {
    ev.set();  // a set of an event that is still set is no second set: one at a time
    while (ev.isSet()) std::this_thread::sleep_for(milliseconds(1));
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(got[i], 1) << i;
}

// A waiter woken by one auto-reset event that takes another of its events instead hands
// the wake on: the other waiter of the first event gets it at once, not at its time-out.
TEST(WaitForAny, AWaiterThatTakesAnotherEventHandsTheWakeOn) {
  for (int round = 0; round < 20; ++round) {
    plat::Event a(false), b(false);
    std::atomic<int> ready{0};
    std::atomic<DWORD> yGot{WAIT_TIMEOUT}, xGot{WAIT_TIMEOUT};
    steady_clock::time_point yAt;
    std::thread y([&] {
      ++ready;
      yGot = b.wait(4000);
      yAt = steady_clock::now();
    });
    while (ready.load() < 1) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(10));
    std::thread x([&] {
      ++ready;
      xGot = plat::waitForAny({&a, &b}, 10000);
    });
    while (ready.load() < 2) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(10));
    const auto start = steady_clock::now();
    b.set();  // wakes x, the last waiter of b ...
    a.set();  // ... which then mostly finds a set too and takes it
    x.join();
    y.join();
    EXPECT_EQ(xGot.load(), WAIT_OBJECT_0 + (yGot.load() == WAIT_OBJECT_0 ? 0 : 1));
    if (xGot.load() == WAIT_OBJECT_0) {
      ASSERT_EQ(yGot.load(), WAIT_OBJECT_0);
      ASSERT_LT(duration_cast<milliseconds>(yAt - start).count(), 2000);
    }
  }
}

// A zero wait and isSet() on each kind of event and state: a manual-reset event stays
// as it was, an auto-reset one is consumed by a zero wait that finds it set (isSet()
// never consumes).
TEST(Event, AZeroWaitAndIsSetReportTheStateAndConsumeOnlyAnAutoResetEvent) {
  struct Case {
    bool manual, set;
    DWORD wait;
    bool setAfterWait;
  } cases[] = {{true, true, WAIT_OBJECT_0, true},
               {true, false, WAIT_TIMEOUT, false},
               {false, true, WAIT_OBJECT_0, false},
               {false, false, WAIT_TIMEOUT, false}};
  for (const Case& c : cases) {
    plat::Event e(c.manual, c.set);
    EXPECT_EQ(e.isSet(), c.set) << c.manual << c.set;
    EXPECT_EQ(e.isSet(), c.set) << "isSet() consumed the event " << c.manual << c.set;
    EXPECT_EQ(e.wait(0), c.wait) << c.manual << c.set;
    EXPECT_EQ(e.isSet(), c.setAfterWait) << c.manual << c.set;
    EXPECT_EQ(e.wait(0), c.setAfterWait ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << c.manual << c.set;
  }
}

// Another thread's set and reset are seen by the looks that take no lock.
TEST(Event, IsSetSeesAnotherThreadsSetAndReset) {
  plat::Event e(true);
  for (int round = 0; round < 200; ++round) {
    std::thread setter([&] { e.set(); });
    while (!e.isSet()) std::this_thread::yield();
    EXPECT_EQ(e.wait(0), WAIT_OBJECT_0);
    setter.join();
    std::thread resetter([&] { e.reset(); });
    while (e.isSet()) std::this_thread::yield();
    EXPECT_EQ(e.wait(0), WAIT_TIMEOUT);
    resetter.join();
  }
}

// The looks a server makes per request allocate nothing; a real wait may.
TEST(Event, LooksThatNeverWaitDoNotAllocate) {
  if (!SYNC_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "a sanitizer keeps its own operator new";
  plat::Event manual(true), automatic(false);
  allocationCounting = true;
  allocationsCounted = 0;
  for (int i = 0; i < 100; ++i) {
    (void)manual.isSet();
    (void)manual.wait(0);
    (void)automatic.isSet();
  }
  manual.set();
  for (int i = 0; i < 100; ++i) (void)manual.wait(0);
  const long looks = allocationsCounted;
  // The counter itself counts: a wait of the auto-reset event builds its list of events.
  (void)automatic.wait(0);
  const long aWait = allocationsCounted - looks;
  allocationCounting = false;
  EXPECT_EQ(looks, 0);
  EXPECT_GT(aWait, 0) << "the allocation count saw nothing: the counting operator new is not in use";
}

TEST(Event, WaitTimesOutAfterAboutTheTimeGiven) {
  plat::Event ev(false);
  auto t0 = steady_clock::now();
  EXPECT_EQ(ev.wait(120), WAIT_TIMEOUT);
  auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_GE(ms, 110);
  EXPECT_LT(ms, 2000);
}

TEST(WaitForAny, ReturnsLowestSetIndexAndConsumesOnlyThatEvent) {
  plat::Event a(false), b(false), c(true);
  b.set();
  c.set();
  EXPECT_EQ(plat::waitForAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(b.isSet());
  EXPECT_TRUE(c.isSet());
  EXPECT_EQ(plat::waitForAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 2);
  EXPECT_TRUE(c.isSet());  // manual reset stays set
  c.reset();
  EXPECT_EQ(plat::waitForAny({&a, &b, &c}, 30), WAIT_TIMEOUT);

  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    a.set();
  });
  EXPECT_EQ(plat::waitForAny({&c, &a}, 5000), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(WaitForAll, NeedsEveryEvent) {
  plat::Event a(false), b(true);
  a.set();
  EXPECT_EQ(plat::waitForAll({&a, &b}, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(a.isSet());  // nothing consumed while not all were set
  b.set();
  EXPECT_EQ(plat::waitForAll({&a, &b}, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(a.isSet());
  EXPECT_TRUE(b.isSet());
}

TEST(ThreadHandle, WaitWithTimeOutThenCompletion) {
  plat::Event go(true);
  auto h = plat::ThreadHandle::start([&] { go.wait(INFINITE); }, 64 * 1024, "waiter");
  EXPECT_GT(h->id(), 0);
  EXPECT_EQ(h->wait(30), WAIT_TIMEOUT);
  EXPECT_FALSE(h->finished());
  go.set();
  EXPECT_EQ(h->wait(5000), WAIT_OBJECT_0);
  EXPECT_TRUE(h->finished());
}

TEST(ThreadHandle, ExceptionInBodyEndsOnlyTheThread) {
  auto h = plat::ThreadHandle::start([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(h->wait(5000), WAIT_OBJECT_0);
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  plat::CriticalSection cs;
  cs.lock();
  cs.lock();
  std::atomic<bool> got{false};
  std::thread t([&] { got = cs.try_lock(); });
  t.join();
  EXPECT_FALSE(got);
  cs.unlock();
  cs.unlock();
  std::thread t2([&] {
    got = cs.try_lock();
    if (got) cs.unlock();
  });
  t2.join();
  EXPECT_TRUE(got);
}

class FakeClock : public plat::Clock {
 public:
  uint64_t ms = 0;
  uint64_t monotonicMs() override { return ms; }
  int64_t realtimeNs() override { return 0; }
};

TEST(TickCount, WrapsAfter32BitsAndDifferencesStayRight) {
  FakeClock fake;
  fake.ms = 0xFFFFFF00ull;
  plat::setClock(&fake);
  uint32_t before = GetTickCount();
  fake.ms += 0x200;
  uint32_t after = GetTickCount();
  plat::setClock(nullptr);
  EXPECT_EQ(after, 0x100u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 0x200u);
  EXPECT_GT(plat::tickCount64(), 0u);
}

// Waits on the clock: the system clock's time-out is waitForAny's; a test clock's ends
// when the test moves the clock past it, and an event still ends the wait at once.
TEST(ClockWait, ATestClockEndsTimeOutsWhenItIsAdvanced) {
  plat::Event quiet(true), poke(false);
  EXPECT_EQ(plat::waitForAnyOnClock({&quiet}, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  plat::testing::FakeClock fake;
  plat::setClock(&fake);
  DWORD results[2] = {0, 0};
  std::thread waiter([&] {
    results[0] = plat::waitForAnyOnClock({&quiet, &poke}, 3600000);
    results[1] = plat::waitForAnyOnClock({&quiet, &poke}, INFINITE);
  });
  ASSERT_TRUE(fake.awaitWaits(1));
  EXPECT_EQ(fake.pendingTimeoutMs(), 3600000u);
  fake.advanceMs(3599999);
  EXPECT_EQ(fake.pendingTimeoutMs(), 1u);
  fake.advanceMs(1);
  ASSERT_TRUE(fake.awaitWaits(2));
  EXPECT_EQ(fake.pendingTimeoutMs(), INFINITE);
  fake.advanceMs(100000000);
  poke.set();
  waiter.join();
  plat::setClock(nullptr);
  EXPECT_EQ(results[0], static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(results[1], WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(poke.isSet());  // an auto-reset event is consumed by the wait it ended
}

// A wait for events and a descriptor in one sleep: the descriptor's input (written by
// another process through a pipe) ends it with the index after the events, an event set
// by another thread with its own index and before input that is there too; the input is
// left unread. On a test clock the time-out is the clock's, and the descriptor still
// ends the wait at once.
TEST(WaitForAnyOrReadable, EndsForTheDescriptorOrAnEventInOneWait) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  plat::Event stop(true), poke(false);
  EXPECT_EQ(plat::waitForAnyOrReadable({&stop, &poke}, pipeFds[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread setter([&] { poke.set(); });
  EXPECT_EQ(plat::waitForAnyOrReadable({&stop, &poke}, pipeFds[0], INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  EXPECT_FALSE(poke.isSet());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(::write(pipeFds[1], "x", 1) == 1 ? 0 : 1);
  EXPECT_EQ(plat::waitForAnyOrReadable({&stop, &poke}, pipeFds[0], INFINITE), WAIT_OBJECT_0 + 2);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(plat::waitForAnyOrReadable({&stop, &poke}, pipeFds[0], 0), WAIT_OBJECT_0 + 2) << "the input was read";
  stop.set();
  EXPECT_EQ(plat::waitForAnyOrReadable({&stop, &poke}, pipeFds[0], INFINITE), WAIT_OBJECT_0) << "the stop comes first";
  stop.reset();
  char c;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);

  plat::testing::FakeClock fake;
  plat::setClock(&fake);
  DWORD results[2] = {0, 0};
  std::thread waiter([&] {
    results[0] = plat::waitForAnyOrReadableOnClock({&stop}, pipeFds[0], 3600000);
    results[1] = plat::waitForAnyOrReadableOnClock({&stop}, pipeFds[0], 3600000);
  });
  ASSERT_TRUE(fake.awaitWaits(1));
  fake.advanceMs(3600000);
  ASSERT_TRUE(fake.awaitWaits(2));
  ASSERT_EQ(::write(pipeFds[1], "y", 1), 1);
  waiter.join();
  plat::setClock(nullptr);
  EXPECT_EQ(results[0], static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(results[1], WAIT_OBJECT_0 + 1);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
