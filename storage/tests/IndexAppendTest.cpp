// A put adds its version element to index.xml in place: the file keeps its inode, holds
// the bytes a whole rewrite would write, and the next load parses nothing. A writer
// killed after each step of the append leaves a file that the recovery turns into the
// old index or the new one, never a broken one; Python's XML parser reads the result
// as the second reference.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "ArchiveStoreFixture.h"
#include "IndexAppend.h"

namespace {

using archtest::quoted;
using archtest::run;
using storetest::ArchiveStoreFixture;

// The versions of an index file as Python's ElementTree reads them: one line
// "<id> <uid> <date>" per element, after a first line "<format> <filename>".
std::string pythonView(const std::string& path) {
  const std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "r = ET.parse(sys.argv[1]).getroot()\n"
      "print(r.get('version'), r.find('filename').text)\n"
      "for v in r.findall('version'): print(v.get('id'), v.get('uid'), v.get('date'))\n";
  std::string out;
  if (run("python3 -c " + quoted(script) + " " + quoted(path) + " 2>&1", &out) != 0)
    return "<not readable: " + out + ">";
  return out;
}

uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// A kill point of an operation and whether the operation counts after the kill.
struct AppendKillStep {
  const char* step;
  bool committed;
};

class IndexAppendFixture : public ArchiveStoreFixture {
 protected:
  // A document of `count` versions, its index written whole by the index class.
  void makeDocument(int32_t count) {
    auto s = open(true, "Report.txt");
    s->EndOperation();
    VersionIndex index;
    index.mvSetFileName("Report.txt");
    for (int32_t v = 1; v <= count; ++v) {
      index.mvAddVersion(v, 1000 + static_cast<uint64_t>(v), 45000.0 + v / 100.0);
      ASSERT_TRUE(archtest::writeWhole(index.mzGetVersionFileName(folder(), v), "v" + std::to_string(v)));
    }
    ASSERT_EQ(index.mhSaveCurrent(indexPath()), S_OK);
  }

  // The put of version v with its own content, ended (or not, when the process ends at
  // a step before).
  void put(int32_t v) {
    auto s = open();
    s->PrepareNewVersion(v, 45100.0 + v / 100.0, 0);
    const std::string content = "v" + std::to_string(v);
    s->WriteVersionData(content.data(), static_cast<uint32_t>(content.size()));
    s->StoreVersion();
    s->EndOperation();
  }
};

TEST_F(IndexAppendFixture, PutWritesTheNewElementInPlaceAndParsesNothingAfterwards) {
  makeDocument(50);
  const uint64_t inode = inodeOf(indexPath());
  put(51);
  const uint64_t parsedAfterFirst = VersionIndex::mullParsedFiles();
  put(52);
  EXPECT_EQ(readVersion(52), "v52");
  EXPECT_EQ(VersionIndex::mullParsedFiles(), parsedAfterFirst) << "a put or get parsed the index again";
  // The same file, holding exactly what a whole rewrite of its index would write.
  EXPECT_EQ(inodeOf(indexPath()), inode);
  const VersionIndex index = loadIndex();
  EXPECT_EQ(archtest::readWhole(indexPath()), index.mzToXmlByDom(9, 0));
  EXPECT_EQ(index.mlGetHeadVersion(), 52);
  EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
  EXPECT_FALSE(exists(kIndexAppendMark));
}

// A new version that refers to the head version's data (a copy of the top version) is
// appended in place too.
TEST_F(IndexAppendFixture, ReferenceToTheHeadVersionIsAppendedInPlace) {
  makeDocument(30);
  const uint64_t inode = inodeOf(indexPath());
  {
    auto s = open();
    s->CreateRef(31, 0, 30, 0, 45200.0);
    s->EndOperation();
  }
  EXPECT_EQ(inodeOf(indexPath()), inode);
  EXPECT_EQ(archtest::readWhole(indexPath()), loadIndex().mzToXmlByDom(9, 0));
  EXPECT_EQ(loadIndex().mlResolveRef(31), 30);
  EXPECT_EQ(readVersion(31), "v30");
}

// The first read of a version under an identifier records it. The head version's
// element is written again in place (the file stays, holding what a whole rewrite
// would write); another version's, or a new element shorter than the old one, goes
// through a whole rewrite. Either way the identifier is recorded and nothing else
// changes.
TEST_F(IndexAppendFixture, RecordingReadOfTheHeadVersionWritesItsElementInPlace) {
  struct Case {
    const char* name;
    int32_t version;
    uint64_t uid;
    bool accept;
    bool inPlace;
    bool physical;  // OpenPhysicalVersion (the stored file as it is) instead of OpenVersion
  };
  const Case cases[] = {
      {"head version without an identifier", 41, 0x4141, false, true, false},
      {"head version, a longer identifier", 41, 0x123456789abcull, true, true, false},
      {"head version, a shorter identifier", 41, 7, true, false, false},
      {"an earlier version", 12, 0x1212, true, false, false},
      {"physical read of the head version", 41, 0x4242, false, true, true},
      {"physical read of an earlier version", 13, 0x1313, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDocument(40);
    put(41);
    if (c.accept) readVersion(41, 0x41414141, true);  // an identifier recorded before
    const uint64_t inode = inodeOf(indexPath());
    VersionIndex expected = loadIndex();
    expected.mvSetValue(c.version, c.uid);
    if (c.physical) {
      auto p = open();
      std::string path;
      p->OpenPhysicalVersion(path, c.version, c.uid, 0, c.accept);
      EXPECT_EQ(archtest::readWhole(path), "v" + std::to_string(c.version));
      p->EndOperation();
    } else {
      EXPECT_EQ(readVersion(c.version, c.uid, c.accept), "v" + std::to_string(c.version));
    }
    EXPECT_EQ(inodeOf(indexPath()) == inode, c.inPlace);
    const VersionIndex index = loadIndex();
    EXPECT_EQ(index.mullGetUid(c.version), c.uid);
    EXPECT_TRUE(index == expected);
    EXPECT_EQ(archtest::readWhole(indexPath()), index.mzToXmlByDom(9, 0));
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_FALSE(exists(kIndexAppendMark));
    // A read under the recorded identifier parses nothing and records nothing.
    const uint64_t parsed = VersionIndex::mullParsedFiles();
    const std::string bytes = archtest::readWhole(indexPath());
    EXPECT_EQ(readVersion(c.version, c.uid, false), "v" + std::to_string(c.version));
    EXPECT_EQ(archtest::readWhole(indexPath()), bytes);
    if (c.inPlace) {
      EXPECT_EQ(VersionIndex::mullParsedFiles(), parsed);
    }
    std::filesystem::remove_all(folder());
  }
}

// A recording read of the head version killed at each step of its write in place: the
// recovery gives the index from before it or the one after it, never a damaged one.
TEST_F(IndexAppendFixture, RecordingReadKilledAtEachStepGivesTheOldOrTheNewIndex) {
  const AppendKillStep kills[] = {
      {"index:after-keep", false},  {"index:after-entry", false}, {"index:after-save", false},
      {"end:before-commit", false}, {"index:after-commit", true}, {"end:after-commit", true},
  };
  for (const AppendKillStep& k : kills) {
    SCOPED_TRACE(k.step);
    makeDocument(20);
    put(21);
    const std::string before = archtest::readWhole(indexPath());
    EXPECT_EQ(exitCodeInChild([&] {
                dieAt(k.step);
                readVersion(21, 0x2121, false);
              }),
              9)
        << "the read did not reach " << k.step;
    if (std::string(k.step) == "index:after-entry") {
      EXPECT_FALSE(archtest::xmlWellFormed(indexPath())) << "the kill point is not inside the write in place";
    }
    auto s = open();  // the recovery runs here
    s->EndOperation();
    if (k.committed) {
      EXPECT_EQ(loadIndex().mullGetUid(21), 0x2121u);
    } else {
      EXPECT_EQ(archtest::readWhole(indexPath()), before);
    }
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
    EXPECT_FALSE(exists(kIndexAppendMark));
    EXPECT_EQ(readVersion(21, 0x2121, true), "v21");
    EXPECT_EQ(loadIndex().mullGetUid(21), 0x2121u);
    put(22);
    EXPECT_EQ(readVersion(22), "v22");
    std::filesystem::remove_all(folder());
  }
}

// Files of other writers: the append keeps what they wrote before the closing text and
// after it; where it cannot (another format version, a comment at the end) the whole
// file is rewritten. Python reads the versions either way.
TEST_F(IndexAppendFixture, FilesOfOtherWritersGetTheNewVersionToo) {
  struct Case {
    const char* name;
    const char* text;
    const char* pythonAfter;
    bool inPlace;
  };
  const Case cases[] = {
      {"line ends and indentation",
       "<?xml version=\"1.0\"?>\n<index version=\"9.0\">\n  <filename>Report.txt</filename>\n"
       "  <version id=\"1\" uid=\"7\" date=\"2024-01-02 03:04:05\"/>\n</index>\n",
       "9.0 Report.txt\n1 7 2024-01-02 03:04:05\n2 None 2023-06-21 02:24:00\n", true},
      {"encoding declared",
       "<?xml version='1.0' encoding='ISO-8859-1'?><index version=\"9.0\"><filename>Report.txt</filename>"
       "<version id=\"1\" uid=\"7\"/></index>\r\n\r\n",
       "9.0 Report.txt\n1 7 None\n2 None 2023-06-21 02:24:00\n", true},
      {"older format",
       "<?xml version=\"1.0\"?><index version=\"8.0\"><filename>Report.txt</filename>"
       "<version id=\"1\" uid=\"7\"/></index>",
       "9.0 Report.txt\n1 7 None\n2 None 2023-06-21 02:24:00\n", false},
      {"comment at the end",
       "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>Report.txt</filename>"
       "<version id=\"1\" uid=\"7\"/></index><!-- </index> -->",
       "9.0 Report.txt\n1 7 None\n2 None 2023-06-21 02:24:00\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open(true, "Report.txt");
    s->EndOperation();
    ASSERT_TRUE(archtest::writeWhole(indexPath(), c.text));
    ASSERT_TRUE(archtest::writeWhole(file("00000001.txt"), "v1"));
    const uint64_t inode = inodeOf(indexPath());
    {
      auto p = open();
      p->PrepareNewVersion(2, 45098.1, 0);
      p->WriteVersionData("v2", 2);
      p->StoreVersion();
      p->EndOperation();
    }
    EXPECT_EQ(pythonView(indexPath()), c.pythonAfter);
    EXPECT_EQ(inodeOf(indexPath()) == inode, c.inPlace);
    EXPECT_EQ(readVersion(2), "v2");
    std::filesystem::remove_all(folder());
  }
}

// An operation that appends and then rewrites the whole index, abandoned: the index is
// the one from before the operation, byte for byte.
TEST_F(IndexAppendFixture, WholeRewriteAfterAnAppendIsUndoneWithIt) {
  makeDocument(5);
  const std::string before = archtest::readWhole(indexPath());
  {
    auto s = open();
    s->PrepareNewVersion(6, 45100.0, 0);
    s->WriteVersionData("v6", 2);
    s->StoreVersion();  // appended in place
    s->SetVersionUID(2, 77);
  }
  EXPECT_EQ(archtest::readWhole(indexPath()), before);
  EXPECT_FALSE(exists(kIndexAppendMark));
  EXPECT_FALSE(exists("index.xml.0.tmp"));
  EXPECT_FALSE(exists("00000006.txt"));
}

// The kill points of one put, in order, and whether the put counts after the kill. Its
// version file is flushed and in place before the index changes ("tx:after-execute");
// the complete append is its last step, so from "index:after-save" on it counts, answered
// or not.
struct AppendKill {
  const char* step;
  int nth;
  bool committed;
};

const AppendKill kAppendKills[] = {
    {"tx:after-execute", 1, false},  {"index:after-keep", 1, false},   {"index:after-entry", 1, false},
    {"index:after-save", 1, true},   {"store:after-execute", 1, true}, {"end:before-commit", 1, true},
    {"index:after-commit", 1, true}, {"end:after-commit", 1, true},
};

class IndexAppendKillPointTest : public IndexAppendFixture, public ::testing::WithParamInterface<AppendKill> {};

TEST_P(IndexAppendKillPointTest, RecoveryGivesTheOldOrTheNewIndex) {
  const AppendKill k = GetParam();
  makeDocument(20);
  put(21);
  const std::string before = archtest::readWhole(indexPath());
  EXPECT_EQ(exitCodeInChild([&] {
              dieAt(k.step);
              put(22);
            }),
            9)
      << "the put did not reach " << k.step;
  if (std::string(k.step) == "index:after-entry") {
    EXPECT_FALSE(archtest::xmlWellFormed(indexPath())) << "the kill point is not inside the append";
  }

  auto s = open();  // the recovery runs here
  s->EndOperation();
  const std::string view = pythonView(indexPath());
  EXPECT_NE(view.find("\n21 None "), std::string::npos) << view;
  if (k.committed) {
    EXPECT_NE(view.find("\n22 None "), std::string::npos) << view;
    EXPECT_EQ(readVersion(22), "v22");
  } else {
    EXPECT_EQ(archtest::readWhole(indexPath()), before);
    EXPECT_EQ(view.find("\n22 "), std::string::npos) << view;
    // Undoing the append removes the version's file that the put put in place.
    if (std::string(k.step) != "tx:after-execute") {
      EXPECT_FALSE(exists("00000016.txt"));
    }
  }
  EXPECT_EQ(readVersion(21), "v21");
  EXPECT_FALSE(exists(kIndexAppendMark));
  // The document takes the next put as usual.
  put(k.committed ? 23 : 22);
  EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
}

INSTANTIATE_TEST_SUITE_P(Steps, IndexAppendKillPointTest, ::testing::ValuesIn(kAppendKills),
                         [](const ::testing::TestParamInfo<AppendKill>& info) {
                           std::string name;
                           for (const char* c = info.param.step; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A put's commit removes its mark without a folder sync: a crash soon after may bring
// the mark back (here: written again as it was), also with the open mark. The recovery
// finds the append complete and keeps the version; it removes the mark only. A mark
// whose append is not all in the file (its last byte missing) is undone as before, and
// the version's file goes with it.
TEST_F(IndexAppendFixture, AMarkThatACrashBringsBackAfterTheCommitKeepsTheVersion) {
  const struct {
    const char* name;
    bool damaged;  // the file lacks the last appended byte that the mark records
  } cases[] = {{"complete append", false}, {"append not all in the file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDocument(20);
    const std::string before = archtest::readWhole(indexPath());
    std::string mark;
    ArchiveStore::mvSetTestHook([&](const char* at) {
      if (std::string(at) == "index:after-save") mark = archtest::readWhole(file(kIndexAppendMark));
    });
    put(21);
    ArchiveStore::mvSetTestHook(nullptr);
    ASSERT_FALSE(mark.empty());
    EXPECT_FALSE(exists(kIndexAppendMark));
    const std::string after = archtest::readWhole(indexPath());
    IndexAppendMark decoded;
    ASSERT_TRUE(IndexAppendMark::mbDecode(mark, decoded));
    EXPECT_EQ(decoded.cut + decoded.appended.size(), after.size());
    if (c.damaged) {
      ASSERT_EQ(::truncate(indexPath().c_str(), static_cast<off_t>(after.size() - 1)), 0);
    }
    ASSERT_TRUE(archtest::writeWhole(file(kIndexAppendMark), mark));
    ASSERT_TRUE(ArchiveStore::mbNeedsRecovery(folder()));
    open()->EndOperation();  // the recovery runs here
    EXPECT_FALSE(exists(kIndexAppendMark));
    if (c.damaged) {
      EXPECT_EQ(archtest::readWhole(indexPath()), before);
      EXPECT_FALSE(exists("00000015.txt"));
    } else {
      EXPECT_EQ(archtest::readWhole(indexPath()), after);
      EXPECT_EQ(readVersion(21), "v21");
    }
    EXPECT_EQ(readVersion(20, 1020), "v20");
    std::filesystem::remove_all(folder());
  }
}

// A recovery killed after it put the moved-aside files back, or after it wrote the old
// index back (before the mark went), is finished by the next one.
TEST_F(IndexAppendFixture, RecoveryKilledHalfWayIsFinishedByTheNext) {
  for (const char* recoveryStep : {"recover:after-undo", "recover:after-index"}) {
    SCOPED_TRACE(recoveryStep);
    makeDocument(8);
    const std::string before = archtest::readWhole(indexPath());
    EXPECT_EQ(exitCodeInChild([&] {
                dieAt("index:after-entry");
                put(9);
              }),
              9);
    EXPECT_EQ(exitCodeInChild([&] {
                dieAt(recoveryStep);
                open()->EndOperation();
              }),
              9);
    open()->EndOperation();
    EXPECT_EQ(archtest::readWhole(indexPath()), before);
    EXPECT_FALSE(exists(kIndexAppendMark));
    ArchiveStore::mvSetTestHook(nullptr);
    std::filesystem::remove_all(folder());
  }
}

// The same with a whole rewrite after the append in one operation, killed once the
// whole rewrite is in place: the append mark became a whole kept copy first.
TEST_F(IndexAppendFixture, KilledWholeRewriteAfterAnAppendRecoversTheOldIndex) {
  makeDocument(5);
  const std::string before = archtest::readWhole(indexPath());
  EXPECT_EQ(exitCodeInChild([&] {
              int saves = 0;
              ArchiveStore::mvSetTestHook([&](const char* at) {
                if (std::string(at) == "index:after-save" && ++saves == 2) ::_exit(9);
              });
              auto s = open();
              s->PrepareNewVersion(6, 45100.0, 0);
              s->WriteVersionData("v6", 2);
              s->StoreVersion();  // appended in place
              s->SetVersionUID(2, 77);
            }),
            9);
  open()->EndOperation();
  EXPECT_EQ(archtest::readWhole(indexPath()), before);
}

// ---------------------------------------------------------------------------
// The mark and the closing text

TEST(IndexAppendMarkTest, EncodedMarksDecodeAndOthersAreRefused) {
  IndexAppendMark mark;
  mark.cut = 123456789012ull;
  mark.inode = 42;
  mark.tail = "</index>\r\n";
  IndexAppendMark back;
  ASSERT_TRUE(IndexAppendMark::mbDecode(mark.mzEncode(), back));
  EXPECT_EQ(back.cut, mark.cut);
  EXPECT_EQ(back.inode, mark.inode);
  EXPECT_EQ(back.tail, mark.tail);
  // The tail of an element written again in place: the old element, then the closing.
  mark.tail = "<version id=\"3\" uid=\"5\"/></index>\n";
  ASSERT_TRUE(IndexAppendMark::mbDecode(mark.mzEncode(), back));
  EXPECT_EQ(back.tail, mark.tail);

  const std::string tooLongTail = "</index>" + std::string(kMaxIndexTailBytes, ' ');
  for (const std::string& bad :
       {std::string(""), std::string("12 34"), std::string("12 34\n"), std::string("12 34\n</indexx>"),
        std::string("12  34\n</index>"), std::string("-1 34\n</index>"), std::string("12 x\n</index>"),
        std::string("99999999999999999999999 1\n</index>"), "1 2\n" + tooLongTail, std::string("1 2\n </index>"),
        std::string("1 2\nversion</index>"), std::string("1 2\n<version id=\"3\"/>")})
    EXPECT_FALSE(IndexAppendMark::mbDecode(bad, back)) << bad;
}

// A put's mark records the bytes of its append after the tail; every length adds up, so
// a mark cut short anywhere (a crash while it was written) reads as no mark.
TEST(IndexAppendMarkTest, AMarkWithTheAppendedBytesReadsOnlyWhole) {
  IndexAppendMark mark;
  mark.cut = 4096;
  mark.inode = 77;
  mark.tail = "</index>\n";
  mark.appended = "<version id=\"22\" date=\"2023-06-21 02:24:00\"/></index>\n";
  const std::string bytes = mark.mzEncode();
  EXPECT_EQ(bytes.rfind("4096 77 9 ", 0), 0u) << bytes;
  IndexAppendMark back;
  ASSERT_TRUE(IndexAppendMark::mbDecode(bytes, back));
  EXPECT_EQ(back.cut, mark.cut);
  EXPECT_EQ(back.inode, mark.inode);
  EXPECT_EQ(back.tail, mark.tail);
  EXPECT_EQ(back.appended, mark.appended);
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(IndexAppendMark::mbDecode(bytes.substr(0, n), back)) << "cut after " << n << " bytes";
  EXPECT_FALSE(IndexAppendMark::mbDecode(bytes + " ", back));
  // Lengths that do not fit the parts: a tail that is not the closing text, appended
  // bytes that do not start with an element or end with the closing text, three numbers.
  for (const std::string& bad :
       {std::string("1 2 8 9\n</index></index>\n"), std::string("1 2 9 9\n</index>\nversion</index>"),
        std::string("1 2 9 10\n</index>\n<version/>x"), std::string("1 2 9\n</index>\n"),
        std::string("1 2 9 0\n</index>\n"), std::string("1 2 300 9\n</index>\n</index>\n")})
    EXPECT_FALSE(IndexAppendMark::mbDecode(bad, back)) << bad;
}

TEST(IndexAppendMarkTest, ClosingTextIsTheLastEndTagFollowedByBlanksOnly) {
  struct Case {
    const char* end;
    bool found;
    size_t at;
  };
  const Case cases[] = {
      {"<filename>a</filename></index>", true, 22},
      {"/></index>\n", true, 2},
      {"</index> \t\r\n", true, 0},
      {"</index><!-- -->", false, 0},
      {"</index >", false, 0},
      {"index>", false, 0},
      {"", false, 0},
      {"</index></index>", true, 8},
  };
  for (const Case& c : cases) {
    size_t at = 99;
    EXPECT_EQ(gbFindIndexClosing(c.end, at), c.found) << c.end;
    if (c.found) {
      EXPECT_EQ(at, c.at) << c.end;
    }
  }
}

}  // namespace
