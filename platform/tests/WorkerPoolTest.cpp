#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/Sync.h"
#include "platform/WorkerPool.h"

namespace {

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Sequential tasks run on the thread the first one started: the thread ids the tasks see
// (the system's own record of which thread ran them) and the pool's count of starts agree.
// With a bound of one, a task is taken only once the thread is back waiting.
TEST(WorkerPool, SequentialTasksReuseOneThread) {
  plat::WorkerPool pool(1, 256 * 1024, 60000, "pooltest");
  std::set<long> seen;
  for (int i = 0; i < 50; ++i) {
    plat::Event done(true);
    long tid = 0;
    auto task = [&] {
      tid = threadId();
      done.set();
    };
    while (!pool.mbRun(task)) {
    }
    ASSERT_EQ(done.wait(10000), WAIT_OBJECT_0);
    seen.insert(tid);
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.mullGetThreadStarts(), 1u);
  EXPECT_EQ(pool.muiGetThreads(), 1u);
}

// The bound counts tasks, busy threads: at it a task is refused (and not run), and once
// a task ends a new one is taken; threads idle for the idle time end, and the next task
// starts a thread again.
TEST(WorkerPool, BoundAndIdleEnd) {
  const struct {
    size_t max;
    uint32_t idleMs;
  } cases[] = {{1, 50}, {3, 50}, {3, 20}};
  for (const auto& c : cases) {
    plat::WorkerPool pool(c.max, 0, c.idleMs, "pooltest");
    plat::Event release(true);
    std::atomic<int> ran{0};
    std::vector<std::unique_ptr<plat::Event>> started;
    for (size_t i = 0; i < c.max; ++i) {
      started.push_back(std::make_unique<plat::Event>(true));
      plat::Event* mine = started.back().get();
      ASSERT_TRUE(pool.mbRun([&, mine] {
        mine->set();
        release.wait(INFINITE);
        ++ran;
      })) << c.max;
    }
    for (auto& e : started) ASSERT_EQ(e->wait(10000), WAIT_OBJECT_0);
    bool refusedRan = false;
    EXPECT_FALSE(pool.mbRun([&] { refusedRan = true; })) << c.max;
    EXPECT_EQ(pool.muiGetThreads(), c.max);
    release.set();
    EXPECT_TRUE(pool.mbWaitForNoThreads(10000)) << c.max;
    EXPECT_EQ(ran.load(), static_cast<int>(c.max));
    EXPECT_FALSE(refusedRan);
    EXPECT_EQ(pool.mullGetThreadStarts(), c.max);
    plat::Event again(true);
    ASSERT_TRUE(pool.mbRun([&] { again.set(); }));
    EXPECT_EQ(again.wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(pool.mullGetThreadStarts(), c.max + 1);
    EXPECT_TRUE(pool.mbWaitForNoThreads(10000));
  }
}

// A task queued for the next thread that finishes runs on a thread outside the pool that
// asks for it (a thread that does the pool's kind of work itself), also while the pool
// has no thread: the thread id the task sees is the caller's, and the queue is then empty.
// A stopped pool queues nothing.
TEST(WorkerPool, AQueuedTaskRunsOnTheThreadThatAsksForIt) {
  const struct {
    bool busyThread;  // a pool thread runs a task meanwhile
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    plat::WorkerPool pool(1, 0, 20, "pooltest");
    plat::Event release(true), started(true);
    if (c.busyThread) {
      ASSERT_TRUE(pool.mbRun([&] {
        started.set();
        release.wait(INFINITE);
      }));
      ASSERT_EQ(started.wait(10000), WAIT_OBJECT_0);
    }
    long ranOn = 0;
    ASSERT_TRUE(pool.mbRunNext([&] { ranOn = threadId(); })) << c.busyThread;
    EXPECT_TRUE(pool.mbRunQueued()) << c.busyThread;
    EXPECT_EQ(ranOn, threadId()) << c.busyThread;
    EXPECT_FALSE(pool.mbRunQueued()) << c.busyThread;
    release.set();
    EXPECT_TRUE(pool.mbWaitForNoThreads(10000));
    EXPECT_EQ(pool.mullGetThreadStarts(), c.busyThread ? 1u : 0u);
    pool.mvStop();
    bool late = false;
    EXPECT_FALSE(pool.mbRunNext([&] { late = true; }));
    EXPECT_FALSE(pool.mbRunQueued());
    EXPECT_FALSE(late);
  }
}

// A task handed to a waiting thread is that thread's: a thread outside the pool that asks
// for a queued task right after does not take it (it would run late behind the caller's
// own work), and the task runs on the pool's thread.
TEST(WorkerPool, ATaskHandedToAWaitingThreadIsNotTakenByAnOutsideThread) {
  const struct {
    int handed;  // tasks handed at once to as many waiting threads
  } cases[] = {{1}, {2}, {4}};
  for (const auto& c : cases) {
    plat::WorkerPool pool(8, 0, 10000, "pooltest");
    // As many threads, each waiting after its first task.
    std::atomic<int> first{0};
    plat::Event release(true);
    for (int i = 0; i < c.handed; ++i)
      ASSERT_TRUE(pool.mbRun([&] {
        ++first;
        release.wait(INFINITE);
      }));
    for (int i = 0; i < 1000 && first.load() < c.handed; ++i) plat::sleepMs(5);
    ASSERT_EQ(first.load(), c.handed);
    release.set();
    // The threads go back to waiting: the next tasks are handed to them (a thread not
    // back yet makes the pool start another, and the checks below hold as well).
    plat::sleepMs(50);
    std::vector<long> ranOn(static_cast<size_t>(c.handed), 0);
    plat::Event done(true);
    std::atomic<int> left{c.handed};
    for (int i = 0; i < c.handed; ++i)
      ASSERT_TRUE(pool.mbRun([&, i] {
        ranOn[static_cast<size_t>(i)] = threadId();
        if (--left == 0) done.set();
      }));
    EXPECT_FALSE(pool.mbRunQueued()) << c.handed;
    ASSERT_EQ(done.wait(10000), WAIT_OBJECT_0) << c.handed;
    for (long id : ranOn) EXPECT_NE(id, threadId()) << c.handed;
    pool.mvStop();
    EXPECT_TRUE(pool.mbWaitForNoThreads(10000));
  }
}

}  // namespace
