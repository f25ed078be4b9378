// File helpers: bounded reads, durable replacement under concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/TempDir.h"

namespace {

TEST(Files, ReadFileHonoursItsBound) {
  plat::testing::TempDir dir;
  const std::string path = dir / "data";
  ASSERT_EQ(plat::writeFileAtomic(path, std::string(1000, 'x'), 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  std::string bytes;
  EXPECT_EQ(plat::readFile(path, bytes), 0);
  EXPECT_EQ(bytes.size(), 1000u);
  EXPECT_EQ(plat::readFile(path, bytes, 1000), 0);  // exactly the bound is fine
  EXPECT_EQ(bytes.size(), 1000u);
  EXPECT_EQ(plat::readFile(path, bytes, 999), EFBIG);
  EXPECT_LE(bytes.size(), 999u);
  EXPECT_EQ(plat::readFile(dir / "missing", bytes), ENOENT);
  EXPECT_EQ(plat::readFile(dir.path(), bytes), EISDIR);
}

TEST(Files, AtomicWriteSetsModeAndLeavesNoTemporaryFile) {
  plat::testing::TempDir dir;
  const std::string path = dir / "settings";
  ASSERT_EQ(plat::writeFileAtomic(path, "old", 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  ASSERT_EQ(plat::writeFileAtomic(path, "new", 0640, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  std::string bytes;
  ASSERT_EQ(plat::readFile(path, bytes), 0);
  EXPECT_EQ(bytes, "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_NE(plat::writeFileAtomic(dir / "no-such-folder/file", "x", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
}

// The names created in a folder while `write` runs, as the kernel reports them
// (inotify), so the temporary name is seen by an observer outside the call.
std::vector<std::string> namesCreatedDuring(const std::string& folder, const std::function<void()>& write) {
  std::vector<std::string> names;
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return names;
  if (::inotify_add_watch(in, folder.c_str(), IN_CREATE) < 0) {
    ::close(in);
    return names;
  }
  write();
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0) names.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(in);
  return names;
}

// The temporary file's name is the one the caller chose: beside the target, or a stem
// in the target's folder (the folder's own clean-up knows it), with six characters
// that make it unique. Either way nothing but the target is left.
TEST(Files, AtomicWriteTemporaryNameIsTheCallersChoice) {
  struct Case {
    const char* what;
    plat::TempName temp;
    std::string prefix;
  };
  const Case cases[] = {
      {"beside the target", plat::kTempBesideTarget, "mark.tmp."},
      {"a stem of the folder", plat::TempName{"index.xml.tmp."}, "index.xml.tmp."},
      {"another stem", plat::TempName{"w-"}, "w-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::testing::TempDir dir;
    const std::string target = dir / "mark";
    const auto created = namesCreatedDuring(dir.path(), [&] {
      EXPECT_EQ(plat::writeFileAtomic(target, "bytes", 0644, c.temp, plat::FolderSync::kReportFailure), 0);
    });
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), c.prefix.size() + 6) << created[0];
    EXPECT_EQ(created[0].compare(0, c.prefix.size(), c.prefix), 0) << created[0];
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"mark"});
  }
}

// A failed folder sync after the rename: the caller that asked for it gets the errno,
// the others success; all find the new bytes in place, and every flush is counted.
TEST(Files, AtomicWriteReportsAFailedFolderSyncOnlyWhenAsked) {
  struct Case {
    plat::FolderSync choice;
    uint64_t flushes;
    int fault;
    int expected;
  };
  const Case cases[] = {
      {plat::FolderSync::kReportFailure, 2, EIO, EIO},  {plat::FolderSync::kIgnoreFailure, 2, EIO, 0},
      {plat::FolderSync::kReportFailure, 2, 0, 0},      {plat::FolderSync::kIgnoreFailure, 2, 0, 0},
      {plat::FolderSync::kReportFailure, 2, EINVAL, 0},  // a file system that cannot sync folders
      {plat::FolderSync::kLeftToCaller, 1, EIO, 0},      // no sync: nothing to fail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(c.choice) << " fault " << c.fault);
    plat::testing::TempDir dir;
    const std::string target = dir / "file";
    const uint64_t before = plat::flushCount();
    plat::setFolderSyncFault(c.fault);
    const int err = plat::writeFileAtomic(target, "new", 0644, plat::kTempBesideTarget, c.choice);
    plat::setFolderSyncFault(0);
    EXPECT_EQ(err, c.expected);
    EXPECT_EQ(plat::flushCount() - before, c.flushes);  // the file, then (unless left) its folder
    std::string bytes;
    EXPECT_EQ(plat::readFile(target, bytes), 0);
    EXPECT_EQ(bytes, "new");
  }
}

// Threads of one process replacing the same file: every call succeeds and the file
// always holds one whole write, never a mix or a half.
TEST(Files, ConcurrentAtomicWritersNeverShareATemporaryFile) {
  plat::testing::TempDir dir;
  const std::string path = dir / "index";
  constexpr int kThreads = 6, kWrites = 40;
  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i)
      written.insert(std::string(4096 + 512 * t, static_cast<char>('a' + t)) + std::to_string(i));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::string bytes;
    while (!done) {
      if (plat::readFile(path, bytes) == 0 && !bytes.empty() && !written.count(bytes)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i)
        if (plat::writeFileAtomic(path, std::string(4096 + 512 * t, static_cast<char>('a' + t)) + std::to_string(i),
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) != 0)
          ++failures;
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::string last;
  ASSERT_EQ(plat::readFile(path, last), 0);
  EXPECT_TRUE(written.count(last));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, PathParts) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {{"/a/b/c", "/a/b", "c"}, {"/top", "/", "top"}, {"name", ".", "name"}, {"a/b", "a", "b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(plat::parentDirectory(c.path), c.parent) << c.path;
    EXPECT_EQ(plat::baseName(c.path), c.base) << c.path;
  }
}

TEST(Files, WriteAllDeliversEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(1 << 20, 'z');  // larger than a pipe's buffer: many short writes
  std::string got;
  std::thread reader([&] { plat::readAll(fds[0], got); });
  EXPECT_EQ(plat::writeAll(fds[1], big), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
}

// Bytes that differ from piece to piece and within one, so a misplaced or lost range shows.
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Whether the file system of `path` keeps file pages only in memory (tmpfs), where
// write-back and dropping pages do not apply.
bool inMemoryFileSystem(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// The pages of [offset, offset + length) of a file that are in the page cache, as the
// kernel reports them (mincore of a mapping).
size_t residentPages(int fd, int64_t offset, int64_t length) {
  void* map = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, offset);
  if (map == MAP_FAILED) return SIZE_MAX;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> present(static_cast<size_t>((length + page - 1) / page));
  size_t resident = 0;
  if (::mincore(map, static_cast<size_t>(length), present.data()) == 0)
    for (unsigned char p : present) resident += p & 1;
  ::munmap(map, static_cast<size_t>(length));
  return resident;
}

// A file written through a write-behind holds every byte in order, whatever the piece
// sizes, and the ranges whose write-back was started and waited for are those the
// step and the window give: one start per step filled, one wait per start that left
// more than the window behind it, and one more wait at finish() for what is left.
TEST(Files, WriteBehindKeepsEveryByteAndStartsEachStep) {
  constexpr int64_t kStep = plat::kWriteBehindStep;
  constexpr int64_t kWindow = plat::kWriteBehindWindow;
  struct Case {
    const char* name;
    int64_t size;
    size_t piece;
    uint64_t starts;
    uint64_t waits;  // finish() included
  } cases[] = {
      {"empty", 0, 4096, 0, 0},
      {"one byte", 1, 4096, 0, 0},
      {"one step less a byte", kStep - 1, 1 << 20, 0, 0},
      {"exactly one step", kStep, 1 << 20, 1, 1},
      {"one step and a byte in odd pieces", kStep + 1, 65537, 1, 1},
      {"the window and two steps", kWindow + 2 * kStep, 1 << 20, 10, 3},
      {"the window and two steps in one write", kWindow + 2 * kStep, size_t(kWindow + 2 * kStep), 1, 2},
  };
  plat::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = patternBytes(static_cast<size_t>(c.size));
    const std::string path = dir / "written";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t starts = plat::writeBehindStarts();
    const uint64_t waits = plat::writeBehindWaits();
    plat::WriteBehind behind(fd);
    for (size_t at = 0; at < bytes.size(); at += c.piece)
      ASSERT_EQ(behind.write(bytes.data() + at, std::min(c.piece, bytes.size() - at)), 0);
    EXPECT_EQ(behind.finish(), 0);
    EXPECT_EQ(behind.written(), c.size);
    EXPECT_EQ(plat::flushFile(fd), 0);
    ::close(fd);
    if (!inMemoryFileSystem(dir.path())) {
      EXPECT_EQ(plat::writeBehindStarts() - starts, c.starts);
      EXPECT_EQ(plat::writeBehindWaits() - waits, c.waits);
    }
    std::string back;
    ASSERT_EQ(plat::readFile(path, back), 0);
    EXPECT_TRUE(back == bytes) << "read back " << back.size() << " of " << bytes.size() << " bytes";
  }
}

// A writer that caches nothing: the ranges that were written back leave the page
// cache (as mincore sees it), the others stay until finish(); a writer that keeps its
// pages keeps them all.
TEST(Files, WriteBehindDropsWrittenPagesOnlyWhenAsked) {
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  constexpr int64_t kSize = plat::kWriteBehindWindow + 4 * plat::kWriteBehindStep;
  const std::string bytes = patternBytes(static_cast<size_t>(kSize));
  for (const auto pages : {plat::WriteBehind::Pages::kKeep, plat::WriteBehind::Pages::kDrop}) {
    const bool drop = pages == plat::WriteBehind::Pages::kDrop;
    SCOPED_TRACE(drop ? "drop" : "keep");
    const std::string path = dir / (drop ? "dropped" : "kept");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // What the writer lets go is counted by the hook; the kernel may reclaim cached pages
    // on its own under memory pressure, so a page still cached is not asked of mincore.
    const uint64_t droppedBefore = plat::writeBehindDroppedBytes();
    plat::WriteBehind behind(fd, pages);
    for (int64_t at = 0; at < kSize; at += 1 << 20) ASSERT_EQ(behind.write(bytes.data() + at, 1 << 20), 0);
    const uint64_t droppedWhileWriting = plat::writeBehindDroppedBytes() - droppedBefore;
    if (drop) {
      EXPECT_EQ(residentPages(fd, 0, plat::kWriteBehindStep), 0u);
      EXPECT_GE(droppedWhileWriting, static_cast<uint64_t>(plat::kWriteBehindStep));
    }
    // The last step is not written back yet: never let go.
    EXPECT_LE(droppedWhileWriting, drop ? static_cast<uint64_t>(kSize - plat::kWriteBehindStep) : 0u);
    EXPECT_EQ(behind.finish(), 0);
    EXPECT_EQ(plat::writeBehindDroppedBytes() - droppedBefore, drop ? static_cast<uint64_t>(kSize) : 0u);
    if (drop) {
      EXPECT_EQ(residentPages(fd, kSize - plat::kWriteBehindStep, plat::kWriteBehindStep), 0u);
    }
    ::close(fd);
    std::string back;
    ASSERT_EQ(plat::readFile(path, back), 0);
    EXPECT_TRUE(back == bytes);
  }
}

// A file read while it is written: the pages written back are dropped only below what
// its readers have read (readUpTo), never a page a reader still has to read; a reader
// that catches up lets the next wait (or finish()) drop the rest behind it. A table of
// readers' positions, as the writer's waits see them.
TEST(Files, WriteBehindDropsPagesOnlyBehindItsReaders) {
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  constexpr int64_t kStep = plat::kWriteBehindStep;
  constexpr int64_t kSize = plat::kWriteBehindWindow + 4 * kStep;
  const std::string bytes = patternBytes(static_cast<size_t>(kSize));
  struct Case {
    const char* name;
    int64_t readWhileWriting;  // the readers' position while the file is written
    int64_t readAtFinish;      // and when finish() is called
    int64_t keptBelow;         // the first step at or above this offset is still cached
  } cases[] = {
      {"no reader has read", 0, 0, 0},
      {"the readers are one step in", kStep, kStep, kStep},
      {"the readers are behind, then catch up", kStep, kSize, kSize},
      {"the readers keep up", kSize, kSize, kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "read-while-written";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int64_t readers = c.readWhileWriting;
    const uint64_t droppedBefore = plat::writeBehindDroppedBytes();
    plat::WriteBehind behind(fd, plat::WriteBehind::Pages::kDrop, [&] { return readers; });
    for (int64_t at = 0; at < kSize; at += 1 << 20) ASSERT_EQ(behind.write(bytes.data() + at, 1 << 20), 0);
    readers = c.readAtFinish;
    EXPECT_EQ(behind.finish(), 0);
    // The writer lets go of exactly the pages below the readers (the hook counts what it
    // asked to drop; the kernel may still reclaim other cached pages on its own under
    // memory pressure, so pages not yet read are not counted with mincore).
    EXPECT_EQ(plat::writeBehindDroppedBytes() - droppedBefore, static_cast<uint64_t>(c.keptBelow));
    for (int64_t at = 0; at + kStep <= c.keptBelow; at += kStep) {
      SCOPED_TRACE("step at " + std::to_string(at >> 20) + " MiB");
      EXPECT_EQ(residentPages(fd, at, kStep), 0u);
    }
    ::close(fd);
    std::string back;
    ASSERT_EQ(plat::readFile(path, back), 0);
    EXPECT_TRUE(back == bytes);
  }
}

// A write-back that fails (the fault hook stands for the disk's I/O error) fails the
// write that waited for it, once a range is more than the window behind, and finish();
// a descriptor that is no regular file is written without write-back.
TEST(Files, WriteBehindReportsAFailedWriteBackAndPassesOtherDescriptors) {
  plat::testing::TempDir dir;
  if (!inMemoryFileSystem(dir.path())) {
    const std::string path = dir / "failing";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    plat::setWriteBehindFault(EIO);
    plat::WriteBehind behind(fd);
    const std::string piece = patternBytes(static_cast<size_t>(plat::kWriteBehindStep));
    int err = 0;
    int64_t failedAt = -1;
    for (int i = 0; i < 16 && err == 0; ++i) {
      err = behind.write(piece.data(), piece.size());
      if (err != 0) failedAt = behind.written();
    }
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(failedAt, plat::kWriteBehindWindow + plat::kWriteBehindStep);
    EXPECT_EQ(behind.finish(), EIO);
    plat::setWriteBehindFault(0);
    ::close(fd);
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big = patternBytes(static_cast<size_t>(2 * plat::kWriteBehindStep));
  std::string got;
  std::thread reader([&] { plat::readAll(fds[0], got); });
  const uint64_t starts = plat::writeBehindStarts();
  {
    plat::WriteBehind behind(fds[1]);
    EXPECT_EQ(behind.write(big.data(), big.size()), 0);
    EXPECT_EQ(behind.finish(), 0);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == big);
  EXPECT_EQ(plat::writeBehindStarts(), starts);
}

// A long file has its data flushed ahead while it is written, each time a flush step
// more was written back (one flush at a time, so a flush still running when the next
// step is reached lets that step go), and finish() waits for the flush that runs: after
// it none starts. A file that never gets a flush step written back has none, and
// finish() starts none either (the caller's own flush follows it). Every byte is kept.
TEST(Files, WriteBehindFlushesAheadEachFlushStepAndFinishWaitsForTheLast) {
  constexpr int64_t kStep = plat::kWriteBehindStep;
  constexpr int64_t kWindow = plat::kWriteBehindWindow;
  constexpr int64_t kFlushStep = plat::kWriteBehindFlushStep;
  struct Case {
    const char* name;
    int64_t size;
    uint64_t least, most;
  } cases[] = {
      // The writes' waits reach a flush step written back less a step: no flush.
      {"a flush step written back less a step", kWindow + kFlushStep - kStep, 0, 0},
      // They reach one flush step written back, then two.
      {"two flush steps written back", kWindow + 2 * kFlushStep, 1, 2},
  };
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs has no write-back";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string piece = patternBytes(static_cast<size_t>(kStep));
    const std::string path = dir / "flushed";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t flushes = plat::writeBehindFlushes();
    const uint64_t counted = plat::flushCount();
    {
      plat::WriteBehind behind(fd);
      for (int64_t at = 0; at < c.size; at += kStep) ASSERT_EQ(behind.write(piece.data(), piece.size()), 0);
      EXPECT_EQ(behind.finish(), 0);
      const uint64_t ran = plat::writeBehindFlushes() - flushes;
      EXPECT_GE(ran, c.least);
      EXPECT_LE(ran, c.most);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(plat::writeBehindFlushes() - flushes, ran) << "a flush ran after finish()";
    }
    EXPECT_EQ(plat::flushCount(), counted) << "the flushes ahead are no flush a durability rests on";
    ::close(fd);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    std::string back(piece.size(), '\0');
    int64_t total = 0;
    for (ssize_t n; (n = plat::readSome(in, back.data(), back.size())) > 0; total += n)
      ASSERT_TRUE(n == static_cast<ssize_t>(back.size()) && back == piece) << "at " << total;
    ::close(in);
    EXPECT_EQ(total, c.size);
  }
}

// A flush ahead that fails (the fault hook stands for the disk's I/O error) is reported
// once: by the write that would start the next flush, or by finish() when the writer
// got no further, so that the writer learns it although the flush ran through an open
// file of its own.
TEST(Files, WriteBehindReportsAFailedFlushAheadOnce) {
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs has no write-back";
  for (const int64_t size : {plat::kWriteBehindWindow + 2 * plat::kWriteBehindFlushStep,
                             plat::kWriteBehindWindow + 3 * plat::kWriteBehindFlushStep}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "failing-flush";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string piece = patternBytes(static_cast<size_t>(plat::kWriteBehindStep));
    plat::setWriteBehindFlushFault(EIO);
    const uint64_t flushes = plat::writeBehindFlushes();
    std::vector<int> errors;
    {
      plat::WriteBehind behind(fd);
      // A writer stops at its first failure, then finishes.
      for (int64_t at = 0; at < size && errors.empty(); at += plat::kWriteBehindStep)
        if (const int err = behind.write(piece.data(), piece.size())) errors.push_back(err);
      if (const int err = behind.finish()) errors.push_back(err);
    }
    plat::setWriteBehindFlushFault(0);
    ::close(fd);
    EXPECT_GE(plat::writeBehindFlushes() - flushes, 1u);
    EXPECT_EQ(errors, std::vector<int>{EIO});
  }
}

// A writer's flushes ahead all run on one thread of its own, started at the first of
// them and ended by finish(): a 1 GiB version has sixteen, and a thread started for each
// is sixteen thread starts per add. The writer pauses after each flush step so that the
// flush it started ends before the next step (one at a time: a step reached while a
// flush runs starts none), and so the file gets one flush ahead per step.
TEST(Files, WriteBehindRunsAWritersFlushesAheadOnOneThread) {
  constexpr int64_t kStep = plat::kWriteBehindStep;
  constexpr int64_t kFlushStep = plat::kWriteBehindFlushStep;
  constexpr int64_t kSize = plat::kWriteBehindWindow + 3 * kFlushStep;
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs has no write-back";
  const std::string piece = patternBytes(static_cast<size_t>(kStep));
  const std::string path = dir / "flushed-on-one-thread";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const uint64_t flushes = plat::writeBehindFlushes();
  const uint64_t threads = plat::writeBehindFlushThreads();
  {
    plat::WriteBehind behind(fd);
    for (int64_t at = 0; at < kSize; at += kStep) {
      ASSERT_EQ(behind.write(piece.data(), piece.size()), 0);
      if ((at + kStep) % kFlushStep == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(behind.finish(), 0);
  }
  ::close(fd);
  const uint64_t ran = plat::writeBehindFlushes() - flushes;
  EXPECT_GE(ran, 2u);
  EXPECT_EQ(plat::writeBehindFlushThreads() - threads, 1u) << ran << " flushes ahead";
}

// A reader past its first step has the next window asked for: pages of a file that
// is not in the page cache arrive there ahead of the reader (mincore, polled: the
// kernel reads them in the background); a reader still in its first step asks nothing.
TEST(Files, ReadAheadBringsTheNextWindowInOnlyPastTheFirstStep) {
  plat::testing::TempDir dir;
  if (inMemoryFileSystem(dir.path())) GTEST_SKIP() << "tmpfs keeps every page in memory";
  constexpr int64_t kStep = plat::kWriteBehindStep;
  constexpr int64_t kSize = kStep + plat::kReadAheadWindow + kStep;
  const std::string path = dir / "cold";
  {
    const std::string bytes = patternBytes(static_cast<size_t>(kSize));
    ASSERT_EQ(plat::writeFileAtomic(path, bytes, 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto dropAll = [&] { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); };
  auto residentAfter = [&](int64_t offset, int64_t length, size_t want) {
    size_t resident = 0;
    for (int i = 0; i < 200 && (resident = residentPages(fd, offset, length)) < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return resident;
  };
  const size_t windowPages = static_cast<size_t>(plat::kReadAheadWindow / ::sysconf(_SC_PAGESIZE));

  dropAll();
  {
    plat::ReadAhead early(fd);
    early.noteRead(kStep - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(residentPages(fd, kStep, plat::kReadAheadWindow), 0u);
  }
  dropAll();
  plat::ReadAhead ahead(fd);
  ahead.noteRead(kStep);
  EXPECT_EQ(residentAfter(kStep, plat::kReadAheadWindow, windowPages), windowPages);
  ::close(fd);
}

}  // namespace

// A pending file takes its target's place only on commit: until then (and after a
// discard) the target keeps its bytes; the new file gets the replaced file's mode, or
// the given mode less the umask; a symbolic link stays a link to the replaced file.
TEST(Files, PendingFileReplacesItsTargetOnlyOnCommit) {
  plat::testing::TempDir dir;
  const std::string target = dir / "keep.txt";
  ASSERT_EQ(plat::writeFileAtomic(target, "old", 0640, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  const mode_t mask = ::umask(027);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{mask};
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.insert(e.path().filename());
    return out;
  };
  auto read = [](const std::string& path) {
    std::string bytes;
    plat::readFile(path, bytes);
    return bytes;
  };
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  {
    plat::PendingFile pending;
    ASSERT_EQ(pending.open(target), 0);
    ASSERT_EQ(plat::writeAll(pending.fd(), "partial"), 0);
    EXPECT_EQ(pending.temporaryPath().rfind(dir / ".keep.txt.part-", 0), 0u) << pending.temporaryPath();
    EXPECT_EQ(read(target), "old");
  }  // never committed
  EXPECT_EQ(names(), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(read(target), "old");

  plat::PendingFile replacing;
  ASSERT_EQ(replacing.open(target), 0);
  ASSERT_EQ(plat::writeAll(replacing.fd(), "new"), 0);
  ASSERT_EQ(replacing.commit(), 0);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"keep.txt"}));

  const std::string fresh = dir / "fresh.bin";
  plat::PendingFile creating;
  ASSERT_EQ(creating.open(fresh, 0666), 0);
  ASSERT_EQ(creating.commit(), 0);
  EXPECT_EQ(modeOf(fresh), 0640u);  // 0666 less the umask 027

  const std::string link = dir / "link.txt";
  ASSERT_EQ(::symlink("keep.txt", link.c_str()), 0);
  plat::PendingFile through;
  ASSERT_EQ(through.open(link), 0);
  ASSERT_EQ(plat::writeAll(through.fd(), "through the link"), 0);
  ASSERT_EQ(through.commit(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(target), "through the link");
}
