// The system-account login kind: the account-list rules as a table, the lists read
// from the real registry, the answers that need no password check, and real PAM
// log-ins of the account running the tests, checked by pam_wrapper's pam_matrix module
// against a password file of the test's own (each PAM case runs in a child copy of this
// program with pam_wrapper preloaded). The account's groups are compared with what
// id(1) prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccountSids.h"
#include "CWinSocketException.h"
#include "ComputerName.h"
#include "LoginStruct.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "SecMech.h"
#include "SqlCredentials.h"
#include "base/UserInterface.h"
#include "login/LoginConnectionWin.h"
#include "login/LoginThrottle.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::Bytes;
using plat::testing::pythonBytes;

const std::string kVault = "Drawings";
std::string serverSub(const char* name) { return std::string(kServerKey) + "\\" + name; }
std::string vaultKey() { return std::string(kVaultsKey) + "\\" + kVault; }

void setList(const std::string& key, const char* value, const std::vector<std::string>& entries) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, value, REG_MULTI_SZ, plat::toMultiString(entries)),
            ERROR_SUCCESS);
}

// ---- the list rules ----

struct ListCase {
  const char* what;
  AccountLists lists;
  std::string computer;
  bool listed;
};

TEST(AccountListRules, NamesSidsGroupsAndDomains) {
  LocalAccount alice;
  alice.name = "alice";
  alice.uid = 1001;
  alice.groups = {{"alice", 1001}, {"staff", 50}, {"", 777}};
  const std::string srv = "SRV01";
  const std::vector<ListCase> cases = {
      {"user by name", {{"alice"}, {}, {}}, srv, true},
      {"letter case aside", {{"ALICE"}, {}, {}}, srv, true},
      {"this computer's name", {{"SRV01\\alice"}, {}, {}}, srv, true},
      {"computer name in another case", {{"srv01\\Alice"}, {}, {}}, srv, true},
      {"dot domain", {{".\\alice"}, {}, {}}, srv, true},
      {"empty domain", {{"\\alice"}, {}, {}}, srv, true},
      {"another domain", {{"CORP\\alice"}, {}, {}}, srv, false},
      {"dotted domain", {{"srv01.example.com\\alice"}, {}, {}}, srv, false},
      {"BUILTIN names the user's own group, never the user", {{"BUILTIN\\alice"}, {}, {}}, srv, true},
      {"other user", {{"bob"}, {}, {}}, srv, false},
      {"a group in the users list admits its members", {{"staff"}, {}, {}}, srv, true},
      {"a group of another domain in the users list", {{"CORP\\staff"}, {}, {}}, srv, false},
      {"user SID", {{"S-1-22-1-1001"}, {}, {}}, srv, true},
      {"user SID in lower case", {{"s-1-22-1-1001"}, {}, {}}, srv, true},
      {"other user SID", {{"S-1-22-1-1002"}, {}, {}}, srv, false},
      {"SID with trailing text", {{"S-1-22-1-1001x"}, {}, {}}, srv, false},
      {"SID out of range", {{"S-1-22-1-4294968297"}, {}, {}}, srv, false},
      {"Windows SID", {{"S-1-5-32-544"}, {}, {}}, srv, false},
      {"local group by name", {{}, {"staff"}, {}}, srv, true},
      {"group list, other case", {{}, {}, {"STAFF"}}, srv, true},
      {"BUILTIN group", {{}, {"BUILTIN\\staff"}, {}}, srv, true},
      {"group of this computer", {{}, {}, {"srv01\\staff"}}, srv, true},
      {"group of another domain", {{}, {}, {"CORP\\staff"}}, srv, false},
      {"user's own group", {{}, {"alice"}, {}}, srv, true},
      {"group the user is not in", {{}, {"wheel"}, {}}, srv, false},
      {"unnamed group by SID", {{}, {"S-1-22-2-777"}, {}}, srv, true},
      {"group SID in the users list", {{"S-1-22-2-50"}, {}, {}}, srv, true},
      {"user SID in a group list", {{}, {}, {"S-1-22-1-1001"}}, srv, true},
      {"other group SID", {{}, {"S-1-22-2-9"}, {}}, srv, false},
      {"empty lists", {{}, {}, {}}, srv, false},
      {"empty entries", {{"", "\\"}, {""}, {"."}}, srv, false},
      {"no computer name: named computer", {{"SRV01\\alice"}, {}, {}}, "", false},
      {"no computer name: dot", {{".\\alice"}, {}, {}}, "", true},
  };
  for (const ListCase& c : cases) EXPECT_EQ(gbIsAccountListed(alice, c.lists, c.computer), c.listed) << c.what;
  EXPECT_EQ(gzLocalUserSid(0), "S-1-22-1-0");
  EXPECT_EQ(gzLocalGroupSid(4294967295u), "S-1-22-2-4294967295");
}

TEST(AccountListRules, ThisComputerIsItsNameOrNoDomain) {
  const struct {
    const char* domain;
    bool local;
  } cases[] = {{"", true},       {".", true},        {"SRV01", true},      {"srv01", true},
               {"SRV02", false}, {"BUILTIN", false}, {"srv01.lan", false}, {"CORP", false}};
  for (const auto& c : cases) EXPECT_EQ(gbIsThisComputer(c.domain, "SRV01"), c.local) << c.domain;
  // A host label longer than 15 characters is known by its first 15.
  EXPECT_TRUE(gbIsThisComputer("buildserver-0042", "BUILDSERVER-004"));
}

// The built-in groups, by name or SID and in any list, stand for the local groups
// BuiltinGroupMap names, else for the local group of their own name; never for a user.
TEST(AccountListRules, BuiltinGroupsStandForLocalGroups) {
  LocalAccount alice;
  alice.name = "alice";
  alice.uid = 1001;
  alice.groups = {{"staff", 50}, {"wheel", 10}};
  std::map<std::string, std::string, plat::CaselessLess> mapped{{"administrators", "wheel"}};
  const struct {
    const char* what;
    AccountLists lists;
    bool listed;
  } cases[] = {
      {"mapped name", {{}, {"BUILTIN\\Administrators"}, {}, mapped}, true},
      {"mapped SID", {{}, {}, {"S-1-5-32-544"}, mapped}, true},
      {"a built-in SID in the users list", {{"S-1-5-32-544"}, {}, {}, mapped}, true},
      {"a built-in name in the users list", {{"BUILTIN\\Administrators"}, {}, {}, mapped}, true},
      {"a built-in name never names a user", {{"BUILTIN\\alice"}, {}, {}, mapped}, false},
      {"a user named in a group list", {{}, {}, {"ALICE"}, mapped}, true},
      {"not mapped, no such local group", {{}, {"BUILTIN\\Users"}, {}, mapped}, false},
      {"not mapped: the local group of its name", {{}, {"BUILTIN\\staff"}, {}, mapped}, true},
      {"without the map", {{}, {"BUILTIN\\Administrators"}, {}, {}}, false},
      {"the group the map names is no built-in one", {{}, {"BUILTIN\\wheel"}, {}, mapped}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gbIsAccountListed(alice, c.lists, "SRV01"), c.listed) << c.what;
}

TEST(AccountListRules, OnlyRealSidsNameTheGuest) {
  const struct {
    const char* sid;
    bool guest;
  } cases[] = {{"S-1-5-21-1004336348-1177238915-682003330-501", true},
               {"s-1-5-21-1-2-3-501", true},
               {"S-1-5-21-1-2-3-500", false},
               {"S-1-5-21-1-2-3-1501", false},
               {"S-1-22-1-501", false},
               {"S-1-5-32-546", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(gbIsGuestSid(c.sid), c.guest) << c.sid;
}

TEST(LocalAccountLookup, QualifiedNamesOfThisComputer) {
  const std::string computer = ComputerName::gzGetName();
  EXPECT_EQ(gsGetQualifiedAccountName("root"), computer + "\\root");
  EXPECT_EQ(gsGetQualifiedAccountName(".\\root"), computer + "\\root");
  EXPECT_EQ(gsGetQualifiedAccountName(computer + "\\root"), computer + "\\root");
  EXPECT_EQ(gsGetQualifiedAccountName("OTHERDOMAIN\\root"), "");
  EXPECT_EQ(gsGetQualifiedAccountName("no-such-account-x"), "");
  EXPECT_EQ(gsGetQualifiedAccountName(""), "");
}

// ---- the lists in the registry ----

class WinLists : public ::testing::Test {
 protected:
  plat::testing::TempStateRoot root_;
};

TEST_F(WinLists, KeysOfTheRightsAndTheirErrors) {
  AccountLists lists;
  EXPECT_EQ(ghReadAccountLists("", 1, lists), E_ZLC_CANT_OPEN_REGISTRY);
  EXPECT_EQ(ghReadAccountLists("", 2, lists), E_ZLC_CANT_OPEN_REGISTRY);
  EXPECT_EQ(ghReadAccountLists(kVault, 0, lists), E_ZLC_CANT_READ_REGISTRY);

  setList(serverSub("CanCreate"), "UsersList", {"creator"});
  setList(serverSub("CanAttachTo"), "UsersList", {"attacher", "SRV\\second"});
  setList(serverSub("CanAttachTo"), "LocalGroupsList", {"staff"});
  setList(serverSub("CanAttachTo"), "GroupsList", {"S-1-22-2-5"});
  ASSERT_EQ(ghReadAccountLists("", 1, lists), S_OK);
  EXPECT_EQ(lists.users, std::vector<std::string>{"creator"});
  EXPECT_TRUE(lists.localGroups.empty());
  EXPECT_TRUE(lists.groups.empty());
  for (int right : {2, 3, -1}) {
    ASSERT_EQ(ghReadAccountLists("", right, lists), S_OK) << right;
    EXPECT_EQ(lists.users, (std::vector<std::string>{"attacher", "SRV\\second"}));
    EXPECT_EQ(lists.localGroups, std::vector<std::string>{"staff"});
    EXPECT_EQ(lists.groups, std::vector<std::string>{"S-1-22-2-5"});
  }

  // A list of another type counts as none.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, serverSub("CanCreate"), "UsersList", "creator"), ERROR_SUCCESS);
  ASSERT_EQ(ghReadAccountLists("", 1, lists), S_OK);
  EXPECT_TRUE(lists.users.empty());
}

TEST_F(WinLists, VaultListsAreItsOwnOnlyWithoutDefaultUsers) {
  setList(serverSub("WinUsers"), "UsersList", {"server-wide"});
  setList(vaultKey() + "\\WinUsers", "UsersList", {"vault-own"});
  AccountLists lists;
  ASSERT_EQ(ghReadAccountLists(kVault, 0, lists), S_OK);
  EXPECT_EQ(lists.users, std::vector<std::string>{"server-wide"});
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
  ASSERT_EQ(ghReadAccountLists(kVault, 0, lists), S_OK);
  EXPECT_EQ(lists.users, std::vector<std::string>{"vault-own"});
  EXPECT_EQ(ghReadAccountLists("Other", 0, lists), E_ZLC_CANT_READ_REGISTRY);
}

// Lists of an older installation (SID texts in REG_SZ values) become name lists at the
// first read and the old values go; names already listed are not doubled; texts that
// name nothing here stay in the list as they are; a key with all three name lists is
// left alone.
TEST_F(WinLists, OlderSidTextListsAreConverted) {
  const std::string key = serverSub("CanCreate");
  const std::string computer = ComputerName::gzGetName();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string me = computer + "\\" + pw->pw_name;
  const std::string uid = std::to_string(::getuid());
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Users",
                               "S-1-5-32-544  S-1-5-32-545 S-1-22-1-" + uid + " S-1-5-21-9-9-9-1001 not-a-sid"),
            ERROR_SUCCESS);
  setList(key, "UsersList", {me});
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Groups", "S-1-22-2-0"), ERROR_SUCCESS);
  AccountLists lists;
  ASSERT_EQ(ghReadAccountLists("", 1, lists), S_OK);
  EXPECT_EQ(lists.users, (std::vector<std::string>{me, "BUILTIN\\Administrators", "BUILTIN\\Users",
                                                   "S-1-5-21-9-9-9-1001", "not-a-sid"}));
  const std::string root = plat::testing::outputOf("getent group 0 | cut -d: -f1 | tr -d '\\n'");
  EXPECT_EQ(lists.groups, (std::vector<std::string>{computer + "\\" + root}));
  EXPECT_TRUE(lists.localGroups.empty());
  std::string old;
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, key, "Users", old), ERROR_SUCCESS);
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, key, "Groups", old), ERROR_SUCCESS);

  // All three name lists there: an old value is not looked at.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Users", "S-1-5-32-546"), ERROR_SUCCESS);
  ASSERT_EQ(ghReadAccountLists("", 1, lists), S_OK);
  EXPECT_EQ(lists.users.size(), 5u);
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, key, "Users", old), ERROR_SUCCESS);
}

// ---- answers without a password check ----

class WinWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    gvForgetTokenSettings();  // the settings of this case's state root
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Bytes peerBytes() {
    ::shutdown(fds_[0], SHUT_WR);
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[1], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void bind(LoginConnectionWin& win, const std::string& vault = "") {
    LoginConnection base(fds_[0], vault);
    win.mvCopyFrom(base);
  }
  plat::testing::TempStateRoot root_;
  int fds_[2];
};

TEST_F(WinWire, RecordKeepsItsDomainForTheLogIn) {
  const Bytes sent = pythonBytes(
      "struct.pack('<514s256s514s256siii', 'bob'.encode('utf-16-le'), 'pw'.encode('utf-16-le'), "
      "'CORP'.encode('utf-16-le'), b'', 0, 0, 0)");
  ASSERT_EQ(::write(fds_[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  LoginConnectionWin win;
  bind(win);
  EXPECT_TRUE(win.mzDomain.empty());
  EXPECT_FALSE(win.mbStatusRunning.load());
  EXPECT_FALSE(win.mbCancel.load());
  win.mvRecvLoginStructWithDomain(5);
  EXPECT_EQ(win.mzDomain, "CORP");
  EXPECT_EQ(win.mrGetLoginStruct().mzGetUserName(), "bob");

  // Another domain's account is checked by that realm, which nothing here answers for.
  setList(serverSub("CanAttachTo"), "UsersList", {"bob"});
  win.mvAuthSimple(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_KESH_LOGIN_FAILED);
  win.mzDomain.clear();
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, "CORP\\bob");
  win.mrGetLoginStruct().mvSetResult(0);
  win.mvAuthSimple(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(peerBytes(), Bytes());
}

TEST_F(WinWire, MissingKeyAnswersTheRegistryErrorWhateverThePassword) {
  LoginConnectionWin win;
  bind(win, kVault);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, "root");
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, "anything");
  win.mvAuthSimple(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_ZLC_CANT_OPEN_REGISTRY);
  win.mvAuthSimple(1);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_ZLC_CANT_OPEN_REGISTRY);
  win.mvAuthSimple();
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(peerBytes(), Bytes());
}

TEST_F(WinWire, RightZeroNeedsAVault) {
  LoginConnectionWin win;
  bind(win);
  try {
    win.mvAuthSimple(0);
    FAIL() << "a log-in to no vault was run";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), E_INVALIDARG);
  }
}

// The token log-in's opening on the wire: 8, then the packages one by one, each
// answered by the client, then 0. A client that takes none ends the log-in.
TEST_F(WinWire, TokenLogInOffersThePackagesOfThisComputer) {
  const Bytes refusals = pythonBytes("struct.pack('<4i', 1, 1, 1, 1)");
  ASSERT_EQ(::write(fds_[1], refusals.data(), refusals.size()), static_cast<ssize_t>(refusals.size()));
  LoginConnectionWin win;
  bind(win, kVault);
  try {
    win.mvAuthServerSide(2);
    ADD_FAILURE() << "a log-in without a package went on";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), E_KESH_NO_SECPKG_FOUND);
  }
  // What the peer got: int32 8, list entries (count, UTF-16LE name with its NUL), int32 0.
  std::string expected = "struct.pack('<i', 8)";
  for (const std::string& p : gaSecurityPackages(false))
    expected +=
        " + struct.pack('<i', " + std::to_string(p.size() * 2 + 2) + ") + '" + p + "'.encode('utf-16-le') + b'\\0\\0'";
  expected += " + struct.pack('<i', 0)";
  EXPECT_EQ(peerBytes(), pythonBytes(expected));
}

// A token longer than any mechanism makes is refused before it is read.
TEST_F(WinWire, AnOverlongTokenIsRefusedUnread) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "EnableKerberosSupport", 0), ERROR_SUCCESS);
  const Bytes client = pythonBytes("struct.pack('<3i', 0, 0, 1 << 20)");  // take the first, status 0, length
  ASSERT_EQ(::write(fds_[1], client.data(), client.size()), static_cast<ssize_t>(client.size()));
  LoginConnectionWin win;
  bind(win, kVault);
  win.mrGetLoginStruct().mvSetResult(0);  // what a client may have put there
  win.mvAuthServerSide(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_KESH_LOGIN_FAILED);
  const Bytes sent = peerBytes();
  ASSERT_GE(sent.size(), 4u);
  // The last word the server wrote: SEC_E_INVALID_TOKEN.
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), pythonBytes("struct.pack('<I', 0x80090308)"));
}

// A UTF-16LE list entry (count, text, its NUL) as a Python expression.
std::string entryExpression(const std::string& text) {
  std::string literal;
  for (char c : text) literal += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "struct.pack('<i', " + std::to_string(plat::utf8ToUtf16(text).size() * 2 + 2) + ") + '" + literal +
         "'.encode('utf-16-le') + b'\\0\\0'";
}

std::string commandOutput(const std::string& command) {
  return plat::testing::outputOf(command + " 2>/dev/null | tr -d '\\n'");
}

// The listings name the service to the client in every case, before the client's first
// token: "HOST/" and the full name with EnableKerberosSupport (whatever DomainUserSPN
// says), else the full name with UseDomainUser, else the DNS domain, a backslash and the
// host name, as hostname(1) gives them. EnableKerberosSupport counts as first read;
// UseDomainUser counts at every listing, and only as a 4-byte DWORD.
TEST_F(WinWire, ListingsNameTheServiceWhateverTheSettings) {
  const std::string full = commandOutput("hostname -f"), domain = commandOutput("hostname -d"),
                    host = commandOutput("hostname -s");
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(host.empty());
  const std::string hostName = domain.empty() ? host : domain + "\\" + host;
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "DomainUserSPN", "HOST/other.corvane.test"),
            ERROR_SUCCESS);
  const std::string package = gaSecurityPackages(false).at(0);
  auto setting = [](const char* name, DWORD type, const Bytes& data) {
    return [=] { ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServerKey, name, type, data), ERROR_SUCCESS); };
  };
  const Bytes off = pythonBytes("struct.pack('<I', 0)"), on = pythonBytes("struct.pack('<I', 1)");
  const struct {
    const char* what;
    std::function<void()> change;
    bool restart;  // the settings read once are read again
    std::string name;
  } cases[] = {
      {"Kerberos support by default", [] {}, false, "HOST/" + full},
      {"turned off while running: still on", setting("EnableKerberosSupport", REG_DWORD, off), false, "HOST/" + full},
      {"off from the start", [] {}, true, hostName},
      {"UseDomainUser on", setting("UseDomainUser", REG_DWORD, on), false, full},
      {"UseDomainUser as a text", setting("UseDomainUser", REG_SZ, pythonBytes("'1'.encode('utf-16-le') + b'\\0\\0'")),
       false, hostName},
      {"UseDomainUser of 8 bytes", setting("UseDomainUser", REG_QWORD, pythonBytes("struct.pack('<Q', 1)")), false,
       hostName},
      {"UseDomainUser big-endian", setting("UseDomainUser", REG_DWORD_BIG_ENDIAN, pythonBytes("struct.pack('>I', 1)")),
       false, full},
      {"UseDomainUser off", setting("UseDomainUser", REG_DWORD, off), false, hostName},
      {"Kerberos support turned on", setting("EnableKerberosSupport", REG_DWORD, on), true, "HOST/" + full},
  };
  for (const auto& c : cases) {
    c.change();
    if (c.restart) gvForgetTokenSettings();
    // The client takes the first package and then reports a failure of its own.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const Bytes client = pythonBytes("struct.pack('<iI', 0, 0x8009030C)");
    ASSERT_EQ(::write(fds[1], client.data(), client.size()), static_cast<ssize_t>(client.size()));
    LoginConnectionWin win;
    {
      LoginConnection base(fds[0], kVault);
      win.mvCopyFrom(base);
    }
    ListingRequest request;
    std::string answer;
    bool listed = false;
    auto listing = [&](ListingRequest&, std::string&) {
      listed = true;
      return S_OK;
    };
    win.mvAuthListingClient(request, "test", listing, answer);
    EXPECT_FALSE(listed) << c.what;
    EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_FAIL) << c.what;
    ::shutdown(fds[0], SHUT_WR);
    Bytes sent;
    uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) sent.insert(sent.end(), buf, buf + n);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(sent, pythonBytes("struct.pack('<i', 8) + " + entryExpression(package) + " + struct.pack('<i', 0) + " +
                                entryExpression(c.name)))
        << c.what;
  }
}

// A token that the service refuses is answered with the refusal and is no failure of
// the server: nothing is logged, and the log-in is refused.
TEST_F(WinWire, ARefusedTokenIsNoLogLine) {
  RecordingHost* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  // The first package, the status 0 and a token of four bytes that no mechanism takes.
  const Bytes client = pythonBytes("struct.pack('<3i', 0, 0, 4) + b'junk'");
  ASSERT_EQ(::write(fds_[1], client.data(), client.size()), static_cast<ssize_t>(client.size()));
  LoginConnectionWin win;
  bind(win, kVault);
  win.mvAuthServerSide(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_KESH_LOGIN_FAILED);
  const Bytes sent = peerBytes();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), pythonBytes("struct.pack('<I', 0x8009030C)"));  // SEC_E_LOGON_DENIED
  gpoGetUserInterface()->mvSetHost(nullptr);
  for (const RecordingHost::Entry& e : host->entries()) ADD_FAILURE() << "logged: " << e.message;
  host->Release();
}

// ---- the account database ----

using plat::testing::currentAccount;

// The account running the tests, and the database server's account that setup.sh's
// packages create, which has a supplementary group (ssl-cert).
TEST(LocalAccountLookup, AgreesWithId) {
  for (const std::string& name : {currentAccount(), std::string("postgres")}) {
    ASSERT_FALSE(name.empty());
    // What id(1) prints for the account, as words.
    auto id = [&](const char* option) {
      std::set<std::string> words;
      const std::string command = std::string("id ") + option + " " + plat::testing::shellQuoted(name);
      std::istringstream text(plat::testing::outputOf(command));
      for (std::string w; text >> w;) words.insert(w);
      return words;
    };
    LocalAccount account;
    ASSERT_TRUE(gbLookUpLocalAccount(name, account)) << name;
    EXPECT_EQ(account.name, name);
    EXPECT_EQ(id("-u"), std::set<std::string>{std::to_string(account.uid)}) << name;
    EXPECT_EQ(id("-g"), std::set<std::string>{std::to_string(account.groups.front().gid)}) << name;
    std::set<std::string> gotIds, gotNames;
    for (const LocalAccount::Group& g : account.groups) {
      gotIds.insert(std::to_string(g.gid));
      if (!g.name.empty()) gotNames.insert(g.name);
    }
    EXPECT_EQ(gotIds, id("-G")) << name;
    EXPECT_EQ(gotNames, id("-Gn")) << name;
    EXPECT_EQ(gotIds.size(), account.groups.size()) << name << ": a group twice";
  }
  LocalAccount none;
  EXPECT_FALSE(gbLookUpLocalAccount("no-such-account-cv7", none));
  EXPECT_FALSE(gbLookUpLocalAccount("", none));
}

// ---- real PAM log-ins under pam_wrapper ----

const char* const kPassword = "Corvane-Test-Pw1";
// In the password file, but no account of this computer.
const char* const kGhost = "cv-ghost-account";

// In the test program as started: writes the PAM set-up and runs the case again in a
// child under it. Answers true there (the case is over); false in the child.
bool ranInChild() {
  return plat::testing::rerunUnderPamWrapper("corvane", {{currentAccount(), kPassword}, {kGhost, kPassword}});
}

HRESULT logIn(const std::string& user, const std::string& password, int right, const std::string& domain = "",
              const std::string& vault = "") {
  LoginConnectionWin win;
  LoginConnection base(INVALID_SOCKET, vault);
  win.mvCopyFrom(base);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, user);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, password);
  win.mrGetLoginStruct().mvSetResult(0);
  win.mzDomain = domain;
  win.mvAuthSimple(right);
  return win.mrGetLoginStruct().mhGetResult();
}

TEST(SystemAccountPam, PasswordAndListsDecide) {
  if (ranInChild()) return;
  plat::testing::TempStateRoot root;
  const std::string me = currentAccount();
  LocalAccount account;
  ASSERT_TRUE(gbLookUpLocalAccount(me, account));
  const std::string computer = ComputerName::gzGetName();
  ASSERT_FALSE(computer.empty());
  setList(serverSub("CanAttachTo"), "UsersList", {kGhost, computer + "\\" + plat::toUpper(me)});
  setList(serverSub("CanCreate"), "LocalGroupsList", {gzLocalGroupSid(account.groups.front().gid)});

  const struct {
    const char* what;
    std::string user, password, domain;
    int right;
    HRESULT expected;
  } cases[] = {
      {"listed user, right password", me, kPassword, "", 2, S_OK},
      {"listed through the primary group", me, kPassword, "", 1, S_OK},
      {"wrong password", me, "wrong", "", 2, E_KESH_LOGIN_FAILED},
      {"empty password", me, "", "", 2, E_KESH_LOGIN_FAILED},
      {"unknown user", "cv-nobody-here", kPassword, "", 2, E_KESH_LOGIN_FAILED},
      {"password known, no such account", kGhost, kPassword, "", 2, E_KESH_LOGIN_FAILED},
      {"this computer in the user name", computer + "\\" + me, kPassword, "", 2, S_OK},
      {"this computer as the domain", me, kPassword, plat::toLower(computer), 2, S_OK},
      {"another domain", me, kPassword, "CORP", 2, E_KESH_LOGIN_FAILED},
  };
  for (const auto& c : cases) EXPECT_EQ(logIn(c.user, c.password, c.right, c.domain), c.expected) << c.what;

  // Off the lists: the right password is refused alike.
  setList(serverSub("CanAttachTo"), "UsersList", {"someone-else"});
  setList(serverSub("CanCreate"), "LocalGroupsList", {});
  EXPECT_EQ(logIn(me, kPassword, 2), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(logIn(me, kPassword, 1), E_KESH_LOGIN_FAILED);
}

TEST(SystemAccountPam, VaultListsHandOutTheVaultsSqlAccount) {
  if (ranInChild()) return;
  plat::testing::TempStateRoot root;
  const std::string me = currentAccount();
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
  setList(vaultKey() + "\\WinUsers", "UsersList", {gzLocalUserSid(::getuid())});
  ASSERT_EQ(ghSetSqlCredentials(kVault, "vault_sql", "sql-secret"), S_OK);

  LoginConnectionWin win;
  LoginConnection base(INVALID_SOCKET, kVault);
  win.mvCopyFrom(base);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, me);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, kPassword);
  win.mvAuthSimple();
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), S_OK);
  EXPECT_EQ(win.mrGetLoginStruct().mzGetDomain(), "vault_sql");
  EXPECT_EQ(win.mrGetLoginStruct().mzGetSqlPassword(), "sql-secret");
  // The bare name's domain is remembered for the vault: this computer's, empty.
  std::string cached = "unset";
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey() + "\\UserCache", me, cached), ERROR_SUCCESS);
  EXPECT_EQ(cached, "");
  // So is the domain of every log-in to the vault, under the name as typed.
  for (const std::string& typed : {".\\" + me, ComputerName::gzGetName() + "\\" + me}) {
    EXPECT_EQ(logIn(typed, kPassword, 0, "", kVault), S_OK) << typed;
    cached = "unset";
    EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey() + "\\UserCache", typed, cached), ERROR_SUCCESS)
        << typed;
    EXPECT_EQ(cached, "") << typed;
  }

  // The rights lists never hand the SQL account out.
  setList(serverSub("CanAttachTo"), "UsersList", {me});
  EXPECT_EQ(logIn(me, kPassword, 2, "", kVault), S_OK);
  LoginConnectionWin attach;
  LoginConnection attachBase(INVALID_SOCKET, kVault);
  attach.mvCopyFrom(attachBase);
  attach.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, me);
  attach.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, kPassword);
  attach.mvAuthSimple(2);
  EXPECT_EQ(attach.mrGetLoginStruct().mhGetResult(), S_OK);
  EXPECT_EQ(attach.mrGetLoginStruct().mzGetSqlPassword(), "");
}

TEST(SystemAccountPam, PasswordChecksCountTowardsTheDelay) {
  if (ranInChild()) return;
  plat::testing::TempStateRoot root;
  const std::string me = currentAccount();
  setList(serverSub("CanAttachTo"), "UsersList", {me});
  for (int i = 0; i < 2; ++i) {
    LoginConnectionWin win;
    win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, me);
    win.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, "wrong");
    win.mvAuthSimple(2);
    EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), E_KESH_LOGIN_FAILED);
    win.mvThrottleLogin();  // the first two failures wait nothing
  }
  // The third failure in a row is the one that waits: the two above were counted.
  EXPECT_EQ(LoginThrottle::instance().mdwRecord(me, E_KESH_LOGIN_FAILED), LoginThrottle::kDelayMs);

  // A right password starts the count again.
  LoginConnectionWin win;
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::UserName, me);
  win.mrGetLoginStruct().mvSetText(LoginStruct::Field::Password, kPassword);
  win.mvAuthSimple(2);
  EXPECT_EQ(win.mrGetLoginStruct().mhGetResult(), S_OK);
  win.mvThrottleLogin();
  EXPECT_EQ(LoginThrottle::instance().mdwRecord(me, E_KESH_LOGIN_FAILED), 0u);
}

// ---- accounts of our own, through nss_wrapper ----

// In the test program as started: runs the case again in a child under nss_wrapper with
// accounts that exist nowhere else, and answers true (the case is over); false in the
// child.
bool ranWithSyntheticAccounts() {
  if (plat::testing::underNssWrapper()) return false;
  plat::testing::TempDir dir;
  plat::testing::NssWrapperFiles nss;
  EXPECT_TRUE(plat::testing::writeNssWrapperFiles(
      dir.path(), {{"carol", 70001, 70100}, {"dave", 70002, 70200}, {"erin", 70003, 70200}, {"frank", 70004, 70300}},
      {{"designers", 70100, {}},
       {"viewers", 70200, {}},
       {"frank", 70300, {}},
       {"engineers", 70400, {"carol", "frank"}}},
      nss));
  std::string output;
  EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
  return true;
}

// The lists decide through the user, its primary and supplementary groups, and the
// group list only when groups count; members of a local group include those whose
// primary group it is.
TEST(SyntheticAccounts, ListsDecideThroughUsersAndGroups) {
  if (ranWithSyntheticAccounts()) return;
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
  setList(vaultKey() + "\\WinUsers", "UsersList", {"carol"});
  setList(vaultKey() + "\\WinUsers", "LocalGroupsList", {"viewers"});
  setList(vaultKey() + "\\WinUsers", "GroupsList", {"engineers"});
  LoginConnectionWin win;
  LoginConnection base(INVALID_SOCKET, kVault);
  win.mvCopyFrom(base);
  const struct {
    const char* name;
    bool direct, withGroups;
  } cases[] = {
      {"carol", true, true},                                   // listed
      {"dave", true, true},                                    // its primary group is a listed local group
      {"erin", true, true},           {"frank", false, true},  // only through a group of GroupsList
      {"OTHER\\carol", false, false},                          // an account of another domain
      {"nobody", false, false},       {"ADMIN", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win.mvUserExists(c.name, false, 0), c.direct) << c.name;
    EXPECT_EQ(win.mvUserExists(c.name, true, 0), c.withGroups) << c.name;
  }
  std::vector<std::string> members;
  gvLocalGroupMembers("viewers", members);
  const std::string computer = ComputerName::gzGetName();
  EXPECT_EQ(members, (std::vector<std::string>{computer + "\\dave", computer + "\\erin"}));
  EXPECT_EQ(gzAccountOfSidText("S-1-22-1-70004", computer), computer + "\\frank");
  EXPECT_EQ(gzAccountOfSidText("S-1-22-2-70400", computer), computer + "\\engineers");
  EXPECT_EQ(gsGetQualifiedAccountName("engineers"), computer + "\\engineers");
  // The right of a key that is missing is an error, not a refusal.
  try {
    win.mvUserExists("carol", true, 1);
    ADD_FAILURE() << "no error for a missing CanCreate key";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), E_ZLC_CANT_OPEN_REGISTRY);
  }
}

// An older list converted against an account database of our own: ids it knows become
// names, the built-in groups' SIDs their BUILTIN names, which the server key's
// BuiltinGroupMap then maps to a local group; ids it does not know and other domains'
// SIDs stay as their texts. Runs itself again under nss_wrapper.
TEST(SyntheticAccounts, OlderListsKeepWhatTheyCannotName) {
  if (!plat::testing::underNssWrapper()) {
    plat::testing::TempDir dir;
    plat::testing::NssWrapperFiles nss;
    ASSERT_TRUE(plat::testing::writeNssWrapperFiles(
        dir.path(), {{"gina", 70501, 70500}, {"hank", 70502, 70500}, {"ida", 70503, 70600}, {"kim", 70504, 70500}},
        {{"staff", 70500, {}}, {"crew", 70600, {}}, {"wardens", 70700, {"hank"}}}, nss));
    std::string output;
    EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
    return;
  }
  plat::testing::TempStateRoot root;
  const std::string key = serverSub("CanAttachTo");
  const std::string computer = ComputerName::gzGetName();
  setList(kServerKey, "BuiltinGroupMap", {"Administrators=wardens"});
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Users", "S-1-22-1-70501 S-1-22-1-70998 S-1-5-21-5-6-7-1104"),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "LocalGroups", "S-1-22-2-70600"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Groups", "S-1-5-32-544  S-1-22-2-70999 S-1-5-21-5-6-7-513"),
            ERROR_SUCCESS);
  AccountLists lists;
  ASSERT_EQ(ghReadAccountLists("", 2, lists), S_OK);
  EXPECT_EQ(lists.users, (std::vector<std::string>{computer + "\\gina", "S-1-22-1-70998", "S-1-5-21-5-6-7-1104"}));
  EXPECT_EQ(lists.localGroups, std::vector<std::string>{computer + "\\crew"});
  EXPECT_EQ(lists.groups,
            (std::vector<std::string>{"BUILTIN\\Administrators", "S-1-22-2-70999", "S-1-5-21-5-6-7-513"}));
  std::string old;
  for (const char* value : {"Users", "LocalGroups", "Groups"})
    EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, key, value, old), ERROR_SUCCESS) << value;

  const struct {
    const char* name;
    bool listed, listedWithoutMap;
  } cases[] = {
      {"gina", true, true},   // by its uid
      {"ida", true, true},    // its primary group by gid
      {"hank", true, false},  // a member of the group that stands for BUILTIN\Administrators
      {"kim", false, false},
  };
  for (const auto& c : cases) {
    LocalAccount account;
    ASSERT_TRUE(gbLookUpLocalAccount(c.name, account)) << c.name;
    EXPECT_EQ(gbIsAccountListed(account, lists, computer), c.listed) << c.name;
    AccountLists unmapped = lists;
    unmapped.builtinGroups.clear();
    EXPECT_EQ(gbIsAccountListed(account, unmapped, computer), c.listedWithoutMap) << c.name;
  }
}

// An older installation's `Users` value with the built-in Administrators' SID becomes
// "BUILTIN\\Administrators" in UsersList, and the members of the local group that stands
// for it (BuiltinGroupMap) are allowed by it, as are the members of a group named there
// directly; nobody else is.
TEST(SyntheticAccounts, AConvertedListAdmitsTheMembersOfItsGroups) {
  if (ranWithSyntheticAccounts()) return;
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(), "UseDefaultUsers", 0), ERROR_SUCCESS);
  setList(kServerKey, "BuiltinGroupMap", {"Administrators=engineers"});
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey() + "\\WinUsers", "Users", "S-1-5-32-544"), ERROR_SUCCESS);
  LoginConnectionWin win;
  LoginConnection base(INVALID_SOCKET, kVault);
  win.mvCopyFrom(base);
  struct Allowed {
    const char* name;
    bool allowed;
  };
  auto expectAllowed = [&](const std::vector<Allowed>& cases, const char* list) {
    for (const Allowed& c : cases) {
      EXPECT_EQ(LoginConnectionWin::gbIsAllowedUser(kVault, c.name), c.allowed) << list << ": " << c.name;
      EXPECT_EQ(win.mvUserExists(c.name, false, 0), c.allowed) << list << ": " << c.name;
    }
  };
  expectAllowed({{"carol", true}, {"frank", true}, {"dave", false}, {"erin", false}}, "converted");
  AccountLists lists;
  ASSERT_EQ(ghReadAccountLists(kVault, 0, lists), S_OK);
  EXPECT_EQ(lists.users, std::vector<std::string>{"BUILTIN\\Administrators"});

  // A local group named in UsersList: its members, also those whose primary group it is.
  setList(vaultKey() + "\\WinUsers", "UsersList", {"viewers"});
  expectAllowed({{"dave", true}, {"erin", true}, {"carol", false}, {"frank", false}}, "a group by name");
}

}  // namespace

// The test PAM set-up itself: a process under pam_wrapper chooses its folder in /tmp
// only under the lock that the preloaded cv_pam_wrapper_lock.so takes, so that two
// wrapped processes starting at once (servers of parallel tests) never share one folder,
// which the first to end would remove under the other. Held here, the wrapped shell
// waits in flock(2); let go, it runs with its own folder.
TEST(SystemAccountPam, TheWrapperChoosesItsFolderOnlyUnderTheLock) {
  plat::testing::TempDir dir;
  plat::testing::PamWrapperStack stack;
  ASSERT_TRUE(plat::testing::writePamWrapperStack(dir.path(), "corvane", {}, stack));
  const int lock = ::open("/tmp/.cv-pam-wrapper.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  plat::testing::Child shell;
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  ASSERT_TRUE(shell.Start("/bin/sh", {"-c", "printf %s \"$PAM_WRAPPER_RUNTIME_DIR\""}, stack.environment, out, err));
  // The system call the shell waits in, from /proc: flock's number while it waits for us.
  const auto waitsInFlock = [&] {
    std::string call;
    plat::readFile("/proc/" + std::to_string(shell.pid()) + "/syscall", call);
    return call.rfind(std::to_string(SYS_flock) + " ", 0) == 0;
  };
  bool waited = false;
  for (int i = 0; i < 1000 && shell.Running() && !(waited = waitsInFlock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(waited) << "the wrapped shell did not wait for the lock";
  ASSERT_EQ(::flock(lock, LOCK_UN), 0);
  EXPECT_EQ(shell.Wait(10000), 0);
  std::string folder;
  plat::readFile(out, folder);
  EXPECT_EQ(folder.rfind("/tmp/pam.", 0), 0u) << folder;
}
