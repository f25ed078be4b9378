// The version files a process keeps open between reads (StorageFileOps::KeptFile): a
// kept descriptor is read only while the path still names the same file, whatever
// another process (a shell's mv, rm, printf, touch) did to it; a removed file's disk
// space is not held past the bounds the header gives (checked in /proc/self/fd, where a
// removed file still open shows as "(deleted)"); readers at once share a kept one, and a
// handed-out descriptor and a forked child never do.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ArchiveStoreFixture.h"
#include "ArchiveTestSupport.h"
#include "FileOps.h"
#include "VersionFile.h"
#include "platform/FolderTree.h"

namespace {

using StorageFileOps::KeptFile;

// A path quoted for the shell.
std::string q(const std::string& s) { return archtest::quoted(s); }

// What `cat` (another process) reads at the path.
std::string catOf(const std::string& path) { return plat::testing::outputOf("cat " + q(path)); }

// The whole file through the kept descriptor, read as ExistingVersion reads (pread).
std::string preadAll(const KeptFile& f) {
  std::string out(static_cast<size_t>(f.Size()), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(f.Fd(), &out[got], out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Descriptors of this process that still hold a removed file whose last name began with
// the prefix (a path, or a folder's path with its slash).
int heldRemoved(const std::string& prefix) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const std::string name(target);
    const std::string mark = " (deleted)";
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= mark.size() &&
        name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
      ++count;
  }
  ::closedir(d);
  return count;
}

class KeptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeptFile::mvSetIdleLimitMs(StorageFileOps::kKeptFileIdleMs);
    folder_ = dir_.path() + "/00001a2b";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    path_ = folder_ + "/00000001.txt";
    ASSERT_TRUE(archtest::writeWhole(path_, "first version"));
  }
  void TearDown() override {
    StorageFileOps::ForgetKeptFilesIn(folder_);
    KeptFile::mvSetIdleLimitMs(StorageFileOps::kKeptFileIdleMs);
  }

  // Opens and reads the path as a reader does, then lets the file be kept.
  int openAndRead(const std::string& path, std::string& bytes) {
    KeptFile f;
    const int err = f.Open(path);
    if (err == 0) bytes = preadAll(f);
    return err;
  }

  archtest::TempDir dir_;
  std::string folder_, path_;
};

// Another process's change of what the path names is seen at the next open: the kept
// descriptor is taken again only when nothing changed, and the bytes read are always
// the ones `cat` reads.
TEST_F(KeptFileTest, AKeptFileIsTakenAgainOnlyWhileItsPathNamesTheSameFile) {
  const std::string other = folder_ + "/ver123456";
  const struct {
    const char* name;
    std::string shell;
    int error;
    bool takenAgain;
  } cases[] = {
      {"nothing changed", "true", 0, true},
      {"nothing changed again", "true", 0, true},
      {"another file renamed over it (a replacement)",
       "printf 'the replacement' > " + q(other) + " && mv -f " + q(other) + " " + q(path_), 0, false},
      {"an unchanged replacement", "true", 0, true},
      {"removed and made again with the same length",
       "rm -f " + q(path_) + " && printf 'THE REPLACEMENT' > " + q(path_), 0, false},
      {"its times set (same file)", "touch -d '2001-02-03 04:05:06' " + q(path_), 0, false},
      {"removed", "rm -f " + q(path_), ENOENT, false},
      {"made again", "printf 'third' > " + q(path_), 0, false},
      {"a folder renamed over the folder",
       "mv " + q(folder_) + " " + q(folder_ + ".aside") + " && mkdir " + q(folder_) + " && printf 'fourth' > " +
           q(path_),
       0, false},
  };
  std::string bytes;
  ASSERT_EQ(openAndRead(path_, bytes), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(archtest::run(c.shell), 0);
    const uint64_t opens = KeptFile::mullOpens(), again = KeptFile::mullTakenAgain();
    bytes.clear();
    EXPECT_EQ(openAndRead(path_, bytes), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(bytes, catOf(path_));
    EXPECT_EQ(KeptFile::mullTakenAgain() - again, c.takenAgain ? 1u : 0u);
    EXPECT_EQ(KeptFile::mullOpens() - opens, c.takenAgain ? 0u : 1u);
  }
  EXPECT_EQ(heldRemoved(path_), 0);
}

// Given the open folder that holds it, the file is looked up in that folder (its last
// name), not by the whole path: after the folder was moved (by `mv`, another process)
// the old path names nothing, and the file is still found through the open folder, kept
// (taken again) or opened anew, without a walk of the path.
TEST_F(KeptFileTest, TheFileIsLookedUpInTheOpenFolderGiven) {
  std::string bytes;
  ASSERT_EQ(openAndRead(path_, bytes), 0);  // kept now
  const int folderFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  const std::string moved = folder_ + ".moved";
  ASSERT_EQ(archtest::run("mv " + q(folder_) + " " + q(moved)), 0);
  const struct {
    const char* name;
    bool forgetKept;  // the kept descriptors are let go first: a new open
    bool takenAgain;
  } cases[] = {
      {"kept descriptor taken again", false, true},
      {"opened anew", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.forgetKept) StorageFileOps::ForgetKeptFilesIn(folder_);
    const uint64_t opens = KeptFile::mullOpens(), again = KeptFile::mullTakenAgain(), walks = KeptFile::mullPathWalks();
    {
      KeptFile f;
      ASSERT_EQ(f.Open(path_, folderFd), 0);
      EXPECT_EQ(preadAll(f), "first version");
    }
    EXPECT_EQ(KeptFile::mullTakenAgain() - again, c.takenAgain ? 1u : 0u);
    EXPECT_EQ(KeptFile::mullOpens() - opens, c.takenAgain ? 0u : 1u);
    EXPECT_EQ(KeptFile::mullPathWalks() - walks, 0u);
  }
  // Without the folder the path is walked, and names nothing now.
  const uint64_t walks = KeptFile::mullPathWalks();
  KeptFile f;
  EXPECT_EQ(f.Open(path_), ENOENT);
  EXPECT_EQ(KeptFile::mullPathWalks() - walks, 1u);
  ::close(folderFd);
  StorageFileOps::ForgetKeptFilesIn(folder_);
  ASSERT_EQ(::rename(moved.c_str(), folder_.c_str()), 0);
}

// A kept file that is removed holds its disk space only within the bounds: this
// process's own removals and renames in the folder, and its exclusive folder lock, let
// it go at once; another process's removal at the next open of the path, or once the
// file was unused longer than the idle limit (at the next open of any file).
TEST_F(KeptFileTest, ARemovedFileIsNotHeldPastItsBounds) {
  const std::string elsewhere = dir_.path() + "/elsewhere.txt";
  ASSERT_TRUE(archtest::writeWhole(elsewhere, "another folder's file"));
  const struct {
    const char* name;
    std::function<void()> remove;
    bool heldAfterRemoval;  // still held until the next step of the case
    std::function<void()> next;
  } cases[] = {
      {"DeleteFile in this process", [&] { EXPECT_EQ(StorageFileOps::DeleteFile(path_), 0); }, false, [] {}},
      {"a rename over it in this process",
       [&] {
         ASSERT_TRUE(archtest::writeWhole(folder_ + "/verABCDEF", "new"));
         EXPECT_EQ(StorageFileOps::RenameReplace(folder_ + "/verABCDEF", path_), 0);
         ASSERT_EQ(::unlink(path_.c_str()), 0);  // the replacement goes too: the old file is what was kept
       },
       false, [] {}},
      {"moved aside in this process",
       [&] {
         std::string aside;
         EXPECT_EQ(StorageFileOps::MoveAsideNumbered(path_, "deleted", aside), 0);
         ASSERT_EQ(::unlink(aside.c_str()), 0);
       },
       false, [] {}},
      {"the folder locked exclusively in this process, then removed by rm",
       [&] {
         StorageFileOps::FolderLock lock;
         ASSERT_TRUE(lock.TryExclusive(folder_ + "/"));
         ASSERT_EQ(archtest::run("rm -f " + q(path_)), 0);
       },
       false, [] {}},
      {"rm in another process, then the path opened again", [&] { ASSERT_EQ(archtest::run("rm -f " + q(path_)), 0); },
       true,
       [&] {
         KeptFile f;
         EXPECT_EQ(f.Open(path_), ENOENT);
       }},
      {"rm in another process, then another file opened after the idle limit",
       [&] {
         KeptFile::mvSetIdleLimitMs(50);
         ASSERT_EQ(archtest::run("rm -f " + q(path_)), 0);
       },
       true,
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(120));
         std::string bytes;
         EXPECT_EQ(openAndRead(elsewhere, bytes), 0);
         EXPECT_EQ(bytes, "another folder's file");
         KeptFile::mvSetIdleLimitMs(StorageFileOps::kKeptFileIdleMs);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(archtest::writeWhole(path_, "a version to remove"));
    std::string bytes;
    ASSERT_EQ(openAndRead(path_, bytes), 0);
    ASSERT_EQ(bytes, "a version to remove");
    ASSERT_GE(KeptFile::muKept(), 1u);
    c.remove();
    if (HasFatalFailure()) return;
    ASSERT_NE(::access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(heldRemoved(folder_ + "/"), c.heldAfterRemoval ? 1 : 0);
    c.next();
    EXPECT_EQ(heldRemoved(folder_ + "/"), 0);
  }
}

// Only small files are kept: a larger one is opened and closed by each reader.
TEST_F(KeptFileTest, OnlySmallFilesAreKept) {
  const std::string large = folder_ + "/00000002.txt";
  ASSERT_TRUE(archtest::writeWhole(large, archtest::randomBytes(StorageFileOps::kMaxKeptFileBytes + 1, 5)));
  for (int round = 0; round < 3; ++round) {
    const uint64_t opens = KeptFile::mullOpens();
    std::string bytes;
    ASSERT_EQ(openAndRead(large, bytes), 0);
    EXPECT_EQ(bytes, catOf(large));
    EXPECT_EQ(KeptFile::mullOpens() - opens, 1u);
  }
  const uint64_t opens = KeptFile::mullOpens();
  std::string bytes;
  ASSERT_EQ(openAndRead(path_, bytes), 0);
  ASSERT_EQ(openAndRead(path_, bytes), 0);
  EXPECT_LE(KeptFile::mullOpens() - opens, 1u);  // the small one: opened at most once
}

// A reader's descriptor given to a caller (Handle) is at the reader's offset, the
// caller's reads go on from there, and it is closed when the reader ends: the next
// reader opens the file again and reads it from its start.
TEST_F(KeptFileTest, AHandedOutDescriptorGoesOnAtTheReadersOffsetAndIsNeverKept) {
  {
    ExistingVersion warm(path_, true);  // the file is kept after this reader
  }
  const uint64_t opens = KeptFile::mullOpens();
  {
    ExistingVersion reader(path_, true);
    EXPECT_EQ(KeptFile::mullOpens(), opens);  // taken again
    char head[6] = {};
    ASSERT_EQ(reader.Read(head, 5), 5u);
    EXPECT_STREQ(head, "first");
    const int fd = reader.Handle();
    char rest[32] = {};
    ASSERT_EQ(::read(fd, rest, sizeof rest - 1), 8);
    EXPECT_STREQ(rest, " version");
  }
  ExistingVersion next(path_, true);
  EXPECT_EQ(KeptFile::mullOpens() - opens, 1u);
  char all[32] = {};
  ASSERT_EQ(next.Read(all, sizeof all - 1), 13u);
  EXPECT_STREQ(all, "first version");
  EXPECT_EQ(next.Size(), 13u);
}

// Two readers at once have descriptors of their own (their reads never meet), and one
// of them is kept afterwards.
TEST_F(KeptFileTest, ReadersAtOnceHaveDescriptorsOfTheirOwn) {
  { ExistingVersion warm(path_, true); }
  const size_t kept = KeptFile::muKept();
  {
    ExistingVersion a(path_, true), b(path_, true);
    EXPECT_NE(a.Handle(), b.Handle());
    char x[32] = {}, y[32] = {};
    ASSERT_EQ(a.Read(x, 5), 5u);
    ASSERT_EQ(b.Read(y, sizeof y - 1), 13u);
    EXPECT_STREQ(x, "first");
    EXPECT_STREQ(y, "first version");
  }
  {
    ExistingVersion a(path_, true), b(path_, true);
    char x[32] = {}, y[32] = {};
    ASSERT_EQ(a.Read(x, 5), 5u);
    ASSERT_EQ(b.Read(y, 3), 3u);
    ASSERT_EQ(a.Read(x + 5, 8), 8u);
    ASSERT_EQ(b.Read(y + 3, 10), 10u);
    EXPECT_STREQ(x, "first version");
    EXPECT_STREQ(y, "first version");
  }
  EXPECT_EQ(KeptFile::muKept(), kept);
}

// Readers of a kept file at once (as conversations reading the same small document)
// share its kept descriptor: none of them opens the file, each reads the whole file with
// pread at its own offset, and a reader that hands its descriptor out gets one of its own
// whose offset the others never see.
TEST_F(KeptFileTest, ReadersAtOnceShareTheKeptDescriptor) {
  std::string bytes;
  ASSERT_EQ(openAndRead(path_, bytes), 0);  // kept from here on
  const size_t kept = KeptFile::muKept();
  const uint64_t opens = KeptFile::mullOpens(), again = KeptFile::mullTakenAgain();
  {
    ExistingVersion a(path_, true), b(path_, true), c(path_, true);
    EXPECT_EQ(KeptFile::mullOpens(), opens);
    EXPECT_EQ(KeptFile::mullTakenAgain() - again, 3u);
    char x[32] = {}, y[32] = {}, z[32] = {};
    ASSERT_EQ(a.Read(x, 5), 5u);
    ASSERT_EQ(b.Read(y, 3), 3u);
    // c hands its descriptor out and moves its offset: a and b read on unmoved.
    ASSERT_EQ(c.Read(z, 6), 6u);
    const int own = c.Handle();
    ASSERT_GE(own, 0);
    ASSERT_EQ(::read(own, z + 6, sizeof z - 7), 7);
    ASSERT_EQ(a.Read(x + 5, 8), 8u);
    ASSERT_EQ(b.Read(y + 3, 10), 10u);
    EXPECT_STREQ(x, "first version");
    EXPECT_STREQ(y, "first version");
    EXPECT_STREQ(z, "first version");
    EXPECT_EQ(z, catOf(path_));
  }
  // Still one kept descriptor, taken again by the next reader.
  EXPECT_EQ(KeptFile::muKept(), kept);
  ASSERT_EQ(openAndRead(path_, bytes), 0);
  EXPECT_EQ(bytes, "first version");
  EXPECT_EQ(KeptFile::mullOpens() - opens, 1u);  // the handed-out descriptor only
  EXPECT_EQ(heldRemoved(path_), 0);
}

// A forked child opens the file itself (its copy of the parent's descriptor shares the
// parent's open file), and the parent's kept descriptor still serves the parent.
TEST_F(KeptFileTest, AForkedChildNeverReadsThroughItsParentsKeptFile) {
  { ExistingVersion warm(path_, true); }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      const uint64_t opens = KeptFile::mullOpens(), again = KeptFile::mullTakenAgain();
      ExistingVersion child(path_, true);
      char all[32] = {};
      if (child.Read(all, sizeof all - 1) != 13u || std::string(all) != "first version") code = 1;
      if (KeptFile::mullOpens() != opens + 1 || KeptFile::mullTakenAgain() != again) code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const uint64_t again = KeptFile::mullTakenAgain();
  ExistingVersion parent(path_, true);
  EXPECT_EQ(KeptFile::mullTakenAgain() - again, 1u);
  char all[32] = {};
  EXPECT_EQ(parent.Read(all, sizeof all - 1), 13u);
}

// Through the store: a version read again is taken again; replaced or removed by
// another process, it is read as it is now (or not found); compressed, deleted or
// replaced by this process, its kept descriptor goes at once.
class KeptVersionStoreTest : public storetest::ArchiveStoreFixture {};

TEST_F(KeptVersionStoreTest, AVersionIsReadAsThePathNamesItNow) {
  addVersion(1, "version one");
  addVersion(2, "version two");
  const std::string v1 = file("00000001.txt");
  ASSERT_EQ(readVersion(1), "version one");
  uint64_t again = KeptFile::mullTakenAgain();
  ASSERT_EQ(readVersion(1), "version one");
  EXPECT_EQ(KeptFile::mullTakenAgain() - again, 1u);

  // Another process renames another file over the version.
  const std::string made = file("verXYZXYZ");
  ASSERT_EQ(archtest::run("printf 'replaced one' > " + q(made) + " && mv -f " + q(made) + " " + q(v1)), 0);
  EXPECT_EQ(readVersion(1), catOf(v1));
  EXPECT_EQ(readVersion(1), "replaced one");

  // Another process removes it: not found, and not held.
  ASSERT_EQ(archtest::run("rm -f " + q(v1)), 0);
  EXPECT_COM_ERROR(readVersion(1), E_ZLC_FILE_NOT_FOUND, "*");
  EXPECT_EQ(heldRemoved(v1), 0);

  // This process deletes the document: nothing of the folder stays held.
  ASSERT_EQ(readVersion(2), "version two");
  EXPECT_GE(KeptFile::muKept(), 1u);
  {
    auto s = open();
    s->DeleteArchive();
    s->EndOperation();
  }
  // (The parsed-index cache keeps index.xml's descriptor by its own bounds: version files only.)
  EXPECT_EQ(heldRemoved(file("0000")), 0);
}

}  // namespace

namespace {

// Descriptors of this process whose file's name (removed or not) begins with the prefix.
int heldUnder(const std::string& prefix) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).compare(0, prefix.size(), prefix) == 0) ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace

// A tree removed through the platform (as a vault's folders are when the vault is
// removed) is let go of first: no open folder or index kept between uses stays open
// below it, by this process's own descriptor table; what is kept elsewhere stays.
TEST(KeptUnderARemovedTree, NothingStaysOpenBelowIt) {
  plat::testing::TempDir dir;
  const std::string vault = dir.path() + "/vault", other = dir.path() + "/other";
  for (const std::string& folder : {vault, vault + "/a", vault + "/a/doc", other})
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  ASSERT_TRUE(plat::testing::writeWhole(vault + "/a/doc/index.xml", "<index/>\n"));
  ASSERT_TRUE(plat::testing::writeWhole(other + "/index.xml", "<index/>\n"));
  for (const std::string& folder : {vault + "/a/doc", other}) {
    StorageFileOps::FolderLock lock;
    ASSERT_TRUE(lock.Shared(folder));
    lock.Release();  // kept open
    KeptFile index;
    ASSERT_EQ(index.Open(folder + "/index.xml"), 0);
    index.Close();  // kept open
  }
  ASSERT_GE(heldUnder(vault + "/"), 2);
  ASSERT_GE(heldUnder(other), 2);
  ASSERT_TRUE(plat::removeTreeBelow(dir.path(), "vault"));
  EXPECT_EQ(heldUnder(vault + "/"), 0);
  EXPECT_GE(heldUnder(other), 2);
}

// Readers that hold a folder of the tree while it is removed share one open folder; once
// the last of them lets go, it is closed instead of kept, and a later lock of another
// folder at the same path opens that folder.
TEST(KeptUnderARemovedTree, AFolderHeldDuringTheRemovalIsClosedByItsLastReader) {
  plat::testing::TempDir dir;
  const std::string vault = dir.path() + "/vault", doc = vault + "/doc";
  for (const std::string& folder : {vault, doc}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  {
    StorageFileOps::FolderLock first, second;
    ASSERT_TRUE(first.Shared(doc));
    const uint64_t joined = StorageFileOps::FolderLock::mullFoldersJoined();
    ASSERT_TRUE(second.Shared(doc));
    ASSERT_EQ(StorageFileOps::FolderLock::mullFoldersJoined() - joined, 1u);
    ASSERT_EQ(heldUnder(vault + "/"), 1);
    ASSERT_TRUE(plat::removeTreeBelow(dir.path(), "vault"));
    // Removed but held: the readers' open folder stays until they let go.
    EXPECT_EQ(heldUnder(vault + "/"), 1);
    ASSERT_EQ(::mkdir(vault.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(doc.c_str(), 0755), 0);
    // The path names another folder now: a new reader opens it, never joins the removed one.
    StorageFileOps::FolderLock third;
    const uint64_t joinedBefore = StorageFileOps::FolderLock::mullFoldersJoined();
    ASSERT_TRUE(third.Shared(doc));
    EXPECT_EQ(StorageFileOps::FolderLock::mullFoldersJoined(), joinedBefore);
    EXPECT_NE(third.Fd(), first.Fd());
    third.Release();
    first.Release();
    EXPECT_EQ(heldUnder(vault + "/"), 2);  // the removed folder (second holds it) and the kept new one
  }
  EXPECT_EQ(heldUnder(vault + "/"), 1);  // the removed folder is closed, the new one kept
}
