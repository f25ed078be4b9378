// A new document stored as a fetch from another server stores it (UpdateArchive of a
// document not here, one version with its identifier and date, stored and closed) is
// built beside its place and renamed in whole. A process killed (SIGKILL) at any moment
// of it leaves either no document or the whole one: never a folder without its index,
// an index naming a version whose bytes are not all there, or a mark; and the build
// folder a kill leaves is gone once the document is opened or created again.
//
// Two tables: a child killed by a real SIGKILL from this process at random moments while
// it stores document after document, and a child that ends itself at each named step of
// the build (ArchiveStore's test points), then the document stored again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Archive.h"
#include "ArchiveStore.h"
#include "ArchiveTestSupport.h"
#include "platform/ResultCodes.h"

namespace {

using plat::ComPtr;

constexpr DATE kDate = 45000.5;

// The bytes of document `id`: sizes from 1 byte to 256 KiB, so a kill finds some in
// their write and some in their flushes.
std::string contentOf(uint32_t id) {
  const size_t size = 1 + (static_cast<size_t>(id) * 104729u) % (256u * 1024u);
  return archtest::randomBytes(size, id);
}

std::string pathOf(const std::string& root, uint32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "/%08x.bin", id);
  return root + name;
}

// Stores document `id` as ItemFetch does; S_OK or the first failure.
HRESULT storeFetched(const std::string& root, uint32_t id) {
  auto a = ComPtr<Archive>::attach(new Archive());
  int64_t unused = -1, fd = -1;
  HRESULT hr = a->UpdateArchive(pathOf(root, id), "fetched.bin", &unused);
  if (hr == S_OK) hr = a->UpdateVersion(1, 1000 + id, kDate + id, &fd);
  if (hr == S_OK && !archtest::writeAllFd(static_cast<int>(fd), contentOf(id))) hr = E_FAIL;
  if (hr == S_OK) hr = a->StoreVersion();
  if (hr == S_OK) hr = a->CloseOperation();
  return hr;
}

// What reading document `id` finds: "absent" (no folder), "whole" (version 1 reads back
// with its bytes and identifier, and the folder holds nothing but the index and the
// version's file), or what is wrong with it.
std::string stateOf(const std::string& root, uint32_t id) {
  char folder[32];
  std::snprintf(folder, sizeof folder, "/%08x", id);
  struct stat st {};
  if (::lstat((root + folder).c_str(), &st) != 0) return "absent";
  std::set<std::string> names;
  if (DIR* d = ::opendir((root + folder).c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  if (names != std::set<std::string>{"index.xml", "00000001.bin"}) {
    std::string listed;
    for (const std::string& n : names) listed += " " + n;
    return "folder holds:" + listed;
  }
  auto a = ComPtr<Archive>::attach(new Archive());
  int64_t size = -1;
  const HRESULT hr = a->GetFile(pathOf(root, id), 1, 1000 + id, &size);
  if (hr != S_OK) return "version 1 cannot be opened: " + std::to_string(hr);
  const std::string want = contentOf(id);
  if (size != static_cast<int64_t>(want.size())) return "size " + std::to_string(size);
  std::string got(want.size(), '\0');
  ULONG read = 0;
  if (a->ReadFile(got.data(), static_cast<ULONG>(got.size()), &read) != S_OK || read != got.size() || got != want)
    return "bytes differ";
  a->CloseOperation();
  return "whole";
}

// The entries of the root that are not document folders (a build folder left over).
std::vector<std::string> strayEntries(const std::string& root) {
  std::vector<std::string> stray;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n.size() != 8 || n.find_first_not_of("0123456789abcdef") != std::string::npos) stray.push_back(n);
    }
    ::closedir(d);
  }
  return stray;
}

// Runs the body in a child process; its exit code (128 + the signal when killed).
int exitCodeInChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the child's reports ("s<id>\n" as it begins a document, "d<id>\n" once it is
// stored) that are there within `waitMs`; false when none came.
bool readReports(int fd, int waitMs, uint32_t& begun, uint32_t& done) {
  bool any = false;
  char buffer[4096];
  static std::string pending;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, waitMs) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    any = true;
    waitMs = 0;
  }
  size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(pending.substr(1, end - 1)));
    if (pending[0] == 'f') ADD_FAILURE() << "the child's store failed with " << std::hex << id;
    (pending[0] == 's' ? begun : done) = id;
    pending.erase(0, end + 1);
  }
  return any;
}

TEST(FetchedDocumentKills, ARealKillAtAnyMomentLeavesNoDocumentOrTheWholeOne) {
  archtest::TempDir root;
  std::mt19937 random(20261218);
  constexpr int kKills = 40;
  uint32_t next = 1, killedInside = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const uint32_t first = next;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(reports[0]);
      for (uint32_t id = first;; ++id) {
        const std::string begin = "s" + std::to_string(id) + "\n";
        (void)!::write(reports[1], begin.data(), begin.size());
        const HRESULT hr = storeFetched(root.path(), id);
        if (hr != S_OK) {
          const std::string failed = "f" + std::to_string(static_cast<uint32_t>(hr)) + "\n";
          (void)!::write(reports[1], failed.data(), failed.size());
          ::_exit(3);
        }
        const std::string done = "d" + std::to_string(id) + "\n";
        (void)!::write(reports[1], done.data(), done.size());
      }
    }
    ::close(reports[1]);
    // The child is killed after a random number of documents begun and a random
    // moment more (a document takes a few milliseconds).
    uint32_t begun = 0, done = 0;
    const uint32_t after = first + std::uniform_int_distribution<uint32_t>(0, 4)(random);
    while (begun < after)
      ASSERT_TRUE(readReports(reports[0], 5000, begun, done)) << "the child reported nothing for 5 s";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself (a failed store) with " << status;
    readReports(reports[0], 0, begun, done);
    ::close(reports[0]);
    if (done < begun) ++killedInside;
    // Every document stored before reads back whole; the one being stored is either
    // absent or whole.
    for (uint32_t id = first; id < begun; ++id) EXPECT_EQ(stateOf(root.path(), id), "whole") << "document " << id;
    const std::string inFlight = stateOf(root.path(), begun);
    EXPECT_TRUE(inFlight == "absent" || inFlight == "whole") << "document " << begun << ": " << inFlight;
    // The next open of the document (every other kill: a read of it, which finds it
    // absent) or the next store of it (a fetch tried again) removes what the kill left.
    if (inFlight == "absent" && kill % 2 == 1) {
      auto a = ComPtr<Archive>::attach(new Archive());
      int64_t size = -1;
      EXPECT_EQ(a->GetFile(pathOf(root.path(), begun), 1, 0, &size), E_ZLC_FILE_NOT_FOUND);
      EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{}) << "after the open that followed kill " << kill;
    }
    if (inFlight == "absent") {
      EXPECT_EQ(storeFetched(root.path(), begun), S_OK);
      EXPECT_EQ(stateOf(root.path(), begun), "whole") << "document " << begun;
    }
    EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{}) << "after kill " << kill;
    next = begun + 1;
  }
  // Most kills land inside a document (between its begin and its end).
  EXPECT_GE(killedInside, static_cast<uint32_t>(kKills / 2));
}

// A child that ends itself at each named step of a build (the first time it is reached),
// then the parent's look and a store of the same document again.
TEST(FetchedDocumentKills, AKillAtEachStepOfTheBuildLeavesNoDocumentOrTheWholeOne) {
  struct Step {
    const char* name;
    const char* state;  // what the document is after the kill
    bool leftover;      // a build folder is left
  };
  const Step steps[] = {
      {"build:after-make", "absent", true},
      {"store:before-execute", "absent", true},
      {"store:after-execute", "absent", true},
      {"build:before-folder-sync", "absent", true},
      {"build:before-place", "absent", true},
      {"build:after-place", "whole", false},
      {"build:before-leftover-removal", "absent", true},
  };
  archtest::TempDir root;
  uint32_t id = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ++id;
    const bool removal = std::string(step.name) == "build:before-leftover-removal";
    if (removal) {
      // A build left by a kill, then a second process killed as it removes it.
      const int code = exitCodeInChild([&] {
        ArchiveStore::mvSetTestHook([](const char* at) {
          if (std::string(at) == "build:before-place") ::_exit(9);
        });
        storeFetched(root.path(), id);
      });
      ASSERT_EQ(code, 9);
    }
    const int code = exitCodeInChild([&] {
      ArchiveStore::mvSetTestHook([&](const char* at) {
        if (std::string(at) == step.name) ::_exit(9);
      });
      storeFetched(root.path(), id);
    });
    ASSERT_EQ(code, 9) << "the step was not reached";
    EXPECT_EQ(stateOf(root.path(), id), step.state);
    EXPECT_EQ(strayEntries(root.path()).size(), step.leftover ? 1u : 0u);
    if (std::string(step.state) == "absent") {
      EXPECT_EQ(storeFetched(root.path(), id), S_OK);
    }
    EXPECT_EQ(stateOf(root.path(), id), "whole");
    EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{});
  }
}

// A build that fails or is abandoned leaves nothing; one whose place was taken by
// another folder meanwhile fails and leaves that folder as it was.
TEST(FetchedDocumentKills, AnAbandonedOrDisplacedBuildLeavesNothing) {
  archtest::TempDir root;
  {
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t unused = -1, fd = -1;
    ASSERT_EQ(a->UpdateArchive(pathOf(root.path(), 7), "fetched.bin", &unused), S_OK);
    ASSERT_EQ(a->UpdateVersion(1, 1007, kDate, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), contentOf(7)));
    EXPECT_EQ(a->AbandonOperation(), S_OK);
  }
  EXPECT_EQ(stateOf(root.path(), 7), "absent");
  EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{});
  {
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t unused = -1, fd = -1;
    ASSERT_EQ(a->UpdateArchive(pathOf(root.path(), 8), "fetched.bin", &unused), S_OK);
    ASSERT_EQ(a->UpdateVersion(1, 1008, kDate, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), contentOf(8)));
    // Another process made the document's folder meanwhile (a backup file fetched).
    ASSERT_EQ(::mkdir((root.path() + "/00000008").c_str(), 0750), 0);
    archtest::writeWhole(root.path() + "/00000008/00000000.backup", "backup");
    EXPECT_EQ(a->CloseOperation(), E_ZLC_ARCHIVE_EXISTS);
  }
  EXPECT_EQ(archtest::readWhole(root.path() + "/00000008/00000000.backup"), "backup");
  EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{});
}

// Two versions of one new document fetched at once (two threads): the second waits for
// the first one's build and stores its version into the placed document.
TEST(FetchedDocumentKills, ASecondFetchOfTheSameNewDocumentWaitsForTheFirstBuild) {
  archtest::TempDir root;
  const std::string path = pathOf(root.path(), 9);
  std::atomic<bool> atPlace{false}, waiting{false}, release{false}, secondDone{false};
  const std::thread::id builder = std::this_thread::get_id();
  ArchiveStore::mvSetTestHook([&](const char* at) {
    if (std::string(at) == "build:waiting-for-another") waiting = true;
    if (std::string(at) != "build:before-place" || std::this_thread::get_id() != builder) return;
    atPlace = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  HRESULT second = E_FAIL;
  std::thread other([&] {
    while (!atPlace) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto a = ComPtr<Archive>::attach(new Archive());
    int64_t unused = -1, fd = -1;
    second = a->UpdateArchive(path, "fetched.bin", &unused);
    if (second == S_OK) second = a->UpdateVersion(2, 2009, kDate + 2, &fd);
    if (second == S_OK && !archtest::writeAllFd(static_cast<int>(fd), "second")) second = E_FAIL;
    if (second == S_OK) second = a->StoreVersion();
    if (second == S_OK) second = a->CloseOperation();
    secondDone = true;
  });
  std::thread releaser([&] {
    while (!waiting && !secondDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
  });
  EXPECT_EQ(storeFetched(root.path(), 9), S_OK);
  other.join();
  EXPECT_TRUE(waiting) << "the second fetch did not wait for the first one's build";
  releaser.join();
  ArchiveStore::mvSetTestHook(nullptr);
  EXPECT_EQ(second, S_OK);
  auto a = ComPtr<Archive>::attach(new Archive());
  int64_t size = -1;
  ASSERT_EQ(a->GetFile(path, 2, 2009, &size), S_OK);
  EXPECT_EQ(size, 6);
  a->CloseOperation();
  EXPECT_EQ(stateOf(root.path(), 9), "folder holds: 00000001.bin 00000002.bin index.xml");
  EXPECT_EQ(strayEntries(root.path()), std::vector<std::string>{});
}

}  // namespace
