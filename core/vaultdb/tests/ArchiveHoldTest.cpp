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

// A move of one folder holds only that folder: holders of other folders neither hold it
// up nor wait for it; a holder of the folder and a holder of every folder do both.
TEST(ArchiveHold, AMoveOfOneFolderHoldsOnlyThatFolder) {
  auto otherFolder = std::make_unique<ArchiveHold>("HoldH", 4);
  auto sameFolder = std::make_unique<ArchiveHold>("HoldH", 3);
  std::promise<bool> moveGot;
  ArchiveMoveHold move;
  std::thread mover([&] { moveGot.set_value(move.acquire("HoldH", 20000, 3)); });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldH").moving; }));
  EXPECT_EQ(goArchiveHoldState("HoldH").movingFolder, 3);

  // Another folder is taken at once while the move waits and while it holds.
  { ArchiveHold again("holdh", 5); }
  EXPECT_TRUE(ArchiveHold::gTakeIfFree("HoldH", 6).holds());
  // (Asked from another thread: this one holds the vault, and takes it again at once.)
  EXPECT_FALSE(std::async(std::launch::async, [] { return ArchiveHold::gTakeIfFree("HoldH", 3).holds(); }).get())
      << "the moving folder is not free";
  sameFolder.reset();  // the holder of folder 3 ends; the one of folder 4 does not matter
  EXPECT_TRUE(moveGot.get_future().get());
  mover.join();

  std::atomic<bool> folderEntered{false}, wholeEntered{false};
  std::thread folderUser([&] {
    ArchiveHold later("HoldH", 3);
    folderEntered = true;
  });
  std::thread wholeUser([&] {
    ArchiveHold later("HoldH");
    wholeEntered = true;
  });
  ASSERT_TRUE(waitFor([] { return goArchiveHoldState("HoldH").waiting == 2; }));
  { ArchiveHold meanwhile("HoldH", 15); }
  EXPECT_FALSE(folderEntered);
  EXPECT_FALSE(wholeEntered);
  move.release();
  folderUser.join();
  wholeUser.join();
  EXPECT_TRUE(folderEntered && wholeEntered);
  otherFolder.reset();
  EXPECT_EQ(goArchiveHoldState("HoldH").holders, 0);
}

// A move of a folder waits for a holder of every folder as for one of its own.
TEST(ArchiveHold, AMoveOfOneFolderWaitsForAHolderOfEveryFolder) {
  ArchiveHold whole("HoldI");
  // From another thread: this one holds the vault, which a move refuses at once.
  std::future<bool> got = std::async(std::launch::async, [] {
    ArchiveMoveHold move;
    return move.acquire("HoldI", 50, 2);
  });
  EXPECT_FALSE(got.get()) << "the move did not wait for the holder of every folder";
  EXPECT_FALSE(goArchiveHoldState("HoldI").moving);
}
