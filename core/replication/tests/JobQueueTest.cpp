// The task queue of a server queue: inline and worker modes, the drain at the stop, the
// stop that stays, and failures in tasks. Every time-out runs on a test clock: a test
// moves the clock instead of waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/testing/FakeClock.h"
#include "replication/JobQueue.h"

namespace {

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setClock(&clock_);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
    plat::setClock(nullptr);
  }
  // Runs the queue on a thread of its own; a failure leaving mvRun is kept.
  void start(JobQueue& queue) {
    runner_ = std::thread([this, &queue] {
      runnerId_ = std::this_thread::get_id();
      try {
        queue.mvRun();
      } catch (const std::exception& e) {
        std::lock_guard hold(m_);
        failure_ = e.what();
      }
    });
  }
  void join() { runner_.join(); }

  plat::testing::FakeClock clock_;
  RecordingHost* host_ = nullptr;
  std::thread runner_;
  std::thread::id runnerId_;
  std::mutex m_;
  std::string failure_;
};

// The wait of a test for something that another thread does; bounded so that a fault
// fails the test instead of hanging it.
void await(plat::Event& e) { ASSERT_EQ(e.wait(60000), WAIT_OBJECT_0); }
// The same while idle workers wait on the test clock: the clock moves on until the event
// is set (each idle worker looks for work again at each step).
void driveUntil(plat::testing::FakeClock& clock, plat::Event& e) {
  for (int i = 0; i < 60000 && e.wait(1) != WAIT_OBJECT_0; ++i) clock.advanceMs(10);
  ASSERT_EQ(e.wait(0), WAIT_OBJECT_0);
}

TEST_F(JobQueueTest, InlineModeRunsTasksInOrderOnItsOwnThreadAndIdlesASecondApart) {
  for (unsigned threads : {0u, 1u}) {
    JobQueue queue(threads);
    std::atomic<int> idles{0};
    plat::Event idled(false);
    queue.mvSetIdleHandler([&] {
      ++idles;
      idled.set();
    });
    std::vector<int> ran;
    std::vector<std::thread::id> on;
    plat::Event third(false), fourth(false);
    for (int i = 1; i <= 4; ++i) {
      auto task = [&, i] {
        ran.push_back(i);
        on.push_back(std::this_thread::get_id());
        if (i == 3) third.set();
        if (i == 4) fourth.set();
      };
      if (i < 4) queue.mvPush(task);
      if (i == 4) {
        const uint64_t before = clock_.waitsStarted();
        start(queue);
        await(third);
        ASSERT_TRUE(clock_.awaitWaits(before + 1));  // nothing more to do: the loop waits
        EXPECT_EQ(clock_.pendingTimeoutMs(), 1000u);
        // A post ends the wait at once, without the clock moving.
        queue.mvPush(task);
        await(fourth);
        ASSERT_TRUE(clock_.awaitWaits(before + 2));
      }
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    for (auto id : on) EXPECT_EQ(id, runnerId_);
    EXPECT_EQ(idles.load(), 0);

    // A second without a post: one idle call, then the next wait.
    const uint64_t waits = clock_.waitsStarted();
    clock_.advanceMs(999);
    EXPECT_EQ(idles.load(), 0);
    clock_.advanceMs(1);
    await(idled);
    ASSERT_TRUE(clock_.awaitWaits(waits + 1));
    EXPECT_EQ(idles.load(), 1);
    EXPECT_EQ(queue.muiWorkerCount(), 0u);

    queue.mvStop();
    join();
    EXPECT_EQ(queue.mulWaitEnded(0), WAIT_OBJECT_0);
  }
}

TEST_F(JobQueueTest, InlineWaitEndsWhenTheExtraEventIsSet) {
  auto extra = std::make_shared<plat::Event>(false);
  JobQueue queue(1, extra);
  plat::Event idled(false);
  queue.mvSetIdleHandler([&] { idled.set(); });
  const uint64_t before = clock_.waitsStarted();
  start(queue);
  ASSERT_TRUE(clock_.awaitWaits(before + 1));
  extra->set();  // the job pool got a job
  await(idled);
  queue.mvStop();
  join();
}

TEST_F(JobQueueTest, WorkerModeRunsTasksOnItsWorkersAndCapsThemAt64) {
  const struct { unsigned asked, workers; } cases[] = {{2, 2}, {65, 64}};
  for (const auto& c : cases) {
    JobQueue queue(c.asked);
    std::atomic<int> running{0};
    plat::Event all(true);
    std::mutex m;
    std::vector<std::thread::id> on;
    const uint64_t before = clock_.waitsStarted();
    start(queue);
    // Each worker and the loop itself come to rest in a wait.
    ASSERT_TRUE(clock_.awaitWaits(before + c.workers + 1));
    EXPECT_EQ(queue.muiWorkerCount(), c.workers);
    // As many tasks as workers, each holding its worker until all have started: they
    // run side by side, each on a worker.
    for (unsigned i = 0; i < c.workers; ++i)
      queue.mvPush([&] {
        {
          std::lock_guard hold(m);
          on.push_back(std::this_thread::get_id());
        }
        if (++running == static_cast<int>(c.workers)) all.set();
        all.wait(60000);
      });
    driveUntil(clock_, all);
    queue.mvStop();
    join();
    std::sort(on.begin(), on.end());
    EXPECT_EQ(std::unique(on.begin(), on.end()), on.end()) << "each task on a worker of its own";
    for (auto id : on) EXPECT_NE(id, runnerId_);
  }
}

TEST_F(JobQueueTest, WorkerSurvivesAThrowingTaskAndLogsIt) {
  JobQueue queue(2);
  const uint64_t before = clock_.waitsStarted();
  start(queue);
  ASSERT_TRUE(clock_.awaitWaits(before + 3));
  plat::Event thrown(true);
  queue.mvPush([&] {
    thrown.set();
    throw std::runtime_error("disk gone");
  });
  await(thrown);
  ASSERT_TRUE(host_->waitFor("disk gone"));
  // Both workers still take work: two tasks that need each other run side by side.
  std::atomic<int> running{0};
  plat::Event both(true);
  for (int i = 0; i < 2; ++i)
    queue.mvPush([&] {
      if (++running == 2) both.set();
      both.wait(60000);
    });
  driveUntil(clock_, both);
  queue.mvStop();
  join();
  EXPECT_EQ(queue.muiWorkerCount(), 2u);
  EXPECT_TRUE(host_->has("A task of a replication queue failed: disk gone. The queue goes on."));
}

// Workers busy in tasks that do not see the stop (downloads stuck on their peer) hold
// the stop up only for a bounded time, and the queue may go before the workers do.
TEST_F(JobQueueTest, StopWaitsForBusyWorkersOnlyABoundedTime) {
  auto queue = std::make_unique<JobQueue>(2);
  std::atomic<int> busy{0};
  plat::Event bothBusy(true), release(true), finished(true);
  const uint64_t before = clock_.waitsStarted();
  start(*queue);
  ASSERT_TRUE(clock_.awaitWaits(before + 3));
  for (int i = 0; i < 2; ++i)
    queue->mvPush([&] {
      if (++busy == 2) bothBusy.set();
      release.wait(60000);
      if (--busy == 0) finished.set();
    });
  driveUntil(clock_, bothBusy);
  bool drained = false;
  queue->mvPush([&] { drained = true; }, JobQueue::kRunAtStop);
  const uint64_t stopping = clock_.waitsStarted();
  queue->mvStop();
  ASSERT_TRUE(clock_.awaitWaits(stopping + 1));  // the stop waits for the workers
  EXPECT_EQ(clock_.pendingTimeoutMs(), 30000u);
  clock_.advanceMs(29999);
  EXPECT_FALSE(drained);
  clock_.advanceMs(1);
  join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(host_->has("2 worker threads of a replication queue were still busy in a task when the queue stopped"));
  queue.reset();
  release.set();
  await(finished);
}

TEST_F(JobQueueTest, DrainRunsOnlyTheTasksMarkedToRunAtTheStop) {
  for (unsigned threads : {1u, 4u}) {
    JobQueue queue(threads);
    std::vector<int> ran;
    const int32_t flags[] = {0, JobQueue::kRunAtStop, 0, JobQueue::kRunAtStop, 2};
    for (int i = 0; i < 5; ++i) queue.mvPush([&ran, i] { ran.push_back(i); }, flags[i]);
    queue.mvStop();
    queue.mvRun();
    EXPECT_EQ(ran, (std::vector<int>{1, 3})) << threads;
    EXPECT_EQ(queue.muiWorkerCount(), 0u);
    // A queue runs once.
    queue.mvPush([&ran] { ran.push_back(9); }, JobQueue::kRunAtStop);
    queue.mvRun();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  }
}

TEST_F(JobQueueTest, ThrowingInlineLoopStillDrainsAndSetsItsEndedEvent) {
  JobQueue queue(1);
  std::atomic<bool> cleared{false};
  queue.mvSetIdleHandler([&] {
    queue.mvPush([&] { cleared = true; }, JobQueue::kRunAtStop);  // a clean-up posted just before
    throw std::runtime_error("no database");
  });
  EXPECT_EQ(queue.mulWaitEnded(0), WAIT_OBJECT_0) << "not running yet";
  const uint64_t before = clock_.waitsStarted();
  start(queue);
  ASSERT_TRUE(clock_.awaitWaits(before + 1));
  clock_.advanceMs(1000);
  join();
  EXPECT_EQ(failure_, "no database");
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(queue.mbStopping());
  EXPECT_EQ(queue.mulWaitEnded(0), WAIT_OBJECT_0);
}

TEST_F(JobQueueTest, OneStopEndsEveryQueueThatWatchesIt) {
  auto stop = std::make_shared<StopSignal>();
  JobQueue inlineQueue(1, nullptr, stop), workerQueue(3, nullptr, stop);
  const uint64_t before = clock_.waitsStarted();
  std::thread second([&] { workerQueue.mvRun(); });
  start(inlineQueue);
  // The inline loop, the worker loop and three workers wait.
  EXPECT_TRUE(clock_.awaitWaits(before + 5));
  stop->set();
  join();
  second.join();
  EXPECT_TRUE(stop->isSet()) << "nothing clears the stop";
  EXPECT_EQ(inlineQueue.mulWaitEnded(0), WAIT_OBJECT_0);
  EXPECT_EQ(workerQueue.mulWaitEnded(0), WAIT_OBJECT_0);
  EXPECT_TRUE(inlineQueue.mbStopping());
  EXPECT_TRUE(workerQueue.mbStopping());
}

}  // namespace
