// Named locks and the file gate: FIFO order, re-entrance, upgrades, time-outs,
// case rules and many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveLockManager.h"
#include "FileGate.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/testing/ComResult.h"

using ExtensiveLock::Locker;
using ExtensiveLock::Details::ReentrantLockPolicy;

namespace {

const std::string kKey = "/srv/root0/0000002a/00000001";

// Waits until the condition holds (at most 5 s).
bool eventually(const std::function<bool()>& cond) {
  // 500 looks with 10 ms between them make up the 5 s; the first look that succeeds ends the wait.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return cond();
}

// Records the order in which things happen on several threads.
struct Journal {
  // Guards events, which worker threads append to while the test's own thread reads them.
  std::mutex m;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lk(m);
    events.push_back(e);
  }
  // Returns a copy made under the mutex, so the caller can compare it while other threads go on
  // adding.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lk(m);
    return events;
  }
};

// Runs one acquire on a thread of its own.
bool acquireOnOtherThread(Locker& locker, const std::string& key, int32_t mode, DWORD timeout) {
  // Holds are counted per thread and a holder may enter again, so a conflicting request has to
  // come from a second thread to be refused. A plain bool is enough because join orders the write
  // before the read. A granted hold is given back by the same thread, which leaves the key as it
  // was.
  bool granted = false;
  std::thread t([&] {
    granted = locker.Acquire(key, mode, timeout);
    if (granted) locker.Release(key);
  });
  t.join();
  return granted;
}

}  // namespace

TEST(LockKeyTest, FolderFollowedByEightHexDigits) {
  EXPECT_EQ(gzMakeLockKey("/a/0000002a/", 0), "/a/0000002a/00000000");
  // The number becomes lower-case hex padded with zeros to eight digits, so 255 gives 000000ff.
  EXPECT_EQ(gzMakeLockKey("/a/0000002a/", 255), "/a/0000002a/000000ff");
}

// Drives the policy without a Locker, so nothing queues or waits. Thread ids are plain numbers
// here, which lets one real thread play three.
TEST(ReentrantLockPolicyTest, GrantTable) {
  struct Step {
    char op;  // 'e' enter, 'l' leave
    int32_t mode;
    ExtensiveLock::ThreadID thread;
    bool result;
    // Checked after refused steps too: a refusal must leave the mode as it was.
    int32_t modeAfter;
  };
  // Each successful enter needs its own leave. Thread 1 enters shared, then exclusive, then shared
  // again, so the key stays exclusive through two leaves and is free after the third; a fourth
  // leave returns false.
  const std::vector<Step> steps = {
      {'e', kLockShared, 1, true, kLockShared},      // first reader
      {'e', kLockShared, 2, true, kLockShared},      // second reader
      {'e', kLockExclusive, 3, false, kLockShared},  // writer refused while shared
      {'e', kLockExclusive, 1, false, kLockShared},  // upgrade refused while 2 shares
      {'l', 0, 2, true, kLockShared},
      {'e', kLockExclusive, 1, true, kLockExclusive},  // sole holder upgrades
      {'e', kLockShared, 2, false, kLockExclusive},
      {'e', kLockShared, 1, true, kLockExclusive},  // holder re-enters
      {'l', 0, 1, true, kLockExclusive},
      {'l', 0, 1, true, kLockExclusive},
      {'l', 0, 1, true, kLockFree},  // third release frees it
      {'l', 0, 1, false, kLockFree},
      {'e', kLockExclusive, 3, true, kLockExclusive},
      {'e', kLockExclusive, 3, true, kLockExclusive},
      {'l', 0, 3, true, kLockExclusive},
      {'l', 0, 3, true, kLockFree},
  };
  ReentrantLockPolicy policy;
  int i = 0;
  for (const Step& s : steps) {
    bool r = s.op == 'e' ? policy.TryEnter(s.mode, s.thread) : policy.Leave(s.thread);
    // A failed EXPECT does not stop the loop, so the message carries the step's index, counted
    // from 0.
    EXPECT_EQ(r, s.result) << "step " << i;
    EXPECT_EQ(policy.Mode(), s.modeAfter) << "step " << i;
    ++i;
  }
}

TEST(LockerTest, SharedLocksOfSeveralThreadsCoexist) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  EXPECT_TRUE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
  // The other thread's share is already gone; the share this thread still holds is what refuses
  // the writer.
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockExclusive, 0));
  locker.Release(kKey);
  // The last release drops the key's record as well, so the table does not keep an entry for a key
  // nobody holds or waits for.
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(LockerTest, TimeoutZeroFailsAtOnceAgainstAnExclusiveHolder) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
  // 200 ms leaves room for starting and joining the thread, yet would expose a request that waits
  // for long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The refused request left nothing in the queue.
  EXPECT_EQ(locker.QueueLength(kKey), 0u);
  locker.Release(kKey);
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(LockerTest, WaitsForTheTimeoutAndThenGivesUp) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockExclusive, 150));
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits 10 ms under the 150 ms asked for, as slack for timing; the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(locker.QueueLength(kKey), 0u);
  locker.Release(kKey);
}

TEST(LockerTest, WaiterIsGrantedWhenTheHolderReleases) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  std::atomic<bool> granted{false};
  std::thread t([&] {
    granted = locker.Acquire(kKey, kLockShared, 5000);
    if (granted) locker.Release(kKey);
  });
  // Release only once the request is in the queue. Released earlier, the key would be free when
  // the thread asks, and no waiter would have been woken.
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 1; }));
  locker.Release(kKey);
  t.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(locker.KeyCount(), 0u);
}

// A holds K shared; B asks K exclusive (waits); C asks K shared and waits behind B;
// when A releases, B is granted, and C only after B releases.
TEST(LockerTest, RequestsAreGrantedInArrivalOrder) {
  Locker locker;
  Journal journal;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));  // A
  std::atomic<bool> releaseB{false};
  std::thread b([&] {
    ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, kLockWaitForever));
    journal.add("B granted");
    while (!releaseB) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    journal.add("B releases");
    locker.Release(kKey);
  });
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 1; }));
  std::thread c([&] {
    ASSERT_TRUE(locker.Acquire(kKey, kLockShared, kLockWaitForever));
    journal.add("C granted");
    locker.Release(kKey);
  });
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 2; }));
  // Time for a wrong grant to show up in the journal. C's share would be compatible with A's, so
  // only B's place ahead in the queue holds C back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(journal.get().empty());

  locker.Release(kKey);  // A
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 1; }));
  // The same pause again: B now holds the key exclusively, and C must still be missing from the
  // journal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(journal.get(), std::vector<std::string>{"B granted"});
  releaseB = true;
  b.join();
  c.join();
  // B writes "B releases" before it calls Release, so a correct grant to C cannot be recorded
  // ahead of it.
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"B granted", "B releases", "C granted"}));
  EXPECT_EQ(locker.KeyCount(), 0u);
}

// A timed-out request that held others back lets them go.
TEST(LockerTest, TimedOutExclusiveRequestUnblocksTheSharedOnesBehindIt) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  std::atomic<bool> cGranted{false};
  // This thread keeps its share until both others have been joined, so B cannot be granted and has
  // to use up its 300 ms. C's 5 s outlast that, and C needs no release by this thread to be
  // granted.
  std::thread b([&] { EXPECT_FALSE(locker.Acquire(kKey, kLockExclusive, 300)); });
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 1; }));
  std::thread c([&] {
    cGranted = locker.Acquire(kKey, kLockShared, 5000);
    if (cGranted) locker.Release(kKey);
  });
  b.join();
  c.join();
  EXPECT_TRUE(cGranted);
  locker.Release(kKey);
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(LockerTest, HolderTakesTheKeyAgainAtOnceEvenBehindAWaitingWriter) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  std::atomic<bool> writerGranted{false};
  std::thread w([&] {
    writerGranted = locker.Acquire(kKey, kLockExclusive, 5000);
    if (writerGranted) locker.Release(kKey);
  });
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 1; }));
  // Queuing behind the writer would wait for ever: the writer waits for this thread.
  EXPECT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  // Gives back only the second hold. The first share remains, so the writer must still be waiting
  // at the next check.
  locker.Release(kKey);
  EXPECT_FALSE(writerGranted);
  locker.Release(kKey);
  w.join();
  EXPECT_TRUE(writerGranted);
}

TEST(LockerTest, KeptUntilTheLastOfTwoReleases) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  // Two acquires count as two holds, and this takes off one; the other thread must still be
  // refused.
  locker.Release(kKey);
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
  locker.Release(kKey);
  EXPECT_TRUE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
}

// A sole shared holder that asks for the key exclusively gets it at once, and it is
// then really exclusive: another thread's shared request waits.
TEST(LockerTest, UpgradeBySoleHolderIsExclusive) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  // The upgrade adds a second hold to the share instead of replacing it, which is why two releases
  // follow.
  ASSERT_TRUE(locker.Acquire(kKey, kLockExclusive, 0));
  EXPECT_EQ(locker.ModeOf(kKey), kLockExclusive);
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
  locker.Release(kKey);
  // A shared request tells the modes apart here: it would be granted if the first release had put
  // the key back to shared. The key stays exclusive until the last hold is gone.
  EXPECT_FALSE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
  locker.Release(kKey);
  EXPECT_TRUE(acquireOnOtherThread(locker, kKey, kLockShared, 0));
}

// An upgrade waits until the other sharers have left, ahead of requests that queued
// before it.
TEST(LockerTest, UpgradeWaitsForOtherSharersAndGoesFirst) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
  std::atomic<bool> releaseOther{false};
  std::atomic<bool> otherHolds{false};
  std::thread other([&] {
    ASSERT_TRUE(locker.Acquire(kKey, kLockShared, 0));
    otherHolds = true;
    while (!releaseOther) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    locker.Release(kKey);
  });
  // The writer must queue only once the other sharer holds the key.
  ASSERT_TRUE(eventually([&] { return otherHolds.load(); }));
  // A writer from a third thread queues first.
  std::atomic<bool> writerGranted{false};
  std::thread writer([&] {
    writerGranted = locker.Acquire(kKey, kLockExclusive, 5000);
    if (writerGranted) locker.Release(kKey);
  });
  ASSERT_TRUE(eventually([&] { return locker.QueueLength(kKey) == 1; }));
  // With the other sharer still in place the upgrade times out after 50 ms. The share this thread
  // already had survives the failure, and the next attempt builds on it.
  EXPECT_FALSE(locker.Acquire(kKey, kLockExclusive, 50));  // the other sharer stays
  // The sharer has to be let go by a further thread, because this one is blocked in the upgrade
  // below when the 100 ms are over.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    releaseOther = true;
  });
  // The queued writer cannot be granted while this thread keeps its share. If the upgrade had to
  // wait behind that writer, each would wait for the other until a time-out.
  EXPECT_TRUE(locker.Acquire(kKey, kLockExclusive, 5000));
  EXPECT_EQ(locker.ModeOf(kKey), kLockExclusive);
  EXPECT_FALSE(writerGranted);
  // Two releases, for the original share and for the upgrade; only after the second can the writer
  // go on.
  locker.Release(kKey);
  locker.Release(kKey);
  other.join();
  releaser.join();
  writer.join();
  EXPECT_TRUE(writerGranted);
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(LockerTest, KeysDifferingInCaseAreTheSameLock) {
  Locker locker;
  ASSERT_TRUE(locker.Acquire("/Srv/Root/0000002A/00000001", kLockExclusive, 0));
  EXPECT_FALSE(acquireOnOtherThread(locker, "/srv/root/0000002a/00000001", kLockShared, 0));
  // Ignoring case must not merge keys that really differ: the last digit makes this another lock,
  // free although the first is held.
  EXPECT_TRUE(acquireOnOtherThread(locker, "/srv/root/0000002a/00000002", kLockExclusive, 0));
  // A third spelling releases what the first one took, so Release treats case as Acquire does.
  locker.Release("/SRV/ROOT/0000002A/00000001");
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(ArchiveLockManagerTest, HandleReleasesOnLastCopyAndFailureIsCantLock) {
  ArchiveLockManager& manager = ArchiveLockManager::Instance();
  EXPECT_EQ(&manager, &ArchiveLockManager::Instance());
  // The manager is shared by the whole process, so this test uses a key of its own and later looks
  // at that key's mode, not at the number of keys.
  const std::string key = gzMakeLockKey("/tmp/lockmanager-test/0000002a/", 3);
  LockHandle first = manager.Acquire(key, kLockExclusive, 0);
  LockHandle copy = first;
  // The copy still holds the lock, so the request from the other thread below must fail.
  first.reset();
  HRESULT failure = S_OK;
  // The failure is turned into a code on the thread itself, since an exception that leaves a
  // thread's function ends the process.
  std::thread t([&] { failure = plat::testing::codeOf([&] { manager.Acquire(key, kLockShared, 0); }); });
  t.join();
  EXPECT_EQ(failure, E_ZLC_CANT_LOCK_ARCHIVE);
  copy.reset();
  EXPECT_EQ(manager.GetLocker().ModeOf(key), kLockFree);
}

// The thread that drops the last handle need not be the one that took the lock.
TEST(ArchiveLockManagerTest, ReleasedForTheOwnerFromAnotherThread) {
  // A manager of its own, so the key count at the end reflects this test alone.
  ArchiveLockManager manager;
  LockHandle handle = manager.Acquire(kKey, kLockExclusive, 0);
  // The hold is counted for the thread that acquired it. The handle therefore has to release in
  // that thread's name, not in the name of the thread that runs reset.
  std::thread t([&] { handle.reset(); });
  t.join();
  EXPECT_EQ(manager.GetLocker().KeyCount(), 0u);
  EXPECT_TRUE(acquireOnOtherThread(manager.GetLocker(), kKey, kLockExclusive, 0));
}

// Writers never overlap each other or readers; every request is eventually granted.
TEST(LockerTest, ManyThreadsKeepExclusionAndAllFinish) {
  Locker locker;
  const std::vector<std::string> keys = {"/r/00000001/00000000", "/r/00000001/00000001", "/R/00000001/00000001"};
  std::atomic<int> writers[2] = {0, 0};
  std::atomic<int> readers[2] = {0, 0};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};
  const int threads = 8, rounds = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        size_t k = static_cast<size_t>(t + r) % keys.size();
        int slot = k == 0 ? 0 : 1;  // keys 1 and 2 differ only in case
        bool exclusive = (t + r) % 3 == 0;
        ASSERT_TRUE(locker.Acquire(keys[k], exclusive ? kLockExclusive : kLockShared, kLockWaitForever));
        ++grants;
        if (exclusive) {
          // The increment returns the count including this thread, so any value but 1 means a
          // second writer is inside.
          if (++writers[slot] != 1 || readers[slot] != 0) ++violations;
          if (r % 7 == 0) {  // re-entrance while holding
            // A time-out of 0 demands that the holder gets in again without queuing, whoever else
            // is waiting for the key.
            ASSERT_TRUE(locker.Acquire(keys[k], kLockShared, 0));
            locker.Release(keys[k]);
          }
          --writers[slot];
        } else {
          ++readers[slot];
          if (writers[slot] != 0) ++violations;
          --readers[slot];
        }
        locker.Release(keys[k]);
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(violations, 0);
  // 8 threads of 300 rounds make 2400 grants; re-entries are not counted. An ASSERT that fails
  // inside a thread ends only that thread's function, and the missing rounds show up here as well.
  EXPECT_EQ(grants, threads * rounds);
  EXPECT_EQ(locker.KeyCount(), 0u);
}

TEST(FileGateTest, ProcessGateWaitsFiveSecondsWithArchiveIsLocked) {
  EXPECT_EQ(FileGate::Instance().Timeout(), 5000u);
  EXPECT_EQ(FileGate::Instance().Failure(), E_ZLC_ARCHIVE_IS_LOCKED);
}

TEST(FileGateTest, SecondUserWaitsUntilTheFirstLeaves) {
  FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  gate.Enter("/v/users.dat");
  std::atomic<bool> entered{false};
  std::thread t([&] {
    gate.Enter("/v/users.dat");
    entered = true;
    gate.Leave("/v/users.dat");
  });
  // Gives the thread time to reach Enter; entered must still be false because this thread has not
  // left the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  gate.Leave("/v/users.dat");
  t.join();
  EXPECT_TRUE(entered);
  // After both have left, the path must be gone from the gate's set.
  EXPECT_FALSE(gate.InUse("/v/users.dat"));
}

TEST(FileGateTest, GivesUpAfterTheTimeoutAndLeavesTheSetUnchanged) {
  FileGate gate(300, E_ZLC_ARCHIVE_IS_LOCKED);
  gate.Enter("/v/a");
  HRESULT failure = S_OK;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { failure = plat::testing::codeOf([&] { gate.Enter("/v/a"); }); });
  t.join();
  EXPECT_EQ(failure, E_ZLC_ARCHIVE_IS_LOCKED);
  // 290 ms allows a little timing slack under the gate's 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  gate.Leave("/v/a");
  // A single Leave by the first user empties the entry, so the Enter that timed out added nothing
  // to it.
  EXPECT_FALSE(gate.InUse("/v/a"));
}

TEST(FileGateTest, BasePathsDifferingInCaseAreDifferent) {
  FileGate gate(100, E_ZLC_ARCHIVE_IS_LOCKED);
  gate.Enter("/v/Users.dat");
  // Unlike the keys of a Locker, paths at the gate keep their case, so this spelling enters while
  // the other one is in use.
  EXPECT_NO_THROW(gate.Enter("/v/users.dat"));
  gate.Leave("/v/users.dat");
  gate.Leave("/v/Users.dat");
}
