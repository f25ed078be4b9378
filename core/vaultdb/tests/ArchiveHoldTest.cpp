// The hold of a vault's archive folders: shared holders run side by side, a move waits
// for them and holds new ones off until it ends, a move whose holders do not let go in
// time gives up and holds nothing, a thread that holds the vault takes it again at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "vaultdb/ArchiveHold.h"

namespace {

// Waits until `done` holds; false after the bound.
bool waitFor(const std::function<bool()>& done, int boundMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ArchiveHold, SharedHoldersRunSideBySideAndLetGo) {
  {
    ArchiveHold a("HoldA");
    ArchiveHold b("holda");  // letter case does not matter
    EXPECT_EQ(goArchiveHoldState("HOLDA").holders, 2);
    ArchiveHold moved(std::move(a));
    EXPECT_TRUE(moved.holds());
    EXPECT_FALSE(a.holds());
    EXPECT_EQ(goArchiveHoldState("HoldA").holders, 2);
  }
  EXPECT_EQ(goArchiveHoldState("HoldA").holders, 0);
}

TEST(ArchiveHold, MoveWaitsForTheHoldersAndHoldsNewOnesOffUntilItEnds) {
  auto running = std::make_unique<ArchiveHold>("HoldB");
  std::promise<bool> moveGot;
  ArchiveMoveHold move;
  std::thread mover([&] { moveGot.set_value(move.acquire("HoldB", 20000)); });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldB").moving; }));

  // A new user now waits for the move.
  std::atomic<bool> entered{false};
  std::thread user([&] {
    ArchiveHold later("holdb");
    entered = true;
  });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldB").waiting == 1; }));
  EXPECT_FALSE(entered);

  running.reset();  // the running user ends: the move gets the folders
  EXPECT_TRUE(moveGot.get_future().get());
  mover.join();
  EXPECT_FALSE(entered);
  move.release();  // the waiting user resumes
  user.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(goArchiveHoldState("HoldB").moving);
}

TEST(ArchiveHold, MoveGivesUpWhenAHolderDoesNotLetGoInTime) {
  ArchiveHold stuck("HoldC");
  ArchiveMoveHold move;
  std::atomic<bool> entered{false};
  std::thread user;
  std::thread mover([&] { EXPECT_FALSE(move.acquire("HoldC", 300)); });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldC").moving; }));
  user = std::thread([&] {
    ArchiveHold waiting("HoldC");
    entered = true;
  });
  mover.join();
  user.join();  // the user that waited for the move goes on once the move gave up
  EXPECT_TRUE(entered);
  EXPECT_FALSE(move.holds());
  const ArchiveHoldState state = goArchiveHoldState("HoldC");
  EXPECT_FALSE(state.moving);
  EXPECT_EQ(state.holders, 1);
}

TEST(ArchiveHold, AThreadThatHoldsTheVaultTakesItAgainWithoutWaiting) {
  ArchiveHold outer("HoldD");
  ArchiveMoveHold move;
  std::thread mover([&] { EXPECT_FALSE(move.acquire("HoldD", 500)); });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldD").moving; }));
  {
    ArchiveHold nested("HoldD");  // would wait for the move that waits for `outer`
    EXPECT_TRUE(nested.holds());
  }
  // The same thread cannot move what it holds itself.
  ArchiveMoveHold own;
  EXPECT_FALSE(own.acquire("HoldD", 0));
  mover.join();
}

TEST(ArchiveHold, ASecondMoveOfTheVaultIsRefusedWhileOneHoldsIt) {
  ArchiveMoveHold first, second, other;
  ASSERT_TRUE(first.acquire("HoldE", 0));
  EXPECT_FALSE(second.acquire("holde", 0));
  EXPECT_TRUE(other.acquire("HoldF", 0));  // other vaults are not held
  first.release();
  EXPECT_TRUE(second.acquire("HoldE", 0));
}

TEST(ArchiveHold, AHoldReleasedOnAnotherThreadLetsGo) {
  auto claim = std::make_unique<ArchiveHold>("HoldG");
  std::thread worker([&] { claim.reset(); });
  worker.join();
  ArchiveMoveHold move;
  EXPECT_TRUE(move.acquire("HoldG", 0));
}

}  // namespace
