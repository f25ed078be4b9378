// The lock of a document folder and the open folders it keeps after a release: a kept
// open folder is taken again only while the folder's path still names it, holds no lock
// while it is kept, and never lets two lock objects, or a forked child and its parent,
// share a lock. The locks are checked by util-linux flock(1), a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "FileOps.h"

namespace {

using archtest::quoted;
using StorageFileOps::FolderLock;

constexpr int kConflict = 7;  // flock(1)'s exit code when the lock is held by another

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (archtest::run("flock --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) is not installed";
    folder_ = dir_.path() + "/00001a2b/";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }

  // What another process gets when it asks for the folder's lock without waiting: 0 when
  // granted, kConflict when someone holds it in a mode that excludes the asked one.
  int otherProcessLocks(bool exclusive) const {
    return archtest::run(std::string("flock -n -E ") + std::to_string(kConflict) + (exclusive ? " -x " : " -s ") +
                         quoted(folder_) + " true");
  }

  static ino_t inodeOfFd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  ino_t inodeOfPath() const {
    struct stat st {};
    return ::stat(folder_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  archtest::TempDir dir_;
  std::string folder_;
};

// A second shared lock of an unchanged folder opens nothing; every change of what the
// path names opens the folder the path names now (or fails with it), and the lock's
// stat is that folder's.
TEST_F(FolderLockTest, AKeptOpenFolderIsTakenAgainOnlyWhileItsPathNamesIt) {
  const std::string aside = dir_.path() + "/aside";
  const struct {
    const char* name;
    std::function<void()> change;
    bool exists;
    bool takenAgain;
  } cases[] = {
      {"nothing changed", [] {}, true, true},
      {"a file made in the folder", [&] { ASSERT_TRUE(archtest::writeWhole(folder_ + "index.xml", "x")); }, true, true},
      {"the folder renamed and another made at its path",
       [&] {
         ASSERT_EQ(::rename(folder_.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
       },
       true, false},
      {"the folder removed", [&] { ASSERT_EQ(::rmdir(folder_.c_str()), 0); }, false, false},
      {"a folder made again at the path", [&] { ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0); }, true, false},
      {"the folder put back from aside",
       [&] {
         ASSERT_EQ(::rmdir(folder_.c_str()), 0);
         ASSERT_EQ(::rename(aside.c_str(), folder_.c_str()), 0);
       },
       true, false},
  };
  {
    FolderLock first;
    ASSERT_TRUE(first.Shared(folder_));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    if (HasFatalFailure()) return;
    const uint64_t opens = FolderLock::mullFolderOpens(), again = FolderLock::mullFoldersTakenAgain();
    FolderLock lock;
    ASSERT_EQ(lock.Shared(folder_), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ(FolderLock::mullFoldersTakenAgain() - again, c.takenAgain ? 1u : 0u);
    EXPECT_EQ(FolderLock::mullFolderOpens() - opens, c.takenAgain ? 0u : 1u);
    EXPECT_EQ(inodeOfFd(lock.Fd()), inodeOfPath());
    struct stat seen {};
    ASSERT_TRUE(lock.TakeSeen(seen));
    EXPECT_EQ(seen.st_ino, inodeOfPath());
    EXPECT_FALSE(lock.TakeSeen(seen));  // given once
    // A name made now through the path is seen through the lock's open folder.
    ASSERT_TRUE(archtest::writeWhole(folder_ + "probe", "p"));
    struct stat probe {};
    EXPECT_EQ(::fstatat(lock.Fd(), "probe", &probe, 0), 0);
    ASSERT_EQ(::unlink((folder_ + "probe").c_str()), 0);
  }
}

// A kept open folder holds no lock: another process takes the folder exclusively while
// it is kept, and is refused while a lock object holds it (taken again or not).
TEST_F(FolderLockTest, AKeptOpenFolderHoldsNoLock) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      FolderLock lock;
      ASSERT_TRUE(lock.Shared(folder_));
      EXPECT_EQ(otherProcessLocks(true), kConflict);
      EXPECT_EQ(otherProcessLocks(false), 0);
    }
    EXPECT_EQ(otherProcessLocks(true), 0);
  }
  // A converted lock goes back to the set unlocked as well.
  {
    FolderLock lock;
    ASSERT_TRUE(lock.Shared(folder_));
    ASSERT_TRUE(lock.TryExclusive(folder_));
    EXPECT_EQ(otherProcessLocks(false), kConflict);
  }
  EXPECT_EQ(otherProcessLocks(true), 0);
}

// Two lock objects of this process exclude each other as two processes do, whichever
// of them has the kept open folder: readers share one open folder, and an exclusive
// lock is never granted beside them.
TEST_F(FolderLockTest, TwoLockObjectsOfThisProcessNeverShareAnExclusiveLock) {
  {
    FolderLock warm;
    ASSERT_TRUE(warm.Shared(folder_));
  }
  FolderLock reader;
  ASSERT_TRUE(reader.Shared(folder_));  // the kept one
  {
    FolderLock recovery;
    EXPECT_FALSE(recovery.TryExclusive(folder_));
  }
  const uint64_t joined = FolderLock::mullFoldersJoined();
  FolderLock second;
  ASSERT_TRUE(second.Shared(folder_));  // the reader's open folder, joined
  EXPECT_EQ(second.Fd(), reader.Fd());
  EXPECT_EQ(FolderLock::mullFoldersJoined() - joined, 1u);
  {
    FolderLock recovery;
    EXPECT_FALSE(recovery.TryExclusive(folder_));
  }
  reader.Release();
  {
    FolderLock recovery;
    EXPECT_FALSE(recovery.TryExclusive(folder_));  // the second still holds it
  }
  second.Release();
  FolderLock recovery;
  EXPECT_TRUE(recovery.TryExclusive(folder_));
  EXPECT_EQ(otherProcessLocks(false), kConflict);
}

// A reader that shares its open folder with another and asks for the exclusive lock
// (an operation's recovery or its end) is refused while the other reads, and the other's
// lock stays; the only holder converts its own lock.
TEST_F(FolderLockTest, AJoinedReaderAsksForTheExclusiveLockOnItsOwn) {
  FolderLock first, second;
  ASSERT_TRUE(first.Shared(folder_));
  ASSERT_TRUE(second.Shared(folder_));
  ASSERT_EQ(second.Fd(), first.Fd());
  EXPECT_FALSE(second.TryExclusive(folder_));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(otherProcessLocks(true), kConflict);  // the first's lock is held still
  EXPECT_EQ(otherProcessLocks(false), 0);
  // Alone now: its lock is converted, and no reader of this process joins it.
  ASSERT_TRUE(first.TryExclusive(folder_));
  EXPECT_EQ(otherProcessLocks(false), kConflict);
  ASSERT_TRUE(first.Shared(folder_));
  EXPECT_EQ(otherProcessLocks(true), kConflict);
  first.Release();
  EXPECT_EQ(otherProcessLocks(true), 0);
}

// Readers on several threads at once hold the folder through one open folder: the
// first takes the kept one, the others join it and open nothing; another process is
// refused the exclusive lock until the last of them lets go, and the open folder is kept
// again after that.
TEST_F(FolderLockTest, ConcurrentReadersShareOneOpenFolder) {
  {
    FolderLock warm;
    ASSERT_TRUE(warm.Shared(folder_));
  }
  constexpr int kReaders = 4;
  const uint64_t opens = FolderLock::mullFolderOpens(), again = FolderLock::mullFoldersTakenAgain(),
                 joined = FolderLock::mullFoldersJoined();
  std::mutex m;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  int fds[kReaders];
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    // One after another takes its lock; all hold them at once.
    {
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [&] { return holding == i; });
    }
    readers.emplace_back([&, i] {
      FolderLock lock;
      const bool ok = lock.Shared(folder_);
      std::unique_lock<std::mutex> hold(m);
      fds[i] = ok ? lock.Fd() : -1;
      ++holding;
      cv.notify_all();
      cv.wait(hold, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return holding == kReaders; });
  }
  EXPECT_EQ(FolderLock::mullFolderOpens() - opens, 0u);
  EXPECT_EQ(FolderLock::mullFoldersTakenAgain() - again, 1u);
  EXPECT_EQ(FolderLock::mullFoldersJoined() - joined, static_cast<uint64_t>(kReaders - 1));
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(fds[i], fds[0]) << i;
  EXPECT_GE(fds[0], 0);
  EXPECT_EQ(otherProcessLocks(true), kConflict);
  EXPECT_EQ(otherProcessLocks(false), 0);
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(otherProcessLocks(true), 0);
  const uint64_t opensAfter = FolderLock::mullFolderOpens();
  FolderLock next;
  ASSERT_TRUE(next.Shared(folder_));
  EXPECT_EQ(FolderLock::mullFolderOpens(), opensAfter);  // kept by the last to let go
}

// A forked child's copy of a kept open folder shares its open file description, and so
// its lock, with the parent's: the child opens its own, and its release leaves the
// parent's lock alone.
TEST_F(FolderLockTest, AForkedChildNeverTakesItsParentsKeptOpenFolder) {
  {
    FolderLock warm;
    ASSERT_TRUE(warm.Shared(folder_));
  }
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    int code = 0;
    {
      const uint64_t opens = FolderLock::mullFolderOpens();
      FolderLock child;
      if (!child.Shared(folder_)) code = 1;
      if (FolderLock::mullFolderOpens() != opens + 1) code = 2;  // its own open, not the parent's
      (void)!::write(toParent[1], "h", 1);
      (void)!::read(toChild[0], &c, 1);
    }  // released while the parent holds its lock
    ::_exit(code);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  FolderLock parent;
  ASSERT_TRUE(parent.Shared(folder_));
  EXPECT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(otherProcessLocks(true), kConflict);  // the parent's lock outlives the child's release
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
