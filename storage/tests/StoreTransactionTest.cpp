// Reversible actions and the store transaction, on real folders: each action's
// execute, roll-back and commit, and whole transactions that leave the folder as it
// was when rolled back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveStoreActions.h"
#include "ArchiveTestSupport.h"
#include "FileOps.h"
#include "StoreTransaction.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"

namespace fs = std::filesystem;
using namespace ArchiveStoreActionsNS;

namespace {

using plat::testing::TempDir;

// Runs reversible file actions, and the transaction that strings them together, against real files
// and judges them by what is left in the folder. A test fills a temporary folder, drives an action
// through Execute and then Rollback or Commit, or hands it to a StoreTransaction, and looks at the
// folder again. Two views serve that: names() shows leftovers and changed names, snapshot() also
// shows lost modes and contents. A transaction that leaves scope without Commit rolls back, and
// some tests rely on that. Some checks run xmllint, gzip, zcat and cmp through the shell, so these
// must be installed.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  // The unnamed stream dies at the end of this statement, so the bytes are flushed and the file
  // closed before the mode changes. Setting the mode with chmod afterwards keeps the umask out of
  // the result, which matters because snapshots compare modes.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) { return plat::testing::readWhole(path); }

// Name -> mode and content of every entry below the folder.
using Snapshot = std::map<std::string, std::string>;
// Two snapshots are equal only if the same relative names carry the same permission bits and
// bytes, so one comparison catches a leftover file, a lost file, changed content and a read-only
// flag that was not restored. Being a map, the result does not depend on the order in which the
// folder is listed.
Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string rel = fs::relative(e.path(), dir).string();
    // The mask drops the file type and keeps the permission bits, printed in decimal: a file of
    // mode 0444 holding "version one" gives "292:version one". A folder has no bytes to read, so a
    // fixed mark stands in for them.
    s[rel] = std::to_string(st.st_mode & 07777) + ":" + (e.is_directory() ? "<dir>" : readFile(e.path().string()));
  }
  return s;
}

// Lists one level only, subfolders included. A directory iterator gives no fixed order, so the
// names are sorted to let tests compare them with a literal list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> n;
  for (auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

// Returns the status from std::system, which is 0 when the shell ran and its last command
// succeeded. Callers put paths in single quotes because the command goes through the shell.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The entries depend on the arguments alone: two versions give (1, 101, 45001.5) and (2, 102,
// 45002.5). Calling this again with the same arguments therefore rebuilds an equal index, which
// lets tests compare a file on disk with a fresh one's XML.
VersionIndex makeIndex(const std::string& fileName, int versions) {
  VersionIndex index;
  index.mvSetFileName(fileName);
  for (int v = 1; v <= versions; ++v) index.mvAddVersion(v, 100 + v, 45000.5 + v);
  return index;
}

// A document folder with an index, two versions and a thumbnail.
struct DocFolder {
  // The folder member is declared below but is initialised before this body runs, so the files
  // have a place to go. The versions and the thumbnail are made read-only, so a roll-back that
  // loses this mode shows in a snapshot.
  DocFolder() {
    makeIndex("Report.txt", 2).mhSaveCurrent(dir / "index.xml");
    writeFile(dir / "00000001.txt", "version one", 0444);
    writeFile(dir / "00000002.txt", "version two", 0444);
    writeFile(dir / "Thumb.  40E5F4C000000000.img", "thumb", 0444);
  }
  TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------- renames

TEST(FileOpsTest, RenameNoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  // The refusal comes back as an errno value, not as an exception, and 0 means success. Both files
  // must still hold their own bytes, since a plain rename() would have replaced b without a word.
  EXPECT_EQ(StorageFileOps::RenameNoReplace(dir / "a", dir / "b"), EEXIST);
  EXPECT_EQ(readFile(dir / "a"), "A");
  EXPECT_EQ(readFile(dir / "b"), "B");
  EXPECT_EQ(StorageFileOps::RenameNoReplace(dir / "a", dir / "c"), 0);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"b", "c"}));
  // At this point c holds "A", moved there from a, so b reading "A" afterwards proves that the
  // replacing form did overwrite it.
  EXPECT_EQ(StorageFileOps::RenameReplace(dir / "c", dir / "b"), 0);
  EXPECT_EQ(readFile(dir / "b"), "A");
}

TEST(RenameFileActionTest, ExistingTargetFailsAndLeavesBothFiles) {
  TempDir dir;
  writeFile(dir / "from", "F");
  writeFile(dir / "to", "T");
  RenameFileAction a(dir / "from", dir / "to");
  // The text carries 183, the Windows number for an existing file, and not the errno value EEXIST
  // that the rename itself returns.
  std::string expected = "Could not move file from \"" + (dir / "from") + "\" to \"" + (dir / "to") + "\" (error 183).";
  EXPECT_COM_ERROR(a.Execute(), E_ZLC_IO_ERROR, expected);
  EXPECT_EQ(readFile(dir / "from"), "F");
  EXPECT_EQ(readFile(dir / "to"), "T");
}

TEST(RenameFileActionTest, RollbackMovesBack) {
  TempDir dir;
  writeFile(dir / "from", "F");
  RenameFileAction a(dir / "from", dir / "to");
  a.Execute();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"to"});
  a.Rollback();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"from"});
}

// Without the exact flag the target keeps the folder and stem of the old path and takes only the
// extension of the given name; the compressed flag keeps ".gz" behind it. So 00000001.doc.gz with
// Report.docx becomes 00000001.docx.gz. A given name without an extension still leaves the dot,
// and the exact flag takes the given path whole.
TEST(RenameArchiveFileActionTest, TargetNames) {
  struct Case {
    const char* from;
    const char* given;
    bool compressed, exact;
    const char* target;
  } cases[] = {
      {"/d/00000001.doc", "Report.docx", false, false, "/d/00000001.docx"},
      {"/d/00000001.doc.gz", "Report.docx", true, false, "/d/00000001.docx.gz"},
      {"/d/00000001.doc", "/d/x.bin", false, true, "/d/x.bin"},
      {"/d/00000001.doc", "NoExtension", false, false, "/d/00000001."},
      {"/d/00000001.", "a.TXT", false, false, "/d/00000001.TXT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RenameArchiveFileAction::TargetName(c.from, c.given, c.compressed, c.exact), c.target) << c.given;
  // What follows the last dot of each of these names contains a slash, a colon or a control
  // character: "a.x/y" would give the extension "x/y", which would lead into another folder. The
  // constructor refuses them, before Execute could touch a file.
  for (const char* bad : {"a.x/y", "a.b:c", "a.\x01", "a.x/../../etc"}) {
    SCOPED_TRACE(bad);
    EXPECT_COM_ERROR(RenameArchiveFileAction("/d/00000001.doc", bad, false, false), E_INVALIDARG, "*");
  }
}

TEST(RenameArchiveFileActionTest, RenamesRefusesExistingTargetAndRollsBack) {
  TempDir dir;
  writeFile(dir / "00000001.doc", "1");
  writeFile(dir / "00000002.doc", "2");
  writeFile(dir / "00000002.docx", "stray");
  RenameArchiveFileAction one(dir / "00000001.doc", "R.docx", false, false);
  one.Execute();
  // The name this would take, 00000002.docx, is already held by the stray file, so Execute has to
  // fail and leave both files alone. The earlier action is a separate object and can still be
  // undone afterwards.
  RenameArchiveFileAction two(dir / "00000002.doc", "R.docx", false, false);
  EXPECT_COM_ERROR(two.Execute(), E_ZLC_IO_ERROR, "*");
  EXPECT_EQ(readFile(dir / "00000002.docx"), "stray");
  one.Rollback();
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"00000001.doc", "00000002.doc", "00000002.docx"}));
}

TEST(RenameThumbActionTest, MissingThumbnailIsIgnored) {
  TempDir dir;
  // Neither file exists here. Execute treats that as nothing to do, and Moved() tells it apart
  // from a rename that took place.
  RenameThumbAction missing(dir / "Thumb.A.img", dir / "Thumb.B.img");
  EXPECT_NO_THROW(missing.Execute());
  EXPECT_FALSE(missing.Moved());
  writeFile(dir / "Thumb.A.img", "t");
  RenameThumbAction a(dir / "Thumb.A.img", dir / "Thumb.B.img");
  a.Execute();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Thumb.B.img"});
  a.Rollback();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Thumb.A.img"});
}

// ---------------------------------------------------------------- delete

TEST(DeleteFileActionTest, MovesAsideToTheFirstFreeNumber) {
  TempDir dir;
  writeFile(dir / "00000001.txt", "v1", 0444);
  // This takes the number 0, so the action has to go on to 1. The file belongs to somebody else's
  // delete: the commit removes only what this action moved aside, and the leftover stays.
  writeFile(dir / "00000001.txt.0.deleted", "leftover");
  DeleteFileAction a(dir / "00000001.txt");
  a.Execute();
  EXPECT_EQ(a.MovedAside(), dir / "00000001.txt.1.deleted");
  EXPECT_FALSE(fs::exists(dir / "00000001.txt"));
  a.Commit();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000001.txt.0.deleted"});
}

TEST(DeleteFileActionTest, TwiceInOneTransactionRestoresOnce) {
  TempDir dir;
  writeFile(dir / "f", "data", 0444);
  Snapshot before = snapshot(dir.path());
  {
    // The inner block ends without Commit, so the transaction's destructor does the roll-back. The
    // second delete must not fail on the missing file, nor put anything back when it is undone, or
    // the restored file would be disturbed.
    StoreTransaction tx;
    tx.Perform(std::make_unique<DeleteFileAction>(dir / "f"));
    tx.Perform(std::make_unique<DeleteFileAction>(dir / "f"));  // finds nothing
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f.0.deleted"});
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---------------------------------------------------------------- replace

TEST(ReplaceFileActionTest, ReplacesTheFileFromADescriptor) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TempDir dir;
    writeFile(dir / "00000001.txt", "old content", 0444);
    writeFile(dir / "replace.bin", "HEADERnew content and more");
    Snapshot before = snapshot(dir.path());
    int src = ::open((dir / "replace.bin").c_str(), O_RDONLY);
    // The copy starts at the descriptor's current position: skipping the 6 bytes of "HEADER" and
    // taking 11 gives "new content", and " and more" stays behind.
    ASSERT_EQ(::lseek(src, 6, SEEK_SET), 6);
    ReplaceFileAction a(dir / "00000001.txt", dir / "00000001.txt", src, 11);
    // Equal old and new paths mean that the file is replaced under its own name. The descriptor is
    // needed during Execute only; the test closes it before commit or roll-back.
    a.Execute();
    ::close(src);
    EXPECT_EQ(readFile(dir / "00000001.txt"), "new content");
    // The replacement must be read-only like the file it took over from, although its bytes came
    // from a writable source.
    EXPECT_TRUE(StorageFileOps::IsReadOnly(dir / "00000001.txt"));
    if (commit) {
      a.Commit();
      EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"00000001.txt", "replace.bin"}));
    } else {
      a.Rollback();
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

TEST(ReplaceFileActionTest, FailuresLeaveTheFolderAsBefore) {
  TempDir dir;
  writeFile(dir / "00000001.txt", "old", 0444);
  writeFile(dir / "00000002.txt", "other", 0444);
  writeFile(dir / "short.bin", "abc");
  // One snapshot serves all three failures, because each has to bring the folder back to this
  // state by itself, without a call to Rollback. It would also show a half-written or set-aside
  // file left behind.
  Snapshot before = snapshot(dir.path());
  {
    // The new name exists already.
    int src = ::open((dir / "short.bin").c_str(), O_RDONLY);
    // Here the new path differs from the old one and belongs to another version, whose bytes must
    // not be overwritten.
    ReplaceFileAction a(dir / "00000001.txt", dir / "00000002.txt", src, 3);
    EXPECT_COM_ERROR(a.Execute(), E_ZLC_IO_ERROR, "Could not create archivefile!");
    ::close(src);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  {
    // The source ends before the length.
    int src = ::open((dir / "short.bin").c_str(), O_RDONLY);
    // The source holds 3 bytes and 100 are asked for. A short source is an error when a length is
    // given; accepting it would store a cut-off version.
    ReplaceFileAction a(dir / "00000001.txt", dir / "00000001.txt", src, 100);
    EXPECT_COM_ERROR(a.Execute(), E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
    ::close(src);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  {
    // The source fails to read.
    int src = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    // A length of -1 means copy to the end. Reading a directory descriptor fails, and that failure
    // must not pass for the end of the data, or an empty file would replace the version.
    ReplaceFileAction a(dir / "00000001.txt", dir / "00000001.txt", src, -1);
    EXPECT_COM_ERROR(a.Execute(), E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
    ::close(src);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// ---------------------------------------------------------------- index

TEST(ModifyIndexActionTest, RewriteKeepsTheOldIndexUntilCommit) {
  TempDir dir;
  makeIndex("a.txt", 1).mhSaveCurrent(dir / "index.xml");
  const std::string original = readFile(dir / "index.xml");
  ModifyIndexAction a(dir / "index.xml", makeIndex("a.txt", 3));
  a.Execute();
  // What a crash now leaves: the new index, and the old one for the recovery.
  EXPECT_EQ(a.MovedAside(), dir / "index.xml.0.tmp");
  EXPECT_EQ(readFile(dir / "index.xml.0.tmp"), original);
  EXPECT_EQ(sh("xmllint --noout '" + (dir / "index.xml") + "'"), 0);
  VersionIndex loaded;
  loaded.mhLoad(dir / "index.xml");
  // The file under the real name already has the three versions before commit; the commit only
  // drops the kept index.
  EXPECT_EQ(loaded.mlGetHeadVersion(), 3);
  a.Commit();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"index.xml"});
}

TEST(ModifyIndexActionTest, KeptIndexIsACopyNotASecondLinkOfTheIndex) {
  TempDir dir;
  makeIndex("a.txt", 1).mhSaveCurrent(dir / "index.xml");
  ModifyIndexAction a(dir / "index.xml", makeIndex("a.txt", 3));
  a.Execute();
  struct stat kept, index;
  ASSERT_EQ(::stat((dir / "index.xml.0.tmp").c_str(), &kept), 0);
  ASSERT_EQ(::stat((dir / "index.xml").c_str(), &index), 0);
  // A different inode with a link count of 1 means that bytes later written into index.xml cannot
  // reach the kept copy. The KeepOnly form makes the opposite choice.
  EXPECT_NE(kept.st_ino, index.st_ino);
  EXPECT_EQ(kept.st_nlink, 1u);
  a.Rollback();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"index.xml"});
  EXPECT_EQ(readFile(dir / "index.xml"), makeIndex("a.txt", 1).mzToXml(9, 0));
}

TEST(ModifyIndexActionTest, TwoRewritesRolledBackLeaveTheIndexAsBefore) {
  DocFolder doc;
  Snapshot before = snapshot(doc.dir.path());
  {
    StoreTransaction tx;
    tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", makeIndex("Report.txt", 3)));
    tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", makeIndex("Report.txt", 4)));
    // One kept index per operation: the one from before it.
    std::vector<std::string> n = names(doc.dir.path());
    // The second rewrite finds the index from before the operation already kept and adds no copy
    // of its own. A kept copy of the three-version index would be no use for going back, since the
    // operation began with two.
    EXPECT_EQ(std::count(n.begin(), n.end(), "index.xml.0.tmp"), 1);
    EXPECT_EQ(std::count(n.begin(), n.end(), "index.xml.1.tmp"), 0);
    tx.Rollback();
  }
  EXPECT_EQ(snapshot(doc.dir.path()), before);
}

TEST(ModifyIndexActionTest, TwoRewritesCommittedLeaveTheLastIndexOnly) {
  DocFolder doc;
  StoreTransaction tx;
  tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", makeIndex("Report.txt", 3)));
  tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", makeIndex("Report.txt", 4)));
  tx.Commit();
  // Comparing bytes rather than the version count shows that the second rewrite won completely,
  // with nothing left over from the three-version index.
  EXPECT_EQ(readFile(doc.dir / "index.xml"), makeIndex("Report.txt", 4).mzToXml(9, 0));
  EXPECT_EQ(sh("xmllint --noout '" + (doc.dir / "index.xml") + "'"), 0);
  for (const auto& n : names(doc.dir.path())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

// The mark of an operation that rewrites the index itself later (a compression): the
// index kept as a second link, made durable by a folder sync alone; the rewrites that
// follow in the transaction leave the kept bytes alone, also one that asks to append in
// place (it rewrites the whole file instead); a rollback puts the index back, a commit
// leaves the last index only. Cases: no rewrite after the keep, a whole rewrite, an
// append asked for.
TEST(ModifyIndexActionTest, KeepOnlyKeepsTheIndexAsASecondLinkThatLaterRewritesLeaveAlone) {
  struct Case {
    const char* name;
    bool rewrite;    // a rewrite after the keep, adding version 3
    int32_t append;  // the rewrite's appendVersion
  };
  for (const Case& c :
       {Case{"keep alone", false, 0}, Case{"whole rewrite", true, 0}, Case{"append asked for", true, 3}}) {
    // Both endings run for each case on a new document folder, so no kept link from one round can
    // reach the next.
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", rolled back"));
      DocFolder doc;
      const std::string original = readFile(doc.dir / "index.xml");
      const Snapshot before = snapshot(doc.dir.path());
      StoreTransaction tx;
      // The counter is read after the folder has been set up, so only the flushes made by the keep
      // step are in the difference.
      const uint64_t flushes = plat::flushCount();
      tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", ModifyIndexAction::KeepOnly{}));
      EXPECT_EQ(plat::flushCount() - flushes, 1u) << "one folder sync, no file flushed";
      struct stat kept, index;
      ASSERT_EQ(::stat((doc.dir / "index.xml.0.tmp").c_str(), &kept), 0);
      ASSERT_EQ(::stat((doc.dir / "index.xml").c_str(), &index), 0);
      // The same inode under both names is what makes the keep cheap, as no bytes are copied. It
      // also means that a write into index.xml in place would change the kept index too, so a
      // later rewrite has to put a new file under the name.
      EXPECT_EQ(kept.st_ino, index.st_ino);
      if (c.rewrite) {
        // The index as loaded from the file now, with a new highest version's entry:
        // what an append in place takes.
        VersionIndex next;
        next.mhLoad(doc.dir / "index.xml");
        next.mvAddVersion(3, 103, 45003.5);
        // With append set to 3 this asks for version 3's entry to be added in place. Because the
        // kept name shares the file's bytes at this moment, the action has to write a whole new
        // file instead, and the check below on the kept bytes would fail if it did not.
        tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", next, c.append));
      }
      // What a crash now leaves for the recovery: the index from before the operation.
      EXPECT_EQ(readFile(doc.dir / "index.xml.0.tmp"), original);
      if (commit) {
        tx.Commit();
        VersionIndex last;
        last.mhLoad(doc.dir / "index.xml");
        // The document starts with two versions, so the head is 2 after the keep alone and 3 once
        // a rewrite has added an entry.
        EXPECT_EQ(last.mlGetHeadVersion(), c.rewrite ? 3 : 2);
        for (const auto& n : names(doc.dir.path())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
      } else {
        tx.Rollback();
        EXPECT_EQ(snapshot(doc.dir.path()), before);
        EXPECT_EQ(readFile(doc.dir / "index.xml"), original);
      }
    }
  }
}

// ---------------------------------------------------------------- compression

TEST(CompressFileActionTest, MakesAReadOnlyGzipFileAndRollbackRemovesIt) {
  TempDir dir;
  std::string data(100000, 'z');
  writeFile(dir / "00000001.txt", data, 0444);
  {
    // The action owns the reader it is given, so the source is opened here and needs no handling
    // by the test.
    CompressFileAction a(std::make_unique<ExistingVersion>(dir / "00000001.txt"), dir / "00000001.txt.gz");
    a.Execute();
    EXPECT_TRUE(StorageFileOps::IsReadOnly(dir / "00000001.txt.gz"));
    EXPECT_EQ(sh("gzip -t '" + (dir / "00000001.txt.gz") + "'"), 0);
    // The shell reports the status of the last command in the pipe, which is cmp, so 0 means that
    // the unpacked bytes equal the original file.
    EXPECT_EQ(sh("zcat '" + (dir / "00000001.txt.gz") + "' | cmp -s - '" + (dir / "00000001.txt") + "'"), 0);
    a.Rollback();
  }
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000001.txt"});
  {
    CompressFileAction a(std::make_unique<ExistingVersion>(dir / "00000001.txt"), dir / "00000001.txt.gz");
    a.Execute();
    a.Commit();
    a.Rollback();  // forgotten at commit: nothing to undo
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"00000001.txt", "00000001.txt.gz"}));
}

TEST(DeCompressFileActionTest, DecompressesAGzipMadeFile) {
  TempDir dir;
  writeFile(dir / "orig", std::string(5000, 'q') + "end");
  ASSERT_EQ(sh("cd '" + dir.path() + "' && gzip -c orig > 00000001.txt.gz && rm orig"), 0);
  // The size handed to the reader is that of the unpacked data: 5000 letters and the 3 of "end".
  DeCompressFileAction a(std::make_unique<ZippedVersion>(dir / "00000001.txt.gz", 5003), dir / "00000001.txt");
  a.Execute();
  EXPECT_EQ(readFile(dir / "00000001.txt"), std::string(5000, 'q') + "end");
  EXPECT_TRUE(StorageFileOps::IsReadOnly(dir / "00000001.txt"));
  a.Rollback();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"00000001.txt.gz"});
}

// ---------------------------------------------------------------- thumbnails, folder

TEST(DeleteThumbsActionTest, MovesThumbnailsAsideAndRestoresTheirAttributes) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TempDir dir;
    writeFile(dir / "Thumb.  40E5F4C000000000.img", "t1", 0444);
    // The two thumbnails have different modes on purpose: a roll-back that gave both the same mode
    // would fail the snapshot comparison.
    writeFile(dir / "Thumb.  40E5F4C100000000.img", "t2", 0640);
    writeFile(dir / "other.img", "o");
    Snapshot before = snapshot(dir.path());
    DeleteThumbsAction a(dir.path());
    a.Execute();
    // Execute only renames, adding ".__r" to each thumbnail. The file other.img has the same
    // extension but not the "Thumb." start, and is left alone.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Thumb.  40E5F4C000000000.img.__r",
                                                           "Thumb.  40E5F4C100000000.img.__r", "other.img"}));
    if (commit) {
      a.Commit();
      EXPECT_EQ(names(dir.path()), std::vector<std::string>{"other.img"});
    } else {
      a.Rollback();
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

TEST(DeleteDirectoryActionTest, RemovesOnlyAnEmptyFolderAtCommit) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "full");
  writeFile(dir / "full/x", "x");
  DeleteDirectoryAction empty(dir / "empty"), full(dir / "full");
  // Execute leaves both folders standing; the decision falls at commit, when the folder's content
  // counts. A folder that still holds something is kept, and that is no error.
  empty.Execute();
  full.Execute();
  EXPECT_TRUE(fs::exists(dir / "empty"));
  empty.Commit();
  full.Commit();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"full"});
}

// ---------------------------------------------------------------- transactions

// Every kind of step in one operation, then roll-back: the folder is as before and
// the locks are free.
TEST(StoreTransactionTest, RollbackOfAMixedOperationRestoresTheFolder) {
  DocFolder doc;
  const std::string folder = doc.dir.path() + "/";
  writeFile(doc.dir / "replace.bin", "replacement");
  Snapshot before = snapshot(doc.dir.path());
  ArchiveLockManager& locks = ArchiveLockManager::Instance();
  {
    StoreTransaction tx;
    tx.AddLock(locks.Acquire(gzMakeLockKey(folder, 0), kLockExclusive, 0));
    tx.AddLocks({locks.Acquire(gzMakeLockKey(folder, 1), kLockExclusive, 0),
                 locks.Acquire(gzMakeLockKey(folder, 2), kLockExclusive, 0)});
    int src = ::open((doc.dir / "replace.bin").c_str(), O_RDONLY);
    // A length of -1 takes replace.bin to its end. Perform executes the action at once, which is
    // why the descriptor can be closed on the next line.
    tx.Perform(std::make_unique<ReplaceFileAction>(doc.dir / "00000002.txt", doc.dir / "00000002.txt", src, -1));
    ::close(src);
    tx.Perform(std::make_unique<CompressFileAction>(std::make_unique<ExistingVersion>(doc.dir / "00000001.txt"),
                                                    doc.dir / "00000001.txt.gz"));
    // This has to follow the compression, which reads the same file. The plain version is moved
    // aside and only a commit would remove it.
    tx.Perform(std::make_unique<DeleteFileAction>(doc.dir / "00000001.txt"));
    tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", makeIndex("Renamed.doc", 2)));
    // The file renamed here is the one replaced above. Undoing has to give it back its .txt name
    // before the replacement itself is undone, so the order of the steps counts in the roll-back
    // too.
    tx.Perform(std::make_unique<RenameArchiveFileAction>(doc.dir / "00000002.txt", "Renamed.doc", false, false));
    tx.Perform(std::make_unique<DeleteThumbsAction>(doc.dir.path()));
    auto nv = std::make_unique<NewVersion>(doc.dir / "00000003.doc", "");
    nv->Write("three", 5);
    tx.SetPending(std::move(nv));
    // Running the pending version moves 00000003.doc into place and puts it among the steps to be
    // undone.
    tx.RunPending();
    tx.Perform(std::make_unique<DeleteDirectoryAction>(doc.dir.path()));
    // A failing step is not kept: a rename onto an existing name.
    size_t kept = tx.ActionCount();
    // The target name is taken by the index, so Execute throws. The count taken just before must
    // not change, because the roll-back would otherwise undo a rename that did not happen.
    EXPECT_COM_ERROR(tx.Perform(std::make_unique<RenameFileAction>(doc.dir / "00000003.doc", doc.dir / "index.xml")),
                     E_ZLC_IO_ERROR, "*");
    EXPECT_EQ(tx.ActionCount(), kept);
    EXPECT_EQ(tx.LockCount(), 3u);
  }
  EXPECT_EQ(snapshot(doc.dir.path()), before);
  for (int v = 0; v <= 2; ++v) EXPECT_EQ(locks.GetLocker().ModeOf(gzMakeLockKey(folder, v)), kLockFree);
}

TEST(StoreTransactionTest, CommitMakesTheStepsFinalAndReleasesTheLocks) {
  DocFolder doc;
  const std::string folder = doc.dir.path() + "/";
  ArchiveLockManager& locks = ArchiveLockManager::Instance();
  StoreTransaction tx;
  tx.AddLock(locks.Acquire(gzMakeLockKey(folder, 3), kLockExclusive, 0));
  VersionIndex index = makeIndex("Report.txt", 3);
  tx.Perform(std::make_unique<ModifyIndexAction>(doc.dir / "index.xml", index));
  tx.Perform(std::make_unique<DeleteFileAction>(doc.dir / "00000001.txt"));
  auto nv = std::make_unique<NewVersion>(doc.dir / "00000003.txt", "");
  nv->Write("three", 5);
  tx.SetPending(std::move(nv));
  // Commit executes the pending version first.
  tx.Commit();
  EXPECT_EQ(tx.ActionCount(), 0u);
  EXPECT_EQ(tx.LockCount(), 0u);
  EXPECT_EQ(locks.GetLocker().ModeOf(gzMakeLockKey(folder, 3)), kLockFree);
  // Version 1 is gone under its own name and its set-aside one, and no kept index remains, so the
  // commit cleaned up after both actions.
  EXPECT_EQ(names(doc.dir.path()),
            (std::vector<std::string>{"00000002.txt", "00000003.txt", "Thumb.  40E5F4C000000000.img", "index.xml"}));
  EXPECT_EQ(readFile(doc.dir / "00000003.txt"), "three");
  EXPECT_EQ(readFile(doc.dir / "index.xml"), index.mzToXml(9, 0));
  // Nothing is left to roll back.
  tx.Rollback();
  EXPECT_EQ(readFile(doc.dir / "00000003.txt"), "three");
}

TEST(StoreTransactionTest, PendingVersionIsReplacedAndStaysPendingWhenItFails) {
  TempDir dir;
  StoreTransaction tx;
  auto first = std::make_unique<NewVersion>(dir / "00000001.txt", "");
  // The path is noted now because the next line gives the version away and leaves this pointer
  // empty.
  std::string firstTemp = first->TempPath();
  tx.SetPending(std::move(first));
  tx.SetPending(std::make_unique<NewVersion>(dir / "00000002.txt", ""));
  EXPECT_FALSE(fs::exists(firstTemp));  // the replaced one was destroyed
  // A version whose folder disappeared cannot be moved into place.
  auto orphan = std::make_unique<ExistingVersion>(dir / "..");  // any reader: Execute closes it
  tx.SetPending(std::move(orphan));
  tx.RunPending();
  // A pending version that ran well moves from the pending place to the list of actions, so the
  // count goes from 0 to 1. The two earlier ones were not run and do not count.
  EXPECT_EQ(tx.Pending(), nullptr);
  EXPECT_EQ(tx.ActionCount(), 1u);

  // A new version that cannot be moved into place (its temporary file is gone).
  auto nv = std::make_unique<NewVersion>(dir / "00000004.txt", "");
  ::unlink(nv->TempPath().c_str());
  tx.SetPending(std::move(nv));
  EXPECT_COM_ERROR(tx.RunPending(), E_ZLC_IO_ERROR, "*");
  // After the failure the version is still pending and was not added to the actions, so the
  // transaction has nothing of it to undo.
  EXPECT_NE(tx.Pending(), nullptr);
  EXPECT_EQ(tx.ActionCount(), 1u);
  EXPECT_FALSE(fs::exists(dir / "00000004.txt"));
}
