// The consistency check and the repairs of a vault's archive folders over the real
// control connection, spoken by python3 from the wire bytes alone (control_peer.py).
// The fixture folders are written here as raw index.xml text and the database rows
// with sqlite3; the index files after a repair are read with xmllint.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "RegistryKeys.h"
#include "TransferFixture.h"
#include "base/UserInterface.h"
#include "checks/CheckJobs.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/VaultDbInfo.h"

namespace transfertest {
namespace {

constexpr const char* kPassword = "Check-Test-Pw7";

using plat::testing::currentAccount;

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// int32 flag and an automation text (int32 character count, UTF-16LE), as hexadecimal.
std::string checkArgs(int32_t flag, const std::string& vault) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t n) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  };
  u32(static_cast<uint32_t>(flag));
  const std::u16string units = plat::utf8ToUtf16(vault);
  u32(static_cast<uint32_t>(units.size()));
  for (char16_t u : units) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return hexOf(b);
}

std::string loginStep() {
  return "{\"cmd\":136,\"args\":\"\",\"login\":{\"user\":\"" + currentAccount() + "\",\"password\":\"" + kPassword +
         "\"}}";
}

std::string checkStep(int code, const std::string& vault = kVault, int32_t flag = 0, const std::string& more = "") {
  return "{\"cmd\":" + std::to_string(code) + ",\"args\":\"" + checkArgs(flag, vault) + "\"" +
         (more.empty() ? "" : "," + more) + "}";
}

std::string program(const std::vector<std::string>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  return out + "]";
}

std::string hexDate(DATE date) {
  unsigned long long bits = 0;
  std::memcpy(&bits, &date, sizeof bits);
  char text[20];
  std::snprintf(text, sizeof text, "%016llX", bits);
  return text;
}

std::string wait() { return "80040426"; }

class CheckJobs : public TransferTest {
 protected:
  void SetUp() override {
    if (!plat::testing::underPamWrapper()) return;
    TransferTest::SetUp();
  }
  void TearDown() override {
    gvSetCheckJobHooksForTests({});
    if (!plat::testing::underPamWrapper()) return;
    TransferTest::TearDown();
  }
  void configure() override {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                                plat::toMultiString({currentAccount()})),
              ERROR_SUCCESS);
  }
  // True in the test program as started: the case ran in a child under pam_wrapper.
  bool ranInChild() { return plat::testing::rerunUnderPamWrapper("corvane", {{currentAccount(), kPassword}}); }

  std::string peerScript() const { return plat::testing::sourcePath("core/tests/transfer/control_peer.py"); }

  // Runs the program on one control connection; the printed lines.
  std::vector<std::string> run(const std::vector<std::string>& steps) {
    return plat::splitLines(plat::testing::outputOf("echo " + shellQuoted(program(steps)) +
                                                    " | env -u LD_PRELOAD -u PAM_WRAPPER python3 " +
                                                    shellQuoted(peerScript()) + " " + std::to_string(port_) + " 2>&1"));
  }
  // The records of one check or repair run by itself after a log-in, as "rec ..." lines.
  std::vector<std::string> records(int code, int32_t flag = 0, const std::string& more = "") {
    std::vector<std::string> out;
    lastRun_ = run({loginStep(), checkStep(code, kVault, flag, more)});
    for (const std::string& line : lastRun_)
      if (line.rfind("rec ", 0) == 0 || line.rfind("end ", 0) == 0 || line.rfind(std::to_string(code), 0) == 0)
        out.push_back(line);
    return out;
  }

  // Every line the peer printed in the latest records(), the log-in's among them: what a
  // failed case shows.
  std::vector<std::string> lastRun_;

  // Archive root n as the vault's settings name it, ending with "/".
  std::string root(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "ArchiveTable%x", n);
    std::string text;
    EXPECT_EQ(
        plat::regGetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\ArchiveTable", name, text),
        ERROR_SUCCESS);
    if (!text.empty() && text.back() != '/') text += '/';
    return text;
  }
  std::string folder(int32_t id) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
    return root(id % 16) + hex;
  }
  void put(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(plat::makeDirs(plat::parentDirectory(path)));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A document folder with its index (the `version` elements as given).
  void index(int32_t id, const std::string& fileName, const std::string& versions) {
    put(folder(id) + "/index.xml",
        "<?xml version=\"1.0\"?><index version=\"9.0\"><filename>" + fileName + "</filename>" + versions + "</index>");
  }
  // Database rows: the version, held by this server (or cold-stored by it).
  void row(int32_t id, int32_t version, int64_t uid, double date, bool cold = false) {
    std::ostringstream q;
    q.precision(17);
    q << "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" << id << ", 1, " << version
      << ") ON CONFLICT (item_id, item_type) DO UPDATE SET latest_version = excluded.latest_version;"
      << "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_date) VALUES (" << id << ", 1, "
      << version << ", " << uid << ", " << date << ");";
    if (cold)
      q << "INSERT INTO cv_cold_storage (item_id, version, server_id) SELECT " << id << ", " << version
        << ", MIN(server_id) FROM cv_servers;";
    else
      q << "INSERT INTO cv_holdings (item_id, item_type, version, server_id) SELECT " << id << ", 1, " << version
        << ", MIN(server_id) FROM cv_servers;";
    sql(q.str());
  }
  std::string xpath(int32_t id, const std::string& expression) {
    std::string out = plat::testing::outputOf("xmllint --xpath " + shellQuoted(expression) + " " +
                                              shellQuoted(folder(id) + "/index.xml") + " 2>&1");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string header() {
    return "rec 0/" + std::to_string(total_) + " " + wait() + " " + jobName_ + " for vault " + kVault +
           ".sqlite on corvane " + gzGetServerName();
  }
  std::string finding(int done, int32_t id, const std::string& file, int version, const std::string& text) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
    return "rec " + std::to_string(done) + "/" + std::to_string(total_) + " " + wait() +
           " Archive index error:  " + folder(id) + " (ID = " + hex + ", vault file " + file + ", version " +
           std::to_string(version) + "); " + text;
  }
  std::string said(int done, const std::string& text) {
    return "rec " + std::to_string(done) + "/" + std::to_string(total_) + " " + wait() + " " + text;
  }
  std::string closing() {
    return "rec " + std::to_string(total_) + "/" + std::to_string(total_) + " 1 " + jobName_ + " completed";
  }

  // The planted faults of the check: a missing target (21), a stray file beside a
  // reference version (22), a date, a UID and a cold-storage mismatch (23), a false
  // ".gz" (24), orphan folders (25, 2f), a sound document (26), and under root 0 folders
  // of seven and nine characters, one that is no hexadecimal number, the FFFFFFFF
  // folder and a plain file with an eight-digit name.
  void plantCheckFixture() {
    index(0x21, "a.txt",
          "<version id=\"1\" uid=\"11\" date=\"2024-05-06 12:00:00\"/>"
          "<version id=\"2\" uid=\"12\" date=\"2024-05-07 12:00:00\"/>");
    put(folder(0x21) + "/00000001.txt", "one");
    row(0x21, 1, 11, 45418.5);
    row(0x21, 2, 12, 45419.5);
    index(0x22, "b.txt", "<version id=\"1\" uid=\"21\"/><version id=\"2\" ref=\"1\" uid=\"22\"/>");
    put(folder(0x22) + "/00000001.txt", "one");
    put(folder(0x22) + "/00000002.txt", "stray");
    row(0x22, 1, 21, 0);
    row(0x22, 2, 22, 0);
    index(0x23, "c.txt",
          "<version id=\"1\" uid=\"31\" date=\"2024-05-06 06:00:00\"/>"
          "<version id=\"2\" uid=\"99\"/><version id=\"3\" uid=\"33\" status=\"archived\"/>");
    put(folder(0x23) + "/00000001.txt", "one");
    put(folder(0x23) + "/00000002.txt", "two");
    row(0x23, 1, 31, 45418.5);
    row(0x23, 2, 32, 0);
    row(0x23, 3, 33, 0);
    index(0x24, "d.txt",
          "<version id=\"1\" uid=\"41\"><compression algo=\"zlib\" postfix=\"gz\" size=\"5\"/></version>");
    put(folder(0x24) + "/00000001.txt.gz", "plain");
    row(0x24, 1, 41, 0);
    index(0x25, "e.txt", "<version id=\"1\" uid=\"51\"/>");
    put(folder(0x25) + "/00000001.txt", "orphan");
    // An orphan under the last root: found when done reaches total.
    index(0x2f, "p.txt", "<version id=\"1\" uid=\"52\"/>");
    index(0x26, "f.txt", "<version id=\"1\" uid=\"61\" date=\"2024-05-06 12:00:00\"/>");
    put(folder(0x26) + "/00000001.txt", "sound");
    row(0x26, 1, 61, 45418.5);
    for (const char* name : {"abcdef1", "FFFFFFFF", "123456789", "0000002g"})
      ASSERT_TRUE(plat::makeDirs(root(0) + name));
    put(root(0) + "00000030", "a plain file");
    total_ = 5 + 16;
    jobName_ = "Check consistency";
  }

  // Runs cvctl, logged in as this account, against the test's server; its exit status,
  // what it printed in `out`.
  int cvctl(const std::string& command, std::string& out) {
    return plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                  shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                                  shellQuoted(currentAccount()) + " --password-fd 0 " + command + " 2>&1",
                              &out);
  }

  int total_ = 0;
  std::string jobName_;
};

// The check's record stream equals the golden list: the start record, one record per
// finding in the order of the documents and versions, the orphan folders from the root
// scan, the closing record (the only one with status 1, also when a record before it
// comes with done = total), then the command's answer.
TEST_P(CheckJobs, CheckStreamsItsFindingsAsTheGoldenList) {
  if (ranInChild()) return;
  plantCheckFixture();
  const std::vector<std::string> expected = {
      "161 0 0",
      header(),
      finding(1, 0x21, "a.txt", 2, "Target version file (\"" + folder(0x21) + "/00000002.txt\") does not exist."),
      finding(2, 0x22, "b.txt", 2,
              "Reference version, no file should be present - but it is (\"" + folder(0x22) + "/00000002.txt\")."),
      finding(3, 0x23, "c.txt", 1, "File dates don't match; 2024-05-06 06:00:00 (index) != 2024-05-06 12:00:00 (db)"),
      finding(3, 0x23, "c.txt", 2, "Version UID mismatch: 99 (archive) != 32 (db)"),
      finding(3, 0x23, "c.txt", 3, "Cold storage flag doesn't match; true (index) != false (db)"),
      finding(4, 0x24, "d.txt", 1, "Version file is not a real gz file (\"" + folder(0x24) + "/00000001.txt.gz\")."),
      said(11, "The file (ID = 00000025) has been deleted from the vault. The physical file (" + folder(0x25) +
                   ") will be removed from the archive on the next scheduled run of the archive clean up."),
      // Found while the last root is scanned, it still says more records come.
      said(21, "The file (ID = 0000002f) has been deleted from the vault. The physical file (" + folder(0x2f) +
                   ") will be removed from the archive on the next scheduled run of the archive clean up."),
      closing(),
      "end 0 -",
  };
  EXPECT_EQ(records(161), expected);
  // The check changed nothing: the stray file and the orphan folder are still there.
  EXPECT_EQ(xpath(0x23, "string(/index/version[@id=\"2\"]/@uid)"), "99");
  EXPECT_TRUE(plat::testing::run("test -f " + shellQuoted(folder(0x22) + "/00000002.txt")) == 0);
  EXPECT_TRUE(plat::testing::run("test -d " + shellQuoted(folder(0x25))) == 0);
}

// The administrators' tool shows the same records as they come, "[DONE/TOTAL] TEXT",
// and says plainly that the repair from other servers is not available.
TEST_P(CheckJobs, ControlToolShowsTheRecordsAsTheyCome) {
  if (ranInChild()) return;
  plantCheckFixture();
  std::string out;
  ASSERT_EQ(cvctl("check T", out), 0) << out;
  const std::vector<std::string> lines = plat::splitLines(out);
  ASSERT_EQ(lines.size(), 12u) << out;  // the golden list's records, a note after each unknown folder
  EXPECT_EQ(lines[0], "[0/21] Check consistency for vault T.sqlite on corvane " + gzGetServerName());
  EXPECT_EQ(lines[1], "[1/21] Archive index error:  " + folder(0x21) +
                          " (ID = 00000021, vault file a.txt, version 2); Target version file (\"" + folder(0x21) +
                          "/00000002.txt\") does not exist.");
  EXPECT_EQ(lines[11], "[21/21] Check consistency completed");
  // The repair from other servers on a server that is the vault's only one: nothing to
  // fetch from, each missing file says so.
  EXPECT_EQ(cvctl("repair servers T", out), 0) << out;
  EXPECT_NE(out.find("[1/21] Trying to get file from other corvane(s)...\n[1/21] Couldn't find any corvane to get file "
                     "from.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[21/21] Repairing replication servers completed"), std::string::npos) << out;
  EXPECT_EQ(cvctl("repair everything T", out), 2) << out;
}

// A folder the vault database does not list: the server's record keeps its wording (it
// says the document was deleted and the archive clean up removes the folder), and cvctl
// prints in its place what is true, then what to do. The claim that nothing removes such
// a folder is held against every repair kind: each runs and the folder is still there.
TEST_P(CheckJobs, ControlToolSaysWhatToDoWithAnUnknownFolder) {
  if (ranInChild()) return;
  plantCheckFixture();
  auto said = [&](int32_t done, int32_t id) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(id));
    return "[" + std::to_string(done) + "/21] Folder " + folder(id) + " (ID = " + hex +
           ") holds files of a document the vault database does not list: one being added now whose document is "
           "not yet recorded, or one removed from the database. Nothing removes it by itself.";
  };
  const std::string note =
      "    note: if no one is adding that document, inspect the folder, then move it out of the archive root or "
      "delete it by hand.";
  std::string out;
  ASSERT_EQ(cvctl("check T", out), 0) << out;
  const std::vector<std::string> lines = plat::splitLines(out);
  const auto at = std::find(lines.begin(), lines.end(), said(11, 0x25));
  ASSERT_NE(at, lines.end()) << out;
  ASSERT_NE(at + 1, lines.end()) << out;
  EXPECT_EQ(*(at + 1), note);
  const auto last = std::find(lines.begin(), lines.end(), said(21, 0x2f));
  ASSERT_NE(last, lines.end()) << out;
  EXPECT_EQ(*(last + 1), note);
  // Only those two records get a note, and the untrue wording is not shown.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 2) << out;
  EXPECT_EQ(out.find("has been deleted from the vault"), std::string::npos) << out;
  for (const char* kind : {"index", "dates", "references", "gzip", "servers"}) {
    EXPECT_EQ(cvctl(std::string("repair ") + kind + " T", out), 0) << kind << ": " << out;
    EXPECT_NE(out.find(note), std::string::npos) << kind << ": " << out;
    EXPECT_TRUE(plat::testing::run("test -f " + shellQuoted(folder(0x25) + "/00000001.txt")) == 0) << kind;
    EXPECT_TRUE(plat::testing::run("test -d " + shellQuoted(folder(0x2f))) == 0) << kind;
  }
}

// The cancel word: a word 5 is read and ignored, a 0 stops the check at the next
// document; an error record and the closing record still come, within a second of the
// word. The hook holds the first document until the peer has sent its words.
TEST_P(CheckJobs, CancelWordStopsTheCheckWithinASecond) {
  if (ranInChild()) return;
  plantCheckFixture();
  const std::string signal = root_->path() + "/words-sent";
  CheckJobHooks hooks;
  hooks.beforeDocument = [&](int32_t id) {
    if (id == 0x21) awaitCondition([&] { return ::access(signal.c_str(), F_OK) == 0; }, 30000);
  };
  gvSetCheckJobHooksForTests(hooks);
  const auto lines = records(161, 0, "\"words\":[[1,5],[1,0]],\"signal_file\":\"" + signal + "\"");
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lastRun_);
  EXPECT_EQ(lines[1], header());
  EXPECT_EQ(lines[2], finding(1, 0x21, "a.txt", 2,
                              "Target version file (\"" + folder(0x21) + "/00000002.txt\") does not exist."));
  EXPECT_EQ(lines[3].rfind("rec 1/21 " + wait() + " Failed to start job.\\n", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("(E_KESH_CANCELLED_BY_USER)."), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], closing());
  EXPECT_EQ(lines[5], "end 0 -");
  const auto all = run({loginStep(), checkStep(161, kVault, 0, "\"words\":[[1,0]]")});
  const std::string last = all.empty() ? "" : all.back();
  ASSERT_EQ(last.rfind("cancel_ms=", 0), 0u) << last;
  EXPECT_LT(std::stoi(last.substr(10)), 1000);
}

// A vault of 100,000 versions (20,000 documents of five versions, whose folders are not
// here and are passed over) is walked in pages of at most the page size; the run counts
// every document and ends with done = total.
TEST_P(CheckJobs, AHundredThousandVersionsAreWalkedInPages) {
  if (ranInChild()) return;
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
      " INSERT INTO cv_items (item_id, item_type, latest_version) SELECT 1000 + i, 1, 5 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
      " INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_date)"
      " SELECT 1001 + (i - 1) / 5, 1, 1 + (i - 1) % 5, i, 45000 FROM n;"
      "INSERT INTO cv_holdings (item_id, item_type, version, server_id)"
      " SELECT item_id, 1, version, (SELECT MIN(server_id) FROM cv_servers) FROM cv_versions;");
  ASSERT_EQ(sql("SELECT COUNT(*) FROM cv_versions"), "100000\n");
  std::vector<size_t> pages;
  CheckJobHooks hooks;
  hooks.onPage = [&](size_t n) { pages.push_back(n); };
  gvSetCheckJobHooksForTests(hooks);
  total_ = 20000 + 16;
  jobName_ = "Check consistency";
  EXPECT_EQ(records(161, 1), (std::vector<std::string>{"161 0 0", header(), closing(), "end 0 -"}));
  ASSERT_EQ(pages.size(), 41u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(pages[i], static_cast<size_t>(kCheckPageSize)) << i;
  EXPECT_EQ(pages.back(), 0u);
}

// What is refused before the job starts answers its code alone: a second job of the
// same vault while one runs, the repair from other servers (166, with a log line), a
// vault that does not exist and a name that cannot be a vault's.
TEST_P(CheckJobs, RefusalsAnswerTheirCodeBeforeAnyRecord) {
  if (ranInChild()) return;
  plantCheckFixture();
  log();
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, released = false;
  CheckJobHooks hooks;
  hooks.beforeDocument = [&](int32_t) {
    std::unique_lock<std::mutex> hold(lock);
    holding = true;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(60), [&] { return released; });
  };
  gvSetCheckJobHooksForTests(hooks);
  std::vector<std::string> first;
  std::thread running([&] { first = records(161); });
  bool held = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    held = changed.wait_for(hold, std::chrono::seconds(60), [&] { return holding; });
  }
  EXPECT_TRUE(held);
  struct Case {
    int code;
    std::string vault;
    HRESULT answer;
  };
  const Case cases[] = {
      {161, kVault, E_KESH_LOCKED}, {165, "t", E_KESH_LOCKED},  // the same vault in other letters
      {166, kVault, E_KESH_LOCKED}, {161, "Nope", E_ZLC_VAULT_DOESNT_EXIST},
      {161, "..\\T", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    if (!held) break;
    char answer[16];
    std::snprintf(answer, sizeof answer, "%x", static_cast<unsigned>(c.answer));
    const auto lines = run({loginStep(), checkStep(c.code, c.vault)});
    EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), std::to_string(c.code) + " 0 " + answer) << c.vault;
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  running.join();
  ASSERT_GE(first.size(), 3u) << ::testing::PrintToString(lastRun_);
  EXPECT_EQ(first.back(), "end 0 -");
  // Once the first has ended, the vault takes a job again.
  gvSetCheckJobHooksForTests({});
  EXPECT_EQ(records(165).back(), "end 0 -");
}

// Each repair on a fixture of its own: the finding, then its outcome text; index.xml
// afterwards as xmllint reads it; and a check after the repair finds nothing more of
// the mended documents.
TEST_P(CheckJobs, RepairsMendWhatTheCheckFinds) {
  if (ranInChild()) return;
  const DATE oldDate = 45418.25, newDate = 45418.5;
  // Index repair: a wrong UID (31); a version marked compressed whose file is plain (32).
  index(0x31, "g.txt",
        "<version id=\"1\" uid=\"99\"/>"
        "<version id=\"2\" uid=\"72\"><compression algo=\"zlib\" postfix=\"gz\" size=\"3\"/></version>");
  put(folder(0x31) + "/00000001.txt", "one");
  put(folder(0x31) + "/00000002.txt", "two");
  row(0x31, 1, 71, 0);
  row(0x31, 2, 72, 0);
  // Date repair: a wrong date with its preview (33); a cold mark alone, equal dates (34).
  index(0x33, "h.txt", "<version id=\"1\" uid=\"81\" date=\"2024-05-06 06:00:00\"/>");
  put(folder(0x33) + "/00000001.txt", "one");
  put(folder(0x33) + "/Thumb." + hexDate(oldDate) + ".img", "preview");
  row(0x33, 1, 81, newDate);
  index(0x34, "i.txt", "<version id=\"1\" uid=\"82\" date=\"2024-05-06 12:00:00\" status=\"archived\"/>");
  row(0x34, 1, 82, newDate);
  // Reference map: version 5 missing, 4 refers to 2, 2 has its file, 3 has none (35);
  // version 1 missing with nothing below it (36).
  index(0x35, "k.txt",
        "<version id=\"1\" uid=\"91\"/><version id=\"2\" uid=\"92\"/><version id=\"3\" uid=\"93\"/>"
        "<version id=\"4\" ref=\"2\" uid=\"94\"/><version id=\"5\" uid=\"5\"/>");
  put(folder(0x35) + "/00000002.txt", "two");
  row(0x35, 5, 95, newDate);
  index(0x36, "m.txt", "<version id=\"1\" uid=\"96\"/>");
  row(0x36, 1, 96, 0);
  // Gzip repair: a false ".gz" (37); a false ".gz" whose plain name is taken (38).
  index(0x37, "n.txt", "<version id=\"1\" uid=\"97\"><compression algo=\"zlib\" postfix=\"gz\" size=\"5\"/></version>");
  put(folder(0x37) + "/00000001.txt.gz", "plain");
  row(0x37, 1, 97, 0);
  index(0x38, "o.txt", "<version id=\"1\" uid=\"98\"><compression algo=\"zlib\" postfix=\"gz\" size=\"5\"/></version>");
  put(folder(0x38) + "/00000001.txt.gz", "plain");
  put(folder(0x38) + "/00000001.txt", "taken");
  row(0x38, 1, 98, 0);
  // A false ".gz" of a version with nothing else to say: its entry goes from the file (39).
  index(0x39, "q.txt", "<version id=\"1\"><compression algo=\"zlib\" postfix=\"gz\" size=\"5\"/></version>");
  put(folder(0x39) + "/00000001.txt.gz", "blank");
  row(0x39, 1, 0, 0);
  total_ = 8 + 16;
  const std::string missing5 = folder(0x35) + "/00000005.txt", missing1 = folder(0x36) + "/00000001.txt";
  const std::string gz37 = folder(0x37) + "/00000001.txt.gz", gz38 = folder(0x38) + "/00000001.txt.gz";
  struct Check {
    int32_t id;
    std::string expression, value;
  };
  struct Case {
    int code;
    std::string name;
    std::vector<std::string> records;  // after the start record, without the closing one
    std::vector<Check> index;
    std::vector<int32_t> mended;
  };
  const std::string gz31 = folder(0x31) + "/00000002.txt.gz";
  std::vector<Case> cases = {
      {162,
       "Repairing indexes",
       {finding(1, 0x31, "g.txt", 1, "Version UID mismatch: 99 (archive) != 71 (db)"),
        said(1, "Set correct version UID in index.xml."),
        finding(1, 0x31, "g.txt", 2, "Target version file (\"" + gz31 + "\") does not exist."),
        said(1, "Set that the file isn't compressed in index.xml.")},
       {{0x31, "string(/index/version[@id=\"1\"]/@uid)", "71"},
        {0x31, "count(/index/version[@id=\"2\"]/compression)", "0"},
        {0x31, "string(/index/version[@id=\"2\"]/@uid)", "72"}},
       {0x31}},
      {163,
       "Repairing dates",
       {finding(2, 0x33, "h.txt", 1, "File dates don't match; 2024-05-06 06:00:00 (index) != 2024-05-06 12:00:00 (db)"),
        said(2, "Successfully repaired date."),
        finding(3, 0x34, "i.txt", 1, "Cold storage flag doesn't match; true (index) != false (db)"),
        said(3, "Nothing repaired for this file.")},
       {{0x33, "string(/index/version[@id=\"1\"]/@date)", "2024-05-06 12:00:00"},
        {0x34, "string(/index/version[@id=\"1\"]/@status)", "archived"}},
       {0x33}},
      {164,
       "Repairing reference maps",
       {finding(4, 0x35, "k.txt", 5, "Target version file (\"" + missing5 + "\") does not exist."),
        said(4, "Version (\"" + missing5 + "\") does not exist. Trying to add reference."),
        said(4, "Successfully added reference!"),
        finding(5, 0x36, "m.txt", 1, "Target version file (\"" + missing1 + "\") does not exist."),
        said(5, "Version (\"" + missing1 + "\") does not exist. Trying to add reference."),
        said(5, "Failed to find any version to reference.")},
       {{0x35, "string(/index/version[@id=\"5\"]/@ref)", "2"},
        {0x35, "string(/index/version[@id=\"5\"]/@uid)", "95"},
        {0x35, "string(/index/version[@id=\"5\"]/@date)", "2024-05-06 12:00:00"},
        {0x36, "count(/index/version[@id=\"1\"]/@ref)", "0"}},
       {0x35}},
      {165,
       "Repairing GZ",
       {finding(6, 0x37, "n.txt", 1, "Version file is not a real gz file (\"" + gz37 + "\")."),
        said(6, "Removed gz extension from false gz-file."),
        finding(7, 0x38, "o.txt", 1, "Version file is not a real gz file (\"" + gz38 + "\")."),
        said(7, "Failed to rename file to not have gz extension."),
        finding(8, 0x39, "q.txt", 1, "Version file is not a real gz file (\"" + folder(0x39) + "/00000001.txt.gz\")."),
        said(8, "Removed gz extension from false gz-file.")},
       {{0x37, "count(/index/version[@id=\"1\"]/compression)", "0"},
        {0x38, "string(/index/version[@id=\"1\"]/compression/@algo)", "zlib"},
        {0x39, "count(/index/version)", "0"}},
       {0x37}},
  };
  // Findings of the other fixtures that a repair leaves as they are (its outcome 23 or
  // none) are not listed: each case compares only the records of its own documents.
  for (const Case& c : cases) {
    jobName_ = c.name;
    std::vector<std::string> got;
    for (const std::string& line : records(c.code)) {
      bool own = line.rfind("rec 0/", 0) == 0 || line.rfind("end ", 0) == 0 || line.rfind("16", 0) == 0;
      for (const std::string& r : c.records) own = own || r == line;
      if (!own && line.find(" 1 " + c.name + " completed") != std::string::npos) own = true;
      if (own) got.push_back(line);
    }
    std::vector<std::string> expected = {std::to_string(c.code) + " 0 0", header()};
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    expected.push_back(closing());
    expected.push_back("end 0 -");
    EXPECT_EQ(got, expected) << c.name;
    for (const Check& k : c.index) EXPECT_EQ(xpath(k.id, k.expression), k.value) << c.name << ": " << k.expression;
  }
  // The files: the preview follows the date, the false ".gz" took its plain name, the
  // taken name kept its bytes.
  EXPECT_EQ(readBytes(folder(0x33) + "/Thumb." + hexDate(newDate) + ".img"),
            Bytes({'p', 'r', 'e', 'v', 'i', 'e', 'w'}));
  EXPECT_NE(::access((folder(0x33) + "/Thumb." + hexDate(oldDate) + ".img").c_str(), F_OK), 0);
  EXPECT_EQ(readBytes(folder(0x37) + "/00000001.txt"), Bytes({'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(readBytes(folder(0x38) + "/00000001.txt"), Bytes({'t', 'a', 'k', 'e', 'n'}));
  // A check afterwards finds nothing more of the mended documents.
  jobName_ = "Check consistency";
  for (const std::string& line : records(161))
    for (int32_t id : {0x31, 0x33, 0x35, 0x37}) {
      char mark[24];
      std::snprintf(mark, sizeof mark, "(ID = %08x", static_cast<unsigned>(id));
      EXPECT_EQ(line.find(mark), std::string::npos) << line;
    }
}

// A repair holds the document's folder while it mends it: a client's new version of the
// same document waits until the repair is done, and both changes are in index.xml
// afterwards (the repair never writes back an index it read before the client's
// change). Each repair is held at its finding while the client writes.
TEST_P(CheckJobs, RepairsHoldTheDocumentAgainstAClientWrite) {
  if (ranInChild()) return;
  struct Case {
    int code;
    int32_t id;
    std::string versions, file, fileBytes;
    int64_t dbUid;
    std::string mended;  // an XPath that holds once the repair's change is made
  };
  const std::vector<Case> cases = {
      {162, 0x51, "<version id=\"1\" uid=\"99\"/>", "00000001.bin", "one", 71,
       "string(/index/version[@id=\"1\"]/@uid)=\"71\""},
      {165, 0x52, "<version id=\"1\" uid=\"72\"><compression algo=\"zlib\" postfix=\"gz\" size=\"5\"/></version>",
       "00000001.bin.gz", "plain", 72, "count(/index/version[@id=\"1\"]/compression)=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    index(c.id, "part.bin", c.versions);
    put(folder(c.id) + "/" + c.file, c.fileBytes);
    row(c.id, 1, c.dbUid, 0);
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, released = false, written = false;
    CheckJobHooks hooks;
    hooks.beforeFinding = [&, id = c.id](int32_t document) {
      if (document != id) return;
      std::unique_lock<std::mutex> hold(lock);
      holding = true;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(60), [&] { return released; });
    };
    gvSetCheckJobHooksForTests(hooks);
    std::thread repair([&] { records(c.code); });
    bool held = false;
    {
      std::unique_lock<std::mutex> hold(lock);
      held = changed.wait_for(hold, std::chrono::seconds(60), [&] { return holding; });
      released = !held;
    }
    if (!held) {  // the repair never reached the document: end it and say so
      repair.join();
      gvSetCheckJobHooksForTests({});
      FAIL() << "the repair did not reach document " << c.id;
    }
    HRESULT putResult = E_FAIL;
    std::thread client([&] {
      cvclient::FileClient put(options());
      cvclient::FileRequest r = request(c.id);
      r.revision = 1;
      putResult = put.PutFile(r, cvclient::LocalSource{-1, file(Bytes({'t', 'w', 'o'})), -1});
      std::lock_guard<std::mutex> hold(lock);
      written = true;
      changed.notify_all();
    });
    bool writtenWhileHeld = false;
    {
      // The client's write must not get through while the repair holds the document.
      std::unique_lock<std::mutex> hold(lock);
      writtenWhileHeld = changed.wait_for(hold, std::chrono::seconds(2), [&] { return written; });
      released = true;
    }
    changed.notify_all();
    client.join();
    repair.join();
    gvSetCheckJobHooksForTests({});
    EXPECT_FALSE(writtenWhileHeld);
    EXPECT_EQ(putResult, S_OK);
    EXPECT_EQ(xpath(c.id, c.mended), "true");
    EXPECT_EQ(xpath(c.id, "count(/index/version[@id=\"2\"])"), "1");
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Current, CheckJobs, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace transfertest
