// The upgrade steps of document folders, on folders laid out as an old server left
// them (index.xml and version files written here as plain bytes). Each index is read
// back afterwards with xmllint and XPath; rollbacks are checked byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/ResultCodes.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "works/UpgradeSteps.h"

using namespace CVUpgradeNS;
using plat::testing::shellQuoted;
namespace fsys = std::filesystem;

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0444);  // stored versions are read-only
}

// An XPath value of a file, as xmllint prints it.
std::string xpath(const std::string& file, const std::string& expression) {
  std::string out =
      plat::testing::outputOf("xmllint --xpath " + shellQuoted(expression) + " " + shellQuoted(file) + " 2>/dev/null");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The names in a folder, sorted.
std::string listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// The vault database as the steps see it.
class FakeDb : public DbInterface {
 public:
  bool mbGetFileName(int32_t id, std::string& name) override {
    auto it = names.find(id);
    if (it == names.end()) return false;
    name = it->second;
    return true;
  }
  bool mbGetVersionUIDs(int32_t id, std::map<int32_t, uint64_t>& out) override {
    auto it = uids.find(id);
    if (it == uids.end()) return false;
    out = it->second;
    return true;
  }
  std::map<int32_t, std::string> names;
  std::map<int32_t, std::map<int32_t, uint64_t>> uids;
};

// A work's feedback that answers questions from a list.
class Answers : public ICVFeedback {
 public:
  bool mbLog(const std::string& text) override {
    log += text + "\n";
    return true;
  }
  bool mbSetStatus(const std::string&, double) override { return true; }
  bool mbAsk(ResolveCmdServer& question) override {
    ++asked;
    if (answers.empty()) return false;
    Blob blob;
    blob << answers.front();
    answers.pop_front();
    blob.mvSetPosition(0);
    question.mvReadAnswer(blob);
    return true;
  }
  std::deque<int32_t> answers;
  int asked = 0;
  std::string log;
};

// A step that fails: what came before it is rolled back.
class Failing : public Transaction::Op {
 public:
  HRESULT mhDo(ProgressCallback*) override { return E_FAIL; }
  void mhUndo() override {}
};

class UpgradeSteps : public ::testing::Test {
 protected:
  void TearDown() override { gvSetUpgradeFaultHookForTests(nullptr); }

  // A document folder of an old server: its index (format, file name, versions with a
  // date) and version files by name.
  std::string folder(const std::string& name, const std::string& format, const std::string& fileName,
                     const std::map<std::string, std::string>& files, int indexedVersions = 0) {
    const std::string path = dir.path() + "/" + name;
    fsys::create_directories(path);
    if (!format.empty()) {
      std::string xml =
          "<?xml version=\"1.0\"?>\n<index version=\"" + format + "\">\n  <filename>" + fileName + "</filename>\n";
      for (int v = 1; v <= indexedVersions; ++v)
        xml += "  <version id=\"" + std::to_string(v) + "\" date=\"2003-04-0" + std::to_string(v) + " 10:11:12\"/>\n";
      xml += "</index>\n";
      writeBytes(path + "/index.xml", xml);
    }
    for (const auto& [file, bytes] : files) writeBytes(path + "/" + file, bytes);
    return path;
  }

  // Runs the steps of the folders for a vault of `major.minor`; `fail` appends a failing
  // step so that everything is rolled back.
  HRESULT run(const std::vector<std::pair<std::string, int>>& folders, int major, int minor, bool fail = false,
              ICVFeedback* feedback = nullptr) {
    errors = std::make_unique<UpgradeErrors>(feedback, "Parts");
    Transaction queued;
    for (const auto& [path, kind] : folders) gvQueueUpgradeSteps(path, major, minor, &db, queued, kind, errors.get());
    queued.mvAdd(std::unique_ptr<Transaction::Op>(new ForwardErrors(errors.get())));
    if (fail) queued.mvAdd(std::make_unique<Failing>());
    return gvRunOpQueue(queued, nullptr);
  }

  // The collector as the last step, owned elsewhere.
  class ForwardErrors : public Transaction::Op {
   public:
    explicit ForwardErrors(UpgradeErrors* e) : e_(e) {}
    HRESULT mhDo(ProgressCallback* p) override { return e_->mhDo(p); }
    void mhUndo() override {}

   private:
    UpgradeErrors* e_;
  };

  plat::testing::TempDir dir;
  FakeDb db;
  std::unique_ptr<UpgradeErrors> errors = std::make_unique<UpgradeErrors>(nullptr, "Parts");
};

const std::string A = "first bytes\n", B = "other bytes\n", C = "third bytes\n";

}  // namespace

// The 7.1 step on identical versions: the higher-numbered copy becomes a reference to
// the lower one and its file goes; a rollback brings the file back with its bytes and
// the index byte for byte.
TEST_F(UpgradeSteps, IdenticalVersionsBecomeReferencesAndComeBackOnRollback) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::map<int, int> refs;  // version -> the version it refers to
    std::string left;         // the folder afterwards
  } cases[] = {
      {"1 and 3 identical",
       {{"00000001.aaa", A}, {"00000002.aaa", B}, {"00000003.aaa", A}},
       {{3, 1}},
       "00000001.aaa 00000002.aaa index.xml "},
      {"1=3 and 2=4, all of one size",
       {{"00000001.aaa", A}, {"00000002.aaa", C}, {"00000003.aaa", A}, {"00000004.aaa", C}},
       {{3, 1}, {4, 2}},
       "00000001.aaa 00000002.aaa index.xml "},
      {"1=2=3: both refer to 1",
       {{"00000001.aaa", A}, {"00000002.aaa", A}, {"00000003.aaa", A}},
       {{2, 1}, {3, 1}},
       "00000001.aaa index.xml "},
      {"none identical", {{"00000001.aaa", A}, {"00000002.aaa", B}}, {}, "00000001.aaa 00000002.aaa index.xml "},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool rollback : {false, true}) {
      const std::string path = folder("0000000" + std::to_string(++n), "7.0", "doc.aaa", c.files, 3);
      const std::string before = readBytes(path + "/index.xml");
      const std::string names = listing(path);
      ASSERT_EQ(run({{path, kArchiveFolder}}, 7, 0, rollback), rollback ? E_FAIL : S_OK) << c.what;
      EXPECT_TRUE(errors->moFailedFolders().empty()) << c.what;
      if (rollback) {
        EXPECT_EQ(readBytes(path + "/index.xml"), before) << c.what;
        EXPECT_EQ(listing(path), names) << c.what;
        for (const auto& [file, bytes] : c.files) EXPECT_EQ(readBytes(path + "/" + file), bytes) << c.what << file;
        continue;
      }
      const std::string index = path + "/index.xml";
      // No identifiers in the database: 80 and 90 leave the format of 72.
      EXPECT_EQ(xpath(index, "string(/index/@version)"), "7.2") << c.what;
      EXPECT_EQ(listing(path), c.left) << c.what;
      EXPECT_EQ(xpath(index, "count(/index/version[@ref])"), std::to_string(c.refs.size())) << c.what;
      for (const auto& [version, target] : c.refs)
        EXPECT_EQ(xpath(index, "string(/index/version[@id='" + std::to_string(version) + "']/@ref)"),
                  std::to_string(target))
            << c.what;
      // The dates of the old index stay.
      EXPECT_EQ(xpath(index, "string(/index/version[@id='2']/@date)"), "2003-04-02 10:11:12") << c.what;
    }
  }
}

// A copy that other versions already refer to keeps its file (an index of an old server
// that has references): only the copy nobody refers to becomes a reference.
TEST_F(UpgradeSteps, ACopyThatOthersReferToKeepsItsFile) {
  const std::string path = folder("00000009", "", "", {{"00000001.aaa", A}, {"00000003.aaa", A}, {"00000005.aaa", A}});
  std::ofstream(path + "/index.xml") << "<?xml version=\"1.0\"?>\n<index version=\"7.0\"><filename>doc.aaa</filename>"
                                        "<version id=\"4\" ref=\"3\"/></index>\n";
  ASSERT_EQ(run({{path, kArchiveFolder}}, 7, 0), S_OK);
  EXPECT_EQ(listing(path), "00000001.aaa 00000003.aaa index.xml ");
  EXPECT_EQ(xpath(path + "/index.xml", "string(/index/version[@id='4']/@ref)"), "3");
  EXPECT_EQ(xpath(path + "/index.xml", "string(/index/version[@id='5']/@ref)"), "1");
  EXPECT_EQ(xpath(path + "/index.xml", "count(/index/version[@id='3']/@ref)"), "0");
}

// Formats along the way: 7.1 after the first step alone (a vault of 7.0 whose later steps
// find nothing to do for an Images folder), identifiers from the database in 8.0/9.0,
// a document without identifiers left at the format it had, Images at 8.0.
TEST_F(UpgradeSteps, EachStepWritesItsFormatAndTheIdentifiers) {
  db.uids[0x1a] = {{1, 1001}, {2, 5000000000ULL}};
  db.names[0x1a] = "doc.aaa";
  const std::string withUids = folder("0000001a", "7.2", "doc.aaa", {{"00000001.aaa", A}, {"00000002.aaa", B}}, 2);
  const std::string noUids = folder("0000001b", "7.2", "doc.aaa", {{"00000001.aaa", A}}, 1);
  const std::string images = folder("images-00000005", "8.0", "pic.png", {{"00000001.png", A}}, 1);
  ASSERT_EQ(run({{withUids, kArchiveFolder}, {noUids, kArchiveFolder}}, 7, 2), S_OK);
  EXPECT_EQ(xpath(withUids + "/index.xml", "string(/index/@version)"), "9.0");
  EXPECT_EQ(xpath(withUids + "/index.xml", "string(/index/version[@id='1']/@uid)"), "1001");
  EXPECT_EQ(xpath(withUids + "/index.xml", "string(/index/version[@id='2']/@uid)"), "5000000000");
  EXPECT_EQ(xpath(noUids + "/index.xml", "string(/index/@version)"), "7.2");
  EXPECT_EQ(xpath(noUids + "/index.xml", "count(/index/version[@uid])"), "0");

  const std::string before = readBytes(images + "/index.xml");
  ASSERT_EQ(run({{images, kImagesFolder}}, 8, 0), S_OK);
  EXPECT_EQ(xpath(images + "/index.xml", "string(/index/@version)"), "9.0");
  // Undone like every step: the Images folder goes back to 8.0.
  std::string redo = folder("images-00000006", "8.0", "pic.png", {{"00000001.png", A}}, 1);
  ASSERT_EQ(run({{redo, kImagesFolder}}, 8, 0, true), E_FAIL);
  EXPECT_EQ(readBytes(redo + "/index.xml"), before);
}

// A folder without an index is moved aside beside itself and moved back by a rollback;
// the later steps pass it over.
TEST_F(UpgradeSteps, AFolderWithoutAnIndexIsMovedAsideAndBack) {
  for (bool rollback : {false, true}) {
    plat::testing::TempDir root;
    const std::string path = root.path() + "/0000002c";
    fsys::create_directories(path);
    writeBytes(path + "/00000001.aaa", A);
    ASSERT_EQ(run({{path, kArchiveFolder}}, 7, 0, rollback), rollback ? E_FAIL : S_OK);
    if (rollback) {
      EXPECT_EQ(listing(root.path()), "0000002c ");
      EXPECT_EQ(readBytes(path + "/00000001.aaa"), A);
      continue;
    }
    const std::string names = listing(root.path());
    EXPECT_EQ(names.rfind("bak-0000002c-", 0), 0u) << names;
    EXPECT_EQ(names.substr(names.size() - 3), ".0 ") << names;
    EXPECT_FALSE(fsys::exists(path));
  }
}

// The 7.2 step renames the version files when the database's name has another
// extension, also one that differs only in letter case; a name that differs only in
// case as a whole changes nothing. A rollback gives the old names and index back.
TEST_F(UpgradeSteps, TheDatabaseNameRenamesTheVersionFiles) {
  struct Case {
    const char* what;
    std::string dbName;
    std::string indexName;  // afterwards
    std::string left;
  } cases[] = {
      {"another extension", "doc.bbb", "doc.bbb", "00000001.bbb 00000002.bbb.gz index.xml "},
      {"an extension in capitals", "report.AAA", "report.AAA", "00000001.AAA 00000002.AAA.gz index.xml "},
      {"the same name in capitals", "DOC.AAA", "doc.aaa", "00000001.aaa 00000002.aaa.gz index.xml "},
      {"no name in the database", "", "doc.aaa", "00000001.aaa 00000002.aaa.gz index.xml "},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool rollback : {false, true}) {
      const int32_t id = 0x40 + ++n;
      char name[16];
      std::snprintf(name, sizeof name, "%08x", id);
      const std::string path = folder(name, "7.1", "doc.aaa", {{"00000001.aaa", A}, {"00000002.aaa.gz", B}}, 2);
      if (!c.dbName.empty()) db.names[id] = c.dbName;
      const std::string before = readBytes(path + "/index.xml");
      ASSERT_EQ(run({{path, kArchiveFolder}}, 7, 1, rollback), rollback ? E_FAIL : S_OK) << c.what;
      EXPECT_TRUE(errors->moFailedFolders().empty()) << c.what;
      if (rollback) {
        EXPECT_EQ(listing(path), "00000001.aaa 00000002.aaa.gz index.xml ") << c.what;
        EXPECT_EQ(readBytes(path + "/index.xml"), before) << c.what;
        continue;
      }
      EXPECT_EQ(listing(path), c.left) << c.what;
      EXPECT_EQ(xpath(path + "/index.xml", "string(/index/filename)"), c.indexName) << c.what;
      EXPECT_EQ(xpath(path + "/index.xml", "string(/index/@version)"), "7.2") << c.what;  // no identifiers
    }
  }
}

// Faults in the middle of a step: the step gives back what it did, the folder is
// recorded as failed and the later steps leave it alone; other folders go on.
TEST_F(UpgradeSteps, AStepThatFailsHalfwayIsRevertedAndTheFolderRecorded) {
  db.names[0x51] = "doc.bbb";
  db.names[0x52] = "doc.bbb";
  db.uids[0x51] = {{1, 7}};
  db.uids[0x52] = {{1, 8}};
  struct Case {
    const char* what;
    std::string point;  // fault point, after the folder path
    std::string folderName;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"second rename", "link ", "00000051", {{"00000001.aaa", A}, {"00000002.aaa", B}, {"00000003.aaa", C}}},
      {"removal of an old name", "unlink ", "00000052", {{"00000001.aaa", A}, {"00000002.aaa", B}}},
      {"two files of one version", "", "00000053", {{"0000000a.aaa", A}, {"0000000A.aaa", B}}},
  };
  for (const Case& c : cases) {
    const std::string path = folder(c.folderName, "7.0", "doc.aaa", c.files, 0);
    const std::string other = folder("1" + c.folderName.substr(1), "7.0", "doc.aaa", {{"00000001.aaa", A}}, 0);
    const std::string before = readBytes(path + "/index.xml");
    const std::string names = listing(path);
    int calls = 0;
    const std::string target =
        c.point.empty() ? "" : c.point + path + "/00000002." + (c.point == "link " ? "bbb" : "aaa");
    gvSetUpgradeFaultHookForTests([&](const std::string& point) {
      if (point == target) return ++calls, EACCES;
      return 0;
    });
    Answers keep;
    keep.answers = {7};  // keep what was done
    ASSERT_EQ(run({{path, kArchiveFolder}, {other, kArchiveFolder}}, 7, 0, false, &keep), S_OK) << c.what;
    gvSetUpgradeFaultHookForTests(nullptr);
    if (!target.empty()) {
      EXPECT_EQ(calls, 1) << c.what;
    }
    EXPECT_EQ(errors->moFailedFolders(), std::vector<std::string>{path}) << c.what;
    EXPECT_EQ(listing(path), names) << c.what;
    for (const auto& [file, bytes] : c.files) EXPECT_EQ(readBytes(path + "/" + file), bytes) << c.what << file;
    // 7.1 of the first step stays (it did not fail); 72, 80 and 90 left the folder alone.
    const std::string format = xpath(path + "/index.xml", "string(/index/@version)");
    EXPECT_TRUE(format == "7.1" || (format == "7.0" && readBytes(path + "/index.xml") == before)) << c.what << format;
    EXPECT_EQ(xpath(path + "/index.xml", "string(/index/filename)"), "doc.aaa") << c.what;
    EXPECT_EQ(xpath(other + "/index.xml", "string(/index/@version)"), "7.2") << c.what;
  }
}

// The collector: no failures pass; with failures the administrator is asked (type 19);
// No keeps what was done, Cancel asks again, Yes or a cancelled work rolls back.
TEST_F(UpgradeSteps, TheCollectorAsksUntilTheAnswerIsNotCancel) {
  struct Case {
    const char* what;
    std::deque<int32_t> answers;
    HRESULT result;
    int asked;
  } cases[] = {
      {"No", {7}, S_OK, 1},
      {"Cancel, Cancel, Cancel, Yes", {2, 2, 2, 6}, E_KESH_CANCELLED_BY_USER, 4},
      {"the work is cancelled", {}, E_KESH_CANCELLED_BY_USER, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string good = folder("0000006" + std::to_string(++n), "7.1", "doc.aaa", {{"00000001.aaa", A}}, 1);
    const std::string bad1 = folder("bad1-" + std::to_string(n), "", "", {}, 0);
    const std::string bad2 = folder("bad2-" + std::to_string(n), "", "", {}, 0);
    std::ofstream(bad1 + "/index.xml") << "<index";  // not well-formed
    std::ofstream(bad2 + "/index.xml") << "<other/>";
    const std::string before = readBytes(good + "/index.xml");
    Answers feedback;
    feedback.answers = c.answers;
    EXPECT_EQ(run({{good, kArchiveFolder}, {bad1, kArchiveFolder}, {bad2, kArchiveFolder}}, 7, 1, false, &feedback),
              c.result)
        << c.what;
    EXPECT_EQ(feedback.asked, c.asked) << c.what;
    EXPECT_EQ(errors->moFailedFolders(), (std::vector<std::string>{bad1, bad2})) << c.what;
    EXPECT_NE(feedback.log.find("Archive: " + bad1), std::string::npos) << feedback.log;
    EXPECT_NE(errors->mzQuestion(2).find("2 archives failed to upgrade!"), std::string::npos);
    if (c.result == S_OK) {
      EXPECT_EQ(xpath(good + "/index.xml", "string(/index/@version)"), "7.2") << c.what;
    } else {
      EXPECT_EQ(readBytes(good + "/index.xml"), before) << c.what;
    }
  }
  // Without anyone to ask, failures roll back.
  const std::string bad = folder("bad-alone", "", "", {}, 0);
  std::ofstream(bad + "/index.xml") << "<index";
  EXPECT_EQ(run({{bad, kArchiveFolder}}, 7, 1), E_FAIL);
}
