// The vault upgrade through the control connection (commands 146-152) of a running
// server: an administrator starts it, reads its question, answers or cancels it. The
// vault's folders are laid out as an old server left them; the database rows are
// written with sqlite3 and every index is read back with xmllint.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ControlClient.h"
#include "ErrorTexts.h"
#include "IZLControl.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/VaultJobClaim.h"
#include "works/WorkRegistry.h"

namespace transfertest {
namespace {

constexpr const char* kAdminPassword = "Upgrade-Test-Pw3";

using plat::testing::currentAccount;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string xpath(const std::string& file, const std::string& expression) {
  std::string out =
      plat::testing::outputOf("xmllint --xpath " + shellQuoted(expression) + " " + shellQuoted(file) + " 2>/dev/null");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A question of a message box as it travels: text (int32 byte count, UTF-16LE), type.
struct MsgBox {
  std::string text;
  int32_t type = -1;
};
MsgBox decode(const std::vector<uint8_t>& bytes) {
  MsgBox box;
  if (bytes.size() < 8) return box;
  auto word = [&](size_t at) {
    return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  const size_t n = static_cast<size_t>(word(0));
  if (4 + n + 4 > bytes.size()) return box;
  std::u16string units;
  for (size_t i = 0; i + 1 < n; i += 2) units.push_back(static_cast<char16_t>(bytes[4 + i] | bytes[5 + i] << 8));
  box.text = plat::utf16ToUtf8(units);
  box.type = word(4 + n);
  return box;
}

std::vector<uint8_t> answer(int32_t button) {
  return {static_cast<uint8_t>(button), static_cast<uint8_t>(button >> 8), static_cast<uint8_t>(button >> 16),
          static_cast<uint8_t>(button >> 24)};
}

class VaultUpgrade : public TransferTest {
 protected:
  void SetUp() override {
    if (plat::testing::underPamWrapper()) TransferTest::SetUp();
  }
  void TearDown() override {
    if (plat::testing::underPamWrapper()) TransferTest::TearDown();
  }
  void configure() override {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                                plat::toMultiString({currentAccount()})),
              ERROR_SUCCESS);
  }
  // True in the program as started: the case ran in a child under pam_wrapper.
  bool ranInChild() { return plat::testing::rerunUnderPamWrapper("corvane", {{currentAccount(), kAdminPassword}}); }

  std::string vaultKey() const { return std::string(kVaultsKey) + "\\" + kVault; }
  void setFileVersion(const std::string& version) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), "FileVersion", version), ERROR_SUCCESS);
  }
  std::string fileVersion() {
    std::string text;
    plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey(), "FileVersion", text);
    return text;
  }
  GUID vaultId() {
    std::string text;
    GUID id{};
    EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey(), "VaultID", text), ERROR_SUCCESS);
    EXPECT_TRUE(plat::guidFromString(text, id)) << text;
    return id;
  }
  // The folder of document `id`, made with an index of `format` and the files.
  std::string document(int32_t id, const std::string& index, const std::map<std::string, std::string>& files) {
    const std::string path = localPath(id, 0);
    std::filesystem::create_directories(path);
    if (!index.empty()) std::ofstream(path + "/index.xml", std::ios::binary) << index;
    for (const auto& [name, bytes] : files) std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    return path;
  }
  static std::string oldIndex(const std::string& format, const std::string& name) {
    return "<?xml version=\"1.0\"?>\n<index version=\"" + format + "\">\n  <filename>" + name +
           "</filename>\n  <version id=\"1\" date=\"2004-05-06 07:08:09\"/>\n</index>\n";
  }
  // The document's name and version identifiers in the vault database, for this server.
  void databaseRows(int32_t id, const std::string& name, const std::map<int, int64_t>& uids) {
    VaultDbInfo info;
    gvConnectVaultDb(kVault, info);  // registers this server in the vault
    std::string statements = "INSERT INTO cv_items (item_id, item_type, latest_version, file_name) VALUES (" +
                             std::to_string(id) + ", 1, " + std::to_string(uids.size()) + ", '" + name + "');";
    for (const auto& [version, uid] : uids)
      statements += "INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (" + std::to_string(id) +
                    ", 1, " + std::to_string(version) + ", " + std::to_string(uid) +
                    "); INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (" +
                    std::to_string(id) + ", 1, " + std::to_string(version) + ", " + std::to_string(info.serverId) +
                    ");";
    sql(statements);
  }

  // A logged-in administrator's connection.
  std::unique_ptr<cvclient::ControlClient> admin() {
    auto c = std::make_unique<cvclient::ControlClient>(options());
    EXPECT_EQ(c->mhOpen(), S_OK);
    uint32_t rights = 0;
    EXPECT_EQ(c->mhLogin(currentAccount(), kAdminPassword, "", false, rights), S_OK);
    return c;
  }
  // Waits until the work's state shares a bit with the mask; its data then.
  cvclient::WorkData awaitState(cvclient::ControlClient& c, int32_t id, int32_t mask) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    cvclient::WorkData data;
    while (std::chrono::steady_clock::now() < until) {
      data = {};
      if (c.mhGetWorkData(id, data) == S_OK && (data.state & mask)) return data;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "work " << id << " stayed in state " << data.state;
    return data;
  }
  MsgBox question(cvclient::ControlClient& c, int32_t id) {
    int32_t kind = -1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(c.mhGetResolveData(id, kind, bytes), S_OK);
    EXPECT_EQ(kind, 0);
    return decode(bytes);
  }
};

// What the upgrade says of vaults it does not change: one at 9.0 or later, one too old
// (or without a version), an identifier no vault has, and a vault that a check or a
// repair holds.
TEST_P(VaultUpgrade, AVaultItDoesNotChangeEndsWithItsReason) {
  if (ranInChild()) return;
  const GUID unknown{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  struct Case {
    const char* version;  // null: no FileVersion value
    bool known;
    bool busy;  // another maintenance job holds the vault
    int32_t state;
    std::string logged;
  } cases[] = {
      {"9.0", true, false, WS_Done, "Already upgraded!"},
      {"10.0", true, false, WS_Done, "Already upgraded!"},
      {"6.5", true, false, WS_Failed, "Error: " + gzVaultErrorText(E_ZLC_VAULT_VERSION_TOO_OLD)},
      {nullptr, true, false, WS_Failed, "Error: " + gzVaultErrorText(E_ZLC_VAULT_VERSION_TOO_OLD)},
      {"8.0", false, false, WS_Failed,
       "Failed to upgrade vault \"\"!\r\nError: " + gzVaultErrorText(E_ZLC_VAULT_DOESNT_EXIST)},
      {"8.0", true, true, WS_Failed, "Error: " + gzVaultErrorText(E_KESH_LOCKED)},
  };
  const std::string kept = document(0x21, oldIndex("8.0", "doc.aaa"), {{"00000001.aaa", "x"}});
  auto c = admin();
  for (const Case& k : cases) {
    if (k.version) {
      setFileVersion(k.version);
    } else {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, vaultKey().c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      RegDeleteValue(key, "FileVersion");
      RegCloseKey(key);
    }
    const std::string before = slurp(kept + "/index.xml");
    std::unique_ptr<VaultJobClaim> check;
    if (k.busy) check = std::make_unique<VaultJobClaim>(plat::toUpper(kVault), "a check");
    int32_t id = 0;
    ASSERT_EQ(c->mhUpgradeVault(k.known ? vaultId() : unknown, id), S_OK);
    const cvclient::WorkData data = awaitState(*c, id, WS_Done | WS_Failed | WS_Cancelled);
    EXPECT_EQ(data.state, k.state) << (k.version ? k.version : "none");
    WorkDataRecord record;
    gpoGetWorkExecutor()->mvGetWorkData(id, record);
    EXPECT_NE(record.log.find(k.logged), std::string::npos) << record.log;
    if (k.state == WS_Done) {
      EXPECT_EQ(record.progress, 1.0);
    }
    EXPECT_EQ(slurp(kept + "/index.xml"), before);
    EXPECT_EQ(c->mhDeleteWork(id), S_OK);
  }
}

// Two folders fail: the administrator is asked (Yes/No/Cancel with the error icon).
// Cancel asks again; then No keeps the upgraded folders and records 9.0, or Yes rolls
// every folder back and the work ends cancelled with the old FileVersion. While the
// first upgrade waits for its answer, a second one of the same vault is refused.
TEST_P(VaultUpgrade, FailedFoldersAreTheAdministratorsToDecide) {
  if (ranInChild()) return;
  struct Case {
    const char* what;
    std::vector<int32_t> answers;
    int32_t state;
    std::string fileVersion;
  } cases[] = {
      {"Cancel, then No", {2, 7}, WS_Done, "9.0"},
      {"Cancel, then Yes", {2, 6}, WS_Cancelled, "7.0"},
  };
  auto c = admin();
  int32_t n = 0;
  for (const Case& k : cases) {
    setFileVersion("7.0");
    const int32_t good = 0x31 + 16 * n, bad1 = 0x32 + 16 * n, bad2 = 0x33 + 16 * n;
    ++n;
    const std::string goodPath =
        document(good, oldIndex("7.0", "doc.aaa"), {{"00000001.aaa", "same"}, {"00000002.aaa", "same"}});
    databaseRows(good, "doc.bbb", {{1, 4001}, {2, 4002}});
    const std::string bad1Path = document(bad1, "<index", {});
    const std::string bad2Path = document(bad2, "<other/>", {});
    const std::string before = slurp(goodPath + "/index.xml");

    int32_t id = 0;
    ASSERT_EQ(c->mhUpgradeVault(vaultId(), id), S_OK);
    for (size_t i = 0; i < k.answers.size(); ++i) {
      awaitState(*c, id, WS_Suspended);
      const MsgBox box = question(*c, id);
      EXPECT_EQ(box.type, 19);
      EXPECT_NE(box.text.find("There were errors upgrading vault \"" + kVault + "\"!\r\n2 archives failed to upgrade!"),
                std::string::npos)
          << box.text;
      if (i == 0) {
        // A second upgrade of the vault is refused within the half second it may wait.
        auto other = admin();
        int32_t second = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_LT(other->mhUpgradeVault(vaultId(), second), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
      }
      ASSERT_EQ(c->mhSetResolveData(id, 0, answer(k.answers[i])), S_OK);
      if (i + 1 < k.answers.size()) {
        // Answered Cancel: the same question comes again.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int32_t kind = 0;
        std::vector<uint8_t> bytes;
        while (std::chrono::steady_clock::now() < until && c->mhGetResolveData(id, kind, bytes) != S_OK)
          std::this_thread::yield();
      }
    }
    const cvclient::WorkData data = awaitState(*c, id, WS_Done | WS_Failed | WS_Cancelled);
    EXPECT_EQ(data.state, k.state) << k.what;
    EXPECT_EQ(fileVersion(), k.fileVersion) << k.what;
    WorkDataRecord record;
    gpoGetWorkExecutor()->mvGetWorkData(id, record);
    EXPECT_NE(record.log.find("Archive: " + bad1Path), std::string::npos) << record.log;
    EXPECT_NE(record.log.find("Archive: " + bad2Path), std::string::npos) << record.log;
    if (k.state == WS_Done) {
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/@version)"), "9.0");
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/filename)"), "doc.bbb");
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/version[@id='2']/@ref)"), "1");
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/version[@id='2']/@uid)"), "4002");
      EXPECT_TRUE(std::filesystem::exists(goodPath + "/00000001.bbb"));
      EXPECT_FALSE(std::filesystem::exists(goodPath + "/00000002.aaa"));
    } else {
      EXPECT_EQ(slurp(goodPath + "/index.xml"), before) << k.what;
      EXPECT_EQ(slurp(goodPath + "/00000002.aaa"), "same");
      EXPECT_FALSE(std::filesystem::exists(goodPath + "/00000001.bbb"));
    }
    EXPECT_EQ(c->mhDeleteWork(id), S_OK);
    std::filesystem::remove_all(bad1Path);
    std::filesystem::remove_all(bad2Path);
  }
}

// The caller's side of the vault control's UpgradeVaultEx: records what the upgrade
// reports and answers its questions with the given button.
class RecordingProgress : public plat::ComObject<RecordingProgress, IProgressCallback> {
 public:
  explicit RecordingProgress(int32_t answer) : answer_(answer) {}
  HRESULT SetProgress(int32_t position, int32_t max, const std::string&) override {
    lastPosition = position;
    lastMax = max;
    return S_OK;
  }
  HRESULT AskUser(const std::string& text, int32_t type, int32_t* result) override {
    asked.push_back(text);
    types.push_back(type);
    *result = answer_;
    return S_OK;
  }
  HRESULT Log(const std::string& text) override {
    log += text + "\n";
    return S_OK;
  }
  std::vector<std::string> asked;
  std::vector<int32_t> types;
  std::string log;
  int32_t lastPosition = -1, lastMax = 0;

 private:
  int32_t answer_;
};

// The vault control's UpgradeVaultEx, called in the server's process, runs the same
// upgrade as command 146: its log lines, progress and question reach the caller's
// callback, and the answer decides as the administrator's does (No keeps the upgraded
// folders and records 9.0, Yes rolls everything back). Without a callback (UpgradeVault)
// the question is answered Yes: nothing is left half upgraded. A name that is no
// vault's is refused.
TEST_P(VaultUpgrade, TheVaultControlRunsTheSameUpgrade) {
  if (ranInChild()) return;
  struct Case {
    const char* what;
    int32_t answer;  // 0: no callback
    bool upgraded;
  } cases[] = {
      {"callback answers No", 7, true},
      {"callback answers Yes", 6, false},
      {"no callback", 0, false},
  };
  plat::ComPtr<IZLControl> control;
  ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control), S_OK);
  int32_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    setFileVersion("7.0");
    const int32_t good = 0x71 + 16 * n, bad = 0x72 + 16 * n;
    ++n;
    const std::string goodPath =
        document(good, oldIndex("7.0", "doc.aaa"), {{"00000001.aaa", "same"}, {"00000002.aaa", "same"}});
    databaseRows(good, "doc.bbb", {{1, 5001}, {2, 5002}});
    const std::string badPath = document(bad, "<index", {});
    const std::string before = slurp(goodPath + "/index.xml");
    auto progress = plat::ComPtr<RecordingProgress>::attach(new RecordingProgress(k.answer));
    const HRESULT hr = k.answer ? control->UpgradeVaultEx(kVault, progress.get()) : control->UpgradeVault(kVault);
    if (k.upgraded) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(fileVersion(), "9.0");
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/filename)"), "doc.bbb");
      EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/version[@id='2']/@ref)"), "1");
    } else {
      EXPECT_LT(hr, 0);
      EXPECT_EQ(fileVersion(), "7.0");
      EXPECT_EQ(slurp(goodPath + "/index.xml"), before);
      EXPECT_EQ(slurp(goodPath + "/00000002.aaa"), "same");
    }
    if (k.answer) {
      ASSERT_EQ(progress->asked.size(), 1u);
      EXPECT_EQ(progress->types[0], 19);
      EXPECT_NE(progress->asked[0].find("There were errors upgrading vault \"" + kVault + "\"!\r\n1 archives failed"),
                std::string::npos)
          << progress->asked[0];
      EXPECT_NE(progress->log.find("Archive: " + badPath), std::string::npos) << progress->log;
      EXPECT_EQ(progress->lastMax, 1000);
    }
    if (k.upgraded) {
      EXPECT_NE(progress->log.find("Upgraded vault \"" + kVault + "\""), std::string::npos) << progress->log;
    }
    std::filesystem::remove_all(badPath);
  }
  EXPECT_EQ(control->UpgradeVaultEx("Nope", nullptr), E_ZLC_VAULT_DOESNT_EXIST);
}

// cvctl upgrade --follow: the log as it comes, the question shown and answered (by
// --answer, or lines of standard input when there is no terminal), the end awaited.
TEST_P(VaultUpgrade, CvctlFollowsTheUpgradeAndAnswersItsQuestion) {
  if (ranInChild()) return;
  struct Case {
    const char* what;
    std::string options, input;
    int status;
    std::string end, fileVersion;
    size_t questions;
  } cases[] = {
      {"--answer no", "--answer no", "", 0, "done", "9.0", 1},
      {"cancel, then yes from standard input", "--follow", "cancel\nyes\n", 1, "cancelled", "8.0", 2},
  };
  int32_t n = 0;
  for (const Case& k : cases) {
    setFileVersion("8.0");
    const int32_t good = 0x71 + 16 * n, bad = 0x72 + 16 * n;
    ++n;
    const std::string goodPath = document(good, oldIndex("8.0", "doc.aaa"), {{"00000001.aaa", "x"}});
    databaseRows(good, "doc.aaa", {{1, 9001}});
    const std::string badPath = document(bad, "<index", {});
    std::string out;
    // No controlling terminal (setsid): the answers come from standard input.
    const int status =
        plat::testing::run("printf " + shellQuoted(k.input) + " | CORVANE_PASSWORD=" + shellQuoted(kAdminPassword) +
                               " setsid -w env -u LD_PRELOAD " + shellQuoted(kBin + "/cvctl") + " --port " +
                               std::to_string(port_) + " --user " + shellQuoted(currentAccount()) + " upgrade " +
                               shellQuoted(plat::guidToString(vaultId(), false, false)) + " " + k.options + " 2>&1",
                           &out);
    EXPECT_EQ(status, k.status) << k.what << "\n" << out;
    EXPECT_NE(out.find("Upgrading vault \"" + kVault + "\" on server"), std::string::npos) << out;
    EXPECT_NE(out.find("Archive: " + badPath), std::string::npos) << out;
    size_t asked = 0;
    for (size_t at = out.find("1 archives failed to upgrade!"); at != std::string::npos;
         at = out.find("1 archives failed to upgrade!", at + 1))
      ++asked;
    EXPECT_EQ(asked, k.questions) << out;
    EXPECT_NE(out.find(" " + k.end + "\n"), std::string::npos) << out;
    EXPECT_EQ(fileVersion(), k.fileVersion) << k.what;
    EXPECT_EQ(xpath(goodPath + "/index.xml", "string(/index/@version)"), k.status == 0 ? "9.0" : "8.0") << k.what;
    std::filesystem::remove_all(badPath);
  }
}

INSTANTIATE_TEST_SUITE_P(Current, VaultUpgrade, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
