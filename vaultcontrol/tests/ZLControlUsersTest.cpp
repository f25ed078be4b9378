// The users file of a vault as ZLControl writes and reads it: the real registry, the
// real secret store and real files, with the archive module libCorvaneModule.so
// registered by cvregsvr beside libZLControlService.so. A second "server" is a second
// state root (its own registry and secret store) in the same process. The file's bytes
// are checked against python3's struct and hashlib and against openssl(1).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlobBytes.h"
#include "LsaPasswordStore.h"
#include "UserFileCipher.h"
#include "UsersFile.h"
#include "ZLControl.h"
#include "ZLControlFixture.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Bytes;
using plat::testing::hex;
using StringList = std::vector<std::string>;

const std::string kVault = "Drawings";
const std::string kVaultId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Secret names of the own users.
const std::string kG1 = "0b1c2d3e-0000-4000-8000-000000000001";
const std::string kG2 = "0b1c2d3e-0000-4000-8000-000000000002";
const std::string kG9 = "0b1c2d3e-0000-4000-8000-000000000009";

std::string vaultKey() { return std::string(kVaultsKey) + "\\" + kVault; }
std::string vaultSub(const std::string& sub) { return vaultKey() + "\\" + sub; }
std::string serverSub(const std::string& sub) { return std::string(kServerKey) + "\\" + sub; }

void setList(const std::string& key, const std::string& name, const StringList& list) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, name, REG_MULTI_SZ, plat::toMultiString(list)), ERROR_SUCCESS);
}

StringList getList(const std::string& key, const std::string& name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, name, type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return {"<missing>"};
  return plat::fromMultiString(data);
}

void setOwnUser(const std::string& key, const std::string& name, const std::string& guid, const std::string& pw) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, name, guid), ERROR_SUCCESS);
  gvStorePrivateData(guid, pw);
}

// Value name -> data text of a key's REG_SZ values, in enumeration order.
std::vector<std::pair<std::string, std::string>> stringValues(const std::string& key) {
  std::vector<std::pair<std::string, std::string>> out;
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  std::string name;
  for (DWORD i = 0; RegEnumValue(h, i, name) == ERROR_SUCCESS; ++i) {
    std::string text;
    plat::regGetString(h, "", name, text);
    out.emplace_back(name, text);
  }
  RegCloseKey(h);
  return out;
}

bool keyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

DWORD dwordOr(const std::string& key, const std::string& name, DWORD fallback) {
  DWORD v = 0;
  return plat::regGetDword(HKEY_LOCAL_MACHINE, key, name, v) == ERROR_SUCCESS ? v : fallback;
}

// The key's tree in the .reg text form, for before/after comparisons.
std::string exported(const std::string& key) {
  std::string text;
  EXPECT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\" + key, text), ERROR_SUCCESS);
  EXPECT_NE(text.find("VaultID"), std::string::npos);
  return text;
}

std::string secretOr(const std::string& name, const std::string& fallback = "<none>") {
  try {
    return gzRetrievePrivateData(name);
  } catch (const plat::ComError&) {
    return fallback;
  }
}

size_t secretCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(plat::stateRoot() + "/secrets", ec); !ec && it != fs::directory_iterator();
       ++it)
    ++n;
  return n;
}

// The users-file generations in a folder, by file name.
std::vector<std::string> generations(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("users.dat", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes encrypted(const Bytes& plain, const std::string& id = kVaultId + "\n") {
  Blob b = blobOf(plain);
  UserFileCipher(id).mvEncrypt(b);
  return bytesOf(b);
}

Bytes plainOf(const UsersFileContent& content) {
  Blob b;
  EXPECT_EQ(ghWriteUsersFileContent(content, b), S_OK);
  return bytesOf(b);
}

std::string gFailAt;
int gHookCalls = 0;
HRESULT hookFailingAt(const char* point) {
  ++gHookCalls;
  return gFailAt == point ? E_ACCESSDENIED : S_OK;
}

class ZLControlUsers : public zltest::ZLControlFixture {
 protected:
  void SetUp() override {
    ZLControlFixture::SetUp();
    ASSERT_EQ(regsvrIn(root_->path(), zltest::kArchiveModule), 0);
  }

  void TearDown() override {
    zlcontrol::setUsersRebuildHook(nullptr);
    ZLControlFixture::TearDown();
    second_.reset();
  }

  // The current state root becomes a server of that name with the vault, its archive
  // folder 0 being `folder`.
  void makeServer(const std::string& name, const std::string& folder) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", name), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), "VaultID", kVaultId), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultSub("ArchiveTable"), "ArchiveTable0", folder), ERROR_SUCCESS);
  }

  // Server A's vault: connect type 12, two own users, three Windows lists with local
  // ("SRVA\...") and foreign entries.
  void makeServerAVault() {
    makeServer("SRVA", folderA_.path());
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 12), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
    setOwnUser(vaultSub("VelloranUsers"), "Admin", kG1, "pwAdmin");
    setOwnUser(vaultSub("VelloranUsers"), "alice", kG2, "pw-alice");
    setList(vaultSub("WinUsers"), "GroupsList", {"DOM\\eng", "SRVA\\localgrp"});
    setList(vaultSub("WinUsers"), "LocalGroupsList", {"SRVA\\Admins", "OTHER\\x"});
    setList(vaultSub("WinUsers"), "UsersList", {"DOM\\bob", "srva\\carl", "noslash", "\\lead", "DOM\\eve"});
  }

  // What server A's file carries: no SRVA entries, none without a computer part.
  static UsersFileContent serverAContent() {
    UsersFileContent c;
    c.connectType = 12;
    c.ownUsers = {{"Admin", kG1, "pwAdmin"}, {"alice", kG2, "pw-alice"}};
    c.hasWindowsLists = true;
    c.windowsLists.groups = {"DOM\\eng"};
    c.windowsLists.localGroups = {"OTHER\\x"};
    c.windowsLists.users = {"DOM\\bob", "DOM\\eve"};
    return c;
  }

  // Switches the process to a second server's state root with both modules registered.
  void switchToSecondServer() {
    second_ = std::make_unique<plat::testing::TempStateRoot>();
    plat::resetRegistryForTests();
    ASSERT_EQ(regsvrIn(second_->path(), zltest::kModule), 0);
    ASSERT_EQ(regsvrIn(second_->path(), zltest::kArchiveModule), 0);
  }

  // The plain content of the newest generation in a folder, through our own cipher
  // and reader.
  UsersFileContent decodeNewest(const std::string& folder) {
    std::vector<std::string> g = generations(folder);
    EXPECT_FALSE(g.empty());
    if (g.empty()) return {};
    Blob b = blobOf(readBytes(folder + "/" + g.back()));
    UserFileCipher(kVaultId + "\n").mvDecrypt(b);
    UsersFileContent c;
    EXPECT_EQ(ghReadUsersFileContent(b, c), S_OK);
    return c;
  }

  // Makes the newest generation hold exactly these bytes.
  void putFile(const std::string& folder, const Bytes& bytes) {
    for (const std::string& g : generations(folder)) fs::remove(folder + "/" + g);
    writeBytes(folder + "/users.dat.0001.bin", bytes);
  }

  plat::testing::TempDir folderA_, folderB_;
  std::unique_ptr<plat::testing::TempStateRoot> second_;
};

// A vault with connect type 12 writes -1, 2, 12, two tag-1 records and one tag-2
// record, byte for byte as python's struct lays them out, and openssl decrypts the file
// under the key made from MD5 of half the identifier's UTF-16 bytes.
TEST_F(ZLControlUsers, FileWrittenIsTheLayoutUnderTheMd5DesKeyAsOpensslReadsIt) {
  makeServerAVault();
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  ASSERT_EQ(generations(folderA_.path()), StringList{"users.dat.0001.bin"});

  const std::string idHex = hex(reinterpret_cast<const uint8_t*>((kVaultId + "\n").data()), kVaultId.size() + 1);
  const Bytes key =
      plat::testing::pythonBytes("(lambda u: __import__('hashlib').md5(u[:len(u) // 2]).digest()[:8])(bytes.fromhex('" +
                                 idHex + "').decode('utf-8').encode('utf-16-le'))");
  ASSERT_EQ(key.size(), 8u);
  plat::testing::TempDir out;
  const std::string cmd = "openssl enc -d -des-cbc -K " + hex(key) +
                          " -iv 0000000000000000 -provider legacy -provider default -in " +
                          plat::testing::shellQuoted(folderA_.path() + "/users.dat.0001.bin") + " -out " +
                          plat::testing::shellQuoted(out / "plain");
  std::string output;
  ASSERT_EQ(plat::testing::run(cmd, &output), 0) << output;

  const Bytes expected = plat::testing::pythonBytes(
      "(lambda st, t: st.pack('<iii', -1, 2, 12)"
      " + st.pack('<i', 1) + t('Admin') + t('" +
      kG1 +
      "') + t('pwAdmin')"
      " + st.pack('<i', 1) + t('alice') + t('" +
      kG2 +
      "') + t('pw-alice')"
      " + st.pack('<i', 2) + t('DOM\\\\eng') + t('OTHER\\\\x') + t('DOM\\\\bob\\nDOM\\\\eve'))"
      "(__import__('struct'), lambda x: __import__('struct').pack('<i', len(x.encode('utf-16-le')))"
      " + x.encode('utf-16-le'))");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(hex(readBytes(out / "plain")), hex(expected));
}

// Server B reads server A's file: both users come with the same secret names and
// passwords (in B's own secret store), A's local accounts never arrive, B's own local
// entries stay, B's former own users go.
TEST_F(ZLControlUsers, Type12RoundTripsToAnotherServerKeepingEachServersLocalAccounts) {
  makeServerAVault();
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  EXPECT_EQ(decodeNewest(folderA_.path()), serverAContent());
  const Bytes fileOfA = readBytes(folderA_.path() + "/users.dat.0001.bin");

  switchToSecondServer();
  makeServer("SRVB", folderB_.path());
  setOwnUser(vaultSub("VelloranUsers"), "zed", kG9, "pw-zed");
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 4), ERROR_SUCCESS);
  setList(vaultSub("WinUsers"), "UsersList", {"SRVB\\dave", "DOM\\old"});
  setList(vaultSub("WinUsers"), "GroupsList", {"srvb\\grp"});
  setList(vaultSub("WinUsers"), "LocalGroupsList", {});
  EXPECT_EQ(secretOr(kG1), "<none>");
  writeBytes(folderB_.path() + "/users.dat.0003.bin", fileOfA);  // as replication delivers it

  ASSERT_EQ(control_->UpdateRegFromUserFile(kVault), S_OK);
  using Values = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stringValues(vaultSub("VelloranUsers")), (Values{{"Admin", kG1}, {"alice", kG2}}));
  EXPECT_EQ(secretOr(kG1), "pwAdmin");
  EXPECT_EQ(secretOr(kG2), "pw-alice");
  EXPECT_EQ(getList(vaultSub("WinUsers"), "GroupsList"), (StringList{"DOM\\eng", "srvb\\grp"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "LocalGroupsList"), (StringList{"OTHER\\x"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "UsersList"), (StringList{"DOM\\bob", "DOM\\eve", "SRVB\\dave"}));
  EXPECT_EQ(dwordOr(vaultKey(), "ConnectType", 99), 12u);
  EXPECT_EQ(dwordOr(vaultKey(), "UseDefaultUsers", 99), 0u);

  // B writes the next generation; its own local entries stay home.
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  EXPECT_EQ(generations(folderB_.path()), StringList{"users.dat.0004.bin"});
  EXPECT_EQ(decodeNewest(folderB_.path()), serverAContent());
}

// A write handed to the caller stays pending until the caller ends it; abandoning it
// keeps the previous generation whole.
TEST_F(ZLControlUsers, HandedOutWriteIsPendingUntilTheCallerEndsIt) {
  makeServerAVault();
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  const Bytes first = readBytes(folderA_.path() + "/users.dat.0001.bin");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultSub("VelloranUsers"), "bo", kG9), ERROR_SUCCESS);
  gvStorePrivateData(kG9, "pw-bo");

  for (bool commit : {false, true}) {
    plat::ComPtr<ISimpleArchive> pending;
    ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, pending.put()), S_OK);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(fs::exists(folderA_.path() + "/users.dat.tmp"));
    EXPECT_EQ(readBytes(folderA_.path() + "/users.dat.0001.bin"), first);
    ASSERT_EQ(commit ? pending->CloseOperation() : pending->AbandonOperation(), S_OK);
    pending.reset();
    EXPECT_EQ(generations(folderA_.path()),
              commit ? StringList{"users.dat.0002.bin"} : StringList{"users.dat.0001.bin"});
  }
  EXPECT_EQ(decodeNewest(folderA_.path()).ownUsers.size(), 3u);
}

// Connect types without bit 4 or 8 are refused by writing, reading and setting up, and
// nothing changes.
TEST_F(ZLControlUsers, ConnectTypeWithoutUserKindsIsRefusedEverywhere) {
  makeServerAVault();
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  const Bytes goodFile = readBytes(folderA_.path() + "/users.dat.0001.bin");

  Blob zero;
  zero << int32_t{-1} << int32_t{2} << int32_t{0x20};
  const Bytes zeroTypeFile = encrypted(bytesOf(zero));

  const struct {
    const char* what;
    std::function<HRESULT()> call;
    std::function<void()> prepare;
  } cases[] = {
      {"write", [&] { return control_->UpdateUserFileFromReg(kVault, nullptr); },
       [&] { ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 0), ERROR_SUCCESS); }},
      {"read", [&] { return control_->UpdateRegFromUserFile(kVault); },
       [&] { putFile(folderA_.path(), zeroTypeFile); }},
      {"setup from server default", [&] { return control_->SetupReplicatedUsers(kVault); },
       [&] {
         HKEY h = nullptr;
         ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, vaultKey(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
         RegDeleteValue(h, "UseDefaultUsers");
         RegCloseKey(h);
         ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", 0), ERROR_SUCCESS);
       }},
      {"setup of own keys", [&] { return control_->SetupReplicatedUsers(kVault); },
       [&] {
         ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
         ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 0x20), ERROR_SUCCESS);
       }},
  };
  for (const auto& c : cases) {
    putFile(folderA_.path(), goodFile);
    c.prepare();
    const std::string before = exported(vaultKey());
    const size_t secrets = secretCount();
    EXPECT_EQ(c.call(), E_ZLC_BAD_LOGIN_TYPE) << c.what;
    EXPECT_EQ(exported(vaultKey()), before) << c.what;
    EXPECT_EQ(secretCount(), secrets) << c.what;
    EXPECT_EQ(generations(folderA_.path()), StringList{"users.dat.0001.bin"}) << c.what;
  }
}

// A file that does not decrypt, ends inside a record or carries a user list that is not
// sane (no administrator, a name twice, a secret name that cannot be one) is an error,
// never an empty or half-applied user list: the vault's keys and the secrets stay as
// they were.
TEST_F(ZLControlUsers, DamagedFileIsAnErrorAndLeavesTheRegistryAlone) {
  makeServerAVault();
  const Bytes plain = plainOf(serverAContent());
  Bytes notWholeBlocks = encrypted(plain);
  notWholeBlocks.resize(notWholeBlocks.size() - 3);
  const Bytes endsInRecord = encrypted(Bytes(plain.begin(), plain.end() - 6));
  const Bytes onlyHeader = encrypted(Bytes(plain.begin(), plain.begin() + 10));
  const auto withOwnUsers = [](std::vector<OwnUser> users) {
    UsersFileContent c = serverAContent();
    c.ownUsers = std::move(users);
    return encrypted(plainOf(c));
  };

  const struct {
    const char* what;
    Bytes file;
    bool present;
    HRESULT expected;
  } cases[] = {
      {"length not a whole number of blocks", notWholeBlocks, true, NTE_BAD_DATA},
      {"empty file", {}, true, NTE_BAD_DATA},
      {"ends in the middle of a record", endsInRecord, true, E_ZLC_IO_ERROR},
      {"ends inside the header", onlyHeader, true, E_ZLC_IO_ERROR},
      {"another vault's key", encrypted(plain, "11111111-2222-3333-4444-555555555555\n"), true, S_FALSE},
      {"no file at all", {}, false, E_ZLC_CANT_OPEN_LOCAL_FILE},
      {"no administrator among the own users", withOwnUsers({{"alice", kG2, "pw-alice"}}), true, E_ZLC_IO_ERROR},
      {"one name twice in other letter case",
       withOwnUsers({{"Admin", kG1, "pwAdmin"}, {"alice", kG2, "pw-alice"}, {"ALICE", kG9, "pw-other"}}), true,
       E_ZLC_IO_ERROR},
      {"a secret name that names no secret", withOwnUsers({{"Admin", "../../escape", "pwAdmin"}}), true,
       E_ZLC_IO_ERROR},
  };
  gvStorePrivateData(kG1, "unchanged");
  for (const auto& c : cases) {
    putFile(folderA_.path(), c.file);
    if (!c.present) fs::remove(folderA_.path() + "/users.dat.0001.bin");
    const std::string before = exported(vaultKey());
    const HRESULT hr = control_->UpdateRegFromUserFile(kVault);
    if (c.expected == S_FALSE)
      EXPECT_TRUE(FAILED(hr)) << c.what;
    else
      EXPECT_EQ(hr, c.expected) << c.what;
    EXPECT_EQ(exported(vaultKey()), before) << c.what;
    EXPECT_EQ(secretOr(kG1), "unchanged") << c.what;
  }
}

// A file without header (first integer 8, the connect type) is format 0: its lists are
// blank-separated SIDs, and the administrator follows them. The vault's lists become
// what resolves of them plus this server's own entries; the administrator arrives.
TEST_F(ZLControlUsers, HeaderlessFileIsReadAsFormatZero) {
  makeServer("SRVA", folderA_.path());
  setList(vaultSub("WinUsers"), "UsersList", {"DOM\\gone", "SRVA\\carl"});
  setList(vaultSub("WinUsers"), "GroupsList", {});
  setList(vaultSub("WinUsers"), "LocalGroupsList", {});
  Blob plain;
  plain << int32_t{8} << std::string("S-1-5-21-1-2-3-513") << std::string("")
        << std::string("S-1-5-21-1-2-3-1001  S-1-5-21-1-2-3-1002") << std::string("Admin") << kG1
        << std::string("pw-old-admin");
  putFile(folderA_.path(), encrypted(bytesOf(plain)));

  ASSERT_EQ(control_->UpdateRegFromUserFile(kVault), S_OK);
  const StringList users = getList(vaultSub("WinUsers"), "UsersList");
  EXPECT_NE(std::find(users.begin(), users.end(), "SRVA\\carl"), users.end());
  EXPECT_EQ(std::find(users.begin(), users.end(), "DOM\\gone"), users.end());
  using Values = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stringValues(vaultSub("VelloranUsers")), (Values{{"Admin", kG1}}));
  EXPECT_EQ(secretOr(kG1), "pw-old-admin");
  EXPECT_EQ(dwordOr(vaultKey(), "ConnectType", 99), 8u);
  EXPECT_EQ(dwordOr(vaultKey(), "UseDefaultUsers", 99), 0u);
}

// SID texts of older installations against an account database of our own
// (nss_wrapper): server A's vault holds only the older SID-text values, server B reads a
// file without header (format 0) that python's struct wrote. Ids the database knows
// become that server's names, the built-in groups' SIDs their BUILTIN names; every other
// SID stays as its text, is kept in the lists and travels in the next file unless it is
// one of that server's own account ids.
TEST_F(ZLControlUsers, SidTextsOfOlderListsAndFormatZeroFilesAreNamedOrKept) {
  if (!plat::testing::underNssWrapper()) {
    plat::testing::TempDir dir;
    plat::testing::NssWrapperFiles nss;
    ASSERT_TRUE(
        plat::testing::writeNssWrapperFiles(dir.path(), {{"ivy", 72001, 72100}}, {{"drafters", 72100, {}}}, nss));
    std::string output;
    EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
    return;
  }
  makeServer("SRVA", folderA_.path());
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 8), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
  setOwnUser(vaultSub("VelloranUsers"), "Admin", kG1, "pwAdmin");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultSub("WinUsers"), "Users",
                               "S-1-22-1-72001  S-1-22-1-72999 S-1-5-21-1-2-3-1001"),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultSub("WinUsers"), "Groups",
                               "S-1-5-32-544 S-1-22-2-72100 S-1-5-21-1-2-3-513"),
            ERROR_SUCCESS);
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  EXPECT_EQ(getList(vaultSub("WinUsers"), "UsersList"),
            (StringList{"SRVA\\ivy", "S-1-22-1-72999", "S-1-5-21-1-2-3-1001"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "GroupsList"),
            (StringList{"BUILTIN\\Administrators", "SRVA\\drafters", "S-1-5-21-1-2-3-513"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "LocalGroupsList"), StringList{""});  // written, empty
  std::string old;
  for (const char* value : {"Users", "LocalGroups", "Groups"})
    EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, vaultSub("WinUsers"), value, old), ERROR_SUCCESS) << value;
  UsersFileContent fromA = decodeNewest(folderA_.path());
  EXPECT_EQ(fromA.windowsLists,
            (WindowsLists{{"BUILTIN\\Administrators", "S-1-5-21-1-2-3-513"}, {}, {"S-1-5-21-1-2-3-1001"}}));

  switchToSecondServer();
  makeServer("SRVB", folderB_.path());
  setList(vaultSub("WinUsers"), "UsersList", {"SRVB\\carl", "S-1-22-1-72998", "DOM\\gone"});
  setList(vaultSub("WinUsers"), "GroupsList", {});
  setList(vaultSub("WinUsers"), "LocalGroupsList", {});
  const Bytes plain = plat::testing::pythonBytes(
      "(lambda st, t: st.pack('<i', 8) + t('S-1-5-32-545  S-1-22-2-72100 S-1-5-21-1-2-3-513') + t('S-1-22-2-72999')"
      " + t(' S-1-22-1-72001 S-1-22-1-72999 S-1-5-21-1-2-3-1001 s-1-22-1-72001 ')"
      " + t('Admin') + t('" +
      kG1 +
      "') + t('pw-old-admin'))"
      "(__import__('struct'), lambda x: __import__('struct').pack('<i', len(x.encode('utf-16-le')))"
      " + x.encode('utf-16-le'))");
  ASSERT_FALSE(plain.empty());
  putFile(folderB_.path(), encrypted(plain));
  ASSERT_EQ(control_->UpdateRegFromUserFile(kVault), S_OK);
  EXPECT_EQ(getList(vaultSub("WinUsers"), "UsersList"),
            (StringList{"SRVB\\ivy", "S-1-22-1-72999", "S-1-5-21-1-2-3-1001", "SRVB\\carl", "S-1-22-1-72998"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "GroupsList"),
            (StringList{"BUILTIN\\Users", "SRVB\\drafters", "S-1-5-21-1-2-3-513"}));
  EXPECT_EQ(getList(vaultSub("WinUsers"), "LocalGroupsList"), StringList{"S-1-22-2-72999"});
  EXPECT_EQ(secretOr(kG1), "pw-old-admin");

  // B's next file carries what names the same account on every server.
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  UsersFileContent fromB = decodeNewest(folderB_.path());
  EXPECT_EQ(fromB.formatVersion, 2);
  EXPECT_EQ(fromB.windowsLists, (WindowsLists{{"BUILTIN\\Users", "S-1-5-21-1-2-3-513"}, {}, {"S-1-5-21-1-2-3-1001"}}));
}

// The rebuild is one registry transaction: a failure half-way (injected after the own
// users, and after the lists) leaves the old users, lists and secrets; without the
// failure the same file is taken in.
TEST_F(ZLControlUsers, RebuildFailingHalfWayLeavesTheOldUsers) {
  makeServerAVault();
  ASSERT_EQ(control_->UpdateUserFileFromReg(kVault, nullptr), S_OK);
  // The vault's registry now differs from the file.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, vaultKey(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(h, "VelloranUsers"), ERROR_SUCCESS);
  RegCloseKey(h);
  setOwnUser(vaultSub("VelloranUsers"), "zed", kG9, "pw-zed");
  setOwnUser(vaultSub("VelloranUsers"), "Admin", kG1, "old-admin");
  ASSERT_EQ(plat::secretRemove(kG2), S_OK);
  setList(vaultSub("WinUsers"), "UsersList", {"DOM\\old", "srva\\carl"});
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 4), ERROR_SUCCESS);

  // An object of this process, so that the hook reaches it.
  plat::ComPtr<IZLControl> local = plat::ComPtr<IZLControl>::attach(new CZLControl);
  zlcontrol::setUsersRebuildHook(hookFailingAt);
  for (const char* point : {"own-users-written", "windows-lists-written"}) {
    gFailAt = point;
    gHookCalls = 0;
    const std::string before = exported(vaultKey());
    EXPECT_EQ(local->UpdateRegFromUserFile(kVault), E_ACCESSDENIED) << point;
    EXPECT_GE(gHookCalls, 1) << point;
    EXPECT_EQ(exported(vaultKey()), before) << point;
    EXPECT_EQ(secretOr(kG1), "old-admin") << point;
    EXPECT_EQ(secretOr(kG2), "<none>") << point;
    EXPECT_EQ(secretOr(kG9), "pw-zed") << point;
  }

  gFailAt.clear();
  gHookCalls = 0;
  ASSERT_EQ(local->UpdateRegFromUserFile(kVault), S_OK);
  EXPECT_EQ(gHookCalls, 2);
  using Values = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stringValues(vaultSub("VelloranUsers")), (Values{{"Admin", kG1}, {"alice", kG2}}));
  EXPECT_EQ(secretOr(kG1), "pwAdmin");
  EXPECT_EQ(secretOr(kG2), "pw-alice");
  EXPECT_EQ(getList(vaultSub("WinUsers"), "UsersList"), (StringList{"DOM\\bob", "DOM\\eve", "srva\\carl"}));
  EXPECT_EQ(dwordOr(vaultKey(), "ConnectType", 99), 12u);
}

// Setting up copies the server-wide users of the default login kinds with new secret
// names and the same passwords, switches the vault to its own users and writes the
// file; removing with flag 0 deletes only the file, with a flag the own keys too.
TEST_F(ZLControlUsers, SetupCopiesServerUsersAndRemoveUndoesIt) {
  makeServer("SRVA", folderA_.path());
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", 12), ERROR_SUCCESS);
  setOwnUser(serverSub("VelloranUsers"), "Admin", kG1, "srv-admin");
  setOwnUser(serverSub("VelloranUsers"), "alice", kG2, "srv-alice");
  setList(serverSub("WinUsers"), "UsersList", {"DOM\\bob", "SRVA\\carl"});
  setList(serverSub("WinUsers"), "GroupsList", {"DOM\\eng"});
  setList(serverSub("WinUsers"), "LocalGroupsList", {});

  ASSERT_EQ(control_->SetupReplicatedUsers(kVault), S_OK);
  const auto own = stringValues(vaultSub("VelloranUsers"));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].first, "Admin");
  EXPECT_EQ(own[1].first, "alice");
  EXPECT_NE(own[0].second, kG1);
  EXPECT_NE(own[1].second, kG2);
  EXPECT_TRUE(plat::isSecretName(own[0].second));
  EXPECT_EQ(secretOr(own[0].second), "srv-admin");
  EXPECT_EQ(secretOr(own[1].second), "srv-alice");
  EXPECT_EQ(getList(vaultSub("WinUsers"), "UsersList"), (StringList{"DOM\\bob", "SRVA\\carl"}));
  EXPECT_EQ(dwordOr(vaultKey(), "UseDefaultUsers", 99), 0u);
  EXPECT_EQ(dwordOr(vaultKey(), "ConnectType", 99), 12u);
  const UsersFileContent written = decodeNewest(folderA_.path());
  EXPECT_EQ(written.ownUsers.size(), 2u);
  EXPECT_EQ(written.windowsLists.users, StringList{"DOM\\bob"});

  ASSERT_EQ(control_->RemoveReplicatedUsers(kVault, 0), S_OK);
  EXPECT_TRUE(generations(folderA_.path()).empty());
  EXPECT_EQ(stringValues(vaultSub("VelloranUsers")), own);
  EXPECT_EQ(dwordOr(vaultKey(), "UseDefaultUsers", 99), 0u);

  ASSERT_EQ(control_->RemoveReplicatedUsers(kVault, 1), S_OK);
  EXPECT_FALSE(keyExists(vaultSub("VelloranUsers")));
  EXPECT_FALSE(keyExists(vaultSub("WinUsers")));
  EXPECT_EQ(dwordOr(vaultKey(), "ConnectType", 99), 99u);
  EXPECT_EQ(dwordOr(vaultKey(), "UseDefaultUsers", 99), 1u);
  EXPECT_TRUE(keyExists(serverSub("VelloranUsers")));
}

// When the users file cannot be written, setting up leaves the vault's keys as they
// were (copied values and the keys made for them removed, UseDefaultUsers and
// ConnectType restored or deleted) and leaves no copied secret behind.
TEST_F(ZLControlUsers, SetupWhoseFileCannotBeWrittenLeavesTheKeysAsTheyWere) {
  plat::testing::TempDir dir;
  writeBytes(dir / "plainfile", {1, 2, 3});
  makeServer("SRVA", dir / "plainfile/0");  // below a regular file: no file can be made
  setOwnUser(serverSub("VelloranUsers"), "Admin", kG1, "srv-admin");
  setOwnUser(serverSub("VelloranUsers"), "alice", kG2, "srv-alice");
  setList(serverSub("WinUsers"), "UsersList", {"DOM\\bob"});
  setList(serverSub("WinUsers"), "GroupsList", {});
  setList(serverSub("WinUsers"), "LocalGroupsList", {});
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "ConnectType", 8), ERROR_SUCCESS);

  for (DWORD type : {12u, 8u, 4u}) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", type), ERROR_SUCCESS);
    const std::string before = exported(vaultKey());
    const size_t secrets = secretCount();
    EXPECT_TRUE(FAILED(control_->SetupReplicatedUsers(kVault))) << type;
    EXPECT_EQ(exported(vaultKey()), before) << type;
    EXPECT_FALSE(keyExists(vaultSub("VelloranUsers"))) << type;
    EXPECT_FALSE(keyExists(vaultSub("WinUsers"))) << type;
    EXPECT_EQ(secretCount(), secrets) << type;
  }
}

// A vault name that could leave the Vaults key or the archive folder is refused by every
// method before it reaches a key or a path.
TEST_F(ZLControlUsers, VaultNamesThatAreNoKeyNameAreRefused) {
  makeServerAVault();
  for (const std::string& bad :
       {std::string(), std::string(".."), std::string("a\\b"), std::string("../x"), std::string("v\x01")}) {
    plat::ComPtr<ISimpleArchive> pending;
    EXPECT_EQ(control_->UpdateUserFileFromReg(bad, pending.put()), E_INVALIDARG) << bad;
    EXPECT_FALSE(pending);
    EXPECT_EQ(control_->UpdateRegFromUserFile(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->SetupReplicatedUsers(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->RemoveReplicatedUsers(bad, 1), E_INVALIDARG) << bad;
  }
  std::string path;
  EXPECT_EQ(zlcontrol::Users::mhGetUserFilePath("a/b", path), E_INVALIDARG);
  ASSERT_EQ(zlcontrol::Users::mhGetUserFilePath(kVault, path), S_OK);
  EXPECT_EQ(path, folderA_.path() + "/users.dat");
}

}  // namespace
