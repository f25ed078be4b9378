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
        if (plat::writeFileAtomic(path, std::string(4096 + 512 * t, static_cast<char>('a' + t)) + std::to_string(i)) !=
            0)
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

// A pending file takes its target's place only on commit: until then (and after a
// discard) the target keeps its bytes; the new file gets the replaced file's mode, or
// the given mode less the umask; a symbolic link stays a link to the replaced file.
TEST(Files, PendingFileReplacesItsTargetOnlyOnCommit) {
  plat::testing::TempDir dir;
  const std::string target = dir / "keep.txt";
  ASSERT_EQ(plat::writeFileAtomic(target, "old", 0640), 0);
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
