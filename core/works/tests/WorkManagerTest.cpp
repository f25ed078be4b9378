// The work manager: ids, start order by priority, deletion of queued and finished
// works, questions, cancellation, stop with queued and suspended works, the progress
// arithmetic and the time-stamped order log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "works/WorkManager.h"

namespace {

// Every state change, and a wait for one.
class StateLog : public Work::NotifyCallback {
 public:
  // Appends to the history of the work instead of replacing it, so a test can check the whole
  // sequence of states afterwards. The mutex is needed because works report from other threads
  // while the test reads.
  void mvNotify(int id, int, int newState) override {
    std::lock_guard<std::mutex> hold(m_);
    states_[id].push_back(newState);
    cv_.notify_all();
  }
  // Searches the whole history, not just the latest state: a state already passed ends the wait at
  // once, and a state reached twice is satisfied by its first occurrence. There is no time limit,
  // so a state that is never reported hangs the test.
  void waitFor(int id, int state) {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] {
      for (int s : states_[id])
        if (s == state) return true;
      return false;
    });
  }
  std::vector<int> of(int id) {
    std::lock_guard<std::mutex> hold(m_);
    return states_[id];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::vector<int>> states_;
};

// A work whose body the test gives.
class TestWork : public WorkItem {
 public:
  // Without a body the work ends at once as WS_Done. With accept false mbOnPreWork refuses, and
  // the manager then does not take the work.
  explicit TestWork(std::function<int(TestWork&)> body = nullptr, uint32_t priority = 0, bool accept = true)
      : body_(std::move(body)), priority_(priority), accept_(accept) {}
  bool mbOnPreWork() override { return accept_; }
  int meOnWork(WorkOrder&) override {
    // Counted before the body runs, so a count of 0 proves that the work was never started.
    ++runs;
    return body_ ? body_(*this) : WS_Done;
  }
  HRESULT mhOnPostWork(int) override { return S_OK; }
  uint32_t muiPriority() override { return priority_; }
  std::atomic<int> runs{0};

 private:
  std::function<int(TestWork&)> body_;
  uint32_t priority_;
  bool accept_;
};

// A thread manager that runs each work at once on the dispatcher's own thread, in the
// order the works are handed over, and holds the dispatcher in its first start until
// released.
class GatedThreads : public Work::ThreadManager {
 public:
  bool mbStart(std::function<void()> function) override {
    {
      std::unique_lock<std::mutex> hold(m_);
      // Counted and announced before the wait below, so waitGiven(1) returns while the dispatcher
      // is still held here.
      ++given_;
      cv_.notify_all();
      if (given_ == 1) cv_.wait(hold, [&] { return released_; });
    }
    // Runs with the mutex free, so the test can still call waitGiven and release. The call returns
    // only when the work is over, which makes the start order the same as the order of execution.
    function();
    return true;
  }
  // Nothing is left to join, because mbStart returns only after the function has ended.
  void mvJoin() override {}
  void waitGiven(size_t n) {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] { return given_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t given_ = 0;
  bool released_ = false;
};

TEST(WorkManagerTest, IdsStartAtOneAndARefusedWorkUsesNone) {
  auto log = std::make_shared<StateLog>();
  WorkManager manager(log);
  int id = 0;
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>(), id, 0));
  EXPECT_EQ(id, 1);
  int refused = 99;
  EXPECT_FALSE(manager.mbAddWork(std::make_shared<TestWork>(nullptr, 0, false), refused, 0));
  // The 99 set beforehand is still there: a refusal leaves the caller's variable untouched, and
  // the next accepted work gets 2, not 3.
  EXPECT_EQ(refused, 99);
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>(), id, 0));
  EXPECT_EQ(id, 2);
  log->waitFor(1, WS_Done);
  log->waitFor(2, WS_Done);
  EXPECT_EQ(log->of(1), (std::vector<int>{WS_Queued, WS_Running, WS_Done}));
  std::vector<int> ids;
  manager.mvGetIds(WS_Done, ids);
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  // The states are bits and can be combined. The vector still holds 1 and 2 from the call before,
  // so the empty result also shows that mvGetIds replaces its content.
  manager.mvGetIds(WS_Queued | WS_Running, ids);
  EXPECT_TRUE(ids.empty());
}

TEST(WorkManagerTest, HigherPrioritiesStartFirstAndADeletedQueuedWorkNeverRuns) {
  auto log = std::make_shared<StateLog>();
  auto gated = std::make_unique<GatedThreads>();
  // Taken before the pointer moves into the manager, which owns the object from then on; the
  // reference is good only while the manager lives.
  GatedThreads& threads = *gated;
  std::vector<int> started;
  std::mutex startedLock;
  // The priority is captured by value because the parameter is gone when the work runs. It also
  // serves as the mark that the work leaves in the list of starts.
  auto work = [&](uint32_t priority) {
    return std::make_shared<TestWork>(
        [&, priority](TestWork&) {
          std::lock_guard<std::mutex> hold(startedLock);
          started.push_back(static_cast<int>(priority));
          return WS_Done;
        },
        priority);
  };
  {
    WorkManager manager(log, std::move(gated));
    int id = 0;
    // Added alone and waited for, so it starts first in spite of the lowest priority. The others
    // then queue up behind the held dispatcher and are chosen by priority, not by arrival.
    ASSERT_TRUE(manager.mbAddWork(work(0), id, 0));
    threads.waitGiven(1);  // the dispatcher is held in the first start
    int low = 0, high = 0, middle = 0, dropped = 0;
    ASSERT_TRUE(manager.mbAddWork(work(1), low, 0));
    ASSERT_TRUE(manager.mbAddWork(work(5), high, 0));
    auto droppedWork = work(9);
    // With priority 9 this work would be the first to start after the release if its deletion had
    // no effect.
    ASSERT_TRUE(manager.mbAddWork(droppedWork, dropped, 0));
    ASSERT_TRUE(manager.mbAddWork(work(3), middle, 0));
    EXPECT_TRUE(manager.mbDeleteWork(dropped));
    EXPECT_EQ(log->of(dropped), (std::vector<int>{WS_Queued, WS_Cancelled}));
    WorkDataRecord data;
    EXPECT_FALSE(manager.mbGetData(dropped, data));
    threads.release();
    for (int w : {id, low, high, middle}) log->waitFor(w, WS_Done);
    EXPECT_EQ(droppedWork->runs.load(), 0);
    // Read without the lock, which is fine once all four works have reported WS_Done. Added as 1,
    // 5, 9, 3, they ran as 5, 3, 1 after the initial 0.
    EXPECT_EQ(started, (std::vector<int>{0, 5, 3, 1}));
  }
}

TEST(WorkManagerTest, OnlyQueuedAndFinishedWorksCanBeDeleted) {
  auto log = std::make_shared<StateLog>();
  WorkManager manager(log);
  plat::Event go(true);
  int running = 0, finished = 0, autoDeleted = 0;
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>([&](TestWork&) {
                                  go.wait(INFINITE);
                                  return WS_Done;
                                }),
                                running, 0));
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>(), finished, 0));
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>(), autoDeleted, kWorkDeleteWhenFinished));
  log->waitFor(running, WS_Running);
  // This work finishes while the first one still blocks on the event, so the two must run side by
  // side.
  log->waitFor(finished, WS_Done);
  log->waitFor(autoDeleted, WS_Done);
  EXPECT_FALSE(manager.mbDeleteWork(running));
  std::vector<int> ids;
  manager.mvGetIds(0xFF, ids);
  EXPECT_EQ(ids, (std::vector<int>{running, finished}));  // the auto-deleted one is gone
  EXPECT_TRUE(manager.mbDeleteWork(finished));
  EXPECT_FALSE(manager.mbDeleteWork(finished));
  EXPECT_FALSE(manager.mbDeleteWork(12345));
  go.set();
  log->waitFor(running, WS_Done);
  EXPECT_TRUE(manager.mbDeleteWork(running));
}

TEST(WorkManagerTest, QuestionsAreAnsweredOrCancelled) {
  auto log = std::make_shared<StateLog>();
  WorkManager manager(log);
  std::atomic<int> answered{-1}, cancelledAnswer{-1};
  int a = 0, b = 0;
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>([&](TestWork& w) {
                                  answered = w.miAsk("Go on?", 4);
                                  return WS_Done;
                                }),
                                a, 0));
  ASSERT_TRUE(manager.mbAddWork(std::make_shared<TestWork>([&](TestWork& w) {
                                  cancelledAnswer = w.miAsk("Go on?", 4);
                                  // Cancelling only makes the question return; the body itself
                                  // chooses the final state, so it has to ask whether it was
                                  // cancelled.
                                  return w.mbIsCancelled() ? WS_Cancelled : WS_Done;
                                }),
                                b, 0));
  log->waitFor(a, WS_Suspended);
  log->waitFor(b, WS_Suspended);
  WorkDataRecord data;
  ASSERT_TRUE(manager.mbGetData(b, data));
  EXPECT_EQ(data.state, WS_Suspended);
  EXPECT_EQ(data.flags, kWorkFlagNotCancelled | kWorkFlagSuspended);
  // Resolving without answer data makes miAsk return 1, while the cancellation below makes it
  // return 2.
  EXPECT_TRUE(manager.mbResolve(a, nullptr));
  EXPECT_TRUE(manager.mbCancel(b));
  EXPECT_FALSE(manager.mbCancel(777));
  log->waitFor(a, WS_Done);
  log->waitFor(b, WS_Cancelled);
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(cancelledAnswer.load(), 2);
  // The work goes back to WS_Running once its question returns, and only then reaches its final
  // state.
  EXPECT_EQ(log->of(b), (std::vector<int>{WS_Queued, WS_Running, WS_Suspended, WS_Running, WS_Cancelled}));
  ASSERT_TRUE(manager.mbGetData(b, data));
  EXPECT_EQ(data.flags, 0);
}

// Stop: queued works end as cancelled without running, the stop does not wait for a
// suspended work, and destroying the manager cancels that work so its thread ends.
TEST(WorkManagerTest, StopCancelsQueuedWorksAndDoesNotHangOnASuspendedOne) {
  auto log = std::make_shared<StateLog>();
  std::atomic<int> answer{-1};
  auto manager = std::make_unique<WorkManager>(log);
  int asking = 0, waiting = 0;
  ASSERT_TRUE(manager->mbAddWork(std::make_shared<TestWork>([&](TestWork& w) {
                                   answer = w.miAsk("Stop?", 1);
                                   return WS_Done;
                                 }),
                                 asking, 0));
  log->waitFor(asking, WS_Suspended);
  // A work that may not start yet stays queued.
  class NotYet : public TestWork {
   public:
    // Never allows a start, so the work is certain to be still queued when the stop comes.
    bool mbCanStart() override { return false; }
  };
  auto notYet = std::make_shared<NotYet>();
  ASSERT_TRUE(manager->mbAddWork(notYet, waiting, 0));
  manager->moGetStopEvent().set();
  manager->mvSync();
  log->waitFor(waiting, WS_Cancelled);
  EXPECT_EQ(notYet->runs.load(), 0);
  WorkDataRecord data;
  ASSERT_TRUE(manager->mbGetData(asking, data));
  EXPECT_EQ(data.state, WS_Suspended);
  // The destructor cancels the pending question and returns after the body has stored its 2, so
  // the answer is read without a wait. This body ignores the cancellation and returns WS_Done,
  // which is therefore its last state.
  manager.reset();
  EXPECT_EQ(answer.load(), 2);
  EXPECT_EQ(log->of(asking).back(), WS_Done);
}

TEST(WorkManagerTest, AnExceptionEndsTheWorkAsFailedWithALogLine) {
  auto log = std::make_shared<StateLog>();
  WorkManager manager(log);
  int id = 0;
  ASSERT_TRUE(
      manager.mbAddWork(std::make_shared<TestWork>([](TestWork&) -> int { throw std::runtime_error("x"); }), id, 0));
  log->waitFor(id, WS_Failed);
  WorkDataRecord data;
  ASSERT_TRUE(manager.mbGetData(id, data));
  EXPECT_EQ(data.state, WS_Failed);
  // The search begins at the tab that follows the time stamp, so the result does not depend on
  // when the test runs.
  EXPECT_NE(data.log.find("\tInternal error: Unhandled exception.\r\n"), std::string::npos) << data.log;
}

TEST(WorkManagerTest, ProgressWeighsTheLevels) {
  struct Level {
    uint32_t range, position;
  };
  struct Case {
    std::vector<Level> levels;
    double progress;
  };
  // An inner level fills one step of the level around it: 5/10 + 1/10 * 2/4 = 0.55. With a range
  // of 0 in between, the inner level counts in full: 0.5 + 2/4 = 1.0. Position 6 in a range of 4
  // makes the range 6, hence 6/6.
  const Case cases[] = {
      {{}, 0.0},
      {{{10, 5}}, 0.5},
      {{{10, 5}, {4, 2}}, 0.55},
      {{{10, 5}, {0, 0}, {4, 2}}, 1.0},  // a range of 0 gives the inner levels full weight
      {{{4, 6}}, 1.0},                   // a position beyond the range raises the range
  };
  for (const Case& c : cases) {
    TestWork w;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_TRUE(w.mbPushLevel("level " + std::to_string(i), c.levels[i].range));
      // Steps the level just pushed. Levels are never popped here, so the outer ones keep their
      // positions and the text reported is that of the innermost.
      EXPECT_TRUE(w.mbStep(c.levels[i].position));
    }
    WorkDataRecord data;
    w.mvFill(data);
    EXPECT_DOUBLE_EQ(data.progress, c.progress);
    EXPECT_EQ(data.progressText, c.levels.empty() ? "" : "level " + std::to_string(c.levels.size() - 1));
  }
  TestWork cancelled;
  // After a cancellation both calls return false, which is how a running body learns that it
  // should stop.
  cancelled.mvCancel();
  EXPECT_FALSE(cancelled.mbPushLevel("x", 3));
  EXPECT_FALSE(cancelled.mbStep(1));
}

TEST(WorkManagerTest, TheOrderLogStampsEachLineWithTheLocalTime) {
  plat::testing::FakeClock fake(plat::testing::localTimeNs(2026, 12, 14, 9, 5, 3));
  plat::setClock(&fake);
  WorkOrder order(nullptr, nullptr, 1, 0);
  order.mvLog("a\nb");
  order.mvLog("");
  // The clock is global, so it must be put back before the fake one goes out of scope. The log
  // read below keeps the time taken when the line was written.
  plat::setClock(nullptr);
  // One call gives one stamp: the second line of the text has none, line feeds become CR LF, and
  // the empty text adds nothing.
  EXPECT_EQ(order.mzGetLog(), "09:05:03\ta\r\nb\r\n");
}

}  // namespace
