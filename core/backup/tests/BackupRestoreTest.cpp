// The settings backup end to end inside one process: the export of a small tree against
// its golden text; a backup made on one state root and restored on another gives the
// same registry export and the same secrets; a wrong password, a cut or altered file, a
// text that names keys outside the server key and a registry write that fails all leave
// the registry and the secret store as they were; the backup run's file handling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "backup/BackupFile.h"
#include "backup/BackupText.h"
#include "backup/CVBackupSettings.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kServer = kServerKey;
const std::string kSqlSecret = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
const std::string kAdminSecret = "11111111-2222-4333-8444-555555555555";

// The small tree: one value of each form, a secret named by a "PWGuid" value and one by
// a value of VelloranUsers, a vault key that the server tree leaves out, and the
// computer's registered folder tree, whose "Vaults" key it keeps.
void makeTree() {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServer, "ServerPort", 3030), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer, "", "Corvane server"), ERROR_SUCCESS);
  Bytes forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServer, "Blob", REG_BINARY, forty), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServer, "None", REG_BINARY, {}), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServer, "List", REG_MULTI_SZ, plat::toMultiString({"a", "b"})),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer, "Quoted", "say \"hi\""), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer, "SqlPWGuid", kSqlSecret), ERROR_SUCCESS);
  gvStorePrivateData(kSqlSecret, "sql pass");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer + "\\VelloranUsers", "Admin", kAdminSecret), ERROR_SUCCESS);
  gvStorePrivateData(kAdminSecret, "adm pass");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer + "\\Vaults\\Demo", "Root", "/srv/demo"), ERROR_SUCCESS);
  // The registered folder tree of this computer: a "Vaults" key that is no vault key.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServer + "\\Computers\\<local>\\Vaults", "", "/srv/vaults"),
            ERROR_SUCCESS);
}

const char* const kGoldenServerTree =
    "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane]\n"
    "\"ServerPort\"=dword:00000BD6\n"
    "@=\"Corvane server\"\n"
    "\"Blob\"=hex:00,07,0E,15,1C,23,2A,31,38,3F,46,4D,54,5B,62,69,70,77,7E,85,8C,93,\\\n"
    "  9A,A1,A8,AF,B6,BD,C4,CB,D2,D9,E0,E7,EE,F5,FC,03,0A,11\n"
    "\"None\"=hex:\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"Quoted\"=hex(1):73,00,61,00,79,00,20,00,22,00,68,00,69,00,22,00,00,00\n"
    "\"SqlPWGuid\"=\"0b1c2d3e-4f50-4617-8899-aabbccddeeff\"\n"
    "sql pass\n"
    "\n"
    "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers]\n"
    "\n"
    "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers\\<local>]\n"
    "\n"
    "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers\\<local>\\Vaults]\n"
    "@=\"/srv/vaults\"\n"
    "\n"
    "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\VelloranUsers]\n"
    "\"Admin\"=\"11111111-2222-4333-8444-555555555555\"\n"
    "adm pass\n"
    "\n";

class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    makeTree();
  }
  void TearDown() override {
    backuptext::setWriteFaultForTests(nullptr);
    plat::resetRegistryForTests();
  }
  static std::string exportServer() {
    std::string text;
    EXPECT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\" + kServer, text), ERROR_SUCCESS);
    return text;
  }
  static std::vector<std::string> secretFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(plat::stateRoot() + "/secrets", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A backup of the tree into dir with the password.
  static void backUp(const std::string& dir, const std::string& password, bool allVaults = false) {
    CVBackupSettings settings;
    settings.mvSetFolder(dir);
    settings.mvSetAllVaults(allVaults);
    settings.mvSetPassword(password);
    ASSERT_EQ(settings.mhRunBackup(), S_OK) << settings.mzGetFailure();
  }
  static HRESULT restore(const std::string& file, const std::string& password, std::string* failure = nullptr) {
    CVBackupSettings settings;
    settings.mvSetPassword(password);
    const HRESULT hr = settings.mhRestoreSettings(file);
    if (failure) *failure = settings.mzGetFailure();
    return hr;
  }
  plat::testing::TempStateRoot root_;
  plat::testing::TempDir dir_;
};

TEST_F(BackupRestore, TheServerTreeExportsAsTheGoldenText) {
  std::u16string text;
  std::string problem;
  ASSERT_TRUE(backuptext::exportKey(kServer, false, text, problem)) << problem;
  EXPECT_EQ(plat::utf16ToUtf8(text), kGoldenServerTree);
  // The vault keys, asked for on their own.
  text.clear();
  ASSERT_TRUE(backuptext::exportKey(kVaultsKey, true, text, problem)) << problem;
  EXPECT_EQ(plat::utf16ToUtf8(text),
            "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults]\n\n"
            "[Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\Demo]\n"
            "\"Root\"=\"/srv/demo\"\n\n");
}

// A backup made here restores on a new state root: the same export and the same secrets.
TEST_F(BackupRestore, ARestoreOnAnotherStateRootGivesTheSameSettingsAndSecrets) {
  backUp(dir_.path(), "backup password", true);
  EXPECT_TRUE(plat::testing::pathExists(dir_ / "Backup.dat"));
  EXPECT_FALSE(plat::testing::pathExists(dir_ / "_Backup.dat"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "Backup.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = exportServer();
  {
    plat::testing::TempStateRoot other;
    plat::resetRegistryForTests();
    ASSERT_EQ(restore(dir_ / "Backup.dat", "backup password"), S_OK);
    EXPECT_EQ(exportServer(), before);
    EXPECT_EQ(gzRetrievePrivateData(kSqlSecret), "sql pass");
    EXPECT_EQ(gzRetrievePrivateData(kAdminSecret), "adm pass");
    plat::resetRegistryForTests();
  }
  plat::resetRegistryForTests();
}

// Older servers also wrote the text with one byte per character; it restores the same
// as the UTF-16 text: a state root that gets it has the tree's values and secrets.
TEST_F(BackupRestore, AOneByteTextRestoresAsTheUtf16One) {
  const std::string text = kGoldenServerTree;
  const Bytes file = backupfile::encode(backupfile::keyOf("pw"), Bytes(text.begin(), text.end()));
  ASSERT_TRUE(plat::testing::writeWhole(dir_ / "ansi.dat", std::string(file.begin(), file.end())));
  const std::string before = exportServer();
  {
    plat::testing::TempStateRoot other;
    plat::resetRegistryForTests();
    std::string failure;
    ASSERT_EQ(restore(dir_ / "ansi.dat", "pw", &failure), S_OK) << failure;
    DWORD port = 0;
    EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, kServer, "ServerPort", port), ERROR_SUCCESS);
    EXPECT_EQ(port, 3030u);
    std::string root;
    EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kServer + "\\Computers\\<local>\\Vaults", "", root),
              ERROR_SUCCESS);
    EXPECT_EQ(root, "/srv/vaults");
    EXPECT_EQ(gzRetrievePrivateData(kSqlSecret), "sql pass");
    EXPECT_EQ(gzRetrievePrivateData(kAdminSecret), "adm pass");
    plat::resetRegistryForTests();
  }
  plat::resetRegistryForTests();
  EXPECT_EQ(exportServer(), before);
}

// A stored secret that the backup would change is written under a new name, and the
// value that names it switches to that name with the other values.
TEST_F(BackupRestore, AChangedSecretIsStoredUnderANewNameAndSwitched) {
  backUp(dir_.path(), "pw");
  gvStorePrivateData(kSqlSecret, "changed since");
  ASSERT_EQ(restore(dir_ / "Backup.dat", "pw"), S_OK);
  std::string name;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kServer, "SqlPWGuid", name), ERROR_SUCCESS);
  EXPECT_NE(name, kSqlSecret);
  EXPECT_TRUE(plat::isSecretName(name));
  EXPECT_EQ(gzRetrievePrivateData(name), "sql pass");
  EXPECT_EQ(gzRetrievePrivateData(kAdminSecret), "adm pass");
}

// Every way a restore can fail leaves the registry and the secret store as they were.
TEST_F(BackupRestore, AFailedRestoreChangesNothing) {
  backUp(dir_.path(), "pw");
  const std::string good = plat::testing::readWhole(dir_ / "Backup.dat");
  // The state the failures must keep: other values, a changed secret.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServer, "ServerPort", 4040), ERROR_SUCCESS);
  HKEY server = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServer, 0, KEY_ALL_ACCESS, &server), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(server, "Blob"), ERROR_SUCCESS);
  RegCloseKey(server);
  gvStorePrivateData(kSqlSecret, "changed since");
  const std::string before = exportServer();
  const std::vector<std::string> secretsBefore = secretFiles();

  // A file of our own text, encrypted with "pw".
  auto fileOf = [&](const std::string& text) {
    const std::vector<uint8_t> plain = plat::toUtf16le(text);
    const Bytes file = backupfile::encode(backupfile::keyOf("pw"), plain);
    return std::string(file.begin(), file.end());
  };
  std::string altered = good;
  altered[4 + 71] ^= 0x01;  // the padding of the first block
  struct Case {
    const char* name;
    std::string file;
    const char* password;
    HRESULT expected;
    backuptext::WriteFault fault = nullptr;
  };
  const Case cases[] = {
      {"WrongPassword", good, "wrong", E_ACCESSDENIED},
      {"Cut", good.substr(0, good.size() - 30), "pw", E_INVALIDARG},
      {"CutAtABlock", good.substr(0, good.size() / 76 / 2 * 76), "pw", E_INVALIDARG},
      {"Altered", altered, "pw", E_ACCESSDENIED},
      {"NotAKey", fileOf("ServerPort=1\n"), "pw", E_INVALIDARG},
      {"OutsideTheServerKey", fileOf("[" + kServer + "]\n\"A\"=dword:1\n\n[Software\\Other]\n\"B\"=dword:2\n\n"), "pw",
       E_INVALIDARG},
      {"BadByte", fileOf("[" + kServer + "]\n\"A\"=hex:0G\n\n"), "pw", E_INVALIDARG},
      {"SecretLineMissing", fileOf("[" + kServer + "]\n\"SqlPWGuid\"=\"" + kSqlSecret + "\"\n"), "pw", E_INVALIDARG},
      // The last key without the empty line that ends its values: a file cut at a line end.
      {"EndsWithoutItsEmptyLine", fileOf("[" + kServer + "]\n\"ServerPort\"=dword:1\n"), "pw", E_INVALIDARG},
      {"EndsAfterAnEmptySecretLine",
       fileOf("[" + kServer + "]\n\"ServerPort\"=dword:1\n\"SqlPWGuid\"=\"" + kSqlSecret + "\"\n\n"), "pw",
       E_INVALIDARG},
      {"DotDotKeyName", fileOf("[" + kServer + "]\n\n[" + kServer + "\\..\\Other]\n\"B\"=dword:2\n\n"), "pw",
       E_INVALIDARG},
      {"DotKeyName", fileOf("[" + kServer + "\\.]\n\"B\"=dword:2\n\n"), "pw", E_INVALIDARG},
      {"ControlInAValueName", fileOf("[" + kServer + "]\n\"Server\x01Port\"=dword:1\n\n"), "pw", E_INVALIDARG},
      {"PrivateUseInAKeyName", fileOf("[" + kServer + "\\Vaults\\D\xee\x80\x80mo]\n\n"), "pw", E_INVALIDARG},
      {"NulInAString", fileOf("[" + kServer + "]\n\"A\"=\"x" + std::string(1, '\0') + "y\"\n\n"), "pw", E_INVALIDARG},
      // An empty secret line ("leave the stored secret alone") under another secret's
      // name: the value would name the administrator's password.
      {"RepointsAtAnotherSecret", fileOf("[" + kServer + "]\n\"SqlPWGuid\"=\"" + kAdminSecret + "\"\n\n\n"), "pw",
       E_INVALIDARG},
      {"RepointsInOtherLetterCase",
       fileOf("[" + kServer + "]\n\"ServerPort\"=dword:1\n\"SqlPWGuid\"=\"" + plat::asciiUpper(kAdminSecret) +
              "\"\n\n\n"),
       "pw", E_INVALIDARG},
      {"WriteFailsHalfWay", good, "pw", E_ZLC_CANT_WRITE_TO_REGISTRY,
       [](size_t i) -> LONG { return i == 5 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS; }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(plat::testing::writeWhole(dir_ / "case.dat", c.file));
    backuptext::setWriteFaultForTests(c.fault);
    std::string failure;
    EXPECT_EQ(restore(dir_ / "case.dat", c.password, &failure), c.expected) << c.name << ": " << failure;
    backuptext::setWriteFaultForTests(nullptr);
    EXPECT_FALSE(failure.empty()) << c.name;
    EXPECT_EQ(failure.find("sql pass"), std::string::npos) << c.name;
    EXPECT_EQ(exportServer(), before) << c.name;
    EXPECT_EQ(secretFiles(), secretsBefore) << c.name;
    EXPECT_EQ(gzRetrievePrivateData(kSqlSecret), "changed since") << c.name;
  }
}

// An empty secret line may name the secret the value names already, a secret that the
// backup itself restores (the value then follows it to the name it is stored under),
// or a name the store holds nothing under; never another stored secret.
TEST_F(BackupRestore, AnEmptySecretLineNamesOnlyWhatTheValueOrTheBackupHolds) {
  const std::string kFresh = "2a2b2c2d-3e3f-4041-8243-444546474849";
  const auto fileOf = [&](const std::string& text) {
    const Bytes file = backupfile::encode(backupfile::keyOf("pw"), plat::toUtf16le(text));
    EXPECT_TRUE(plat::testing::writeWhole(dir_ / "case.dat", std::string(file.begin(), file.end())));
    return dir_ / "case.dat";
  };
  std::string failure;
  // The value's own secret, and a name with no entry.
  ASSERT_EQ(restore(fileOf("[" + kServer + "]\n\"SqlPWGuid\"=\"" + kSqlSecret + "\"\n\n\n"), "pw", &failure), S_OK)
      << failure;
  ASSERT_EQ(restore(fileOf("[" + kServer + "]\n\"SqlPWGuid\"=\"" + kFresh + "\"\n\n\n"), "pw", &failure), S_OK)
      << failure;
  std::string name;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kServer, "SqlPWGuid", name), ERROR_SUCCESS);
  EXPECT_EQ(name, kFresh);
  // The administrator's name, restored by the same backup with other bytes: both values
  // name the new entry, and the stored password stays as it was.
  ASSERT_EQ(restore(fileOf("[" + kServer + "]\n\"SqlPWGuid\"=\"" + kAdminSecret + "\"\n\n\n[" + kServer +
                           "\\VelloranUsers]\n\"Admin\"=\"" + kAdminSecret + "\"\nnew pass\n\n"),
                    "pw", &failure),
            S_OK)
      << failure;
  std::string admin;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kServer, "SqlPWGuid", name), ERROR_SUCCESS);
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kServer + "\\VelloranUsers", "Admin", admin), ERROR_SUCCESS);
  EXPECT_NE(admin, kAdminSecret);
  EXPECT_EQ(name, admin);
  EXPECT_EQ(gzRetrievePrivateData(admin), "new pass");
  EXPECT_EQ(gzRetrievePrivateData(kAdminSecret), "adm pass");
}

// The run: no folder, no password, a folder where "_Backup.dat" cannot be written, and a
// "Backup.dat" that cannot be replaced all fail with a reason, leave the last backup as
// it was and no "_Backup.dat".
TEST_F(BackupRestore, AFailedRunKeepsTheLastBackup) {
  backUp(dir_.path(), "pw");
  const std::string last = plat::testing::readWhole(dir_ / "Backup.dat");
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServer, "ServerPort", 4040), ERROR_SUCCESS);
  plat::testing::TempDir blocked, replaced;
  ASSERT_EQ(::mkdir((blocked / "_Backup.dat").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((replaced / "Backup.dat").c_str(), 0700), 0);
  ASSERT_TRUE(plat::testing::writeWhole(replaced / "Backup.dat/keep", "x"));
  struct Case {
    const char* name;
    std::string folder;
    const char* password;
    HRESULT expected;
  };
  const Case cases[] = {
      {"NoFolder", "", "pw", E_INVALIDARG},
      {"NoPassword", dir_.path(), "", E_ACCESSDENIED},
      {"TemporaryFileBlocked", blocked.path(), "pw", E_ACCESSDENIED},
      {"LastBackupCannotBeReplaced", replaced.path(), "pw", E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    CVBackupSettings settings;
    settings.mvSetFolder(c.folder);
    settings.mvSetPassword(c.password);
    EXPECT_EQ(settings.mhRunBackup(), c.expected) << c.name;
    EXPECT_FALSE(settings.mzGetFailure().empty()) << c.name;
  }
  EXPECT_EQ(plat::testing::readWhole(dir_ / "Backup.dat"), last);
  EXPECT_FALSE(plat::testing::pathExists(dir_ / "_Backup.dat"));
  EXPECT_TRUE(plat::testing::pathExists(blocked / "_Backup.dat"));  // the folder in the way, untouched
  EXPECT_FALSE(plat::testing::pathExists(replaced / "_Backup.dat"));
  EXPECT_TRUE(plat::testing::pathExists(replaced / "Backup.dat/keep"));
}

}  // namespace
