// The version index: reading and writing index.xml, version file names, queries and
// edits. Every file the index writes is checked with xmllint and read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VersionIndex.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Time.h"
#include "platform/testing/ComResult.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

// These tests build indexes through the setters or from literal XML, send them through save and
// load, and compare models, raw text and result codes. Small helpers at the top do the shared
// work: saving, checking and loading into a new object, turning a literal into a model, and
// running shell commands. Failures come out of the index as thrown ComError objects, so failing
// calls go through codeOf, which yields a code to compare. Random tests use constant seeds, so a
// failing round can be run again. One namespace-scope initialiser turns the whole program into an
// endless writer when an environment variable is set, before GoogleTest starts. The programs
// xmllint and python3 must be on the path.
extern char** environ;

// Readable failure messages.
void PrintTo(const VersionEntry& e, std::ostream* os) {
  *os << "{status " << e.status << ", ref " << e.reference << ", compression " << e.compression << ", postfix '"
      << e.postfix << "', size " << e.size << ", date " << e.date << ", uid " << e.uid << ", algorithm '" << e.algorithm
      << "'}";
}

// Like the overload above, this stands outside the unnamed namespace because GoogleTest finds
// PrintTo through the namespace of the argument's type. Moved further down, it would no longer be
// picked up and failures would show raw bytes.
void PrintTo(const VersionIndex& index, std::ostream* os) {
  *os << "{'" << index.mzGetFileName() << "' " << index.mlGetFormatMajor() << "." << index.mlGetFormatMinor();
  // One line per version, in the order of the map, so two printed indexes can be compared by eye,
  // line against line.
  for (const auto& [id, e] : index.moGetVersions()) {
    *os << "\n  " << id << ": ";
    PrintTo(e, os);
  }
  *os << "}";
}

namespace {

namespace fs = std::filesystem;

// A double holds the whole numbers up to this value exactly, and the next one, 9007199254740993,
// is the first it cannot hold. Tests use kTwo53 + 1 to reveal a number that took a detour through
// floating point.
constexpr uint64_t kTwo53 = uint64_t{1} << 53;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

using plat::testing::TempDir;

// Opened in binary mode so that comparisons see the bytes as they are on disk. A file that cannot
// be opened gives an empty string rather than a failure, which matters when a test compares
// contents before and after a failed save.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream is closed when the function returns, so the bytes
// have left its buffer before a caller loads the file.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using plat::testing::run;
using plat::testing::shellQuoted;

// The real XML checker's verdict on a file.
void expectWellFormed(const std::string& path) {
  // With --noout the tool does not print the document, which leaves its complaints as the useful
  // output. They go into the failure message together with the file's own text.
  std::string out;
  EXPECT_EQ(run("xmllint --noout " + shellQuoted(path), &out), 0) << out << "\n" << readAll(path);
}

// Gives the value that an independent XML reader sees. The callers use string() and count(), which
// yield a value even when nothing matches, whereas xmllint reports an empty node set as an error.
// The tool ends its answer with a line break, so trailing line breaks are removed here; a value
// that really ended in one would lose it too.
std::string xpath(const std::string& path, const std::string& expression) {
  std::string out;
  EXPECT_EQ(run("xmllint --xpath " + shellQuoted(expression) + " " + shellQuoted(path), &out), 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using plat::testing::codeOf;

// Counterpart of codeOf for the message text. Only ComError is caught, so another kind of
// exception travels on and fails the test. If f does not throw, the marker text comes back and
// cannot be mistaken for a real description.
template <class F>
std::string descriptionOf(F f) {
  try {
    f();
  } catch (const plat::ComError& e) {
    return e.Description();
  }
  return "(no failure)";
}

// A DATE counts days from 1899-12-30 with the time as a fraction, so 2000-01-01 00:00:00 is 36526.
// A date that the calendar refuses is reported as a test failure here. Do not lean on the value
// after that, because 0 means "no date" in the index.
DATE dateOf(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st = plat::systemTimeOf(y, mo, d, h, mi, s);
  DATE out = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &out)) << y << "-" << mo << "-" << d;
  return out;
}

// Saves, checks the file with xmllint, and reads it into a new index.
VersionIndex saveAndReload(const VersionIndex& index, const std::string& path, int32_t major = 9, int32_t minor = 0) {
  // EXPECT is used because ASSERT macros return from the function without a value and so cannot
  // stand in one that returns something. Loading goes into a new object, so nothing left over from
  // the source index can hide a field that the file lost.
  EXPECT_EQ(index.mhSave(path, major, minor), S_OK);
  expectWellFormed(path);
  VersionIndex back;
  EXPECT_EQ(back.mhLoad(path), S_OK);
  return back;
}

// Writes to index.xml in the given folder, so a second call with the same folder replaces the
// first file. The result of mhLoad is not looked at: a refused text throws ComError out of this
// helper and ends the test that called it.
VersionIndex loadText(const TempDir& dir, const std::string& text) {
  std::string path = dir.file("index.xml");
  writeAll(path, text);
  VersionIndex index;
  index.mhLoad(path);
  return index;
}

// Takes the fields in the order PrintTo prints them, which makes a failure message easy to match
// with an expectation. A reference of -1 means none; 0 would be a reference to version 0.
VersionEntry makeEntry(int32_t status, int32_t ref, int32_t compression, std::string postfix, uint64_t size, DATE date,
                       uint64_t uid, std::string algorithm = {}) {
  VersionEntry e;
  e.status = status;
  e.reference = ref;
  e.compression = compression;
  e.postfix = std::move(postfix);
  e.size = size;
  e.date = date;
  e.uid = uid;
  e.algorithm = std::move(algorithm);
  return e;
}

// A model with one version of every kind, used by several tests.
VersionIndex sampleIndex() {
  // Several tests compare literal text with what this model produces, so a changed value here must
  // be changed there too. Within a version the order of calls matters: mvAddVersion resets the
  // entry, so compression, reference and status have to be set after it.
  VersionIndex index;
  index.mvSetFileName("R&D <1>.docx");
  index.mvAddVersion(1, 42, dateOf(2024, 5, 6, 7, 8, 9));
  index.mvSetCompression(1, kCompressionZlib, "gz", 1234);
  index.mvAddVersion(2, 43, 0);
  index.mvAddRef(2, 1);
  index.mvAddVersion(3, 44, dateOf(1999, 12, 31, 23, 59, 59));
  index.mvSetStatus(3, kVersionArchived);
  index.mvAddVersion(4, 0, 0);  // blank: never written
  index.mvAddVersion(5, 45, 0);
  index.mvSetCompression(5, kCompressionNone, "old", 0);
  return index;
}

// ---------------------------------------------------------------------------
// Writing

TEST(VersionIndexFile, WritesElementsAndAttributesInTheFixedOrder) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  ASSERT_EQ(sampleIndex().mhSaveCurrent(path), S_OK);
  // Compared byte by byte, so the order of the attributes is part of the contract: id, ref, uid,
  // date, status, then algo, postfix, size. Values at their default leave no attribute, as with
  // the date of version 2 and the size of version 5. Version 4 is blank and leaves no element.
  // Version 5 still gets an empty algo because its postfix needs a compression element.
  EXPECT_EQ(readAll(path),
            "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>R&amp;D &lt;1&gt;.docx</filename>"
            "<version id=\"1\" uid=\"42\" date=\"2024-05-06 07:08:09\">"
            "<compression algo=\"zlib\" postfix=\"gz\" size=\"1234\"/></version>"
            "<version id=\"2\" ref=\"1\" uid=\"43\"/>"
            "<version id=\"3\" uid=\"44\" date=\"1999-12-31 23:59:59\" status=\"archived\"/>"
            "<version id=\"5\" uid=\"45\"><compression algo=\"\" postfix=\"old\"/></version>"
            "</index>");
  expectWellFormed(path);
}

// The format read from a file stays visible in the loaded index but does not steer later saves:
// the 7.1 file is written back as 9.0 by mhSaveCurrent. Only mhSave takes the format from its
// caller.
TEST(VersionIndexFile, FormatVersionIsKeptOnLoadAndChosenOnSave) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  VersionIndex old =
      loadText(dir, "<index version=\"7.1\"><filename>a.txt</filename><version id=\"1\" uid=\"5\"/></index>");
  EXPECT_EQ(old.mlGetFormatMajor(), 7);
  EXPECT_EQ(old.mlGetFormatMinor(), 1);

  ASSERT_EQ(old.mhSaveCurrent(path), S_OK);
  expectWellFormed(path);
  EXPECT_EQ(xpath(path, "string(/index/@version)"), "9.0");

  const std::pair<int32_t, int32_t> formats[] = {{7, 1}, {7, 2}, {8, 0}, {9, 0}};
  for (auto [major, minor] : formats) {
    VersionIndex back = saveAndReload(old, path, major, minor);
    EXPECT_EQ(back.mlGetFormatMajor(), major);
    EXPECT_EQ(back.mlGetFormatMinor(), minor);
    // The format number must not change what is stored, so the versions are the same after a trip
    // through each of the four formats.
    EXPECT_EQ(back.moGetVersions(), old.moGetVersions());
  }
}

TEST(VersionIndexFile, UniqueIdentifiersAreWrittenExactly) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  struct Case {
    uint64_t uid;
    const char* text;  // what an XPath reader sees
  } cases[] = {
      {kTwo53 + 1, "9007199254740993"},  // through a double this would be ...992
      {uint64_t{999999999999999999}, "999999999999999999"},
      {(uint64_t{1} << 63) - 1, "9223372036854775807"},
      // Above the signed range the two's-complement signed form is written, which a
      // signed 64-bit reader takes back to the same bits.
      {uint64_t{1} << 63, "-9223372036854775808"},
      {kMaxU64, "-1"},
  };
  for (const auto& c : cases) {
    VersionIndex index;
    index.mvSetFileName("a.txt");
    index.mvAddVersion(7, c.uid, 0);
    VersionIndex back = saveAndReload(index, path);
    // The raw text is checked as well as the reloaded number. A writer and a reader that were
    // wrong in matching ways would still agree with each other, and other programs read these
    // files too.
    EXPECT_EQ(xpath(path, "string(/index/version/@uid)"), c.text);
    EXPECT_EQ(back.mullGetUid(7), c.uid) << c.text;
  }
}

TEST(VersionIndexFile, SizesAreWrittenExactly) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  for (uint64_t size : {uint64_t{1}, kTwo53 + 1, kMaxU64}) {
    VersionIndex index;
    index.mvSetFileName("a.txt");
    index.mvAddVersion(1, 1, 0);
    // A size is kept in the file only beside a compression or a postfix, so the compression has to
    // be set for the size to come back at all.
    index.mvSetCompression(1, kCompressionZlib, "gz", size);
    EXPECT_EQ(saveAndReload(index, path).mullGetSize(1), size);
  }
}

TEST(VersionIndexFile, BlankEntriesAreNeverWritten) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  VersionIndex index;
  index.mvSetFileName("a.txt");
  index.mvAddVersion(3, 0, 0);
  index.mvSetCompression(3, kCompressionNone, "", 99);  // size alone does not count
  // In memory the blank entry exists, and it disappears only by being saved and loaded. A caller
  // that needs a version to survive must give it a uid, a date, a status, a reference, a
  // compression or a postfix.
  EXPECT_TRUE(index.mbHasEntry(3));
  VersionIndex back = saveAndReload(index, path);
  EXPECT_EQ(xpath(path, "count(/index/version)"), "0");
  EXPECT_FALSE(back.mbHasEntry(3));
}

TEST(VersionIndexFile, TextsThatNeedEscapingRoundTrip) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  // These texts hit the places where XML alters or refuses raw characters. A parser turns a raw
  // carriage return in text into a line feed, and raw tabs and line breaks in an attribute into
  // blanks, so they survive only as character references. The sequence "]]>" may not stand
  // unescaped in text. The blanks at both ends must not be trimmed.
  const char* names[] = {"a&b<c>\"d'e.txt",
                         "Ünïcødé 文件 😀.pdf",
                         "tab\there.txt",
                         "line\nbreak.txt",
                         "carriage\rreturn.txt",
                         "\r\n.txt",
                         " lead and trail ",
                         "]]>.txt",
                         ""};
  const char* postfixes[] = {"gz", "x&y", "a\"b'c<d>", "ü€", "t\tn\nr\r", " "};
  // The file name is stored as element text and the postfix as an attribute, and the two have
  // different escaping rules. Nine names times six postfixes give 54 files.
  for (const char* name : names) {
    for (const char* postfix : postfixes) {
      VersionIndex index;
      index.mvSetFileName(name);
      index.mvAddVersion(1, 1, 0);
      index.mvSetCompression(1, kCompressionZlib, postfix, 10);
      VersionIndex back = saveAndReload(index, path);
      EXPECT_EQ(back, index) << name << " / " << postfix;
    }
  }
}

TEST(VersionIndexFile, GeneratedModelsRoundTrip) {
  TempDir dir;
  std::mt19937_64 rng(20240506);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  const char* names[] = {"Report.docx", "archive.tar.gz", "no extension", "Größe & <Maß>.xlsx", ".hidden", ""};
  const char* postfixes[] = {"", "gz", "bz2", "v&1", "ü"};
  const uint64_t uids[] = {0, 1, 77, kTwo53 + 1, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, kMaxU64};
  const uint64_t sizes[] = {0, 1, uint64_t{1} << 40, kMaxU64};

  for (int round = 0; round < 40; ++round) {
    VersionIndex index;
    index.mvSetFileName(pick(names));
    int count = static_cast<int>(rng() % 12);
    int32_t version = static_cast<int32_t>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      // The step is 1 to 1000, so the version numbers rise strictly and none comes twice, while
      // the gaps between them vary. Starting from 4 with a step of 1, the first version is 5.
      version += 1 + static_cast<int32_t>(rng() % 1000);
      // About one entry in four has no date. The others span the years 100 to 9999, the range a
      // DATE can express, and the day stops at 28 so that it exists in February as well.
      DATE date = rng() % 4 == 0 ? 0
                                 : dateOf(100 + static_cast<int>(rng() % 9900), 1 + static_cast<int>(rng() % 12),
                                          1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                                          static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
      uint64_t uid = pick(uids);
      // With neither uid nor date the entry could stay blank. Blank entries are not written, so
      // the reloaded index would lack this version and the comparison below would fail.
      if (uid == 0 && date == 0) uid = 1;
      index.mvAddVersion(version, uid, date);
      switch (rng() % 4) {
        case 0: {
          // The file keeps a size only beside a compression or a postfix.
          int32_t kind = static_cast<int32_t>(rng() % 2);
          std::string postfix = pick(postfixes);
          index.mvSetCompression(version, kind, postfix, kind == 0 && postfix.empty() ? 0 : pick(sizes));
          break;
        }
        case 1:
          // The lowest version is the one everything here refers to, so it must not get a
          // reference itself: mvAddRef refuses a version that would point at its own data and
          // throws E_INVALIDARG.
          if (version > index.moGetVersions().begin()->first)
            index.mvAddRef(version, index.moGetVersions().begin()->first);
          break;
        case 2:
          index.mvSetStatus(version, kVersionArchived);
          break;
        default:
          break;
      }
    }
    std::string path = dir.file("index" + std::to_string(round) + ".xml");
    EXPECT_EQ(saveAndReload(index, path), index) << readAll(path);
  }
}

// ---------------------------------------------------------------------------
// Failed saves

TEST(VersionIndexSave, FailedWriteLeavesTheOldFileAsItWas) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  ASSERT_EQ(sampleIndex().mhSaveCurrent(path), S_OK);
  std::string before = readAll(path);

  // A much larger index, written while files may grow to only 4 KiB: the disk fills up
  // in the middle of the write.
  VersionIndex big = sampleIndex();
  // The 2990 extra versions take far more than 4096 bytes of XML, so the limit set below is
  // reached during the write and not after it.
  for (int32_t v = 10; v < 3000; ++v) big.mvAddVersion(v, static_cast<uint64_t>(v) * 1000003, 0);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays where it was, so the process can raise
  // its own limit again without special rights.
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  // Going over the file size limit raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored the write call fails with EFBIG instead, which is the error the save has to
  // report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The code is kept in a variable and examined after the limit is restored. The limit holds for
  // the whole process, so a test report written to a file in between could run into it as well.
  HRESULT hr = codeOf([&] { big.mhSaveCurrent(path); });
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(FAILED(hr));
  // The exact code shows that the system's error reaches the caller and is not replaced by a
  // general failure on the way.
  EXPECT_EQ(hr, plat::hresultFromErrno(EFBIG));
  EXPECT_EQ(readAll(path), before);
  // Nothing is left behind beside it.
  size_t files = 0;
  // The single file expected is index.xml. A partly written helper file that the failed save did
  // not remove would make the count 2.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(VersionIndexSave, ValuesTheFileCannotHoldFailTheSaveBeforeWriting) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  ASSERT_EQ(sampleIndex().mhSaveCurrent(path), S_OK);
  std::string before = readAll(path);

  // The setters accept these values without complaint; it is the save that refuses them. "a\xC3("
  // is invalid because the byte C3 must be followed by a continuation byte, and U+FFFF is proper
  // UTF-8 but not a character XML 1.0 allows. The NUL case passes its length of 7, since a plain
  // literal would end at the NUL. Compression 2 needs an algorithm name, which mvSetCompression
  // does not set.
  struct Case {
    const char* what;
    std::function<void(VersionIndex&)> edit;
  } cases[] = {
      {"date without calendar form", [](VersionIndex& i) { i.mvSetDate(1, std::nan("")); }},
      {"date after year 9999", [](VersionIndex& i) { i.mvSetDate(1, 1e9); }},
      {"date before year 100", [](VersionIndex& i) { i.mvSetDate(1, -700000); }},
      {"control character in the file name", [](VersionIndex& i) { i.mvSetFileName("a\x01.txt"); }},
      {"NUL in the file name", [](VersionIndex& i) { i.mvSetFileName(std::string("a\0b.txt", 7)); }},
      {"invalid UTF-8 in the file name", [](VersionIndex& i) { i.mvSetFileName("a\xC3(.txt"); }},
      {"U+FFFF in the file name", [](VersionIndex& i) { i.mvSetFileName("a\xEF\xBF\xBF.txt"); }},
      {"control character in a postfix", [](VersionIndex& i) { i.mvSetCompression(1, 1, "g\x1Fz", 1); }},
      {"a status the file cannot name", [](VersionIndex& i) { i.mvSetStatus(1, 2); }},
      {"a compression the file cannot name", [](VersionIndex& i) { i.mvSetCompression(1, 3, "", 1); }},
      {"another algorithm without its name", [](VersionIndex& i) { i.mvSetCompression(1, 2, "", 1); }},
  };
  for (const auto& c : cases) {
    // A new index for each case, so that one bad value cannot cause the failure credited to the
    // next.
    VersionIndex index = sampleIndex();
    c.edit(index);
    EXPECT_EQ(codeOf([&] { index.mhSaveCurrent(path); }), E_INVALIDARG) << c.what;
    EXPECT_EQ(readAll(path), before) << c.what;
  }
}

TEST(VersionIndexSave, MissingFolderGivesTheSystemCode) {
  TempDir dir;
  // Saving does not create missing folders. The caller gets the code made from ENOENT, not a
  // general one.
  EXPECT_EQ(codeOf([&] { sampleIndex().mhSaveCurrent(dir.file("gone/index.xml")); }), plat::hresultFromErrno(ENOENT));
}

// A writer that is killed at any moment leaves a complete file: the old or the new.
// The writer runs in a second process started from this program; while the variable
// below is set, the program only saves, over and over, until it is killed.
constexpr const char* kWriterVariable = "CV_VERSION_INDEX_CRASH_WRITER";

// The two contents differ in the file name and in the uid of every version: version 10 has uid 70
// in one and 71 in the other. A file stitched together from both therefore equals neither. With
// 3000 versions a write also lasts long enough for a kill to land inside it.
VersionIndex writerIndex(int which) {
  VersionIndex index;
  index.mvSetFileName(which == 0 ? "first.docx" : "second.docx");
  for (int32_t v = 1; v <= 3000; ++v) index.mvAddVersion(v, static_cast<uint64_t>(v) * 7 + which, 0);
  return index;
}

// Variables at namespace scope are initialised before main in this program, so the child starts
// writing without running a test. Nothing reads the value; the variable exists for the effect of
// its initialiser. With the environment variable unset it returns false at once. Setting it by
// hand makes the test program loop until it is killed.
[[maybe_unused]] const bool kWriterStarted = [] {
  const char* path = ::getenv(kWriterVariable);
  if (!path) return false;
  VersionIndex a = writerIndex(0), b = writerIndex(1);
  for (;;) {
    // The two contents alternate, so each save replaces a file that differs from the new one, and
    // an old file can be told from a new one afterwards.
    a.mhSaveCurrent(path);
    b.mhSaveCurrent(path);
  }
}();

TEST(VersionIndexSave, KilledWriterLeavesACompleteFile) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  VersionIndex a = writerIndex(0), b = writerIndex(1);
  std::mt19937 rng(7);

  // The strings are owned by this vector, and envp below only points into them. Every string,
  // including the added variable, must be in place before the pointers are taken, because a
  // growing vector moves its strings and would leave the pointers dangling.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kWriterVariable) + "=" + path);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  // posix_spawn finds the end of the environment by a null pointer, as it does for the arguments.
  envp.push_back(nullptr);
  // The link names the running executable itself, whatever argv[0] says and whichever folder is
  // current, so the child is this same program.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter excludes every test. Should the child ever get past the initialiser, it would not
  // start running the suite inside the suite.
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {self.data(), filter.data(), nullptr};

  for (int round = 0; round < 25; ++round) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Let it write a few times, then kill it somewhere in a write.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The pause lies between 2 and just under 22 milliseconds and varies from round to round, so
    // the kills land at different points of the writer's loop.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits before the kill would make the round meaningless, so it stops the test
    // here. WIFSIGNALED is true when a signal ended the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";

    VersionIndex back;
    ASSERT_EQ(codeOf([&] { back.mhLoad(path); }), S_OK) << "round " << round;
    // Loading without an error is not enough, since a mixture of both contents could still be
    // readable XML. The model must be equal to one of the two written.
    EXPECT_TRUE(back == a || back == b) << "round " << round;
  }
  expectWellFormed(path);
}

// ---------------------------------------------------------------------------
// Reading

TEST(VersionIndexLoad, DesignEdgeCases) {
  TempDir dir;
  VersionIndex index = loadText(dir,
                                "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>a.txt</filename>"
                                "<version id=\"1\"/>"                                         // id only: dropped
                                "<version id=\"2\" uid=\"5\" status=\"Archived\"/>"           // letter case: 0
                                "<version id=\"3\" uid=\"6\" date=\"2024-05-06\"/>"           // no time part
                                "<version id=\"4\" uid=\"7\" date=\"2024-05-06 24:00:00\"/>"  // hour 24
                                "<version id=\"5\" uid=\"8\" date=\"2024-13-06 10:00:00\"/>"  // month 13
                                "<version id=\"6\" uid=\"9\"><compression algo=\"ZLIB\" postfix=\"z\"/></version>"
                                "<version id=\"7\" uid=\"10\"><compression algo=\"\" postfix=\"p\"/></version>"
                                "<version uid=\"11\"/>"          // no id: skipped
                                "<version id=\"\" uid=\"12\"/>"  // empty id: skipped
                                "</index>");
  // A bad detail costs only that detail and not the version: versions 3, 4 and 5 keep their uid
  // and get date 0, and version 2 keeps its uid and gets status 0. "ZLIB" is not the known name
  // "zlib", so it is classed as another algorithm and its spelling is kept for writing back.
  VersionIndex::VersionMap expected{
      {2, makeEntry(0, -1, 0, "", 0, 0, 5)},
      {3, makeEntry(0, -1, 0, "", 0, 0, 6)},
      {4, makeEntry(0, -1, 0, "", 0, 0, 7)},
      {5, makeEntry(0, -1, 0, "", 0, 0, 8)},
      {6, makeEntry(0, -1, kCompressionOther, "z", 0, 0, 9, "ZLIB")},
      {7, makeEntry(0, -1, kCompressionNone, "p", 0, 0, 10)},
  };
  EXPECT_EQ(index.moGetVersions(), expected);

  // The capitalised algorithm and the postfix-only compression are written back as read.
  std::string path = dir.file("again.xml");
  VersionIndex back = saveAndReload(index, path);
  EXPECT_EQ(back.moGetVersions(), expected);
  EXPECT_EQ(xpath(path, "string(/index/version[@id='6']/compression/@algo)"), "ZLIB");
  // Counted rather than read with string(), which gives an empty text both for an empty attribute
  // and for an absent one. The count of 1 shows that algo is there.
  EXPECT_EQ(xpath(path, "count(/index/version[@id='7']/compression/@algo)"), "1");
}

// Given the open folder that holds it, the index is looked up in that folder (its last
// name), not by the whole path: after the folder was moved the old path names nothing,
// and the index is still loaded, read anew and then from the cache (keyed by the path).
TEST(VersionIndexLoad, TheCachedLoadLooksTheFileUpInTheOpenFolderGiven) {
  TempDir dir;
  const std::string folder = dir.file("doc"), moved = dir.file("doc.moved");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string path = folder + "/index.xml";
  writeAll(path,
           "<?xml version=\"1.0\"?><index version=\"1.0\"><filename>a.txt</filename>"
           "<version id=\"1\" uid=\"5\"/></index>");
  // A descriptor stays with the folder through the rename that follows, while the path stops
  // working. O_DIRECTORY makes the open fail if the name is not a folder, and O_CLOEXEC keeps the
  // descriptor out of the programs other tests start.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0);
  std::filesystem::rename(folder, moved);
  for (const char* pass : {"read anew", "from the cache"}) {
    SCOPED_TRACE(pass);
    VersionIndex index;
    EXPECT_EQ(index.mhLoadCached(path, folderFd), S_OK);
    EXPECT_EQ(index.mzGetFileName(), "a.txt");
    EXPECT_EQ(index.mullGetUid(1), 5u);
  }
  // Without the folder the path is walked, and names nothing now.
  VersionIndex index;
  // Both passes above have already loaded this path, and the call still fails. A cached index is
  // thus no substitute for a file that can no longer be found.
  EXPECT_NE(plat::testing::codeOf([&] { index.mhLoadCached(path); }), S_OK);
  ::close(folderFd);
  // The cache is shared by the whole process and outlives this test, so the entry is removed for
  // the sake of later ones.
  VersionIndex::mvForgetCached(path);
}

TEST(VersionIndexLoad, NumbersAreReadLikeTheCLibraryReadsThem) {
  TempDir dir;
  // Leading blanks and a sign are accepted, digits are read up to the first other character, and
  // the rest is ignored, so "12abc" is 12 and "+4x" is 4. Identifiers outside 32 bits stop at the
  // nearest limit instead of wrapping, which is why the fourth and fifth versions are found at the
  // largest and smallest int32_t.
  VersionIndex index = loadText(dir,
                                "<index version=\"9.0\"><filename>a</filename>"
                                "<version id=\"12abc\" uid=\"1\"/>"
                                "<version id=\" -3\" ref=\"+4x\" uid=\"2\"/>"
                                "<version id=\"abc\" uid=\"3\"/>"  // no digits: version 0
                                "<version id=\"99999999999\" uid=\"4\"/>"
                                "<version id=\"-99999999999\" uid=\"5\"/>"
                                "<version id=\"20\" uid=\"18446744073709551615\"/>"
                                "<version id=\"21\" uid=\"-2\"/>"
                                "<version id=\"22\" uid=\"99999999999999999999999\"/>"
                                "<version id=\"23\" uid=\"-99999999999999999999999\"/>"
                                "<version id=\"24\" uid=\"  77 apples\"/>"
                                "</index>");
  EXPECT_EQ(index.mullGetUid(12), 1u);
  EXPECT_EQ(index.mullGetUid(-3), 2u);
  EXPECT_EQ(index.mlResolveRef(-3), 4);
  EXPECT_EQ(index.mullGetUid(0), 3u);
  EXPECT_EQ(index.mullGetUid(std::numeric_limits<int32_t>::max()), 4u);
  EXPECT_EQ(index.mullGetUid(std::numeric_limits<int32_t>::min()), 5u);
  // The largest unsigned value is read exactly, and -2 becomes the same bits unsigned, 2^64 - 2.
  // This is what lets the signed form written for large uids come back unchanged.
  EXPECT_EQ(index.mullGetUid(20), kMaxU64);
  EXPECT_EQ(index.mullGetUid(21), kMaxU64 - 1);
  // Too many digits give the largest signed value, not the largest unsigned one, even though
  // version 20 shows that numbers between the two are read exactly.
  EXPECT_EQ(index.mullGetUid(22), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(index.mullGetUid(23), static_cast<uint64_t>(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(index.mullGetUid(24), 77u);
}

TEST(VersionIndexLoad, LaterDuplicateReplacesEarlierUnlessBlank) {
  TempDir dir;
  VersionIndex index = loadText(dir,
                                "<index version=\"9.0\"><filename>a</filename>"
                                "<version id=\"1\" uid=\"1\" ref=\"9\"/>"
                                "<version id=\"1\" uid=\"2\"/>"
                                "<version id=\"1\"/>"  // blank: does not remove the entry
                                "</index>");
  // The later element replaces the whole entry and is not merged into it: the reference 9 of the
  // first one is gone and the expected reference is -1.
  EXPECT_EQ(index.moGetVersions(), (VersionIndex::VersionMap{{1, makeEntry(0, -1, 0, "", 0, 0, 2)}}));
}

TEST(VersionIndexLoad, FormatVersionText) {
  TempDir dir;
  // Without a leading number, or with one too large for 32 bits, the format falls back to 9.0;
  // version ids, in contrast, stop at the limit. A missing minor part counts as 0, and text after
  // the minor number is ignored. Leaving the attribute out altogether is an error and is covered
  // by the test of failures below.
  struct Case {
    const char* attribute;
    int32_t major, minor;
  } cases[] = {
      {"version=\"7.1\"", 7, 1},     {"version=\" 8 . 2\"", 8, 0},  // the dot must follow the number directly
      {"version=\"7\"", 7, 0},       {"version=\"x.5\"", 9, 0},     {"version=\"\"", 9, 0},
      {"version=\"-1.-2\"", -1, -2}, {"version=\"10.3rc\"", 10, 3}, {"version=\"99999999999.1\"", 9, 0},
  };
  for (const auto& c : cases) {
    VersionIndex index = loadText(dir, std::string("<index ") + c.attribute + "><filename>a</filename></index>");
    EXPECT_EQ(index.mlGetFormatMajor(), c.major) << c.attribute;
    EXPECT_EQ(index.mlGetFormatMinor(), c.minor) << c.attribute;
  }
}

TEST(VersionIndexLoad, DateTexts) {
  // Because 0 marks a refusal, the table holds no row for 1899-12-30 00:00:00, whose DATE is 0 as
  // well. In the row for -1.25 the whole part goes one day back from that day, and the fraction
  // counts forward within the day: a quarter of a day is 06:00.
  struct Case {
    const char* text;
    DATE expected;  // 0: rejected
  } cases[] = {
      {"2024-05-06 07:08:09", dateOf(2024, 5, 6, 7, 8, 9)},
      {"2024-5-6 7:8:9", dateOf(2024, 5, 6, 7, 8, 9)},
      {"  2024-05-06\t 07:08:09", dateOf(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06\n\r07:08:09", dateOf(2024, 5, 6, 7, 8, 9)},
      {"2024-05-0607:08:09", 0},  // the day takes every digit
      {"+2024-05-06 07:08:09 and more", dateOf(2024, 5, 6, 7, 8, 9)},
      {"0100-01-01 00:00:00", dateOf(100, 1, 1, 0, 0, 0)},
      {"9999-12-31 23:59:59", dateOf(9999, 12, 31, 23, 59, 59)},
      {"1899-12-29 06:00:00", -1.25},
      {"2024-05-06", 0},
      {"2024-05-06 07:08", 0},
      {"2024-05-06T07:08:09", 0},
      {"2024-05-06 24:00:00", 0},
      {"2024-05-06 07:60:00", 0},
      {"2024-05-06 07:08:60", 0},
      {"2024-13-06 07:08:09", 0},
      {"2024-00-06 07:08:09", 0},
      {"2024-05-32 07:08:09", 0},
      {"2023-02-29 07:08:09", 0},  // the calendar conversion refuses it
      {"0099-12-31 23:59:59", 0},
      {"10000-01-01 00:00:00", 0},
      {"70000-01-01 00:00:00", 0},  // would wrap to 4464 in 16 bits
      {"-2024-05-06 07:08:09", 0},
      {"99999999999-01-01 00:00:00", 0},
      {"2024 -05-06 07:08:09", 0},
      {"", 0},
  };
  // Calls the parser directly, without a file, so blanks and line breaks reach it as written. In
  // an XML attribute a raw tab or line break would already have become a blank.
  for (const auto& c : cases) EXPECT_EQ(gdParseIndexDate(c.text), c.expected) << c.text;
}

TEST(VersionIndexLoad, FailuresAndTheirCodes) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  // Three kinds of failure can be told apart. Text that is not acceptable XML gives
  // E_ZLC_IO_ERROR, well-formed XML with another root or no filename gives E_POINTER, and a root
  // without its version attribute gives DISP_E_TYPEMISMATCH. The row with the unknown encoding
  // also lacks a filename and still reports the first code, so parsing comes before the check of
  // the structure.
  struct Case {
    const char* what;
    std::string text;
    HRESULT code;
  } cases[] = {
      {"not XML", "hello", E_ZLC_IO_ERROR},
      {"empty file", "", E_ZLC_IO_ERROR},
      {"unclosed root", "<index version=\"9.0\"><filename>a</filename>", E_ZLC_IO_ERROR},
      {"two roots", "<index version=\"9.0\"><filename>a</filename></index><index/>", E_ZLC_IO_ERROR},
      {"invalid UTF-8", "<index version=\"9.0\"><filename>a\xC3(</filename></index>", E_ZLC_IO_ERROR},
      {"control character reference", "<index version=\"9.0\"><filename>a&#1;</filename></index>", E_ZLC_IO_ERROR},
      {"control character reference in a postfix",
       "<index version=\"9.0\"><filename>a</filename><version id=\"1\"><compression "
       "postfix=\"&#2;\"/></version></index>",
       E_ZLC_IO_ERROR},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such-code\"?><index version=\"9.0\"/>", E_ZLC_IO_ERROR},
      {"other root", "<files version=\"9.0\"><filename>a</filename></files>", E_POINTER},
      {"no filename", "<index version=\"9.0\"><version id=\"1\" uid=\"2\"/></index>", E_POINTER},
      {"no format version", "<index><filename>a</filename></index>", DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    writeAll(path, c.text);
    VersionIndex index;
    EXPECT_EQ(codeOf([&] { index.mhLoad(path); }), c.code) << c.what;
  }

  VersionIndex index;
  EXPECT_EQ(codeOf([&] { index.mhLoad(dir.file("missing.xml")); }), E_ZLC_IO_ERROR);
  // The message carries the full path as the caller passed it, which makes a failed load
  // traceable. The wording is compared exactly.
  EXPECT_EQ(descriptionOf([&] { index.mhLoad(dir.file("missing.xml")); }),
            "Could not load contents file " + dir.file("missing.xml"));
  EXPECT_EQ(codeOf([&] { index.mhLoad(dir.path()); }), E_ZLC_IO_ERROR) << "a folder";
}

TEST(VersionIndexLoad, EveryTruncatedFileIsRefused) {
  TempDir dir;
  std::string full = sampleIndex().mzToXml(9, 0);
  std::string path = dir.file("index.xml");
  // Runs from the empty file to the one that lacks just its last byte. The text ends with the
  // closing bracket of </index> and no line break after it, so even the shortest cut removes
  // something the parser needs.
  for (size_t length = 0; length < full.size(); ++length) {
    writeAll(path, full.substr(0, length));
    VersionIndex index;
    EXPECT_EQ(codeOf([&] { index.mhLoad(path); }), E_ZLC_IO_ERROR) << full.substr(0, length);
  }
}

TEST(VersionIndexLoad, DamagedFilesNeverCrashTheReader) {
  TempDir dir;
  std::string full = sampleIndex().mzToXml(9, 0);
  std::string path = dir.file("index.xml");
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the intact text and overwrites one to three bytes with arbitrary
    // values, so the file stays close to a valid one and gets deep into the reader.
    std::string damaged = full;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
      damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    writeAll(path, damaged);
    VersionIndex index;
    try {
      // Loading successfully is accepted too, since a changed letter in a name or digit in a uid
      // is still a proper index. What the test rules out is a crash or an exception of another
      // type, because callers are expected to handle ComError.
      index.mhLoad(path);
    } catch (const plat::ComError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure " << e.what() << " for " << damaged;
    }
  }
}

TEST(VersionIndexLoad, SizeAndCountAreBounded) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<index version=\"9.0\"><filename>a</filename>";
  }
  // Extends the file with zero bytes to one byte over the limit, so no large text has to be built
  // in memory. The block above closes the stream first; text still in its buffer would otherwise
  // be written after the size was set.
  fs::resize_file(path, kMaxIndexFileBytes + 1);
  VersionIndex index;
  EXPECT_EQ(codeOf([&] { index.mhLoad(path); }), E_ZLC_IO_ERROR) << "too large";

  std::string many = "<index version=\"9.0\"><filename>a</filename>";
  // The loop runs up to and including the limit, which makes one element too many. They all share
  // id 1 and are blank, so the limit counts the elements read and not the entries that would be
  // kept.
  for (size_t i = 0; i <= kMaxIndexVersions; ++i) many += "<version id=\"1\"/>";
  many += "</index>";
  writeAll(path, many);
  EXPECT_EQ(codeOf([&] { index.mhLoad(path); }), E_ZLC_IO_ERROR) << "too many versions";
}

TEST(VersionIndexLoad, DeepNestingIsHarmless) {
  TempDir dir;
  std::string deep = "<index version=\"9.0\"><filename>a";
  // Two hundred thousand open elements would use up the stack of a reader that calls itself once
  // per level. The text before and after the nested elements also has to be joined, which gives
  // "ab".
  for (int i = 0; i < 200000; ++i) deep += "<x>";
  for (int i = 0; i < 200000; ++i) deep += "</x>";
  deep += "b</filename><version id=\"1\" uid=\"2\"/></index>";
  VersionIndex index = loadText(dir, deep);
  EXPECT_EQ(index.mzGetFileName(), "ab");
  EXPECT_EQ(index.mullGetUid(1), 2u);
}

// The model that the files of the two tests below describe.
VersionIndex::VersionMap otherWritersModel() {
  // The XML in the next test and the Python script after it spell out these same values, so the
  // three must be changed together. The uid of version 1 is kTwo53 + 1, written there as
  // 9007199254740993.
  return {
      {1, makeEntry(0, -1, kCompressionZlib, "gz", 77, dateOf(2023, 12, 31, 23, 59, 59), kTwo53 + 1)},
      {2, makeEntry(0, 1, 0, "", 0, 0, 2)},
      {3, makeEntry(kVersionArchived, -1, 0, "", 0, dateOf(2001, 2, 3, 4, 5, 6), 3)},
      {4, makeEntry(0, -1, kCompressionOther, "xz", 5, 0, 4, "lzma")},
  };
}

TEST(VersionIndexLoad, HandWrittenVariants) {
  TempDir dir;
  // Other programs may order attributes differently, use single quotes, and add comments, line
  // breaks and elements of their own, and none of this may change the model. Version 4 has two
  // compression elements and the first one counts, so it stays lzma. NAME is a placeholder that
  // each case replaces.
  const std::string body =
      "<index version='9.0'>\n"
      "  <!-- written by hand -->\n"
      "  <filename>NAME</filename>\n"
      "  <version uid='9007199254740993'\n\t date='2023-12-31 23:59:59' id='1'>\n"
      "    <compression size='77' postfix='gz' algo='zlib' />\n"
      "  </version>\n"
      "  <version ref='1' id='2' uid='2'></version>\n"
      "  <version status='archived' date='2001-02-03 04:05:06' uid='3' id='3'/>\n"
      "  <version id='4' uid='4'><other/><compression algo='lzma' postfix='xz' size='5'/>"
      "<compression algo='zlib'/></version>\n"
      "  <note>ignored</note>\n"
      "</index>\n";
  // Works on bytes and does not convert them, so the caller supplies the name in the encoding that
  // its declaration announces.
  auto with = [&](const std::string& name) {
    std::string b = body;
    b.replace(b.find("NAME"), 4, name);
    return b;
  };
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Names come back as UTF-8 whatever the file uses: the single byte E9 in Latin-1 becomes C3 A9,
  // and 80 in Windows-1252, the euro sign, becomes E2 82 AC. In the row with references and CDATA,
  // the pieces of text are joined into one name.
  struct Case {
    const char* what;
    std::string text;
    std::string name;
  } cases[] = {
      {"single quotes, blanks and comments", with("Caf\xC3\xA9.doc"), "Caf\xC3\xA9.doc"},
      {"declaration with encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + with("a.doc"),
       "a.doc"},
      {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>" + with("a.doc"), "a.doc"},
      {"CRLF line ends", crlf("<?xml version=\"1.0\"?>\n" + with("a.doc")), "a.doc"},
      {"document type", "<?xml version=\"1.0\"?>\n<!DOCTYPE index>\n" + with("a.doc"), "a.doc"},
      {"references and CDATA", with("R&amp;D &#233;<![CDATA[<raw>]]>.doc"), "R&D \xC3\xA9<raw>.doc"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + with("Caf\xE9.doc"), "Caf\xC3\xA9.doc"},
      {"Windows-1252", "<?xml version='1.0' encoding='windows-1252'?>" + with("\x80 Bill.doc"),
       "\xE2\x82\xAC Bill.doc"},
  };
  for (const auto& c : cases) {
    VersionIndex index = loadText(dir, c.text);
    EXPECT_EQ(index.mzGetFileName(), c.name) << c.what;
    EXPECT_EQ(index.moGetVersions(), otherWritersModel()) << c.what;
  }
}

TEST(VersionIndexLoad, FilesWrittenByPythonElementTree) {
  TempDir dir;
  // ElementTree writes attributes in the order they were given, so the reverse flag yields the
  // opposite order of the same data. The us-ascii file carries the accented letters as character
  // references, and plain.xml has no declaration, so its UTF-8 has to be assumed. ET.indent needs
  // Python 3.9 or later.
  const char* script = R"PY(
import sys, os
import xml.etree.ElementTree as ET
out = sys.argv[1]

def build(name, reverse):
    root = ET.Element('index', {'version': '9.0'})
    ET.SubElement(root, 'filename').text = name
    rows = [
        ({'id': '1', 'uid': '9007199254740993', 'date': '2023-12-31 23:59:59'}, {'algo': 'zlib', 'postfix': 'gz', 'size': '77'}),
        ({'id': '2', 'ref': '1', 'uid': '2'}, None),
        ({'id': '3', 'uid': '3', 'date': '2001-02-03 04:05:06', 'status': 'archived'}, None),
        ({'id': '4', 'uid': '4'}, {'algo': 'lzma', 'postfix': 'xz', 'size': '5'}),
    ]
    for attrs, comp in rows:
        if reverse:
            attrs = dict(reversed(list(attrs.items())))
        v = ET.SubElement(root, 'version', attrs)
        if comp is not None:
            if reverse:
                comp = dict(reversed(list(comp.items())))
            ET.SubElement(v, 'compression', comp)
    return ET.ElementTree(root)

name = 'Caf\u00e9 \u6587 & <x>.doc'
t = build(name, True)
ET.indent(t, space='\t')
t.write(os.path.join(out, 'pretty.xml'), encoding='utf-8', xml_declaration=True)
data = open(os.path.join(out, 'pretty.xml'), 'rb').read().replace(b'\n', b'\r\n')
open(os.path.join(out, 'crlf.xml'), 'wb').write(data)
build(name, False).write(os.path.join(out, 'plain.xml'), encoding='utf-8', xml_declaration=False)
build(name, True).write(os.path.join(out, 'ascii.xml'), encoding='us-ascii', xml_declaration=True)
build(name, False).write(os.path.join(out, 'utf16.xml'), encoding='utf-16', xml_declaration=True)
build('Caf\u00e9 & <x>.doc', False).write(os.path.join(out, 'latin1.xml'), encoding='iso-8859-1', xml_declaration=True)
)PY";
  writeAll(dir.file("gen.py"), script);
  std::string out;
  ASSERT_EQ(run("python3 " + shellQuoted(dir.file("gen.py")) + " " + shellQuoted(dir.path()), &out), 0) << out;

  const std::string name = "Caf\xC3\xA9 \xE6\x96\x87 & <x>.doc";
  struct Case {
    const char* file;
    std::string name;
  } cases[] = {{"pretty.xml", name}, {"crlf.xml", name},  {"plain.xml", name},
               {"ascii.xml", name},  {"utf16.xml", name}, {"latin1.xml", "Caf\xC3\xA9 & <x>.doc"}};
  for (const auto& c : cases) {
    VersionIndex index;
    ASSERT_EQ(codeOf([&] { index.mhLoad(dir.file(c.file)); }), S_OK) << c.file << "\n" << readAll(dir.file(c.file));
    EXPECT_EQ(index.mzGetFileName(), c.name) << c.file;
    EXPECT_EQ(index.moGetVersions(), otherWritersModel()) << c.file;
    // Written back by us, the same model comes out again.
    VersionIndex back = saveAndReload(index, dir.file(std::string("back-") + c.file));
    EXPECT_EQ(back, index) << c.file;
  }
}

// And the other way round: Python reads what we write.
TEST(VersionIndexFile, PythonElementTreeReadsWhatIsWritten) {
  TempDir dir;
  std::string path = dir.file("index.xml");
  ASSERT_EQ(sampleIndex().mhSaveCurrent(path), S_OK);
  // Python prints None for an absent attribute and '' for an empty one. Version 5 therefore shows
  // that an empty algo is written while a size of 0 is left out, and the missing line for version
  // 4 shows the blank entry skipped.
  const char* script = R"PY(
import sys
import xml.etree.ElementTree as ET
r = ET.parse(sys.argv[1]).getroot()
print(r.tag, r.get('version'), r.find('filename').text)
for v in r.findall('version'):
    c = v.find('compression')
    print(v.get('id'), v.get('ref'), v.get('uid'), v.get('date'), v.get('status'),
          None if c is None else (c.get('algo'), c.get('postfix'), c.get('size')))
)PY";
  writeAll(dir.file("read.py"), script);
  std::string out;
  ASSERT_EQ(run("python3 " + shellQuoted(dir.file("read.py")) + " " + shellQuoted(path), &out), 0) << out;
  EXPECT_EQ(out,
            "index 9.0 R&D <1>.docx\n"
            "1 None 42 2024-05-06 07:08:09 None ('zlib', 'gz', '1234')\n"
            "2 1 43 None None None\n"
            "3 None 44 1999-12-31 23:59:59 archived None\n"
            "5 None 45 None None ('', 'old', None)\n");
}

// ---------------------------------------------------------------------------
// Version file names

TEST(VersionIndexNames, VersionFileNameTable) {
  // The name is the version as eight lowercase hex digits, a dot, the extension of the stored file
  // name, and then a dot and the postfix if there is one. Version 10 becomes 0000000a and version
  // 16 becomes 00000010. The first dot stays even without an extension, hence "0000000a..gz". A
  // slash at the end of the folder is not doubled, and an empty folder gives the bare name.
  struct Case {
    const char* fileName;
    int32_t version;
    const char* postfix;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"Report.docx", 3, "", "/v/0000000a", "/v/0000000a/00000003.docx"},
      {"Report.docx", 3, "gz", "/v/0000000a/", "/v/0000000a/00000003.docx.gz"},
      {"noextension", 16, "", "/f", "/f/00000010."},
      {"noextension", 10, "gz", "/f", "/f/0000000a..gz"},
      {"archive.tar.gz", 255, "", "/f", "/f/000000ff.gz"},
      {"two words.a b", 1, "", "/f", "/f/00000001."},   // a blank after the last dot: no extension
      {"folder.x\\name", 1, "", "/f", "/f/00000001."},  // a backslash after it, too
      {"sub\\name.pdf", 1, "", "/f", "/f/00000001.pdf"},
      {".hidden", 1, "", "/f", "/f/00000001.hidden"},
      {"trailing.", 1, "", "/f", "/f/00000001."},
      {"", 0, "", "/f", "/f/00000000."},
      {"Bericht.\xC3\xBC"
       "ber",
       1, "", "/f",
       "/f/00000001.\xC3\xBC"
       "ber"},
      {"x.DOCX", 0x7fffffff, "", "/f", "/f/7fffffff.DOCX"},
      {"x.doc", 1, "", "", "00000001.doc"},
  };
  for (const auto& c : cases) {
    VersionIndex index;
    index.mvSetFileName(c.fileName);
    // Without a postfix no entry is added, so these rows also show that a name can be asked for a
    // version the index does not hold.
    if (*c.postfix) {
      index.mvAddVersion(c.version, 1, 0);
      index.mvSetCompression(c.version, kCompressionZlib, c.postfix, 1);
    }
    EXPECT_EQ(index.mzGetVersionFileName(c.folder, c.version), c.expected) << c.fileName;
  }
}

TEST(VersionIndexNames, NamesThatCouldLeaveTheFolderAreRefused) {
  // The extension is whatever follows the last dot, so the first row would add "/etc/passwd" to
  // the name. The postfix is held to similar rules because it ends up in the name too. The two
  // long rows make names of 259 and 263 bytes, beyond the 255 that Linux file systems usually
  // allow, and they get a code of their own.
  struct Case {
    std::string fileName;
    std::string postfix;
    int32_t version;
    HRESULT code;
  } cases[] = {
      {"x./../../etc/passwd", "", 1, E_INVALIDARG},
      {"a.b/c", "", 1, E_INVALIDARG},
      {"a.b:stream", "", 1, E_INVALIDARG},
      {"a.\x01", "", 1, E_INVALIDARG},
      {std::string("a.b\0c", 5), "", 1, E_INVALIDARG},
      {"a.\xC3(", "", 1, E_INVALIDARG},
      {"a.txt", "../x", 1, E_INVALIDARG},
      {"a.txt", "..", 1, E_INVALIDARG},
      {"a.txt", "g/z", 1, E_INVALIDARG},
      {"a.txt", "g\\z", 1, E_INVALIDARG},
      {"a.txt", "g:z", 1, E_INVALIDARG},
      {"a.txt", "gz\n", 1, E_INVALIDARG},
      {"a.txt", std::string("g\0z", 3), 1, E_INVALIDARG},
      {"a.txt", "", -1, E_INVALIDARG},
      {"a.txt", "", std::numeric_limits<int32_t>::min(), E_INVALIDARG},
      {"a." + std::string(250, 'x'), "", 1, E_KESH_PATH_TOO_LONG},
      {"a.txt", std::string(250, 'x'), 1, E_KESH_PATH_TOO_LONG},
  };
  for (const auto& c : cases) {
    VersionIndex index;
    index.mvSetFileName(c.fileName);
    if (!c.postfix.empty()) {
      index.mvAddVersion(c.version, 1, 0);
      index.mvSetCompression(c.version, kCompressionZlib, c.postfix, 1);
    }
    EXPECT_EQ(codeOf([&] { index.mzGetVersionFileName("/f", c.version); }), c.code) << c.fileName << " / " << c.postfix;
  }
}

TEST(VersionIndexNames, EveryAcceptedNameStaysInTheFolder) {
  // The dot appears twice to make ".." more frequent. The array is a list of characters without a
  // terminator, so its size in bytes is also the number of pieces.
  const char pieces[] = {'a', '.', '.', '/', '\\', ':', ' ', '\0', '\n', 'z'};
  std::mt19937 rng(3);
  const fs::path folder("/srv/vault/00000012");
  for (int round = 0; round < 20000; ++round) {
    std::string name, postfix;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) name += pieces[rng() % sizeof pieces];
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) postfix += pieces[rng() % sizeof pieces];
    VersionIndex index;
    index.mvSetFileName(name);
    index.mvAddVersion(5, 1, 0);
    index.mvSetCompression(5, kCompressionZlib, postfix, 1);
    std::string path;
    // Refused names end the round, as the test makes no claim about which names are refused. It
    // checks only that an accepted one obeys the rules below.
    if (codeOf([&] { path = index.mzGetVersionFileName(folder.string(), 5); }) != S_OK) continue;
    fs::path p(path);
    EXPECT_EQ(p.parent_path(), folder) << path;
    // Normalising removes "." and ".." parts and doubled separators. A path that stays the same
    // had none of them, and together with the parent check this places the file directly in the
    // folder.
    EXPECT_EQ(p.lexically_normal(), p) << path;
    // System calls take the path as a C string and would stop at a NUL, so the file opened would
    // not be the one named.
    EXPECT_EQ(path.find('\0'), std::string::npos);
  }
}

TEST(VersionIndexNames, Extension) {
  // A blank or a backslash after the last dot means there is no extension, while the same
  // characters before it do not matter. A slash is not treated this way: "a.b/c" gives "b/c", and
  // it is mzGetVersionFileName that refuses it.
  struct Case {
    const char* name;
    const char* extension;
  } cases[] = {{"a.docx", "docx"}, {"a.b.c", "c"},  {"a", ""},   {"a.", ""}, {"a.b c", ""},   {"a b.c", "c"},
               {"a.b\\c", ""},     {"a\\b.c", "c"}, {".x", "x"}, {"", ""},   {"a.b/c", "b/c"}};
  for (const auto& c : cases) {
    VersionIndex index;
    index.mvSetFileName(c.name);
    EXPECT_EQ(index.mzGetExtension(), c.extension) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Queries and edits

TEST(VersionIndexModel, NewAndReset) {
  VersionIndex index = sampleIndex();
  EXPECT_EQ(VersionIndex().mlGetFormatMajor(), 9);
  EXPECT_EQ(VersionIndex().mlGetFormatMinor(), 0);
  // Despite its name, this clears the file name and leaves the versions alone. Code that wants an
  // empty index has to start from a new object.
  index.mvReset();
  EXPECT_EQ(index.mzGetFileName(), "");
  EXPECT_EQ(index.moGetVersions(), sampleIndex().moGetVersions());
}

TEST(VersionIndexModel, HeadVersion) {
  VersionIndex index;
  EXPECT_EQ(index.mlGetHeadVersion(), 0);
  for (int32_t v : {5, 2, 9}) index.mvAddVersion(v, 1, 0);
  EXPECT_EQ(index.mlGetHeadVersion(), 9);
}

TEST(VersionIndexModel, QueriesOfAbsentVersionsGiveDefaultsAndAddNothing) {
  const VersionIndex index = sampleIndex();
  VersionIndex copy = index;
  // An unknown version resolves to itself, as does one without a reference, so callers can use the
  // result as a version number without asking first whether the entry exists.
  EXPECT_EQ(copy.mlResolveRef(77), 77);
  EXPECT_EQ(copy.mlGetStatus(77), 0);
  EXPECT_FALSE(copy.mbIsArchived(77));
  EXPECT_EQ(copy.mlGetCompression(77), 0);
  EXPECT_EQ(copy.mullGetSize(77), 0u);
  EXPECT_EQ(copy.mdGetDate(77), 0);
  EXPECT_EQ(copy.mullGetUid(77), 0u);
  EXPECT_FALSE(copy.mbIsZipped(77));
  EXPECT_FALSE(copy.mbCanCompress(77, 5));
  EXPECT_EQ(copy.moGetEntry(77), VersionEntry());
  // Reading a std::map through operator[] inserts a missing key. The comparison with the original
  // shows that no query above left an empty entry for 77.
  EXPECT_EQ(copy, index);
}

TEST(VersionIndexModel, ZippedAndCompressible) {
  VersionIndex index;
  index.mvAddVersion(1, 1, 0);  // plain file
  index.mvAddVersion(2, 2, 0);
  index.mvAddRef(2, 1);  // refers to 1
  index.mvAddVersion(3, 3, 0);
  index.mvSetCompression(3, kCompressionZlib, "gz", 9);
  index.mvAddVersion(4, 4, 0);
  index.mvSetStatus(4, kVersionArchived);
  index.mvAddVersion(5, 5, 0);
  index.mvSetCompression(5, kCompressionNone, "p", 0);  // postfix only
  index.mvAddVersion(6, 6, 0);                          // head, plain
  index.mvAddVersion(7, 7, 0);
  index.mvAddRef(7, 5);  // a head that refers to 5
  // To be compressible a version must be a plain file of its own: not a reference, not already
  // zipped, not archived. It must also not hold the data of the head. Version 5 may be compressed
  // while 6 is the head, but not when the head is 7, which refers to 5. A postfix without a
  // compression does not count as zipped.
  struct Case {
    int32_t version, head;
    bool zipped, compressible;
  } cases[] = {
      {1, 6, false, true}, {2, 6, false, false}, {3, 6, true, false},  {4, 6, false, false},
      {5, 6, false, true}, {6, 6, false, false}, {5, 7, false, false}, {1, 2, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.mbIsZipped(c.version), c.zipped) << c.version;
    EXPECT_EQ(index.mbCanCompress(c.version, c.head), c.compressible) << c.version << " head " << c.head;
  }
}

TEST(VersionIndexModel, ReferencesNeverChain) {
  VersionIndex index;
  index.mvAddVersion(1, 1, 0);
  index.mvAddVersion(2, 2, 0);
  index.mvAddRef(2, 1);
  index.mvAddVersion(3, 3, 0);
  index.mvAddRef(3, 2);  // 2 is a reference: 3 refers to 1
  EXPECT_EQ(index.mlResolveRef(3), 1);
  std::vector<int32_t> referrers;
  index.mvGetReferrers(1, referrers);
  // Both referrers point straight at version 1 and are listed in ascending order. Since references
  // are resolved when they are added, one step is enough to find the data.
  EXPECT_EQ(referrers, (std::vector<int32_t>{2, 3}));

  // A version cannot become a reference to its own data.
  EXPECT_EQ(codeOf([&] { index.mvAddRef(1, 1); }), E_INVALIDARG);
  // Version 3 already refers to 1, so this request resolves to 1 referring to itself and is
  // refused like the direct one above.
  EXPECT_EQ(codeOf([&] { index.mvAddRef(1, 3); }), E_INVALIDARG);
  EXPECT_EQ(index.mlResolveRef(1), 1);
}

TEST(VersionIndexModel, ClearingAReferenceDropsAnEntryLeftBlank) {
  VersionIndex index;
  // Creates the entry for version 2, and the target 1 need not be in the index. When the reference
  // is cleared nothing is left, so the entry goes, whereas version 3 stays because of its uid.
  index.mvAddRef(2, 1);  // nothing but the reference
  index.mvAddVersion(3, 9, 0);
  index.mvAddRef(3, 1);
  index.mvClearRef(2);
  index.mvClearRef(3);
  index.mvClearRef(4);  // absent: nothing
  EXPECT_FALSE(index.mbHasEntry(2));
  EXPECT_FALSE(index.mbHasEntry(4));
  EXPECT_EQ(index.moGetEntry(3), makeEntry(0, -1, 0, "", 0, 0, 9));
}

TEST(VersionIndexModel, Edits) {
  DATE d1 = dateOf(2020, 1, 1, 0, 0, 0), d2 = dateOf(2021, 1, 1, 0, 0, 0);
  TempDir dir;
  // Loaded from text because the setters have no parameter for an algorithm name, so one like
  // "lzma" can only enter an index by being read.
  VersionIndex source =
      loadText(dir,
               "<index version=\"9.0\"><filename>a</filename>"
               "<version id=\"1\" uid=\"10\"><compression algo=\"lzma\" postfix=\"xz\" size=\"5\"/></version>"
               "</index>");
  VersionIndex index = source;
  index.mvAddVersion(2, 20, d2);
  index.mvCopyVersion(1, 2);
  // The copy takes over how the data is stored, that is compression, postfix, size and algorithm.
  // The target keeps its own uid and date, which say which version it is.
  EXPECT_EQ(index.moGetEntry(2), makeEntry(0, -1, kCompressionOther, "xz", 5, d2, 20, "lzma"));
  index.mvCopyVersion(8, 2);  // absent source: nothing
  EXPECT_FALSE(index.mbHasEntry(8));
  EXPECT_EQ(index.moGetEntry(2).uid, 20u);

  // Adding a version resets everything except the algorithm text.
  index.mvAddVersion(1, 11, d1);
  EXPECT_EQ(index.moGetEntry(1), makeEntry(0, -1, 0, "", 0, d1, 11, "lzma"));

  // Archiving clears reference, compression, postfix and size; the algorithm stays.
  index.mvSetCompression(2, kCompressionOther, "xz", 5);
  index.mvSetStatus(2, kVersionArchived);
  EXPECT_EQ(index.moGetEntry(2), makeEntry(kVersionArchived, -1, 0, "", 0, d2, 20, "lzma"));
  index.mvSetStatus(2, kVersionInFolder);
  EXPECT_EQ(index.moGetEntry(2).status, 0);

  // Setting a value on a version that does not exist creates its entry. Removing it twice is
  // allowed, and the second call does nothing.
  index.mvSetValue(9, 99);
  index.mvSetDate(9, d1);
  EXPECT_EQ(index.moGetEntry(9), makeEntry(0, -1, 0, "", 0, d1, 99));
  index.mvRemoveVersion(9);
  index.mvRemoveVersion(9);
  EXPECT_FALSE(index.mbHasEntry(9));
}

TEST(VersionIndexModel, FindVersionByDate) {
  DATE d = dateOf(2022, 2, 2, 2, 2, 2);
  VersionIndex index;
  index.mvAddVersion(7, 1, d);
  index.mvAddVersion(3, 1, d);
  index.mvAddVersion(5, 1, d + 1);
  // Versions 3 and 7 share this date, and the lower number wins although 7 was added first. A date
  // that nobody has gives 0.
  EXPECT_EQ(index.mlFindVersionByDate(d), 3);
  EXPECT_EQ(index.mlFindVersionByDate(d + 1), 5);
  EXPECT_EQ(index.mlFindVersionByDate(d + 2), 0);
  // Exact comparison: a second later is another date.
  EXPECT_EQ(index.mlFindVersionByDate(dateOf(2022, 2, 2, 2, 2, 3)), 0);
}

TEST(VersionIndexModel, MoveDataToReferrer) {
  DATE d1 = dateOf(2020, 1, 1, 0, 0, 0), d2 = dateOf(2020, 1, 2, 0, 0, 0), d3 = dateOf(2020, 1, 3, 0, 0, 0);
  VersionIndex index;
  index.mvAddVersion(1, 100, d1);
  index.mvSetCompression(1, kCompressionZlib, "gz", 500);
  index.mvAddVersion(2, 200, d2);
  index.mvAddRef(2, 1);
  index.mvAddVersion(3, 300, d3);
  index.mvAddRef(3, 1);
  index.mvAddVersion(4, 400, 0);  // unrelated

  // A value the method would not produce. After the call that returns false further down it must
  // still be there, which proves that the output is touched only on success.
  int32_t holder = -5;
  ASSERT_TRUE(index.mbMoveDataToReferrer(1, holder));
  EXPECT_EQ(holder, 2);
  // The lowest referrer takes over compression, postfix and size, and keeps its own uid and date.
  // The other referrer is redirected to it, so version 3 now resolves to 2 and no reference to 1
  // remains.
  EXPECT_EQ(index.moGetEntry(2), makeEntry(0, -1, kCompressionZlib, "gz", 500, d2, 200));
  EXPECT_EQ(index.mlResolveRef(3), 2);
  EXPECT_EQ(index.moGetEntry(3).date, d3);
  EXPECT_EQ(index.mlResolveRef(4), 4);
  // The old holder is still in the index and refers to nothing. Removing it is left to the caller.
  EXPECT_EQ(index.moGetEntry(1).reference, -1);

  VersionIndex before = index;
  holder = -5;
  EXPECT_FALSE(index.mbMoveDataToReferrer(4, holder));
  EXPECT_EQ(holder, -5);
  EXPECT_EQ(index, before);
}

TEST(VersionIndexModel, MoveDataOfAnArchivedVersion) {
  VersionIndex index;
  index.mvAddVersion(1, 100, 0);
  index.mvAddVersion(2, 200, 0);
  index.mvAddRef(2, 1);
  // Archived after version 2 was made a reference to it. When the data moves, the archived state
  // moves along, because it tells where the data lies; version 2 then stands for itself.
  index.mvSetStatus(1, kVersionArchived);
  int32_t holder = 0;
  ASSERT_TRUE(index.mbMoveDataToReferrer(1, holder));
  EXPECT_EQ(holder, 2);
  EXPECT_TRUE(index.mbIsArchived(2));
  EXPECT_EQ(index.mlResolveRef(2), 2);
}

TEST(VersionIndexModel, ShiftDates) {
  VersionIndex index;
  DATE a = dateOf(1999, 12, 31, 23, 59, 59);
  DATE c = -1.25;  // 1899-12-29 06:00:00: before the epoch the time of day counts away from zero
  index.mvAddVersion(1, 1, a);
  index.mvAddVersion(2, 2, 0);
  index.mvAddRef(2, 1);  // no date: left alone
  index.mvAddVersion(3, 3, c);
  index.mvAddRef(3, 1);
  index.mvAddVersion(4, 4, dateOf(2000, 6, 6, 6, 6, 6));  // unrelated

  std::vector<std::pair<DATE, DATE>> shifted;
  // The shift is two seconds and covers the version and those that refer to it. The vector
  // receives pairs of old and new date in version order, and version 2 adds none because it has no
  // date.
  ASSERT_TRUE(index.mbShiftDates(1, shifted));
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[0], std::make_pair(a, dateOf(2000, 1, 1, 0, 0, 1)));
  // Two seconds cannot simply be added as a fraction of a day here. -1.25 is 06:00:00, and adding
  // a small positive amount brings the fraction nearer to zero, which would read as 05:59:58. The
  // expected result, 06:00:02, is a slightly smaller number than -1.25.
  EXPECT_EQ(shifted[1], std::make_pair(c, dateOf(1899, 12, 29, 6, 0, 2)));
  EXPECT_EQ(index.mdGetDate(1), dateOf(2000, 1, 1, 0, 0, 1));
  EXPECT_EQ(index.mdGetDate(2), 0);
  EXPECT_FALSE(index.mbHasEntry(99));
  EXPECT_EQ(index.mdGetDate(4), dateOf(2000, 6, 6, 6, 6, 6));

  std::vector<std::pair<DATE, DATE>> none;
  // Version 2 has no date and nothing refers to it, and version 99 does not exist. Both calls
  // return false, leave the vector empty and create no entry.
  EXPECT_FALSE(index.mbShiftDates(2, none));
  EXPECT_FALSE(index.mbShiftDates(99, none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(index.mbHasEntry(99));
}

TEST(VersionIndexModel, ShiftDatesPastTheLastDayChangesNothing) {
  VersionIndex index;
  index.mvAddVersion(1, 1, dateOf(2000, 1, 1, 0, 0, 0));
  index.mvAddVersion(2, 2, dateOf(9999, 12, 31, 23, 59, 59));
  index.mvAddRef(2, 1);
  // Version 1 could be moved on its own, but its referrer stands at the last second a DATE can
  // express. The whole call is refused, so neither date changes and the caller's vector stays
  // empty.
  VersionIndex before = index;
  std::vector<std::pair<DATE, DATE>> shifted;
  EXPECT_EQ(codeOf([&] { index.mbShiftDates(1, shifted); }), E_INVALIDARG);
  EXPECT_TRUE(shifted.empty());
  EXPECT_EQ(index, before);
}

TEST(VersionEntry, BlankIgnoresSizeAndAlgorithm) {
  // Blankness decides whether an entry is written and whether it survives the clearing of its
  // reference. Size and algorithm only describe a compression and carry nothing by themselves. A
  // reference of 0 is not blank, as -1 is the value for none.
  struct Case {
    const char* what;
    std::function<void(VersionEntry&)> edit;
    bool blank;
  } cases[] = {
      {"default", [](VersionEntry&) {}, true},
      {"size", [](VersionEntry& e) { e.size = 5; }, true},
      {"algorithm", [](VersionEntry& e) { e.algorithm = "lzma"; }, true},
      {"status", [](VersionEntry& e) { e.status = 1; }, false},
      {"reference", [](VersionEntry& e) { e.reference = 0; }, false},
      {"compression", [](VersionEntry& e) { e.compression = 1; }, false},
      {"postfix", [](VersionEntry& e) { e.postfix = "gz"; }, false},
      {"date", [](VersionEntry& e) { e.date = 1; }, false},
      {"uid", [](VersionEntry& e) { e.uid = 1; }, false},
  };
  for (const auto& c : cases) {
    VersionEntry e;
    c.edit(e);
    EXPECT_EQ(e.mbIsBlank(), c.blank) << c.what;
  }
}

}  // namespace

namespace {

// Indexes of every kind of entry the file can hold: references, identifiers over 2^63,
// dates, cold storage, compression, postfixes and names that need references.
VersionIndex randomIndex(std::mt19937_64& gen, const std::string& fileName) {
  static const char* postfixes[] = {"gz", "", "z&1", "a<b", "q\"", "it's", "\xc3\xa9t\xc3\xa9"};
  VersionIndex index;
  index.mvSetFileName(fileName);
  const int32_t count = static_cast<int32_t>(gen() % 40);
  for (int32_t v = 1; v <= count; ++v) {
    // Leaves gaps in the numbering, so a reference chosen below may point to a version that is not
    // in the index.
    if (gen() % 9 == 0) continue;
    // 36526 is 2000-01-01. The dates lie within about 82 years after it, in steps of a hundredth
    // of a day, which is 864 seconds, so they fall on whole seconds and lose nothing in the text
    // form. Uids use the full 64 bits, so about half of those drawn exceed the signed range.
    index.mvAddVersion(v, gen() % 3 ? gen() : 0,
                       gen() % 4 ? 36526.0 + static_cast<double>(gen() % 3000000) / 100.0 : 0);
    // The target is always a lower number and lower versions refer only to still lower ones, so a
    // reference cannot lead back to v and mvAddRef has no reason to refuse it.
    if (v > 1 && gen() % 5 == 0) index.mvAddRef(v, 1 + static_cast<int32_t>(gen() % static_cast<uint64_t>(v - 1)));
    if (gen() % 6 == 0) index.mvSetStatus(v, kVersionArchived);
    // Comes after the status because archiving clears compression, postfix and size. In the
    // opposite order the archived entries would not have any.
    switch (gen() % 4) {
      case 1:
        index.mvSetCompression(v, kCompressionZlib, postfixes[gen() % 7], gen() % 2 ? gen() : 0);
        break;
      case 2:
        index.mvSetCompression(v, kCompressionZlib, "", gen() % 100000);
        break;
      case 3:
        index.mvSetCompression(v, kCompressionNone, postfixes[gen() % 2], 0);
        break;
      default:
        break;
    }
  }
  return index;
}

}  // namespace

// The straight writer of the index text writes what the XML writer writes, byte for
// byte, whatever the entries; and what it writes reads back as the same index.
TEST(VersionIndexWriter, WritesWhatTheXmlWriterWrites) {
  std::mt19937_64 gen(51);
  const char* names[] = {"Model.prt", "", "a&b.txt", "x<y>.doc", "caf\xc3\xa9.dwg", "quote\".txt", "tab\tname.x"};
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    VersionIndex index = randomIndex(gen, names[i % 7]);
    std::string direct, dom;
    HRESULT a = S_OK, b = S_OK;
    // Each writer gets its own try block, so a failure in the first does not keep the second from
    // running and the two codes can be compared.
    try {
      direct = index.mzToXml(9, 0);
    } catch (const plat::ComError& e) {
      a = e.Error();
    }
    try {
      dom = index.mzToXmlByDom(9, 0);
    } catch (const plat::ComError& e) {
      b = e.Error();
    }
    // If an index cannot be written, both writers must refuse it with the same code. Assertions
    // stop the test at the first difference, since the index number is enough to rebuild that
    // case.
    ASSERT_EQ(a, b) << "index " << i;
    ASSERT_EQ(direct, dom) << "index " << i;
    if (a != S_OK) continue;
    ++compared;
    VersionIndex back;
    back.mhParse(direct, "index.xml");
    // The texts are compared and not the models. An entry with uid 0, date 0 and nothing else is
    // left out of the file, so the index read back may hold fewer versions than the one written,
    // but writing it again must give the same bytes.
    EXPECT_EQ(back.mzToXml(9, 0), direct) << "index " << i;
  }
  // Indexes that both writers refuse are skipped above. This keeps the test from passing with
  // hardly anything compared.
  EXPECT_GT(compared, 300);
  // Algorithms other than zlib come only from files.
  for (const char* algo : {"lzma", "x&amp;y", "a&lt;b", "caf\xc3\xa9"}) {
    // The names stand in the text in escaped form: "x&amp;y" is read as x&y, and both writers then
    // have to escape it again in the same way. The second version adds a negative uid, which is
    // read as a large unsigned number.
    VersionIndex parsed;
    parsed.mhParse(std::string("<?xml version=\"1.0\"?><index version=\"9.0\"><filename>M.prt</filename>") +
                       "<version id=\"1\"><compression algo=\"" + algo + "\" postfix=\"xz\" size=\"5\"/></version>" +
                       "<version id=\"2\" uid=\"-3\"/></index>",
                   "index.xml");
    EXPECT_EQ(parsed.mzToXml(9, 0), parsed.mzToXmlByDom(9, 0)) << algo;
  }
}
