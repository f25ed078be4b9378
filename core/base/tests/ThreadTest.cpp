/*
 * Checks that a thread object runs its body once however often it is started, and that a
 * self-deleting one destroys itself when the body ends. The body blocks on a shared event, so a
 * test can look at the thread while it runs and then let it finish.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/Thread.h"
#include "platform/Sync.h"

namespace {

class Worker : public Thread {
 public:
  explicit Worker(plat::Event& go, std::atomic<int>& runs, bool selfDeleting = false,
                  std::atomic<bool>* deleted = nullptr)
      : Thread(selfDeleting), go_(go), runs_(runs), deleted_(deleted) {}
  ~Worker() override {
    if (deleted_) *deleted_ = true;
  }
  uint32_t mdwRun() override {
    ++runs_;
    go_.wait(INFINITE);
    return 7;
  }

 private:
  plat::Event& go_;
  std::atomic<int>& runs_;
  std::atomic<bool>* deleted_;
};

TEST(Thread, StartsOnceAndCanBeWaitedFor) {
  plat::Event go(true);
  std::atomic<int> runs{0};
  Worker w(go, runs);
  EXPECT_FALSE(w.mbIsRunning());
  EXPECT_EQ(w.mdwWait(0), WAIT_OBJECT_0);  // nothing started
  w.mvStart();
  // A second start must not run the body again: runs is still 1 at the end.
  w.mvStart();
  EXPECT_TRUE(w.mbIsRunning());
  EXPECT_EQ(w.mdwWait(50), WAIT_TIMEOUT);
  go.set();
  EXPECT_EQ(w.mdwWait(5000), WAIT_OBJECT_0);
  EXPECT_EQ(runs, 1);
  w.mvCloseHandle();
  EXPECT_FALSE(w.mbIsRunning());
}

TEST(Thread, SelfDeletingObjectIsFreedAfterItsBody) {
  plat::Event go(true);
  std::atomic<int> runs{0};
  std::atomic<bool> deleted{false};
  auto* w = new Worker(go, runs, true, &deleted);
  w->mvStart(128 * 1024);
  go.set();
  // The object may already be gone, so only the flag is polled, for about 5 seconds at most (500
  // times 10 ms).
  for (int i = 0; i < 500 && !deleted; ++i) plat::sleepMs(10);
  EXPECT_TRUE(deleted);
}

}  // namespace
