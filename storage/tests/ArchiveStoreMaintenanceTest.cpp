// Maintenance operations of the archive store: roll back, delete, replace, bulk
// replace step, compress and decompress (checked with the real gzip), cold storage out
// and back, rename, and what an interrupted operation leaves for the next open.
#include <cstring>
#include <filesystem>

#include "ArchiveStoreFixture.h"
#include "platform/Files.h"

using namespace storetest;
using archtest::quoted;
using archtest::readWhole;
using archtest::run;
using archtest::writeWhole;

// Builds small archives through the store, runs maintenance calls on them, and checks the outcome
// from several sides: a freshly loaded index, content read through a new store, and the folder as
// shell tools see it. EndOperation is what makes a change final, so a store dropped without it, or
// a process killed inside it, must leave the earlier state. The helpers commit each setup step in
// its own operation, so the call under test starts from stored state and not from memory.
class ArchiveStoreMaintenanceTest : public ArchiveStoreFixture {
 protected:
  // Version v gets the date 45000 + v. Tests rely on this when they name version 2's thumbnail
  // with thumb(45002.0).
  void threeVersions() {
    addVersion(1, "one", 45001.0);
    addVersion(2, "two", 45002.0);
    addVersion(3, "three", 45003.0);
  }
  void makeReference(int32_t v, int32_t target) {
    auto s = open();
    s->CreateRef(v, 0, target, 0, 45000.0 + v);
    s->EndOperation();
  }
  // Runs one operation in its own store and ends it.
  void operation(const std::function<void(ArchiveStore&)>& body) {
    auto s = open();
    body(*s);
    s->EndOperation();
    // The body may have deleted the whole archive, so the index is checked only if it is still
    // there.
    if (exists("index.xml")) {
      EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    }
  }
  // The name carries the raw bits of the date, not its value: 45002.0 gives
  // Thumb.40E5F94000000000.img. A date that differs in its last bit therefore names another file.
  // The width pads with spaces, not zeros, but the dates used here fill all 16 digits.
  std::string thumb(DATE d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char name[64];
    std::snprintf(name, sizeof name, "Thumb.%16llX.img", static_cast<unsigned long long>(bits));
    return name;
  }
};

TEST_F(ArchiveStoreMaintenanceTest, RollbackRemovesTheVersionsAbove) {
  threeVersions();
  operation([](ArchiveStore& s) { s.RollbackToVersion(1); });
  EXPECT_EQ(readVersion(1), "one");
  EXPECT_FALSE(exists("00000002.txt"));
  EXPECT_FALSE(exists("00000003.txt"));
  EXPECT_EQ(open()->GetHeadVersion(), 1);
  // grep exits with 1 when no line matched, so this proves that no name containing "deleted" is
  // left after the commit.
  EXPECT_EQ(run("ls " + quoted(folder()) + " | grep -q deleted"), 1);
  // Version 0 lies below the first one, so this rollback empties the version list.
  operation([](ArchiveStore& s) { s.RollbackToVersion(0); });
  EXPECT_FALSE(exists("00000001.txt"));
  EXPECT_TRUE(loadIndex().moGetVersions().empty());
}

TEST_F(ArchiveStoreMaintenanceTest, RollbackNotEndedIsUndone) {
  threeVersions();
  std::string before = readWhole(indexPath());
  {
    // The store goes out of scope without EndOperation. The index is compared before another store
    // is opened, so the undo must be complete once this one is destroyed.
    auto s = open();
    s->RollbackToVersion(1);
  }
  EXPECT_EQ(readWhole(indexPath()), before);
  EXPECT_EQ(readVersion(3), "three");
}

TEST_F(ArchiveStoreMaintenanceTest, DeleteRemovesTheFolderUnlessSomethingElseIsInIt) {
  threeVersions();
  // A thumbnail counts as part of the archive: unlike the stray file below, it must not keep the
  // folder alive.
  ASSERT_TRUE(writeWhole(file(thumb(45002.0)), "img"));
  operation([](ArchiveStore& s) { s.DeleteArchive(); });
  EXPECT_NE(run("test -e " + quoted(folder())), 0);

  threeVersions();
  ASSERT_TRUE(writeWhole(file("stray.dat"), "x"));
  auto s = open();
  s->DeleteArchive();
  s->EndOperation();
  EXPECT_TRUE(exists("stray.dat"));
  EXPECT_FALSE(exists("index.xml"));
  // With -v, grep exits with 1 only if each listed name was stray.dat, so nothing of the archive
  // is left beside it.
  EXPECT_EQ(run("ls " + quoted(folder()) + " | grep -v stray.dat"), 1);
}

TEST_F(ArchiveStoreMaintenanceTest, ReplaceCompressedVersionKeepsBackupUnlessAskedNot) {
  threeVersions();
  // Compress leaves the newest version plain. A fourth version is needed for version 3 to become a
  // .gz file.
  addVersion(4, "four");
  operation([](ArchiveStore& s) { s.Compress(); });
  ASSERT_TRUE(exists("00000003.txt.gz"));
  // The first pass replaces version 3 and keeps bak_0_00000003.txt.gz; the second replaces version
  // 2 and must leave no backup. The new content is picked up from replace.bin in the archive
  // folder, which is gone afterwards, so each pass writes it anew.
  for (bool deleteBackup : {false, true}) {
    SCOPED_TRACE(deleteBackup);
    int32_t v = deleteBackup ? 2 : 3;
    ASSERT_TRUE(writeWhole(file("replace.bin"), "new content"));
    operation([&](ArchiveStore& s) { s.ReplaceVersion(v, 77, deleteBackup); });
    char gz[32], plain[32];
    std::snprintf(plain, sizeof plain, "%08x.txt", static_cast<unsigned>(v));
    std::snprintf(gz, sizeof gz, "%08x.txt.gz", static_cast<unsigned>(v));
    EXPECT_EQ(exists(std::string("bak_0_") + gz), !deleteBackup);
    EXPECT_FALSE(exists(gz));
    EXPECT_FALSE(exists("replace.bin"));
    EXPECT_EQ(readWhole(file(plain)), "new content");
    VersionIndex idx = loadIndex();
    EXPECT_EQ(idx.mlGetCompression(v), kCompressionNone);
    EXPECT_EQ(idx.mullGetUid(v), 77u);
    // The replacement also gave the version the identifier 77, so it is read back with that one
    // instead of the default 0.
    EXPECT_EQ(readVersion(v, 77), "new content");
  }
}

TEST_F(ArchiveStoreMaintenanceTest, ReplaceOfReferenceAndOfNothing) {
  threeVersions();
  makeReference(4, 2);
  ASSERT_TRUE(writeWhole(file("replace.bin"), "own data"));
  operation([](ArchiveStore& s) { s.ReplaceVersion(4, 0, false); });
  // Resolving to itself means that version 4 now holds its own data. Version 2, its former target,
  // must keep its content.
  EXPECT_EQ(loadIndex().mlResolveRef(4), 4);
  EXPECT_EQ(readVersion(4), "own data");
  EXPECT_EQ(readVersion(2), "two");
  ASSERT_TRUE(writeWhole(file("replace.bin"), "x"));
  auto s = open();
  EXPECT_EQ(codeOf([&] { s->ReplaceVersion(9, 0, false); }), E_ZLC_UNKNOWN_ERROR);
}

TEST_F(ArchiveStoreMaintenanceTest, BulkStepReplacesDataShiftsDateAndRenamesThumbnail) {
  threeVersions();
  ASSERT_TRUE(writeWhole(file(thumb(45002.0)), "img"));
  // The record sits between other bytes: 6 of header, then 17 of data, then a tail that must not
  // be read. Starting at offset 6, the descriptor has to end at 6 + 17 = 23.
  std::string data = "HEADERreplacement bytesTAIL";
  int fd = archtest::sourceFd(root(), data);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 6, SEEK_SET);
  operation([&](ArchiveStore& s) { s.ReplaceVersionData(2, fd, 17); });
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 23);  // the record's data was consumed
  ::close(fd);
  EXPECT_EQ(readVersion(2), "replacement bytes");
  DATE shifted = loadIndex().mdGetDate(2);
  // Dates count days, so the difference times 86400 is in seconds: the step moves the date forward
  // by 2 seconds. The tolerance absorbs the rounding of a double of this magnitude.
  EXPECT_NEAR((shifted - 45002.0) * 86400.0, 2.0, 1e-3);
  // The thumbnail is found by the date in its name, so it has to move along with the shifted date.
  EXPECT_TRUE(exists(thumb(shifted)));
  EXPECT_FALSE(exists(thumb(45002.0)));
  makeReference(4, 1);
  auto s = open();
  // Version 4 is a reference and has no data of its own to replace.
  EXPECT_EQ(codeOf([&] { s->ReplaceVersionData(4, 0, 0); }), E_ZLC_IO_ERROR);
}

TEST_F(ArchiveStoreMaintenanceTest, CompressTakesOnlyVersionsWorthIt) {
  addVersion(1, "one");
  // Random bytes hardly shrink and the run of one letter shrinks well, so the stream covers both.
  // At 150000 bytes it also takes many reads of the 5000-byte buffer in readPending.
  std::string big = archtest::randomBytes(100000, 3) + std::string(50000, 'a');
  addVersion(2, big);
  makeReference(3, 2);
  makeReference(4, 1);
  operation([](ArchiveStore& s) { s.Compress(); });
  VersionIndex idx = loadIndex();
  // Version 1 is not skipped for being short, since other tests get the same content compressed.
  // Here the newest version, 4, refers to it, so it holds the head's data and stays plain.
  EXPECT_EQ(idx.mlGetCompression(1), kCompressionNone);
  EXPECT_EQ(idx.mlGetCompression(2), kCompressionZlib);
  // The index keeps the size of the content, 150000, not that of the compressed file.
  EXPECT_EQ(idx.mullGetSize(2), big.size());
  EXPECT_FALSE(exists("00000002.txt"));
  const std::string gz = file("00000002.txt.gz");
  EXPECT_EQ(run("gzip -t " + quoted(gz)), 0);
  ASSERT_TRUE(writeWhole(file("expected"), big));
  // The exit code of the pipeline is that of cmp, so 0 means that the unpacked bytes equal the
  // original.
  EXPECT_EQ(run("zcat " + quoted(gz) + " | cmp -s - " + quoted(file("expected"))), 0);
  ::unlink(file("expected").c_str());
  EXPECT_TRUE(readVersion(2) == big);
  EXPECT_TRUE(readVersion(3) == big);  // the reference reads through the compressed holder
  EXPECT_EQ(open()->GetCompressionKind(3), kCompressionZlib);
}

// The versions of one compression are made durable together: each more version costs
// the flush of its own file and nothing else (no folder sync of its own, at the step or
// at the commit), and every one reads back as gzip -d reads it.
TEST_F(ArchiveStoreMaintenanceTest, CompressFlushesEachFileOnceAndEachFolderOncePerStep) {
  auto flushesOfCompress = [&](int32_t versions) {
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    std::vector<std::string> contents;
    // One version more than asked for is added, because the newest is left uncompressed; asking
    // for 7 creates 8.
    for (int32_t v = 1; v <= versions + 1; ++v) {
      contents.push_back(archtest::randomBytes(3000 + 20000 * static_cast<size_t>(v), static_cast<unsigned>(v)) +
                         std::string(40000, 'a'));
      addVersion(v, contents.back(), 45000.0 + v);
    }
    // The counter is read right around the compression, so flushes made while adding the versions
    // do not count.
    const uint64_t before = plat::flushCount();
    operation([](ArchiveStore& s) { s.Compress(); });
    const uint64_t flushes = plat::flushCount() - before;
    for (int32_t v = 1; v <= versions; ++v) {
      // The fixed zeros work only for one-digit version numbers; the largest used here is 7.
      const std::string gz = file("0000000" + std::to_string(v) + ".txt.gz");
      EXPECT_EQ(run("gzip -t " + quoted(gz)), 0) << gz;
      EXPECT_TRUE(readVersion(v) == contents[static_cast<size_t>(v - 1)]) << v;
    }
    return flushes;
  };
  // Subtracting the two runs cancels the fixed cost of an operation. What remains is the cost of
  // six more versions, one flush each; a folder sync per version would give 12.
  const uint64_t one = flushesOfCompress(1), seven = flushesOfCompress(7);
  EXPECT_EQ(seven - one, 6u) << "one version " << one << ", seven " << seven;
}

TEST_F(ArchiveStoreMaintenanceTest, DecompressReadsWhatGzipMade) {
  addVersion(1, "one");
  addVersion(2, "two");
  addVersion(3, "three");
  operation([](ArchiveStore& s) { s.Compress(); });
  // Replace the compressed file with one the real gzip made.
  std::string other = std::string(70000, 'z') + "end";
  ASSERT_TRUE(writeWhole(file("plain.tmpdata"), other));
  ::chmod(file("00000002.txt.gz").c_str(), 0644);
  ASSERT_EQ(run("gzip -n -c " + quoted(file("plain.tmpdata")) + " > " + quoted(file("00000002.txt.gz"))), 0);
  ::unlink(file("plain.tmpdata").c_str());
  // The version was stored as the 3 bytes "two" and now unpacks to 70003, so reading has to follow
  // the stream to its end rather than stop at the original length.
  EXPECT_TRUE(readVersion(2) == other);
  operation([](ArchiveStore& s) { s.DecompressVersion(2); });
  EXPECT_FALSE(exists("00000002.txt.gz"));
  EXPECT_EQ(loadIndex().mlGetCompression(2), kCompressionNone);
  EXPECT_TRUE(readVersion(2) == other);
  auto s = open();
  EXPECT_EQ(codeOf([&] { s->DecompressVersion(9); }), E_KESH_INVALID_REVISION_NUMBER);
}

TEST_F(ArchiveStoreMaintenanceTest, ColdStorageHandsTheFileToTheLowestReferrerAndComesBack) {
  addVersion(1, "one");
  addVersion(2, "two");
  makeReference(3, 2);
  addVersion(4, "four");
  makeReference(5, 2);
  // Versions 3 and 5 both read through version 2. When 2 leaves, its file becomes 00000003.txt, 3
  // turns into a holder and 5 is pointed at 3, so both stay readable.
  operation([](ArchiveStore& s) { s.MoveToColdStorage(2); });
  VersionIndex idx = loadIndex();
  EXPECT_TRUE(idx.mbIsArchived(2));
  EXPECT_EQ(idx.mlResolveRef(3), 3);
  EXPECT_EQ(idx.mlResolveRef(5), 3);
  EXPECT_FALSE(exists("00000002.txt"));
  EXPECT_EQ(readWhole(file("00000003.txt")), "two");
  EXPECT_EQ(readVersion(5), "two");
  {
    auto s = open();
    EXPECT_TRUE(s->IsVersionInColdStorage(2));
    // Even with the accept flag set, a version in cold storage cannot be opened.
    EXPECT_EQ(codeOf([&] { s->OpenVersion(2, 0, 0, true); }), E_KESH_FILE_IN_COLDSTORAGE);
  }
  struct Cb : ArchiveOpCb {
    HRESULT hr;
    int calls = 0;
    explicit Cb(HRESULT h) : hr(h) {}
    HRESULT Exec() override { return ++calls, hr; }
  };
  int fd = archtest::sourceFd(root(), "two from the cold");
  Cb failing(E_ACCESSDENIED);
  {
    auto s = open();
    // The callback's own error code must reach the caller. The store is then dropped without
    // EndOperation, so version 2 has to stay marked as archived with no file left behind.
    EXPECT_EQ(codeOf([&] { s->RestoreFromColdStorage(2, fd, &failing); }), E_ACCESSDENIED);
  }  // not ended: undone
  EXPECT_TRUE(loadIndex().mbIsArchived(2));
  EXPECT_FALSE(exists("00000002.txt"));
  ::lseek(fd, 0, SEEK_SET);
  // The failed attempt may have moved the descriptor's position, hence the rewind before the
  // second try.
  Cb ok(S_OK);
  operation([&](ArchiveStore& s) { s.RestoreFromColdStorage(2, fd, &ok); });
  EXPECT_EQ(ok.calls, 1);
  // The store reads from the descriptor but does not own it; closing it stays with the caller.
  EXPECT_TRUE(archtest::fdIsOpen(fd));
  ::close(fd);
  EXPECT_FALSE(loadIndex().mbIsArchived(2));
  EXPECT_EQ(readVersion(2), "two from the cold");
  auto s = open();
  EXPECT_EQ(codeOf([&] { s->RestoreFromColdStorage(1, -1, nullptr); }), E_ZLC_IO_ERROR);
}

TEST_F(ArchiveStoreMaintenanceTest, RenameChangesTheExtensionOfEveryVersionFile) {
  threeVersions();
  addVersion(4, "four");
  // Leaves versions 1 to 3 as .txt.gz and 4 as .txt, so the rename meets both forms. In the first,
  // the extension to change stands before .gz.
  operation([](ArchiveStore& s) { s.Compress(); });
  operation([](ArchiveStore& s) { s.RenameArchive("Summary.doc"); });
  EXPECT_EQ(loadIndex().mzGetFileName(), "Summary.doc");
  EXPECT_TRUE(exists("00000001.doc.gz"));
  EXPECT_TRUE(exists("00000004.doc"));
  EXPECT_FALSE(exists("00000004.txt"));
  EXPECT_EQ(readVersion(1), "one");
  EXPECT_EQ(readVersion(4), "four");
  EXPECT_EQ(run("ls " + quoted(folder()) + " | grep -q txt"), 1);
  // An extension that could name another file is refused before anything moves.
  for (const char* bad : {"evil.a/b", "x.a:b", "x.a\x01"}) {
    SCOPED_TRACE(bad);
    auto s = open();
    EXPECT_EQ(codeOf([&] { s->RenameArchive(bad); }), E_INVALIDARG);
  }
  EXPECT_EQ(loadIndex().mzGetFileName(), "Summary.doc");
}

// --- Interrupted maintenance --------------------------------------------------

TEST_F(ArchiveStoreMaintenanceTest, KilledMaintenanceOperationIsUndoneByTheNextOpen) {
  struct Case {
    const char* name;
    std::function<void(ArchiveStore&)> op;
  } cases[] = {
      {"rollback", [](ArchiveStore& s) { s.RollbackToVersion(1); }},
      {"delete", [](ArchiveStore& s) { s.DeleteArchive(); }},
      {"cold storage", [](ArchiveStore& s) { s.MoveToColdStorage(2); }},
      {"rename", [](ArchiveStore& s) { s.RenameArchive("Other.pdf"); }},
      {"compress", [](ArchiveStore& s) { s.Compress(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    threeVersions();
    makeReference(4, 2);
    ASSERT_TRUE(writeWhole(file(thumb(45002.0)), "img"));
    std::string before = readWhole(indexPath());
    // The hook is set in the child, so the parent's stores run without it. The exit at that step
    // skips destructors, so nothing is undone in the child and the work falls to the parent's
    // first readVersion.
    inChild([&] {
      dieAt("end:before-commit");
      auto s = open();
      c.op(*s);
      s->EndOperation();
    });
    EXPECT_EQ(readVersion(1), "one");
    EXPECT_EQ(readVersion(2), "two");
    EXPECT_EQ(readVersion(3), "three");
    EXPECT_EQ(readVersion(4), "two");
    EXPECT_EQ(readWhole(indexPath()), before);
    EXPECT_TRUE(exists(thumb(45002.0)));
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_EQ(run("ls " + quoted(folder()) + " | grep -q -e tmp -e __r"), 1);
    operation([](ArchiveStore& s) { s.DeleteArchive(); });  // the folder works again
    // A foreign file would keep the folder alive, so its disappearance also shows that the
    // recovery left nothing unknown behind. The next case needs the empty start as well.
    ASSERT_NE(run("test -e " + quoted(folder())), 0) << c.name << ": " << run("ls -la " + quoted(folder()) + " >&2");
  }
}

TEST_F(ArchiveStoreMaintenanceTest, OpenSyncsTheFolderOnlyWhenTheRecoveryChangedIt) {
  // An open after a kill runs the recovery; a read of a clean folder must cost no folder
  // sync.
  struct Case {
    const char* leftover;  // a file an interrupted operation leaves, or none
  } cases[] = {{nullptr}, {"index.xml.tmp.7"}, {"index.xml.3.tmp"}, {"ver123456"}};
  threeVersions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftover ? c.leftover : "clean folder");
    if (c.leftover) {
      ASSERT_TRUE(leaveLeftover(c.leftover, "left"));
    }
    int syncs = 0;
    // The hook holds a reference to syncs, which lives for one pass only, so it is removed before
    // the pass ends.
    ArchiveStore::mvSetTestHook([&](const char* at) {
      if (std::strcmp(at, "recover:before-sync") == 0) ++syncs;
    });
    EXPECT_EQ(readVersion(2), "two");
    EXPECT_EQ(readVersion(3), "three");
    ArchiveStore::mvSetTestHook(nullptr);
    // Two reads were made, yet one sync is expected after a leftover: the first open cleans up,
    // and the second finds nothing to change.
    EXPECT_EQ(syncs, c.leftover ? 1 : 0);
    if (c.leftover) {
      EXPECT_FALSE(exists(c.leftover));
    }
  }
}
