// Version files, block copies, gzip against the real gzip/zcat, error texts and the
// single-file storage base.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "FileStorage.h"
#include "StorageErrors.h"
#include "VersionFile.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"

namespace fs = std::filesystem;

namespace {

using plat::testing::TempDir;

// Checks how version data is read, copied, compressed and put into place, and how single-file
// storage writes and locks its file. Data flows from a VersionFile or a descriptor through the
// block copy functions into a descriptor, a NewVersion or a gzip file, and the result is compared
// byte for byte. Small VersionFile classes defined here stand in as sources that count reads,
// deliver huge amounts or fail. Most tests also list the folder at the end, because a temporary
// file left behind is as much a failure as wrong data. The gzip tests need the real gzip and zcat
// in the path.
std::string randomBytes(size_t n, unsigned seed = 7) {
  // The standard fixes this generator's sequence, so the same length and seed give the same bytes
  // in each run and a failure can be repeated. Such bytes hardly compress, which the gzip tests
  // make use of.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) { return plat::testing::readWhole(path); }

// A set makes the comparison independent of the listing order. Temporary files appear under their
// own names, so comparing with the exact expected set proves that none is left.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Looks at the mode bits instead of trying to open the file, since root could open it for writing
// anyway. For mode 0444 the mask 0222 gives 0; for 0644 it leaves the owner's write bit. A missing
// file counts as not read-only.
bool readOnly(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// Counts the reads of a version file.
class CountingReader : public VersionFile {
 public:
  // Keeps a reference only, so the wrapped reader has to live longer than this one.
  explicit CountingReader(VersionFile& inner) : inner_(inner) {}
  void Execute() override {}
  void Rollback() override {}
  void Commit() override {}
  // Counts calls, not bytes; a call that finds the end and returns 0 counts as well, so a needless
  // last read would show.
  uint32_t Read(void* b, uint32_t n) override {
    ++reads;
    return inner_.Read(b, n);
  }
  void Write(const void* b, uint32_t n) override { inner_.Write(b, n); }
  uint64_t Size() override { return inner_.Size(); }
  std::string Path() override { return {}; }
  int reads = 0;

 private:
  VersionFile& inner_;
};

}  // namespace

// ---------------------------------------------------------------- error texts

TEST(StorageErrorsTest, TextForms) {
  // The builder adds a full stop of its own, so a message that already ends with one shows two.
  // The number printed is the Windows one: ENOENT happens to be 2 in both, but ENOSPC appears as
  // 112 and EACCES as 5.
  EXPECT_EQ(gzSystemErrorText("Could not get version file size.", ENOENT),
            "Could not get version file size..\nTechnical details: Error #2 occured.");
  EXPECT_EQ(gzSystemErrorText("Could not open destination file", ENOSPC),
            "Could not open destination file.\nTechnical details: Error #112 occured.");
  EXPECT_EQ(gzZlibErrorText("Couldn't read from zipped file.", "incorrect data check", -3),
            "Couldn't read from zipped file.\nTechnical details: incorrect data check (zlib error #-3).");
  // The code -1 is zlib's Z_ERRNO, which says that the cause is in errno. So the zlib text is
  // dropped and the system error form is used, while -3 above keeps zlib's own text.
  EXPECT_COM_ERROR(gvThrowZlibError("X", -1, "ignored", EACCES), E_ZLC_IO_ERROR,
                   "X.\nTechnical details: Error #5 occured.");
}

// ---------------------------------------------------------------- ExistingVersion

TEST(ExistingVersionTest, ReadsSizesAndRefusesWrites) {
  TempDir dir;
  writeFile(dir / "00000001.txt", "hello version");
  ExistingVersion v(dir / "00000001.txt");
  EXPECT_EQ(v.Size(), 13u);
  EXPECT_EQ(v.Path(), "");
  EXPECT_GE(v.Handle(), 0);
  char buf[64];
  // The buffer is larger than the 13 bytes of the file, so the first read comes back short, and
  // only the 0 of the next one marks the end.
  EXPECT_EQ(v.Read(buf, sizeof buf), 13u);
  EXPECT_EQ(v.Read(buf, sizeof buf), 0u);
  EXPECT_COM_ERROR(v.Write("x", 1), E_ZLC_INVALID_OPERATION, "Can't write to existing version.");
  v.Execute();
  // Execute has nothing to move for a version that is already there; it closes the file, and -1
  // shows that the descriptor is gone.
  EXPECT_EQ(v.Handle(), -1);
}

TEST(ExistingVersionTest, MissingFileIsFileNotFound) {
  TempDir dir;
  // The file is opened in the constructor, so the error comes from there. It has a code of its
  // own, apart from the general I/O error.
  EXPECT_COM_ERROR(ExistingVersion(dir / "00000009.txt"), E_ZLC_FILE_NOT_FOUND, "Failed to open version file.");
}

// ---------------------------------------------------------------- block copies

TEST(BlockCopyTest, ExactMultipleOfTheBlockTakesNReads) {
  TempDir dir;
  const std::string data = randomBytes(3 * kCopyBlockSize);
  writeFile(dir / "v", data);
  ExistingVersion v(dir / "v");
  CountingReader counting(v);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  gvCopyVersionToHandle(counting, out, static_cast<int64_t>(v.Size()));
  ::close(out);
  // With a count given, the copy stops once the count is reached: three full blocks take three
  // reads, without a fourth to look for the end.
  EXPECT_EQ(counting.reads, 3);
  EXPECT_EQ(readFile(dir / "out"), data);
}

// Counts above 32 bits are copied whole: 4 GiB and 100 bytes from a source that
// makes its data without touching the disk.
TEST(BlockCopyTest, CountAboveFourGibIsCopiedWhole) {
  class Endless : public VersionFile {
   public:
    void Execute() override {}
    void Rollback() override {}
    void Commit() override {}
    uint32_t Read(void*, uint32_t n) override {
      // Each request is met in full, so the sum of the requests is what the copy believes it has
      // moved.
      delivered += n;
      last = n;
      return n;
    }
    void Write(const void*, uint32_t) override {}
    uint64_t Size() override { return 0; }
    std::string Path() override { return {}; }
    uint64_t delivered = 0;
    uint32_t last = 0;
  } source;
  int sink = ::open("/dev/null", O_WRONLY);
  // This is 4294967396. Cut to 32 bits it would be 100, and the copy would end after one small
  // read; the total below catches that, and the last request of 100 shows that the rest after the
  // full blocks is asked for exactly.
  const int64_t count = (int64_t{4} << 30) + 100;
  gvCopyVersionToHandle(source, sink, count);
  ::close(sink);
  EXPECT_EQ(source.delivered, static_cast<uint64_t>(count));
  EXPECT_EQ(source.last, 100u);
}

TEST(BlockCopyTest, SourceShorterThanTheCountIsAnError) {
  TempDir dir;
  writeFile(dir / "v", "12345");
  ExistingVersion v(dir / "v");
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  // Five bytes are there and ten were promised. The missing part is reported as a read failure
  // instead of leaving a short copy that looks complete.
  EXPECT_COM_ERROR(gvCopyVersionToHandle(v, out, 10), E_ZLC_IO_ERROR,
                   "Could not transfer data (failed to read from source).");
  ::close(out);
}

TEST(BlockCopyTest, NegativeCountCopiesAPipeToItsEnd) {
  TempDir dir;
  const std::string data = randomBytes(50000, 3);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer needs a thread of its own because a pipe holds a limited amount and write() blocks
  // when it is full. Closing the write end is what lets the reader see the end of the data.
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {  // odd slices, so reads come back short
      // The slice sizes vary with the position, 1000 bytes first, then 1223, then 1669, so they do
      // not line up with the copy's blocks. A short read must not be taken for the end.
      size_t n = std::min<size_t>(1000 + off % 777, data.size() - off);
      ASSERT_EQ(::write(p[1], data.data() + off, n), static_cast<ssize_t>(n));
      off += n;
    }
    ::close(p[1]);
  });
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  // A copy that fails (a full disk under the temporary folder) is reported after the
  // writer has ended: the pipe is read to its end so that the writer is never left
  // blocked, and the thread is joined before the test can return.
  std::string failure;
  try {
    gvCopyHandleToHandle(p[0], out, -1);
  } catch (const plat::ComError& e) {
    failure = e.what();
    char sink[4096];
    while (::read(p[0], sink, sizeof sink) > 0) {
    }
  }
  writer.join();
  ::close(p[0]);
  ::close(out);
  // This check returns from the test when it fails, so it waits until the thread is joined and
  // both descriptors are closed; destroying a thread that is still joinable would end the whole
  // program.
  ASSERT_EQ(failure, "");
  EXPECT_EQ(readFile(dir / "out"), data);
}

// A source that fails to read is an error, never the end of the data, and no version
// is committed from it.
TEST(BlockCopyTest, ReadErrorGivesAnErrorAndNoVersion) {
  struct Case {
    const char* name;
    int64_t count;
    bool closedDescriptor;
  };
  for (const Case& c :
       {Case{"directory, until end", -1, false}, Case{"directory, counted", 100, false},
        Case{"closed descriptor, until end", -1, true}, Case{"closed descriptor, counted", 100, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int source = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // read() fails with EISDIR
    ASSERT_GE(source, 0);
    if (c.closedDescriptor) {
      // A descriptor closed under the copy (read() fails with EBADF); a number far from
      // the ones the copy itself opens, so it is not reused.
      ASSERT_EQ(::dup2(source, 900), 900);
      ::close(source);
      ::close(900);
      source = 900;
    }
    {
      // The version makes its temporary file in the test folder straight away, so the empty
      // listing after the block proves that its destructor removed it.
      NewVersion v(dir / "00000001.txt", "");
      EXPECT_COM_ERROR(gvCopyHandleToVersion(source, v, c.count), E_ZLC_IO_ERROR,
                       "Could not transfer data (failed to read from source).");
      // The caller abandons the version: it is destroyed without being executed.
    }
    if (!c.closedDescriptor) ::close(source);
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
}

TEST(BlockCopyTest, FullDiskIsAWriteError) {
  TempDir dir;
  writeFile(dir / "v", randomBytes(20000));
  int source = ::open((dir / "v").c_str(), O_RDONLY);
  // On Linux, each write to /dev/full fails with ENOSPC, which gives a full disk without filling
  // one. The expected text names the destination, so read and write failures stay distinguishable.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_COM_ERROR(gvCopyHandleToHandle(source, full, -1), E_ZLC_IO_ERROR,
                   "Could not transfer data (failed to write to destination).");
  ::close(full);
  ::close(source);
}

// ---------------------------------------------------------------- NewVersion

TEST(NewVersionTest, ExecuteMovesTheDataIntoPlaceReadOnly) {
  TempDir dir;
  const std::string data = randomBytes(20000);
  NewVersion v(dir / "00000001.txt", "");
  EXPECT_EQ(v.Path(), dir / "00000001.txt");
  // The temporary file lies in the target's own folder, so the later move stays within one file
  // system and can be a plain rename.
  ASSERT_EQ(fs::path(v.TempPath()).parent_path().string(), dir.path());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the name begins with "ver".
  EXPECT_EQ(fs::path(v.TempPath()).filename().string().rfind("ver", 0), 0u);
  v.Write(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_COM_ERROR(v.Read(nullptr, 0), E_ZLC_INVALID_OPERATION, "Can't read from new file.");
  EXPECT_COM_ERROR(v.Size(), E_ZLC_INVALID_OPERATION, "Can't get size of new file.");
  // Until Execute nothing may appear under the final name, or a reader could find a version that
  // is only partly written.
  EXPECT_FALSE(fs::exists(dir / "00000001.txt"));
  v.Execute();
  v.Commit();
  EXPECT_EQ(readFile(dir / "00000001.txt"), data);
  EXPECT_TRUE(readOnly(dir / "00000001.txt"));
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"00000001.txt"});
}

TEST(NewVersionTest, DestroyedBeforeExecuteLeavesTheExistingFileAlone) {
  TempDir dir;
  writeFile(dir / "00000001.txt", "old");
  {
    // The target exists, but making and filling the new version touches only the temporary file.
    // Without Execute the destructor has that file to remove and nothing to put back.
    NewVersion v(dir / "00000001.txt", "");
    v.Write("new", 3);
  }
  EXPECT_EQ(readFile(dir / "00000001.txt"), "old");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"00000001.txt"});
}

// The old file of the version survives until commit, so a roll-back brings it back.
TEST(NewVersionTest, ReplacingAnExistingFileIsUndoneByRollback) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TempDir dir;
    writeFile(dir / "00000001.txt", "old");
    ::chmod((dir / "00000001.txt").c_str(), 0444);
    {
      NewVersion v(dir / "00000001.txt", "");
      v.Write("new data", 8);
      // Execute puts the new data under the name and holds on to the old file. The inner block
      // then ends the version's life before the listing, so anything its destructor failed to
      // remove would be seen.
      v.Execute();
      EXPECT_EQ(readFile(dir / "00000001.txt"), "new data");
      if (commit)
        v.Commit();
      else
        v.Rollback();
    }
    EXPECT_EQ(readFile(dir / "00000001.txt"), commit ? "new data" : "old");
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"00000001.txt"});
  }
}

TEST(NewVersionTest, DestroyedAfterExecuteWithoutEndRollsBack) {
  TempDir dir;
  {
    NewVersion v(dir / "00000002.txt", "");
    v.Write("abc", 3);
    // Neither Commit nor Rollback follows. The destructor takes that as a roll-back, so an
    // exception between Execute and Commit cannot leave a version behind that nobody confirmed.
    v.Execute();
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// A new plain file of a compressed version: the plain name is the target, and the
// compressed file goes at commit (and comes back on roll-back).
TEST(NewVersionTest, PostfixCutsTheNameAndRemovesTheCompressedFile) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    TempDir dir;
    writeFile(dir / "00000003.txt.gz", "gz bytes");
    // The postfix is given without its dot, but the dot is cut with it: 00000003.txt.gz becomes
    // 00000003.txt.
    NewVersion v(dir / "00000003.txt.gz", "gz");
    EXPECT_EQ(v.Path(), dir / "00000003.txt");
    v.Write("plain", 5);
    v.Execute();
    // The compressed file has left its name as soon as Execute is done. What commit and roll-back
    // decide is whether it is lost for good or returns with its bytes.
    EXPECT_EQ(listDir(dir.path()).count("00000003.txt.gz"), 0u);
    if (commit) {
      v.Commit();
      EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"00000003.txt"});
    } else {
      v.Rollback();
      EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"00000003.txt.gz"});
      EXPECT_EQ(readFile(dir / "00000003.txt.gz"), "gz bytes");
    }
  }
}

// Once rolled back, a new version cannot be executed again as if nothing happened.
TEST(NewVersionTest, ExecuteAfterRollbackIsRefused) {
  TempDir dir;
  NewVersion v(dir / "00000001.txt", "");
  v.Write("abc", 3);
  v.Execute();
  v.Execute();  // a second execute changes nothing
  v.Rollback();
  // The roll-back is a final state: the temporary data is gone, so a further Execute has nothing
  // to put into place and must say so.
  EXPECT_COM_ERROR(v.Execute(), E_ZLC_INVALID_OPERATION, "*");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(NewVersionTest, MissingFolderIsASystemError) {
  TempDir dir;
  // The temporary file is made in the constructor, so a missing folder shows there and not first
  // at Execute, after all data has been written.
  EXPECT_COM_ERROR(NewVersion(dir / "nofolder/00000001.txt", ""), E_ZLC_IO_ERROR,
                   "Failed to create version file..\nTechnical details: Error #2 occured.");
}

// ---------------------------------------------------------------- gzip

TEST(GzipTest, CompressedVersionPassesGzipAndReadsBackWithZcat) {
  TempDir dir;
  // Compressible and incompressible parts, and more than one 4096-byte block.
  std::string data = randomBytes(150000, 11) + std::string(200000, 'a') + "tail";
  writeFile(dir / "00000001.txt", data);
  {
    ExistingVersion source(dir / "00000001.txt");
    gvCompressVersion(source, dir / "00000001.txt.gz");
  }
  // The real gzip checks the stored checksum and length against the data, so this covers the end
  // of the file as well as its start.
  EXPECT_EQ(sh("gzip -t '" + (dir / "00000001.txt.gz") + "'"), 0);
  EXPECT_EQ(sh("zcat '" + (dir / "00000001.txt.gz") + "' > '" + (dir / "zcat.out") + "'"), 0);
  EXPECT_EQ(readFile(dir / "zcat.out"), data);
  EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"00000001.txt", "00000001.txt.gz", "zcat.out"}));
}

TEST(GzipTest, EmptyVersionCompressesToValidGzip) {
  TempDir dir;
  writeFile(dir / "e", "");
  ExistingVersion source(dir / "e");
  // Even with no data the result needs a gzip header and trailer; a file of zero bytes would not
  // do. Reading it back gives the end at once.
  gvCompressVersion(source, dir / "e.gz");
  EXPECT_EQ(sh("gzip -t '" + (dir / "e.gz") + "'"), 0);
  ZippedVersion z(dir / "e.gz", 0);
  char buf[16];
  EXPECT_EQ(z.Read(buf, sizeof buf), 0u);
}

TEST(GzipTest, FilesMadeByGzipAreRead) {
  TempDir dir;
  const std::string a = randomBytes(70000, 5), b = "second member\n";
  writeFile(dir / "a", a);
  writeFile(dir / "b", b);
  // A plain gzip file, and a file of two members as `cat x.gz y.gz` makes it.
  ASSERT_EQ(
      sh("cd '" + dir.path() + "' && gzip -c -9 a > one.gz && gzip -c b > two.gz && cat one.gz two.gz > multi.gz"), 0);
  {
    ZippedVersion z(dir / "one.gz", a.size());
    EXPECT_FALSE(z.Direct());
    // For gzip data the size is the one given to the constructor, since the size on disk is that
    // of the packed bytes.
    EXPECT_EQ(z.Size(), a.size());
    // The raw descriptor would hand out packed bytes, so this reader refuses to give it away.
    EXPECT_COM_ERROR(z.Handle(), E_ZLC_INVALID_OPERATION, "Version handle should not be accessed.");
    EXPECT_COM_ERROR(z.Write("x", 1), E_ZLC_INVALID_OPERATION, "Can't write to existing version.");
    gvDecompressVersion(z, dir / "one.out");
    EXPECT_EQ(readFile(dir / "one.out"), a);
  }
  {
    ZippedVersion z(dir / "multi.gz", a.size() + b.size());
    int out = ::open((dir / "multi.out").c_str(), O_WRONLY | O_CREAT, 0644);
    // The count is 70000 plus 14. A reader that stopped after the first member would come up 14
    // bytes short, and the copy would report an error.
    gvCopyVersionToHandle(z, out, static_cast<int64_t>(z.Size()));
    ::close(out);
    EXPECT_EQ(readFile(dir / "multi.out"), a + b);
  }
}

TEST(GzipTest, FileThatIsNotGzipIsReadUnchangedWithItsSizeOnDisk) {
  TempDir dir;
  writeFile(dir / "plain.gz", "not compressed at all");
  ZippedVersion z(dir / "plain.gz", 999);
  EXPECT_TRUE(z.Direct());
  // The given size of 999 is ignored here: with data that is not gzip the bytes on disk are the
  // content, and there are 21 of them.
  EXPECT_EQ(z.Size(), 21u);
  char buf[64];
  uint32_t n = z.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "not compressed at all");
}

TEST(GzipTest, MissingZippedFileIsFileNotFound) {
  TempDir dir;
  EXPECT_COM_ERROR(ZippedVersion(dir / "x.gz", 1), E_ZLC_FILE_NOT_FOUND, "Failed to open zipped version file.");
}

// Cut-off and damaged gzip data are read errors, not a short version.
TEST(GzipTest, DamagedGzipDataIsAnError) {
  TempDir dir;
  const std::string data = randomBytes(40000, 9);
  writeFile(dir / "a", data);
  ASSERT_EQ(sh("cd '" + dir.path() + "' && gzip -c a > a.gz"), 0);
  const std::string gz = readFile(dir / "a.gz");
  std::string corrupt = gz;
  // A gzip file ends with a four-byte checksum and a four-byte length, so the sixth byte from the
  // end is within the checksum. The exclusive-or with a value other than 0 is certain to change
  // it, while the packed data stays intact.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the stored CRC
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"cut off", gz.substr(0, gz.size() / 2)}, {"bad checksum", corrupt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.gz", c.bytes);
    ZippedVersion z(dir / "bad.gz", data.size());
    // Opening works in both cases and the damage comes out during reading. With the bad checksum
    // that is only after the data has been unpacked, so the output must not get its final name
    // before the end has been checked.
    EXPECT_COM_ERROR(gvDecompressVersion(z, dir / "bad.out"), E_ZLC_IO_ERROR, "*");
    EXPECT_FALSE(fs::exists(dir / "bad.out"));
  }
}

// A source that fails part-way leaves neither the target nor a temporary file.
TEST(GzipTest, SourceFailurePartWayLeavesNothing) {
  class FailingReader : public VersionFile {
   public:
    void Execute() override {}
    void Rollback() override {}
    void Commit() override {}
    uint32_t Read(void* b, uint32_t n) override {
      // Three reads succeed and the fourth throws, so some output has already been produced and
      // there is something to clean up.
      if (++reads > 3) gvThrowSystemError("Couldn't read from file.", EIO);
      std::memset(b, 'x', n);
      return n;
    }
    void Write(const void*, uint32_t) override {}
    uint64_t Size() override { return 0; }
    std::string Path() override { return {}; }
    int reads = 0;
  };
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compress" : "decompress");
    TempDir dir;
    FailingReader source;
    if (compress)
      EXPECT_COM_ERROR(gvCompressVersion(source, dir / "t.gz"), E_ZLC_IO_ERROR,
                       "Couldn't read from file..\nTechnical details: Error #1117 occured.");
    else
      EXPECT_COM_ERROR(gvDecompressVersion(source, dir / "t"), E_ZLC_IO_ERROR, "*");
    // The source touches no file, so the folder was empty at the start and anything found now
    // comes from the failed call.
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
}

// ---------------------------------------------------------------- FileStorage

namespace {

class TestStorage : public FileStorage {
 public:
  TestStorage(const std::string& base, int32_t mode, FileGate& gate) : FileStorage(base, mode, gate) {}
  ~TestStorage() override = default;
  int afterCommits = 0;

 protected:
  // The final name differs from the base path, which lets the tests tell the three names apart:
  // the base used for locking, the base with ".tmp" while writing, and this one after commit.
  std::string FileName() override { return BasePath() + ".0001.bin"; }
  // Counts the calls, so the tests can see that a commit in write mode reaches this hook and one
  // in read mode does not.
  void AfterCommit() override { ++afterCommits; }
};

}  // namespace

TEST(FileStorageTest, WriteCommitRenamesTheTemporaryFile) {
  TempDir dir;
  FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  {
    TestStorage s(dir / "users.dat", FileStorage::kModeWrite, gate);
    int fd = s.Open();
    // A second Open returns the descriptor already in use; opening anew would cut off or mix up
    // what has been written.
    EXPECT_EQ(s.Open(), fd);
    EXPECT_EQ(s.TempPath(), dir / "users.dat.tmp");
    ASSERT_EQ(::write(fd, "payload", 7), 7);
    s.Commit();
    EXPECT_EQ(s.afterCommits, 1);
  }
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"users.dat.0001.bin"});
  EXPECT_EQ(readFile(dir / "users.dat.0001.bin"), "payload");
  // The path is held for as long as the storage object lives, not just until Commit, so this is
  // checked after the inner block.
  EXPECT_FALSE(gate.InUse(dir / "users.dat"));

  TestStorage r(dir / "users.dat", FileStorage::kModeRead, gate);
  r.Open();
  char buf[16];
  EXPECT_EQ(r.Read(buf, sizeof buf), 7u);
  EXPECT_EQ(r.Read(buf, sizeof buf), 0u);
  r.Commit();
  EXPECT_EQ(r.afterCommits, 0);
}

TEST(FileStorageTest, DestroyedWithoutCommitLeavesNothing) {
  TempDir dir;
  FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  {
    TestStorage s(dir / "users.dat", FileStorage::kModeWrite, gate);
    ASSERT_EQ(::write(s.Open(), "x", 1), 1);
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(FileStorageTest, ReadingAMissingFileIsCantOpenLocalFile) {
  TempDir dir;
  FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  TestStorage r(dir / "none", FileStorage::kModeRead, gate);
  // The storage object can be made for a missing file; the error comes with Open. It has a code of
  // its own, and no temporary file is involved in reading.
  EXPECT_COM_ERROR(r.Open(), E_ZLC_CANT_OPEN_LOCAL_FILE, "");
}

TEST(FileStorageTest, SecondStorageOfTheBasePathWaitsForTheFirst) {
  TempDir dir;
  FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  auto first = std::make_unique<TestStorage>(dir / "b", FileStorage::kModeWrite, gate);
  std::atomic<bool> made{false};
  std::thread t([&] {
    TestStorage second(dir / "b", FileStorage::kModeWrite, gate);
    made = true;
  });
  // The pause is well below the gate's limit of 5000, so the second storage must still be waiting
  // in its constructor and not have given up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(made);
  // Destroying the first storage frees the base path and lets the thread go on. It has to come
  // before the join, which would otherwise wait for a thread that is itself waiting.
  first.reset();
  t.join();
  EXPECT_TRUE(made);

  FileGate shortGate(200, E_ZLC_ARCHIVE_IS_LOCKED);
  TestStorage holder(dir / "b", FileStorage::kModeWrite, shortGate);
  // The shorter limit makes the wait run out while the holder is still alive, and the error is the
  // code given to the gate. A reader is kept out by a writer in the same way as a second writer.
  EXPECT_COM_ERROR(TestStorage(dir / "b", FileStorage::kModeRead, shortGate), E_ZLC_ARCHIVE_IS_LOCKED, "");
}
