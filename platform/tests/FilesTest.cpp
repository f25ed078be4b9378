// File helpers: bounded reads, durable replacement under concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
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
  ASSERT_EQ(plat::writeFileAtomic(path, std::string(1000, 'x')), 0);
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
  ASSERT_EQ(plat::writeFileAtomic(path, "old", 0600), 0);
  ASSERT_EQ(plat::writeFileAtomic(path, "new", 0640), 0);
  std::string bytes;
  ASSERT_EQ(plat::readFile(path, bytes), 0);
  EXPECT_EQ(bytes, "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_NE(plat::writeFileAtomic(dir / "no-such-folder/file", "x"), 0);
}

// Threads of one process replacing the same file: every call succeeds and the file
// always holds one whole write, never a mix or a half.
TEST(Files, ConcurrentAtomicWritersNeverShareATemporaryFile) {
  plat::testing::TempDir dir;
  const std::string path = dir / "index";
  constexpr int kThreads = 6, kWrites = 40;
  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i) written.insert(std::string(4096 + 512 * t, static_cast<char>('a' + t)) + std::to_string(i));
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
        if (plat::writeFileAtomic(path, std::string(4096 + 512 * t, static_cast<char>('a' + t)) + std::to_string(i)) != 0)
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

}  // namespace
