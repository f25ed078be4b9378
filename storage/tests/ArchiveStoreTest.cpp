// The archive store of a document folder: set-up, new versions, readers, the identifier
// rules, references, locks, and recovery after failures and interrupted operations.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "ArchiveStoreFixture.h"
#include "FileOps.h"
#include "IndexAppend.h"

using namespace storetest;
using archtest::readWhole;
using archtest::writeWhole;

class ArchiveStoreTest : public ArchiveStoreFixture {};

TEST_F(ArchiveStoreTest, AddedVersionsAreStoredReadOnlyAndReadBack) {
  addVersion(1, "first");
  addVersion(2, std::string(20000, 'x'));
  EXPECT_EQ(readVersion(1), "first");
  EXPECT_EQ(readVersion(2), std::string(20000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat(file("00000002.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  VersionIndex idx = loadIndex();
  EXPECT_EQ(idx.mzGetFileName(), "Report.txt");
  EXPECT_EQ(idx.mdGetDate(2), 45000.5);
  auto s = open();
  EXPECT_EQ(s->GetHeadVersion(), 2);
  EXPECT_EQ(s->GetArchivePath(), folder());
  // Nothing but the index and the versions is left behind.
  s->EndOperation();
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  EXPECT_EQ(s->GetArchivePath(), "");
  EXPECT_EQ(codeOf([&] { s->GetHeadVersion(); }), E_ZLC_INVALID_OPERATION);
}

// A read looks its version file up in the document's folder, which the store holds open
// under its lock, not by walking the whole path again: the look at whether the kept
// descriptor is still the file's is one every get makes.
TEST_F(ArchiveStoreTest, AReadLooksTheVersionUpInTheFolderItHoldsOpen) {
  addVersion(1, "first");
  addVersion(2, "second");
  const uint64_t walks = StorageFileOps::KeptFile::mullPathWalks();
  for (int round = 0; round < 2; ++round) {  // opened, then taken again
    EXPECT_EQ(readVersion(1), "first");
    EXPECT_EQ(readVersion(2), "second");
  }
  EXPECT_EQ(StorageFileOps::KeptFile::mullPathWalks() - walks, 0u);
}

TEST_F(ArchiveStoreTest, SetUpOfMissingExistingAndStrayFolders) {
  EXPECT_EQ(codeOf([&] { open(false); }), E_ZLC_FILE_NOT_FOUND);
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  EXPECT_EQ(codeOf([&] { open(true)->EndOperation(); }), S_OK);  // an empty folder is made anew
  EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
  ASSERT_EQ(::unlink(indexPath().c_str()), 0);
  ASSERT_TRUE(writeWhole(file("stray"), "x"));
  EXPECT_EQ(codeOf([&] { open(true); }), E_ZLC_ARCHIVE_EXISTS);
  EXPECT_TRUE(exists("stray"));
}

TEST_F(ArchiveStoreTest, CreatedStoreDestroyedWithoutEndLeavesNoFolder) {
  {
    auto s = open(true);
    s->PrepareNewVersion(1, 45000.0, 7);
    s->WriteVersionData("abc", 3);
    s->StoreVersion();
  }
  EXPECT_FALSE(archtest::run("test -e " + archtest::quoted(folder())) == 0);
}

TEST_F(ArchiveStoreTest, DestroyWithoutEndUndoesNewVersionAndIndexRewrite) {
  addVersion(1, "one");
  std::string before = readWhole(indexPath());
  {
    auto s = open();
    s->PrepareNewVersion(2, 45001.0, 99);
    s->WriteVersionData("two", 3);
    s->StoreVersion();
    EXPECT_TRUE(exists("00000002.txt"));
  }
  EXPECT_FALSE(exists("00000002.txt"));
  EXPECT_EQ(readWhole(indexPath()), before);
  EXPECT_EQ(readVersion(1), "one");
}

TEST_F(ArchiveStoreTest, VersionZeroReadsTheIndex) {
  addVersion(1, "one");
  EXPECT_EQ(readVersion(0), readWhole(indexPath()));
}

TEST_F(ArchiveStoreTest, HeadVersionCountsPlainFilesBeyondTheIndex) {
  addVersion(1, "1");
  addVersion(2, "2");
  addVersion(3, "3");
  ASSERT_TRUE(writeWhole(file("00000005.txt"), "5"));
  ASSERT_TRUE(writeWhole(file("00000009.doc"), "other extension"));
  ASSERT_TRUE(writeWhole(file("0000000g.txt"), "not hex"));
  EXPECT_EQ(open()->GetHeadVersion(), 5);
}

TEST_F(ArchiveStoreTest, IdentifierRulesOfOpenVersion) {
  addVersion(1, "one", 45000.0, 0);   // no identifier
  addVersion(2, "two", 45000.0, 22);  // identifier 22
  {
    auto s = open();
    s->CreateRef(3, 0, 1, 0, 0);  // 3 refers to 1, no identifier
    s->EndOperation();
  }
  enum Want { Opens, Records, Refused };
  struct Case {
    int32_t version;
    uint64_t uid;
    bool accept;
    Want want;
  } cases[] = {
      {2, 22, false, Opens},
      {1, 0, false, Opens},
      {2, 5, false, Refused},
      {2, 5, true, Records},
      {2, 0, false, Refused},
      {3, 8, false, Refused},
      {3, 8, true, Records},
      {1, 8, false, Records},
      {0, 8, false, Opens},
      {0, 8, true, Records},
      // A reader that knows no identifier opens the version and leaves its identifier.
      {2, 0, true, Opens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " uid " << c.uid << " accept " << c.accept);
    std::string before = readWhole(indexPath());
    auto s = open();
    HRESULT hr = codeOf([&] { s->OpenVersion(c.version, c.uid, 0, c.accept); });
    if (c.want == Refused) {
      EXPECT_EQ(hr, E_ZLC_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    if (c.version == 1 || c.version == 3) {
      EXPECT_EQ(readPending(*s), "one");
    }
    s->EndOperation();
    if (c.want == Records) {
      EXPECT_EQ(loadIndex().mullGetUid(c.version), c.uid);
      EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
      // put the identifiers back for the next case
      auto r = open();
      r->SetVersionUID(c.version, c.version == 2 ? 22 : 0);
      r->EndOperation();
    } else {
      EXPECT_EQ(readWhole(indexPath()), before);
    }
  }
}

TEST_F(ArchiveStoreTest, MissingVersionFileAndNoPendingFile) {
  addVersion(1, "one");
  auto s = open();
  EXPECT_EQ(codeOf([&] { s->OpenVersion(4, 0, 0, false); }), E_ZLC_FILE_NOT_FOUND);
  EXPECT_EQ(codeOf([&] { s->GetVersionSize(); }), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(codeOf([&] { s->PrepareNewVersion(0, 0, 0); }), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(codeOf([&] { s->OpenVersion(-1, 0, 0, false); }), E_INVALIDARG);
}

TEST_F(ArchiveStoreTest, PhysicalVersionIsTheFileOnDisk) {
  addVersion(1, "one", 45000.0, 5);
  auto s = open();
  std::string path;
  s->OpenPhysicalVersion(path, 1, 5, 0, false);
  EXPECT_EQ(path, file("00000001.txt"));
  EXPECT_EQ(s->GetVersionSize(), 3u);
  EXPECT_GE(s->GetVersionHandle(), 0);
  EXPECT_EQ(s->GetVersionPath(), "");
}

TEST_F(ArchiveStoreTest, ReferencesPointAtTheHolderAndShareItsDate) {
  addVersion(1, "one", 45000.25);
  {
    auto s = open();
    s->CreateRef(2, 20, 1, 10, 45001.0);
    s->CreateRef(3, 30, 2, 0, 0);  // a reference to a reference points at the holder
    s->EndOperation();
  }
  VersionIndex idx = loadIndex();
  EXPECT_EQ(idx.mlResolveRef(3), 1);
  EXPECT_EQ(idx.mullGetUid(1), 10u);
  EXPECT_EQ(idx.mullGetUid(2), 20u);
  EXPECT_FALSE(exists("00000002.txt"));
  EXPECT_EQ(readVersion(3, 30), "one");
  auto s = open();
  EXPECT_EQ(s->GetVersionDateAt(45001.0), 45000.25);  // version 2 shares 1's thumbnail
  EXPECT_EQ(s->GetVersionDateAt(12345.0), 12345.0);
  EXPECT_EQ(s->GetHeadVersion(), 3);
}

TEST_F(ArchiveStoreTest, PrepareFailsAtOnceWhenAnotherThreadHoldsTheVersion) {
  addVersion(1, "one");
  auto holder = open();
  holder->LockVersion(2, kLockExclusive, 0);
  HRESULT hr = S_OK;
  std::thread t([&] {
    auto s = open();
    hr = codeOf([&] { s->PrepareNewVersion(2, 45000.0, 0); });
  });
  t.join();
  EXPECT_EQ(hr, E_ZLC_CANT_LOCK_ARCHIVE);
}

TEST_F(ArchiveStoreTest, LockVersionRangeTakesAllOrNothing) {
  addVersion(1, "one");
  auto holder = open();
  holder->LockVersion(3, kLockExclusive, 0);
  HRESULT hr = S_OK;
  std::thread t([&] {
    auto s = open();
    hr = codeOf([&] { s->LockVersionRange(1, 4, kLockExclusive, 0); });
    // the locks taken before the failure were given back
    s->LockVersionRange(4, 3, kLockExclusive, 0);  // empty range
  });
  t.join();
  EXPECT_EQ(hr, E_ZLC_CANT_LOCK_ARCHIVE);
  holder->LockVersionRange(1, 2, kLockExclusive, 0);
  EXPECT_EQ(codeOf([&] { holder->LockVersionRange(0, INT32_MAX, kLockShared, 0); }), E_INVALIDARG);
}

// --- Recovery -------------------------------------------------------------------

TEST_F(ArchiveStoreTest, RecoveryPutsBackTheIndexFromBeforeTheUnfinishedOperation) {
  addVersion(1, "one");
  std::string original = readWhole(indexPath());
  // An operation that rewrote the index twice and never committed.
  ASSERT_TRUE(writeWhole(file("index.xml.0.tmp"), original));
  ASSERT_TRUE(writeWhole(file("index.xml.1.tmp"),
                         "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>X.txt</filename></index>"));
  ASSERT_EQ(::unlink(indexPath().c_str()), 0);
  auto s = open();
  EXPECT_EQ(readWhole(indexPath()), original);
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  EXPECT_FALSE(exists("index.xml.1.tmp"));
  EXPECT_EQ(s->GetHeadVersion(), 1);
}

TEST_F(ArchiveStoreTest, RecoveryKeepsTheIndexOfAnOperationThatWasCommitting) {
  addVersion(1, "one");
  addVersion(2, "two");
  std::string current = readWhole(indexPath());
  ASSERT_TRUE(leaveLeftover("index.xml.1.tmp",
                            "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>X.txt</filename></index>"));
  open();
  EXPECT_EQ(readWhole(indexPath()), current);
  EXPECT_FALSE(exists("index.xml.1.tmp"));
}

TEST_F(ArchiveStoreTest, DamagedOrEmptyIndexIsRestoredFromTheKeptCopy) {
  addVersion(1, "one");
  std::string good = readWhole(indexPath());
  for (std::string damaged : {std::string(), std::string("<index version=\"9.0\"><filena")}) {
    ASSERT_TRUE(writeWhole(indexPath(), damaged));
    ASSERT_TRUE(leaveLeftover("index.xml.3.tmp", good));
    EXPECT_EQ(readVersion(1), "one");
    EXPECT_EQ(readWhole(indexPath()), good);
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
  }
}

TEST_F(ArchiveStoreTest, DamagedIndexWithoutCopyIsAnErrorAndIsLeftAlone) {
  addVersion(1, "one");
  ASSERT_TRUE(writeWhole(indexPath(), ""));
  auto s = open();
  EXPECT_EQ(codeOf([&] { s->GetHeadVersion(); }), E_ZLC_IO_ERROR);
  EXPECT_EQ(codeOf([&] { s->PrepareNewVersion(2, 45000.0, 0); }), E_ZLC_IO_ERROR);
  EXPECT_EQ(readWhole(indexPath()), "");
  EXPECT_EQ(readWhole(file("00000001.txt")), "one");
}

TEST_F(ArchiveStoreTest, RecoveryLeavesTheRewriteOfALiveStoreAlone) {
  addVersion(1, "one");
  auto writer = open();
  writer->PrepareNewVersion(2, 45002.0, 0);
  writer->WriteVersionData("two", 3);
  writer->StoreVersion();  // the version in place and appended to the index, its mark kept
  ASSERT_TRUE(exists(kIndexAppendMark));
  std::string pending = readWhole(indexPath());
  EXPECT_FALSE(ArchiveStore::mbRecoverIndex(folder()));
  auto reader = open();
  EXPECT_EQ(readWhole(indexPath()), pending);
  writer->EndOperation();
  EXPECT_FALSE(exists(kIndexAppendMark));
  EXPECT_EQ(readVersion(2), "two");
}

TEST_F(ArchiveStoreTest, KilledStoreLeavesEarlierVersionsAndTheNextOpenRecovers) {
  addVersion(1, "one");
  addVersion(2, "two");
  std::string committed = readWhole(indexPath());
  // Killed before the version is stored, it is gone; once it is stored with its index
  // entry (the put's last step), it stays whole, answered or not.
  const struct {
    const char* step;
    bool stored;
  } kills[] = {{"store:before-execute", false},
               {"tx:after-execute", false},
               {"index:after-entry", false},
               {"store:after-execute", true},
               {"end:before-commit", true}};
  for (const auto& [step, stored] : kills) {
    SCOPED_TRACE(step);
    inChild([&] {
      dieAt(step);
      auto s = open();
      s->PrepareNewVersion(3, 45003.0, 33);
      s->WriteVersionData("three", 5);
      s->StoreVersion();
      s->EndOperation();
    });
    EXPECT_EQ(readVersion(1), "one");
    EXPECT_EQ(readVersion(2), "two");
    if (stored) {
      EXPECT_EQ(readVersion(3, 33), "three");
      EXPECT_EQ(loadIndex().mullGetUid(3), 33u);
      // The next round starts from the committed two versions again.
      ASSERT_TRUE(writeWhole(indexPath(), committed));
      std::filesystem::remove(file("00000003.txt"));
      continue;
    }
    EXPECT_EQ(readWhole(indexPath()), committed);
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_FALSE(exists("index.xml.0.tmp"));
    // The next operation works normally.
    auto s = open();
    EXPECT_LE(s->GetHeadVersion(), 3);
  }
}

// A new document (the folder made by the put, as a fetch from another server makes it)
// killed at each step of its put: its version is whole and named by the index, or the
// index names no version and no version file is served; the next put of the document
// then works. The put's version file is flushed and in place before its entry is
// appended ("tx:after-execute"); from the complete append on, the put counts.
TEST_F(ArchiveStoreTest, NewDocumentKilledAtEachStepOfItsPutIsWholeOrAbsent) {
  const std::string content(70000, 'n');
  const struct {
    const char* step;
    bool stored;
  } kills[] = {{"store:before-execute", false}, {"tx:after-execute", false},  {"index:after-keep", false},
               {"index:after-entry", false},    {"index:after-save", true},   {"store:after-execute", true},
               {"end:before-commit", true},     {"index:after-commit", true}, {"end:after-commit", true}};
  for (const auto& [step, stored] : kills) {
    SCOPED_TRACE(step);
    EXPECT_EQ(exitCodeInChild([&] {
                dieAt(step);
                auto s = open(true, "Model.bin");
                s->PrepareNewVersion(1, 45001.0, 0x51);
                s->WriteVersionData(content.data(), static_cast<uint32_t>(content.size()));
                s->StoreVersion();
                s->EndOperation();
              }),
              9)
        << "the put did not reach " << step;
    auto s = open(true, "Model.bin");  // the recovery runs here
    s->EndOperation();
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_FALSE(exists(kIndexAppendMark));
    if (stored) {
      EXPECT_EQ(loadIndex().mullGetUid(1), 0x51u);
      EXPECT_EQ(readVersion(1, 0x51), content);
    } else {
      EXPECT_FALSE(loadIndex().mbHasEntry(1));
      // Only a version file the put had flushed and put in place may be left (as one
      // put without a date); never part of one.
      if (exists("00000001.bin")) {
        EXPECT_EQ(archtest::readWhole(file("00000001.bin")), content);
        EXPECT_STREQ(step, "tx:after-execute");
      }
    }
    // The document takes its next put as usual, and reads it back whole.
    const int32_t next = stored ? 2 : 1;
    addVersion(next, "next", 45002.0, 0x52);
    EXPECT_EQ(readVersion(next, 0x52), "next");
    std::filesystem::remove_all(folder());
  }
}

// The same for a put without a date or identifier, as a client's plain add of a new
// document makes it: no index entry is written; the version's own folder sync after its
// rename is the one that makes the new index durable too (the end of the operation
// syncs the folder no more). At each step the version is whole or absent, once the
// operation ended it is there, and the next put of the document works.
TEST_F(ArchiveStoreTest, NewDocumentWithoutADateKilledAtEachStepIsWholeOrAbsent) {
  const std::string content(70000, 'u');
  const struct {
    const char* step;
    bool stored;
  } kills[] = {{"store:before-execute", false},
               {"tx:after-execute", false},
               {"store:after-execute", false},
               {"end:before-commit", false},
               {"end:after-commit", true}};
  for (const auto& [step, stored] : kills) {
    SCOPED_TRACE(step);
    EXPECT_EQ(exitCodeInChild([&] {
                dieAt(step);
                auto s = open(true, "Model.bin");
                s->PrepareNewVersion(1, 0, 0);
                s->WriteVersionData(content.data(), static_cast<uint32_t>(content.size()));
                s->StoreVersion();
                s->EndOperation();
              }),
              9)
        << "the put did not reach " << step;
    auto s = open(true, "Model.bin");  // the recovery runs here
    s->EndOperation();
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_FALSE(loadIndex().mbHasEntry(1));
    // Never part of a version under its name.
    if (exists("00000001.bin"))
      EXPECT_EQ(archtest::readWhole(file("00000001.bin")), content);
    else
      EXPECT_FALSE(stored);
    EXPECT_FALSE(exists(kIndexAppendMark));
    const int32_t next = exists("00000001.bin") ? 2 : 1;
    addVersion(next, "next", 45002.0, 0x52);
    EXPECT_EQ(readVersion(next, 0x52), "next");
    std::filesystem::remove_all(folder());
  }
}

// A file system that fills up: the version being written fails, the operation is
// undone, and what was stored before stays readable.
TEST_F(ArchiveStoreTest, FullDiskDuringStoreOrIndexRewriteLosesNothing) {
  const std::string mnt = root() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (archtest::run("mount -t tmpfs -o size=256k tmpfs " + archtest::quoted(mnt) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no small file system can be mounted here";
  struct Unmount {
    std::string m;
    // Detached lazily when a file still held there makes it busy: a failed case
    // leaves no mount behind.
    ~Unmount() { archtest::run("umount " + archtest::quoted(m) + " 2>/dev/null || umount -l " + archtest::quoted(m)); }
  } unmount{mnt};
  auto add = [&](int32_t v, const std::string& data) {
    auto s = std::make_unique<ArchiveStore>(mnt, kDoc, v == 1, "a.bin");
    s->PrepareNewVersion(v, 45000.0 + v, 0);
    s->WriteVersionData(data.data(), static_cast<uint32_t>(data.size()));
    s->StoreVersion();
    s->EndOperation();
  };
  const std::string idx = ArchiveStore::mzMakeFolderPath(mnt, kDoc) + "index.xml";
  add(1, "first");
  std::string committed = readWhole(idx);
  // The data does not fit.
  EXPECT_EQ(codeOf([&] { add(2, std::string(400 * 1024, 'b')); }), E_ZLC_IO_ERROR);
  // The disk is full before the index can be rewritten.
  ASSERT_EQ(archtest::run("dd if=/dev/zero of=" + archtest::quoted(mnt + "/filler") + " bs=4k 2>/dev/null"), 1);
  EXPECT_NE(codeOf([&] { add(2, "x"); }), S_OK);
  EXPECT_EQ(readWhole(idx), committed);
  EXPECT_TRUE(archtest::xmlWellFormed(idx));
  auto s = std::make_unique<ArchiveStore>(mnt, kDoc, false, "");
  EXPECT_EQ(s->GetHeadVersion(), 1);
  s->OpenVersion(1, 0, 0, false);
  EXPECT_EQ(readPending(*s), "first");
  EXPECT_EQ(
      archtest::run("ls " + archtest::quoted(ArchiveStore::mzMakeFolderPath(mnt, kDoc)) + " | grep -q -e ver -e tmp"),
      1);
}

// A writer killed at a random point of its stores: every version that the index names
// after the next open is readable and complete.
TEST_F(ArchiveStoreTest, WriterKilledAtRandomPointsLeavesReadableCommittedVersions) {
  addVersion(1, "one");
  for (int round = 0; round < 3; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int32_t v = 2;; ++v) {
        auto s = open();
        int32_t head = s->GetHeadVersion();
        s->PrepareNewVersion(head + 1, 45000.0 + head, static_cast<uint64_t>(head + 1));
        std::string data =
            archtest::randomBytes(60000 + 1000 * static_cast<size_t>(head), static_cast<unsigned>(head + 1));
        s->WriteVersionData(data.data(), static_cast<uint32_t>(data.size()));
        s->StoreVersion();
        s->EndOperation();
        if (head % 3 == 0) {
          auto r = open();
          r->RollbackToVersion(head);
          if (head % 2 == 0) r->EndOperation();
        }
      }
    }
    ::usleep(static_cast<useconds_t>(30000 + 20000 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto s = open();
    VersionIndex idx = loadIndex();
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    for (const auto& [v, entry] : idx.moGetVersions()) {
      SCOPED_TRACE(v);
      if (v == 1) continue;
      std::string expected = archtest::randomBytes(60000 + 1000 * static_cast<size_t>(v - 1), static_cast<unsigned>(v));
      EXPECT_TRUE(readVersion(v, entry.uid) == expected);
    }
    EXPECT_EQ(readVersion(1), "one");
  }
}

// Two stores of one document in two threads rewrite the index for different versions;
// both changes survive (each rewrite starts from the index the other left).
TEST_F(ArchiveStoreTest, ConcurrentIndexRewritesOfDifferentVersionsKeepBoth) {
  addVersion(1, "one");
  addVersion(2, "two");
  auto writer = open();
  writer->PrepareNewVersion(3, 45003.0, 33);
  std::thread t([&] {
    auto s = open();
    s->SetVersionUID(1, 11);
    s->OpenVersion(2, 22, 0, true);  // records 22 for version 2
    EXPECT_EQ(readPending(*s), "two");
    s->EndOperation();
  });
  t.join();
  writer->WriteVersionData("three", 5);
  writer->EndOperation();
  VersionIndex idx = loadIndex();
  EXPECT_EQ(idx.mullGetUid(1), 11u);
  EXPECT_EQ(idx.mullGetUid(2), 22u);
  EXPECT_EQ(idx.mullGetUid(3), 33u);
  EXPECT_EQ(readVersion(3, 33), "three");
  EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
}
