// The control connection against a running server, spoken by python3 from the bytes
// alone (control_peer.py): the opening, the rights check before and after a log-in,
// the framing of arguments, results and replies, the vault commands, the event log, the
// database-server bridge between connections, and the analysis conversation; and, with
// the project's clients, log-ins through a PAM stack with a module that needs a deep
// stack.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ControlClient.h"
#include "ControlCommandTable.h"
#include "FileClient.h"
#include "LoginClient.h"
#include "Operations.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "SqlCredentials.h"
#include "TestCatalog.h"
#include "TransferFixture.h"
#include "control/ControlHandlers.h"
#include "control/DbServerBridge.h"
#include "control/SCConnection.h"
#include "dirsync/SyncServers.h"
#include "login/LoginConnectionWin.h"
#include "login/LoginThrottle.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/ForeignStack.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TestDirectory.h"
#include "vaultdb/ArchiveHold.h"
#include "works/WorkRegistry.h"

namespace transfertest {
namespace {

// A control log-in on a connection of its own: the open's failure, else the log-in's;
// the rights it was given in `rights` when asked for.
HRESULT controlLogIn(const cvclient::ClientOptions& o, const std::string& user, const std::string& password,
                     uint32_t* rights = nullptr) {
  cvclient::ControlClient control(o);
  const HRESULT opened = control.mhOpen();
  if (opened != S_OK) return opened;
  uint32_t given = 0;
  const HRESULT hr = control.mhLogin(user, password, "", false, given);
  if (rights) *rights = given;
  return hr;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An automation text (int32 character count, UTF-16LE) as hexadecimal.
std::string textArg(const std::string& text) {
  std::vector<uint8_t> b;
  const std::u16string units = plat::utf8ToUtf16(text);
  const uint32_t n = static_cast<uint32_t>(units.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char16_t u : units) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return hexOf(b);
}

// One step of a peer program (JSON): a command with its argument bytes (hexadecimal)
// and any further fields of the step ("\"extra\":1" ...).
std::string cmd(int code, const std::string& args = "", const std::string& more = "") {
  return "{\"cmd\":" + std::to_string(code) + ",\"args\":\"" + args + "\"" + (more.empty() ? "" : "," + more) + "}";
}
const std::string kExpectClosed = "{\"expect_closed\":true}";

std::string program(const std::vector<std::string>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  return out + "]";
}

std::string word(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(hr));
  return text;
}

// The resident memory of this process (the server runs in it), in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server's log lines while it lives.
class Recording {
 public:
  Recording() : host_(new RecordingHost()) { gpoGetUserInterface()->mvSetHost(host_); }
  ~Recording() {
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
  }
  int count(const std::string& text) {
    int n = 0;
    for (const auto& e : host_->entries())
      if (e.message.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  RecordingHost* host_;
};

class ControlConnection : public TransferTest {
 protected:
  // python3 without the PAM test library that a case's own process may carry.
  static std::string python() { return "env -u LD_PRELOAD -u PAM_WRAPPER python3"; }
  std::string peerScript() const { return plat::testing::sourcePath("core/tests/transfer/control_peer.py"); }
  // A peer in the background on a connection of its own: its program in a file, its
  // lines in another.
  class BackgroundPeer {
   public:
    BackgroundPeer(ControlConnection& test, const std::string& base, const std::vector<std::string>& steps)
        : out_(base + ".out"), err_(base + ".err") {
      std::ofstream(base + ".json") << program(steps);
      started_ =
          child_.Start("/usr/bin/env", {"python3", test.peerScript(), std::to_string(test.port_), base + ".json"},
                       {"LD_PRELOAD=", "PAM_WRAPPER="}, out_, base + ".err");
    }
    std::string output() const {
      std::ifstream in(out_);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    // What it printed and what it said on standard error, for a failure's message.
    std::string report() const {
      std::ifstream in(err_);
      std::stringstream text;
      text << in.rdbuf();
      return output() + "standard error:\n" + text.str();
    }
    // Waits until the peer has sent the part of its argument before its hold.
    bool awaitHeld() {
      return started_ && awaitCondition([&] { return output().find("held\n") != std::string::npos; }, 60000);
    }
    // Lets it send the rest and finish; what it printed.
    std::string finish() {
      child_.Signal(SIGUSR1);
      child_.Wait(60000);
      return output();
    }

   private:
    std::string out_, err_;
    plat::testing::Child child_;
    bool started_ = false;
  };

  // Runs the program on one control connection; the printed lines.
  std::vector<std::string> run(const std::vector<std::string>& steps) {
    const std::string out = plat::testing::outputOf("echo " + shellQuoted(program(steps)) + " | " + python() + " " +
                                                    shellQuoted(peerScript()) + " " + std::to_string(port_) + " 2>&1");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

TEST_P(ControlConnection, OpensWithAPlainThenAnEncryptedZeroAndClosesOnRequest) {
  const auto lines = run({cmd(138), kExpectClosed});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "open 0 0");
  EXPECT_EQ(lines[1], "138 0 0 -");  // accepted, result 0, empty reply (count 0)
  EXPECT_EQ(lines[2], "closed");
}

// Before a log-in: commands without a right run; commands with a right or that need a
// log-in (the bridge's registration, 155, among them) are refused without their
// argument blob being read (the next header follows directly); unassigned codes are
// accepted and answered E_ZLC_INVALID_OPERATION.
TEST_P(ControlConnection, RightsAreCheckedBeforeTheArgumentsAreRead) {
  const std::string notLoggedIn = word(E_KESH_NOT_LOGGED_IN);
  const std::string invalid = word(E_ZLC_INVALID_OPERATION);
  const std::vector<int> refused = {130, 132, 131, 117, 154, 139, 137, 160, 161, 158, 155, 142};
  std::vector<std::string> steps;
  for (int code : refused) steps.push_back(cmd(code));
  for (int code : {119, 145, 171, 115}) steps.push_back(cmd(code));
  steps.push_back(cmd(123, textArg(kVault)));
  steps.push_back(cmd(123, textArg("Missing")));
  steps.push_back(cmd(134));
  const auto lines = run(steps);
  ASSERT_EQ(lines.size(), refused.size() + 8) << ::testing::PrintToString(lines);
  size_t i = 1;
  for (int code : refused) EXPECT_EQ(lines[i++], std::to_string(code) + " " + notLoggedIn);
  for (int code : {119, 145, 171, 115}) EXPECT_EQ(lines[i++], std::to_string(code) + " 0 " + invalid);
  EXPECT_EQ(lines[i++], "123 0 0 -");
  EXPECT_EQ(lines[i++], "123 0 1 -");            // S_FALSE: not negative, so a reply follows
  EXPECT_EQ(lines[i].substr(0, 8), "134 0 0 ");  // the server's name as a text
}

// Before a log-in an argument holds at most 64 KiB: one of 64 KiB runs; a longer one is
// read off the stream and dropped, its command answers E_KESH_NOT_LOGGED_IN with one
// warning, and the connection goes on. Four connections that have each sent 32 MiB of
// a 40 MiB argument make the server hold next to nothing.
TEST_P(ControlConnection, ArgumentsBeforeALogInAreSmallAndNotHeld) {
  Recording recording;
  const std::string refused = word(E_KESH_NOT_LOGGED_IN);
  auto sized = [&](int n, const std::string& more = "") {
    return cmd(123, textArg(kVault), "\"declare\":" + std::to_string(n) + (more.empty() ? "" : "," + more));
  };
  EXPECT_EQ(run({sized(SCConnection::kSmallArgument), sized(SCConnection::kSmallArgument + 1), sized(4)}),
            (std::vector<std::string>{"open 0 0", "123 0 0 -", "123 0 " + refused, "123 0 0 -"}));
  EXPECT_EQ(recording.count("before a log-in an argument holds at most"), 1);

  plat::testing::TempDir dir;
  const long before = residentKiB();
  std::vector<std::unique_ptr<BackgroundPeer>> peers;
  for (int i = 0; i < 4; ++i)
    peers.push_back(
        std::make_unique<BackgroundPeer>(*this, dir.path() + "/peer" + std::to_string(i),
                                         std::vector<std::string>{sized(40 << 20, "\"send\":33554432,\"hold\":true")}));
  for (auto& peer : peers) ASSERT_TRUE(peer->awaitHeld()) << peer->report();
  const long held = residentKiB() - before;
  EXPECT_LT(held, 32 * 1024) << "KiB held by the server for four connections that have not logged in";
  for (auto& peer : peers) EXPECT_EQ(peer->finish(), "open 0 0\nheld\n123 0 " + refused + "\n");
  EXPECT_EQ(recording.count("before a log-in an argument holds at most"), 5);
}

// A blob read past its end answers E_ZLC_UNKNOWN_ERROR without a reply; the connection
// goes on.
TEST_P(ControlConnection, ShortArgumentsAnswerUnknownErrorAndTheConnectionGoesOn) {
  const auto lines = run({cmd(123, "0500"), cmd(123, textArg(kVault))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "123 0 " + word(E_ZLC_UNKNOWN_ERROR));
  EXPECT_EQ(lines[2], "123 0 0 -");
}

// A refused command whose client sends the arguments anyway desynchronises the
// conversation: the server takes them for the next header and ends the conversation.
TEST_P(ControlConnection, ArgumentsAfterARefusalEndTheConversation) {
  const auto lines = run({cmd(130, textArg(kVault), "\"send_anyway\":true"), kExpectClosed});
  EXPECT_EQ(lines, (std::vector<std::string>{"open 0 0", "closed"}));
}

// ---------------------------------------------------------------------------------------
// With log-ins: the account running the tests, its password checked by PAM through
// pam_wrapper. Each case runs again in a child copy of this program with the wrapper
// preloaded; only the child starts a server.

constexpr const char* kPassword = "Control-Test-Pw7";
// A second account that the machine's account database knows, with a password of the
// test's PAM stack: the account on no list (or only on CanAttachTo) beside the
// administrator.
constexpr const char* kOther = "nobody";
constexpr const char* kOtherPassword = "Other-Test-Pw3";

using plat::testing::currentAccount;

std::string loginStep(int code, const std::string& user, const std::string& password) {
  return cmd(code, "", "\"login\":{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}");
}

// uint32 as little-endian hexadecimal.
std::string u32(uint32_t v) {
  return hexOf({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)});
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class ControlLogin : public ControlConnection {
 protected:
  void SetUp() override {
    if (!plat::testing::underPamWrapper()) return;
    ControlConnection::SetUp();
    // The accounts' passwords are in the test's PAM stack (pam_matrix), not in
    // /etc/shadow, whose entries (a locked root's, say) say nothing of them.
    gvSetStoredPasswordHook([](const std::string&) { return 1; });
  }
  void TearDown() override {
    if (!plat::testing::underPamWrapper()) return;
    gvSetStoredPasswordHook(nullptr);
    ControlConnection::TearDown();
  }
  void configure() override {
    setList("CanAttachTo", {});
    setList("CanCreate", {});
  }
  // True in the test program as started: the case ran in the child (and its outcome is
  // checked here); the caller returns. `firstLines` go in front of pam_matrix in the
  // service's stack.
  bool ranInChild(const std::vector<std::string>& firstLines = {}) {
    return plat::testing::rerunUnderPamWrapper("corvane", {{currentAccount(), kPassword}, {kOther, kOtherPassword}},
                                               firstLines);
  }
  void setList(const char* key, const std::vector<std::string>& users) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + key, "UsersList", REG_MULTI_SZ,
                                plat::toMultiString(users)),
              ERROR_SUCCESS);
  }
};

// The rights follow the lists: attach only lets 130 and 132 through, create every
// command; a wrong password or an account on neither list gets no right and is not
// logged in, so even the commands that need only a log-in stay refused. The event log
// (137), the repairs (161-166), the replicated users' settings (142, 143) and the
// bridge's registration (155) need the create right.
TEST_P(ControlLogin, RightsFollowTheAccountLists) {
  if (ranInChild()) return;
  const std::string denied = word(E_KESH_PERMISSION_DENIED), notIn = word(E_KESH_NOT_LOGGED_IN);
  const std::string failed = word(E_KESH_LOGIN_FAILED);
  const std::vector<int> createOnly = {131, 137, 161, 166, 142, 143, 155};
  auto refusals = [&](const std::string& answer) {
    std::vector<std::string> lines;
    for (int code : createOnly) lines.push_back(std::to_string(code) + " " + answer);
    return lines;
  };
  auto withCreateOnly = [&](std::vector<std::string> steps) {
    for (int code : createOnly) steps.push_back(cmd(code));
    return steps;
  };
  auto joined = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    std::vector<std::string> attach, create;  // the lists
    std::vector<std::string> steps;           // then each create-only command
    std::vector<std::string> expected;
  };
  const std::string otherVault = hexOf(std::vector<uint8_t>(16, 7));
  const Case cases[] = {
      {"neither list, a wrong password then the right one",
       {},
       {},
       {loginStep(136, currentAccount(), "wrong"), cmd(130), loginStep(136, currentAccount(), kPassword), cmd(130),
        cmd(160, otherVault)},
       joined({"open 0 0", "136 0 " + failed, "130 " + notIn, "136 0 " + failed, "130 " + notIn, "160 " + notIn},
              refusals(notIn))},
      // Ignoring the rights: mask 0; logged in, but only rights open commands.
      {"neither list, ignoring the rights",
       {},
       {},
       {loginStep(159, currentAccount(), kPassword), cmd(130), cmd(160, otherVault)},
       joined({"open 0 0", "159 0 0 " + u32(0), "130 " + denied, "160 " + denied}, refusals(denied))},
      {"attach list",
       {currentAccount()},
       {},
       {loginStep(136, currentAccount(), kPassword), cmd(123, textArg(kVault))},
       joined({"open 0 0", "136 0 0 " + u32(1), "123 0 0 -"}, refusals(denied))},
  };
  for (const Case& c : cases) {
    setList("CanAttachTo", c.attach);
    setList("CanCreate", c.create);
    EXPECT_EQ(run(withCreateOnly(c.steps)), c.expected) << c.what;
  }
  setList("CanCreate", {currentAccount()});
  const auto lines =
      run({loginStep(136, currentAccount(), kPassword), cmd(132, textArg(kVault) + textArg("FileVersion"))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "136 0 0 " + u32(3));
  EXPECT_EQ(lines[2].substr(0, 8), "132 0 0 ");
}

// A refused password while the server's account may not read the system accounts'
// password file (the hook answers for the look at it) is logged once, with the account,
// the file and the remedy, however many follow; while the file is readable a refusal says
// nothing of it. The right password still logs in.
TEST_P(ControlLogin, ARefusalWhileTheAccountsPasswordFileIsClosedSaysSo) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  log();
  int closed = 0;
  gvSetShadowAccessHook([&] { return closed; });
  struct Reset {
    ~Reset() { gvSetShadowAccessHook(nullptr); }
  } reset;
  const std::string failed = "136 0 " + word(E_KESH_LOGIN_FAILED);
  const std::string says = "may not read /etc/shadow, so system accounts' passwords (PAM, pam_unix) are refused";
  EXPECT_EQ(run({loginStep(136, currentAccount(), "wrong")}), (std::vector<std::string>{"open 0 0", failed}));
  EXPECT_EQ(logged(says), 0);
  closed = EACCES;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run({loginStep(136, currentAccount(), "wrong")}), (std::vector<std::string>{"open 0 0", failed}));
  EXPECT_EQ(logged(says), 1);
  EXPECT_EQ(logged("SupplementaryGroups=shadow"), 1);
  const auto lines = run({loginStep(136, currentAccount(), kPassword)});
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "136 0 0 " + u32(3));
}

// A refused password's line says which check refused it: a server account that may not
// read /etc/shadow (started without the group shadow: pam_unix then refuses every other
// account, whatever is typed), an account whose system password is locked (root's, as
// installed), or a password that was wrong. (The hooks answer for the look at the file
// and at the account's entry.)
TEST_P(ControlLogin, ARefusedPasswordSaysWhichCheckRefusedIt) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount(), kOther});
  log();
  struct Reset {
    ~Reset() {
      gvSetShadowAccessHook(nullptr);
      gvSetStoredPasswordHook([](const std::string&) { return 1; });
    }
  } reset;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(E_KESH_LOGIN_FAILED));
  const struct {
    const char* what;
    std::string account;
    int shadow;  // the errno of the look at /etc/shadow
    int stored;  // the account's entry there: 1 usable, 2 locked
    std::string reason;
  } cases[] = {
      {"no group shadow", kOther, EACCES, 1,
       "the password could not be checked: the server's account " + currentAccount() +
           " may not read /etc/shadow (it lacks the group shadow)"},
      {"locked", currentAccount(), 0, 2, "the account's system password is locked or unusable"},
      {"wrong", kOther, 0, 1, "the password was wrong for that account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gvSetShadowAccessHook([&c] { return c.shadow; });
    gvSetStoredPasswordHook([&c](const std::string&) { return c.stored; });
    run({loginStep(136, c.account, "wrong")});
    EXPECT_EQ(logged("Control connection log-in of '" + c.account + "' from 127.0.0.1 refused with " + code +
                     ": the password was not accepted: " + c.reason),
              1);
  }
  EXPECT_EQ(logged("the password was wrong for that account"), 1);
}

// Only rights open commands: a log-in of an account on no list (159, ignoring the rights)
// is refused each command of replication, directory synchronisation and the network
// paths, its arguments unread, with one line each naming the command, the account, the
// peer and the right it needs; an account on the attach list runs those that need the
// attach right (the other servers of a vault log in so for 169 and 170) and is refused
// those that need the create right.
TEST_P(ControlLogin, OnlyRightsOpenTheCommandsOfReplicationAndSynchronisation) {
  if (ranInChild()) return;
  log();
  const std::string denied = word(E_KESH_PERMISSION_DENIED);
  const std::string otherVault = hexOf(std::vector<uint8_t>(16, 7));
  const struct {
    int code;
    const char* name;
    std::string args;
    bool create;  // else the attach right
  } commands[] = {
      {121, "Op_SCGetValidPath", textArg("\\\\host\\share") + textArg("someone") + textArg("secret"), true},
      {144, "Op_SCUpdateReplicatedUsers", textArg(kVault), false},
      {158, "Op_SCTestReplication", u32(2) + textArg(kVault), false},
      {160, "Op_SCCallDbServerIgnoreRights", otherVault, false},
      {167, "Op_SCReloadReplicationSchedules", textArg(kVault), false},
      {168, "Op_SCDoADSync", u32(1) + u32(2) + textArg(kVault), true},
      {169, "Op_SCGetNonExistingGroups", u32(1) + textArg(kVault) + textArg("root\n"), false},
      {170, "Op_SCADSyncStarted", u32(3) + u32(4) + textArg(kVault), false},
  };
  const struct {
    const char* what;
    std::vector<std::string> attach;
    int login;
    uint32_t rights;
  } accounts[] = {
      {"on no list, ignoring the rights", {}, 159, 0},
      {"on the attach list", {kOther}, 136, 1},
  };
  const std::string peer = "' from 127.0.0.1 refused with 0x80040203: it needs the ";
  const auto audit = [&](const auto& c) {
    return std::string("Control command ") + c.name + " (" + std::to_string(c.code) + ") of '" + kOther + peer;
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.what);
    setList("CanAttachTo", a.attach);
    setList("CanCreate", {currentAccount()});
    std::map<int, int> before;
    for (const auto& c : commands) before[c.code] = logged(audit(c));
    std::vector<std::string> steps = {loginStep(a.login, kOther, kOtherPassword)};
    for (const auto& c : commands) steps.push_back(cmd(c.code, c.args));
    const auto lines = run(steps);
    ASSERT_EQ(lines.size(), std::size(commands) + 2) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], std::to_string(a.login) + " 0 0 " + u32(a.rights));
    size_t i = 2;
    for (const auto& c : commands) {
      const bool refused = a.rights == 0 || c.create;
      const std::string line = lines[i++];
      if (refused) {
        EXPECT_EQ(line, std::to_string(c.code) + " " + denied) << c.name;
        EXPECT_EQ(logged(audit(c) + (c.create ? "create" : "attach") + " right") - before[c.code], 1) << c.name;
      } else {
        EXPECT_EQ(line.substr(0, std::to_string(c.code).size() + 2), std::to_string(c.code) + " 0") << c.name;
        EXPECT_EQ(logged(audit(c)) - before[c.code], 0) << c.name;
      }
    }
  }
}

// An administrator installs a second vault, finds it listed, reads its properties, and
// a forwarded call that fails answers its code without reply bytes.
TEST_P(ControlLogin, AdministratorInstallsAndListsAVault) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const std::string second = "<local>\\Vaults\\Second";
  const auto lines = run({loginStep(136, currentAccount(), kPassword),
                          cmd(131, textArg(second) + textArg("Description") + textArg("A second vault")),
                          cmd(125, textArg("<local>\\Vaults")), cmd(123, textArg("Second")),
                          cmd(132, textArg("Second") + textArg("Description")),
                          cmd(131, textArg(second) + textArg("") + textArg(""))});
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "131 0 0 -");
  // The list of vaults in the folder: both names, as one text.
  const std::vector<uint8_t> listed = fromHex(lines[3].substr(8));
  const std::string listText = plat::utf16ToUtf8(plat::utf16leUnits(listed.data() + 4, listed.size() - 4));
  EXPECT_NE(listText.find(kVault), std::string::npos) << listText;
  EXPECT_NE(listText.find("Second"), std::string::npos) << listText;
  EXPECT_EQ(lines[4], "123 0 0 -");
  const std::vector<uint8_t> props = fromHex(lines[5].substr(8));
  EXPECT_NE(plat::utf16ToUtf8(plat::utf16leUnits(props.data() + 4, props.size() - 4)).find("A second vault"),
            std::string::npos);
  // Installing over an existing vault fails: its code, and no reply bytes.
  EXPECT_EQ(lines[6], "131 0 " + word(E_ZLC_VAULT_EXISTS));
}

// A vault installed on a running server, over the control connection (by the wire bytes,
// and by the administrators' command with a bare name) or with the vault tool without a
// database account of its own, is usable at once: its own users log in
// (and are handed its SQL account), and a file is added and read back, with no restart.
TEST_P(ControlLogin, AnInstalledVaultIsUsableAtOnce) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  ASSERT_EQ(ghSetAdminPassword("Adm1n-first-day"), S_OK);
  setServerDword("DefaultConnectType", 6);
  const std::string rootArg = " --root " + shellQuoted(root_->path());
  const struct {
    const char* vault;
    std::function<std::string()> install;  // what went wrong, or empty
  } cases[] = {
      {"Second",
       [&] {
         const std::string args = textArg("<local>\\Vaults\\Second") + textArg("Description") + textArg("2nd");
         const auto lines = run({loginStep(136, currentAccount(), kPassword), cmd(131, args)});
         return lines.size() == 3 && lines[2] == "131 0 0 -" ? std::string() : ::testing::PrintToString(lines);
       }},
      {"Third",
       [&] {
         std::string out;
         return plat::testing::run(shellQuoted(kBin + "/cvvault") + rootArg + " install " +
                                       shellQuoted("<local>\\Vaults\\Third") + " 2>&1",
                                   &out) == 0
                    ? std::string()
                    : out;
       }},
      // The administrators' command with a bare name and no --set.
      {"Fourth",
       [&] {
         std::string out;
         return plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                       shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                                       shellQuoted(currentAccount()) + " --password-fd 0 install Fourth 2>&1",
                                   &out) == 0 &&
                        out == "vault Fourth installed in <local>\\Vaults\\Fourth with its database\n"
                    ? std::string()
                    : out;
       }},
  };
  int32_t doc = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(c.install(), "") << c.vault;
    cvclient::LoginClient login(options());
    ASSERT_EQ(login.SimpleConnect(c.vault, "Admin", "Adm1n-first-day", true), S_OK)
        << c.vault << ": " << login.last().text;
    EXPECT_EQ(login.last().record.mzGetDomain(), "corvane-" + plat::toLower(c.vault)) << c.vault;
    const Bytes data = pattern(5000, static_cast<uint32_t>(++doc));
    cvclient::FileRequest r = request(40 + doc);
    r.vault = c.vault;
    cvclient::FileClient add(options());
    ASSERT_EQ(add.AddFile(r, cvclient::LocalSource{-1, file(data), -1}), S_OK) << c.vault << ": " << add.last().text;
    r.revision = 1;
    r.versionUid = 77;
    const std::string out = outPath();
    cvclient::FileClient get(options());
    ASSERT_EQ(get.GetFile(r, cvclient::LocalSink{-1, out}), S_OK) << c.vault << ": " << get.last().text;
    EXPECT_EQ(readBytes(out), data) << c.vault;
  }
}

// An install whose database cannot be made (a folder stands where the SQLite file must
// go) is refused with the code, says why in the log, and leaves no vault behind. One
// into a folder no root key stands for is refused with the vault control's code, and
// the log names the key and why.
TEST_P(ControlLogin, AnInstallWithoutItsDatabaseIsRefusedAndUndone) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  log();
  ASSERT_TRUE(plat::makeDirs(root_->path() + "/vaults/Fifth/Fifth.sqlite"));
  const auto lines = run({loginStep(136, currentAccount(), kPassword),
                          cmd(131, textArg("<local>\\Vaults\\Fifth") + textArg("Description") + textArg("5th")),
                          cmd(123, textArg("Fifth"))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[2].substr(0, 6), "131 0 0") << lines[2];
  EXPECT_EQ(lines[2].find("131 0 8"), 0u) << lines[2];  // a failure code, no reply
  EXPECT_EQ(lines[3], "123 0 1 -");                     // S_FALSE: no such vault
  EXPECT_EQ(logged("The vault 'Fifth' was not installed: opening its database: "), 1);

  const auto nowhere = run({loginStep(136, currentAccount(), kPassword),
                            cmd(131, textArg("<local>\\Nowhere\\Sixth") + textArg("Description") + textArg("6th"))});
  ASSERT_EQ(nowhere.size(), 3u) << ::testing::PrintToString(nowhere);
  EXPECT_EQ(nowhere[2].find("131 0 80070057"), 0u) << nowhere[2];
  EXPECT_EQ(
      logged("The vault '<local>\\Nowhere\\Sixth' was not installed: The folder \"<local>\\Nowhere\\Sixth\" lies in no "
             "registered root folder: the root folder key HKEY_LOCAL_MACHINE\\" +
             std::string(kComputersKey) + "\\<local>\\Nowhere does not exist"),
      1)
      << [&] {
           std::string all;
           for (const RecordingHost::Entry& e : log().entries()) all += e.message + "\n";
           return all;
         }();
}

// The event log read back: every entry of the service's log in writing order, the own
// entries with their code and routine from the data, another source's with neither.
TEST_P(ControlLogin, EventLogReplyHoldsTheStoredEntries) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  HANDLE_EVENTSOURCE own = RegisterEventSource(nullptr, "CorvaneService");
  ASSERT_NE(own, nullptr);
  std::vector<uint8_t> data = {0x13, 0x04, 0x04, 0x80};  // E_ZLC_CANT_READ_REGISTRY
  const std::u16string routine = u"Vault::mhCheck";
  const uint32_t bytes = static_cast<uint32_t>(routine.size() * 2);
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
  const std::vector<uint8_t> units = plat::toUtf16le(routine);
  data.insert(data.end(), units.begin(), units.end());
  ASSERT_TRUE(ReportEvent(own, EVENTLOG_WARNING_TYPE, 9, 0, nullptr, {"Vault key unreadable \u00e9"}, data));
  DeregisterEventSource(own);
  HANDLE_EVENTSOURCE other = RegisterEventSource(nullptr, "SomethingElse");
  ASSERT_TRUE(ReportEvent(other, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, {"Other message"}, data));
  DeregisterEventSource(other);

  std::vector<plat::EventLogEntry> stored;
  ASSERT_EQ(plat::eventLogRead(plat::eventLogOfSource("CorvaneService"), stored), ERROR_SUCCESS);
  const auto lines = run({loginStep(136, currentAccount(), kPassword), cmd(137)});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  ASSERT_EQ(lines[2].substr(0, 8), "137 0 0 ");
  const std::vector<uint8_t> reply = fromHex(lines[2].substr(8));
  auto rd32 = [&](size_t at) {
    return static_cast<uint32_t>(reply[at] | (reply[at + 1] << 8) | (reply[at + 2] << 16) | (reply[at + 3] << 24));
  };
  auto text = [&](size_t at, uint32_t n) { return plat::utf16ToUtf8(plat::utf16leUnits(reply.data() + at, n)); };
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(rd32(0), reply.size() - 4);
  size_t at = 4;
  std::vector<std::string> seen;
  for (const plat::EventLogEntry& entry : stored) {
    ASSERT_LE(at + 40, reply.size());
    const uint32_t size = rd32(at);
    const uint32_t n1 = rd32(at + 28), n2 = rd32(at + 32), n3 = rd32(at + 36);
    ASSERT_TRUE((n1 & n2 & n3 & 0x80000000u) != 0);
    EXPECT_EQ(size, 40 + (n1 & 0x7fffffff) + (n2 & 0x7fffffff) + (n3 & 0x7fffffff));
    const std::string source = text(at + 40, n1 & 0x7fffffff);
    const std::string from = text(at + 40 + (n1 & 0x7fffffff), n2 & 0x7fffffff);
    const std::string message = text(at + 40 + (n1 & 0x7fffffff) + (n2 & 0x7fffffff), n3 & 0x7fffffff);
    EXPECT_EQ(source, entry.source);
    EXPECT_EQ(message, entry.strings.size() == 1 ? entry.strings[0] : "");
    const uint32_t level = rd32(at + 24);
    EXPECT_EQ(level, entry.type == EVENTLOG_ERROR_TYPE ? 0x2000u : entry.type == EVENTLOG_WARNING_TYPE ? 0x1000u : 0u);
    time_t when = static_cast<time_t>(entry.timeGenerated);
    tm local{};
    localtime_r(&when, &local);
    EXPECT_EQ(reply[at + 4] | (reply[at + 5] << 8), local.tm_year + 1900);
    EXPECT_EQ(reply[at + 16] | (reply[at + 17] << 8), local.tm_sec);
    if (source == "CorvaneService" || source == "SomethingElse")
      seen.push_back(source + "|" + std::to_string(static_cast<int32_t>(rd32(at + 20))) + "|" + from + "|" + message);
    at += size;
  }
  EXPECT_EQ(at, reply.size());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "CorvaneService|" + std::to_string(E_ZLC_CANT_READ_REGISTRY) +
                                       "|Vault::mhCheck|Vault key unreadable \u00e9");
  EXPECT_EQ(seen.back(), "SomethingElse|0||Other message");
}

// A database-server listener on one connection, a caller on another: the caller's
// command reaches the listener byte for byte and the listener's reply comes back; a
// third connection, logged in with the same right, cannot take the live listener's
// vault over.
TEST_P(ControlLogin, BridgeCarriesACommandAndItsReplyBetweenConnections) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const std::string vaultId = "00112233445566778899aabbccddeeff";
  plat::testing::TempDir dir;
  const std::string listenerOut = dir.path() + "/listener.txt";
  const std::string listener =
      program({loginStep(136, currentAccount(), kPassword), cmd(155, vaultId), cmd(156), cmd(157, "cafe0042")});
  const std::string caller = program({loginStep(159, currentAccount(), kPassword), cmd(160, vaultId + "0102030405")});
  const std::string thief = program({loginStep(136, currentAccount(), kPassword), cmd(155, vaultId)});
  const std::string py = python() + " " + shellQuoted(peerScript()) + " " + std::to_string(port_);
  const std::string script = "(echo " + shellQuoted(listener) + " | " + py + " > " + shellQuoted(listenerOut) +
                             " 2>&1 &)\n"
                             "for i in $(seq 100); do grep -q '^155 0 0' " +
                             shellQuoted(listenerOut) +
                             " 2>/dev/null && break; sleep 0.1; done\n"
                             "echo " +
                             shellQuoted(thief) + " | " + py +
                             "\n"
                             "echo " +
                             shellQuoted(caller) + " | " + py +
                             "\n"
                             "for i in $(seq 100); do grep -q '^157' " +
                             shellQuoted(listenerOut) +
                             " && break; sleep 0.1; done\n"
                             "cat " +
                             shellQuoted(listenerOut) + "\n";
  const std::string out = plat::testing::outputOf("env -u LD_PRELOAD sh -c " + shellQuoted(script) + " 2>&1");
  const std::string admin = "136 0 0 " + u32(3) + "\n";
  EXPECT_EQ(out, "open 0 0\n" + admin + "155 0 " + word(E_ACCESSDENIED) +
                     "\n"
                     "open 0 0\n159 0 0 " +
                     u32(3) +
                     "\n160 0 0 cafe0042\n"
                     "open 0 0\n" +
                     admin + "155 0 0 -\n156 0 0 0102030405\n157 0 0 -\n");
}

// Commands 141, 143 and 154 over the wire, each checked by what it did: 141 gives the
// vault the SQL account (the registry names the user, 153 answers user and password,
// the secret store holds the password); 143 removes the vault's users file and, asked
// to, its own user lists (back to the server's users), after 142 made them; 154 (with
// the create right) carries a command to the vault's database-server listener and its
// reply back, as 160 does, and is refused to an account with the attach right only.
TEST_P(ControlLogin, SqlAccountRemovedUsersAndDatabaseServerCallsDoWhatTheySay) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  setList("CanAttachTo", {kOther});
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;

  // 141, then 153 reads what it set.
  const std::string sqlTail = textArg("vault-sql-7") + textArg("Sql-Pw-141");
  auto lines = run(
      {loginStep(136, currentAccount(), kPassword), cmd(141, textArg(kVault) + sqlTail), cmd(153, textArg(kVault))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "141 0 0 -");
  ASSERT_EQ(lines[3].rfind("153 0 0 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].substr(lines[3].size() - sqlTail.size()), sqlTail) << lines[3];
  std::string user, secretName;
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", user), ERROR_SUCCESS);
  EXPECT_EQ(user, "vault-sql-7");
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", secretName), ERROR_SUCCESS);
  EXPECT_EQ(gzRetrievePrivateData(secretName), "Sql-Pw-141");
  // The attach right may not set it.
  lines = run({loginStep(136, kOther, kOtherPassword), cmd(141, textArg(kVault) + textArg("x") + textArg("y"))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "141 " + word(E_KESH_PERMISSION_DENIED));
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", user), ERROR_SUCCESS);
  EXPECT_EQ(user, "vault-sql-7");

  // 142 gives the vault its own lists and users file; 143 without and with the switch.
  const std::string usersFolder = localPath(1, 3).substr(0, localPath(1, 3).rfind('/'));
  const auto usersFiles = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(usersFolder, ec))
      n += e.path().filename().string().rfind("users.dat.", 0) == 0;
    return n;
  };
  const auto ownLists = [&] {
    DWORD useDefault = 7;
    plat::regGetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", useDefault);
    HKEY key = nullptr;
    const bool listed =
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, vaultKey + "\\VelloranUsers", 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    return std::to_string(useDefault) + (listed ? " lists" : " no lists");
  };
  // The server's own users, which 142 copies: its administrator and its log-in kinds.
  ASSERT_EQ(ghSetAdminPassword("Adm1n-143"), S_OK);
  setServerDword("DefaultConnectType", 6);
  lines = run({loginStep(136, currentAccount(), kPassword), cmd(142, textArg(kVault))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "142 0 0 -");
  EXPECT_EQ(ownLists(), "0 lists");
  EXPECT_GT(usersFiles(), 0);
  lines = run({loginStep(136, currentAccount(), kPassword), cmd(143, textArg(kVault) + u32(0))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "143 0 0 -");
  EXPECT_EQ(usersFiles(), 0) << "the users file is gone";
  EXPECT_EQ(ownLists(), "0 lists") << "without the switch the lists stay";
  lines = run({loginStep(136, kOther, kOtherPassword), cmd(143, textArg(kVault) + u32(1))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "143 " + word(E_KESH_PERMISSION_DENIED));
  EXPECT_EQ(ownLists(), "0 lists");
  lines = run({loginStep(136, currentAccount(), kPassword), cmd(143, textArg(kVault) + u32(1))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "143 0 0 -");
  EXPECT_EQ(ownLists(), "1 no lists") << "back to the server's users";

  // 154: a listener registered for a vault id on one connection answers a caller's
  // command on another.
  const std::string vaultId = "00112233445566778899aabbccddeeff";
  plat::testing::TempDir dir;
  const std::string listenerOut = dir.path() + "/listener.txt";
  const std::string listener =
      program({loginStep(136, currentAccount(), kPassword), cmd(155, vaultId), cmd(156), cmd(157, "beef0154")});
  const std::string caller = program({loginStep(136, currentAccount(), kPassword), cmd(154, vaultId + "0a0b0c")});
  const std::string attachOnly = program({loginStep(136, kOther, kOtherPassword), cmd(154, vaultId + "0a0b0c")});
  const std::string py = python() + " " + shellQuoted(peerScript()) + " " + std::to_string(port_);
  const std::string script = "(echo " + shellQuoted(listener) + " | " + py + " > " + shellQuoted(listenerOut) +
                             " 2>&1 &)\n"
                             "for i in $(seq 100); do grep -q '^155 0 0' " +
                             shellQuoted(listenerOut) + " 2>/dev/null && break; sleep 0.1; done\n" + "echo " +
                             shellQuoted(attachOnly) + " | " + py + "\n" + "echo " + shellQuoted(caller) + " | " + py +
                             "\n" + "for i in $(seq 100); do grep -q '^157' " + shellQuoted(listenerOut) +
                             " && break; sleep 0.1; done\n" + "cat " + shellQuoted(listenerOut) + "\n";
  const std::string out = plat::testing::outputOf("env -u LD_PRELOAD sh -c " + shellQuoted(script) + " 2>&1");
  const std::string admin = "136 0 0 " + u32(3) + "\n";
  EXPECT_EQ(out, "open 0 0\n136 0 0 " + u32(1) + "\n154 " + word(E_KESH_PERMISSION_DENIED) + "\nopen 0 0\n" + admin +
                     "154 0 0 beef0154\n"
                     "open 0 0\n" +
                     admin + "155 0 0 -\n156 0 0 0a0b0c\n157 0 0 -\n");
}

// A registration ends with its connection: a listener that leaves while it waits for a
// command frees its vault at once, not at its next keep-waiting status a minute later.
TEST_P(ControlLogin, BridgeRegistrationEndsWithItsConnection) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const std::vector<uint8_t> idBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  GUID id;
  std::memcpy(&id, idBytes.data(), sizeof id);
  EXPECT_EQ(
      run({loginStep(136, currentAccount(), kPassword), cmd(155, hexOf(idBytes)), cmd(156, "", "\"leave\":true")}),
      (std::vector<std::string>{"open 0 0", "136 0 0 " + u32(3), "155 0 0 -", "left"}));
  EXPECT_TRUE(awaitCondition([&] { return DbServerBridges::instance().mpFind(id) == nullptr; }, 10000))
      << "the registration outlived its connection";
  // The vault is free for the next listener.
  EXPECT_EQ(run({loginStep(136, currentAccount(), kPassword), cmd(155, hexOf(idBytes))}),
            (std::vector<std::string>{"open 0 0", "136 0 0 " + u32(3), "155 0 0 -"}));
}

// After a log-in, arguments above the small size are held against one budget across the
// connections, of which one account holds at most a quarter: while one connection holds
// 24 MiB of the account's 32 MiB (a 128 MiB budget), another's 16 MiB argument is read
// off and refused with E_OUTOFMEMORY (one warning), its 8 MiB one runs, and small ones
// are not counted. The budget is whole again once the first command is done.
TEST_P(ControlLogin, LargeArgumentsAfterALogInShareOneBudget) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  constexpr int kMiB = 1 << 20;
  SCConnection::gvSetArgumentBudgetForTests(128 * size_t{kMiB});
  struct Reset {
    ~Reset() { SCConnection::gvSetArgumentBudgetForTests(0); }
  } reset;
  Recording recording;
  plat::testing::TempDir dir;
  auto sized = [&](int n, const std::string& more = "") {
    return cmd(123, textArg(kVault), "\"declare\":" + std::to_string(n) + (more.empty() ? "" : "," + more));
  };
  BackgroundPeer first(
      *this, dir.path() + "/first",
      {loginStep(136, currentAccount(), kPassword), sized(24 * kMiB, "\"send\":8388608,\"hold\":true")});
  ASSERT_TRUE(first.awaitHeld()) << first.output();
  ASSERT_TRUE(awaitCondition([] { return SCConnection::guiArgumentBytesHeld() == 24 * size_t{kMiB}; }, 30000))
      << SCConnection::guiArgumentBytesHeld();
  EXPECT_EQ(run({loginStep(136, currentAccount(), kPassword), sized(16 * kMiB), sized(8 * kMiB),
                 sized(SCConnection::kSmallArgument)}),
            (std::vector<std::string>{"open 0 0", "136 0 0 " + u32(3), "123 0 " + word(E_OUTOFMEMORY), "123 0 0 -",
                                      "123 0 0 -"}));
  EXPECT_EQ(SCConnection::guiArgumentBytesHeld(), 24 * size_t{kMiB});
  EXPECT_EQ(first.finish(), "open 0 0\n136 0 0 " + u32(3) + "\nheld\n123 0 0 -\n");
  EXPECT_TRUE(awaitCondition([] { return SCConnection::guiArgumentBytesHeld() == 0; }, 10000));
  EXPECT_EQ(recording.count("bytes of arguments one account may hold"), 1);
}

// One log-in holding large arguments on four connections (each 62/256 of the budget, its
// first bytes sent and the rest held back: together all but 1/32 of the budget) does not
// make the administrator's command of another account fail: a log-in that gave no right
// holds none of them (each refused with E_KESH_PERMISSION_DENIED), one with the attach
// right only its account's share (one of them; the other three refused with
// E_OUTOFMEMORY), and the administrator's argument of 1/16 of the budget (more than the
// four would leave) then runs. The budget is 16 MiB here (gvSetArgumentBudgetForTests),
// not the server's 256 MiB: the shares, the refusals and the starvation they prevent are
// the same fractions of it, and a sixteenth of the bytes goes through the peers'
// encryption (at 256 MiB the case took two minutes).
TEST_P(ControlLogin, ALogInCannotStarveTheAdministratorOfArguments) {
  if (ranInChild()) return;
  constexpr size_t kBudget = size_t{16} << 20;
  constexpr int kHeld = static_cast<int>(kBudget / 4 - kBudget / 128);  // one account's share holds one
  constexpr int kAdmin = static_cast<int>(kBudget / 16);
  constexpr int kSentBeforeHold = static_cast<int>(kBudget / 256);
  static_assert(kBudget - 4 * size_t{kHeld} < size_t{kAdmin}, "four held arguments would starve the administrator");
  static_assert(kAdmin > SCConnection::kSmallArgument && kSentBeforeHold < kHeld, "the arguments are large ones");
  SCConnection::gvSetArgumentBudgetForTests(kBudget);
  struct Reset {
    ~Reset() { SCConnection::gvSetArgumentBudgetForTests(0); }
  } reset;
  setList("CanCreate", {currentAccount()});
  Recording recording;
  auto sized = [&](int n, const std::string& more = "") {
    return cmd(123, textArg(kVault), "\"declare\":" + std::to_string(n) + (more.empty() ? "" : "," + more));
  };
  const struct {
    const char* what;
    std::vector<std::string> attach;
    int login;
    HRESULT refusal;
    int refused;  // of the four
  } cases[] = {
      {"on no list, ignoring the rights", {}, 159, E_KESH_PERMISSION_DENIED, 4},
      {"on the attach list", {kOther}, 136, E_OUTOFMEMORY, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setList("CanAttachTo", c.attach);
    plat::testing::TempDir dir;
    const int before = recording.count(" was refused: ");
    std::vector<std::unique_ptr<BackgroundPeer>> peers;
    for (int i = 0; i < 4; ++i)
      peers.push_back(std::make_unique<BackgroundPeer>(
          *this, dir.path() + "/peer" + std::to_string(i),
          std::vector<std::string>{loginStep(c.login, kOther, kOtherPassword),
                                   sized(kHeld, "\"send\":" + std::to_string(kSentBeforeHold) + ",\"hold\":true")}));
    for (auto& peer : peers) ASSERT_TRUE(peer->awaitHeld()) << peer->report();
    // Every argument's count has been read: held, or refused with a line.
    const size_t kept = size_t{kHeld} * static_cast<size_t>(4 - c.refused);
    ASSERT_TRUE(awaitCondition(
        [&] {
          return SCConnection::guiArgumentBytesHeld() == size_t{4} * kHeld ||
                 (recording.count(" was refused: ") - before == c.refused &&
                  SCConnection::guiArgumentBytesHeld() == kept);
        },
        60000))
        << SCConnection::guiArgumentBytesHeld();
    EXPECT_EQ(run({loginStep(136, currentAccount(), kPassword), sized(kAdmin)}),
              (std::vector<std::string>{"open 0 0", "136 0 0 " + u32(3), "123 0 0 -"}));
    int refusals = 0;
    for (auto& peer : peers) refusals += peer->finish().find("123 0 " + word(c.refusal) + "\n") != std::string::npos;
    EXPECT_EQ(refusals, c.refused);
    EXPECT_TRUE(awaitCondition([] { return SCConnection::guiArgumentBytesHeld() == 0; }, 30000));
  }
}

// The analysis conversation: progress, the first record, any number of keep-waiting
// words, then a repair and its record; or a cancel after the first record.
TEST_P(ControlLogin, AnalysisReportsAndRepairsOnRequest) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const std::string wait = std::to_string(static_cast<uint32_t>(E_ZLC_WAIT));
  const auto lines =
      run({loginStep(136, currentAccount(), kPassword),
           cmd(135, textArg(kVault), "\"answers\":[" + wait + "," + wait + ",0]"), cmd(135, textArg(kVault))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const std::string zeros = "record=" + std::string(40, '0');
  // 135 0 progress=... 0 record=... [0 repair=... 0 record=...] 0 -
  EXPECT_EQ(lines[2].substr(0, 15), "135 0 progress=");
  EXPECT_NE(lines[2].find(" 0 " + zeros + " 0 repair="), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - 54), " 0 " + zeros + " 0 -") << lines[2];
  EXPECT_NE(lines[3].find(" 0 " + zeros + " 0 -"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find(zeros + " 0 0 "), std::string::npos) << lines[3];
}

// A work of the test's own, started through command 146 in place of the vault
// upgrade: it asks a yes/no question, and after a yes asks once more and waits until it
// is cancelled.
class QuestionWork : public CVWorkItem {
 public:
  void mvRun(ICVFeedback& f) override {
    f.mbLog("started");
    f.mbSetStatus("asking", 0.25);
    ResolveMsgBox first("Carry on with the test?", 4);
    if (!f.mbAsk(first)) plat::throwComError(E_KESH_CANCELLED_BY_USER);
    f.mbLog(first.miGetAnswer() == 6 ? "answered yes" : "answered no");
    ResolveMsgBox second("Waiting to be cancelled.", 0);
    if (!f.mbAsk(second)) plat::throwComError(E_KESH_CANCELLED_BY_USER);
  }
};

// Waits (yielding) until the work's data on the server satisfies `done`.
WorkDataRecord awaitWork(long id, const std::function<bool(const WorkDataRecord&)>& done) {
  for (;;) {
    WorkDataRecord d;
    gpoGetWorkExecutor()->mvGetWorkData(id, d);
    if (done(d)) return d;
    std::this_thread::yield();
  }
}

// Commands 146 to 152 through the administrator's command: a work is started, listed
// (the server's internal works are not), its question read and answered, its data
// read, then it is cancelled while it waits for a second answer, and deleted.
TEST_P(ControlLogin, AdministratorListsAnswersCancelsAndDeletesAWork) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  gvSetVaultUpgradeFactoryForTests([](const GUID&) { return std::make_shared<QuestionWork>(); });
  struct Reset {
    ~Reset() { gvSetVaultUpgradeFactoryForTests(nullptr); }
  } reset;
  auto cvctl = [&](const std::string& command, int* status = nullptr) {
    std::string out;
    const int rc = plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                          shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) +
                                          " --user " + shellQuoted(currentAccount()) + " --password-fd 0 " + command,
                                      &out);
    if (status) *status = rc;
    return out;
  };
  int status = -1;
  const std::string started = cvctl("upgrade 00112233-4455-6677-8899-aabbccddeeff", &status);
  ASSERT_EQ(status, 0) << started;
  const long id = std::stol(started);
  awaitWork(id, [](const WorkDataRecord& d) { return d.state == WS_Suspended; });

  // Only named works are listed: the scheduler loops of the server are works too.
  std::vector<long> all;
  gpoGetWorkExecutor()->mvGetWorkIDs(0xFF, all);
  EXPECT_GT(all.size(), 1u);
  EXPECT_EQ(cvctl("works"), std::to_string(id) + "\tsuspended\t25%\tUpgrading\tstarted\n");
  EXPECT_EQ(cvctl("question " + std::to_string(id)), "kind: 0 (message box, type 4)\nCarry on with the test?\n");
  EXPECT_EQ(cvctl("answer " + std::to_string(id) + " yes"), "work " + std::to_string(id) + " answered\n");
  awaitWork(id, [](const WorkDataRecord& d) { return d.state == WS_Suspended && d.message == "answered yes"; });
  EXPECT_EQ(cvctl("question " + std::to_string(id)), "kind: 0 (message box, type 0)\nWaiting to be cancelled.\n");
  EXPECT_EQ(cvctl("work " + std::to_string(id)),
            "name: Upgrading\nstate: suspended\ncancelled: no\nprogress: 25%\nstatus: asking\nmessage: answered "
            "yes\nlog:\nstarted\r\nanswered yes\r\n");
  // A running (suspended) work is not deleted.
  EXPECT_EQ(cvctl("delete-work " + std::to_string(id), &status), "work " + std::to_string(id) + " deleted\n");
  EXPECT_EQ(cvctl("cancel-work " + std::to_string(id)), "work " + std::to_string(id) + " cancelled\n");
  awaitWork(id, [](const WorkDataRecord& d) { return d.state == WS_Cancelled; });
  EXPECT_EQ(cvctl("works --mask 32"), std::to_string(id) + "\tcancelled\t25%\tUpgrading\tanswered yes\n");
  // An answer to a work that no longer asks.
  cvctl("answer " + std::to_string(id) + " ok", &status);
  EXPECT_EQ(status, 1);
  cvctl("delete-work " + std::to_string(id), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cvctl("works"), "");
  const std::string gone = cvctl("work " + std::to_string(id), &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(gone.rfind("cvctl: work failed: ", 0), 0u) << gone;
}

// A PAM module that needs a deep stack (1 MiB, as real modules may: pam_cap with an
// account's supplementary groups, say) runs first in the service's stack. The right
// password still logs in on a control connection and in a vault's log-in (102), a
// wrong one is refused, and the server goes on serving: the module does not run on the
// small stack of a connection thread.
TEST_P(ControlLogin, ADeepPamModuleLeavesLogInsAndTheServerWhole) {
  const std::string deep = plat::testing::binPath(CV_PAM_DEEPSTACK_MODULE_NAME);
  if (ranInChild({"auth optional " + deep, "account optional " + deep})) return;
  setList("CanCreate", {currentAccount()});
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 8), ERROR_SUCCESS);  // system accounts
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey + "\\WinUsers", "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({currentAccount()})),
            ERROR_SUCCESS);
  ASSERT_EQ(ghSetSqlCredentials(kVault, "vaultsql", "sql-secret"), S_OK);

  const struct {
    const char* what;
    std::function<HRESULT(const std::string& password)> logIn;
  } paths[] = {
      {"control connection (136)",
       [&](const std::string& password) {
         cvclient::ControlClient control(options());
         const HRESULT opened = control.mhOpen();
         if (opened != S_OK) return opened;
         uint32_t rights = 0;
         return control.mhLogin(currentAccount(), password, "", false, rights);
       }},
      {"vault log-in (102)",
       [&](const std::string& password) {
         cvclient::LoginClient client(options());
         return client.SimpleConnect(kVault, currentAccount(), password, false);
       }},
  };
  for (const auto& path : paths) {
    EXPECT_EQ(path.logIn(kPassword), S_OK) << path.what;
    EXPECT_EQ(path.logIn("wrong"), E_KESH_LOGIN_FAILED) << path.what;
  }
  cvclient::LoginClient after(options());
  EXPECT_EQ(after.Identify(kVault), S_OK) << after.last().text;
}

// Guessing a system account's password through the control connection's log-in (136)
// on 30 connections from 10 addresses at once: PAM checks the account's password at the
// account's steady rate (one try a second, plus the bounded burst), and the account's
// owner, from an address that has not failed, still logs in at once.
TEST_P(ControlLogin, ParallelGuessesThroughPamGainNothing) {
  if (ranInChild()) return;
  setList("CanAttachTo", {currentAccount()});
  constexpr int64_t kAttackMs = 10000, kUserAtMs = 6000;
  constexpr int kBurstBound = LoginThrottle::kSharedBurstBound;
  auto logIn = [&](const std::string& source, const std::string& password) {
    cvclient::ClientOptions o = options();
    o.sourceAddress = source;
    cvclient::ControlClient control(o);
    const HRESULT opened = control.mhOpen();
    if (opened != S_OK) return opened;
    uint32_t rights = 0;
    return control.mhLogin(currentAccount(), password, "", false, rights);
  };
  LoginThrottle::instance().mvForget();
  ParallelGuesses guesses(currentAccount());
  guesses.mvStart([&](const std::string& source) { return logIn(source, "wrong"); }, kAttackMs);
  while (guesses.sinceStart() < kUserAtMs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t before = guesses.sinceStart();
  EXPECT_EQ(logIn("127.0.0.40", kPassword), S_OK);
  const int64_t took = guesses.sinceStart() - before;
  guesses.mvStop();
  const int64_t ended = guesses.sinceStart();
  const int all = guesses.checks();
  const int steady = guesses.checksBetween(kAttackMs - 4000, kAttackMs);
  std::printf(
      "136 through PAM: %d guesses answered, %d checks of the account in %lld ms (%.1f a second), %d in the "
      "last 4 s of the attack; the real user's log-in took %lld ms\n",
      guesses.answers(), all, static_cast<long long>(ended), all * 1000.0 / ended, steady,
      static_cast<long long>(took));
  EXPECT_EQ(guesses.successes(), 0);
  EXPECT_LE(all, kAttackMs / 1000 + kBurstBound + 1);
  EXPECT_LE(steady, 4 + 2);
  EXPECT_LE(took, static_cast<int64_t>(LoginThrottle::kDelayMs));
}

// Wrong control log-ins (136) on 30 connections from 5 addresses, for 6 accounts (5
// connections each, so that nearly every try is admitted), with the pool of conversation
// threads (8) smaller than the flood: most of their time is the waits the server imposes
// (the account's turn and the delay after failures). Those waits hold no thread: the
// session is paused, and goes on after them, so the flood's waits never fill the pool,
// and a new client's identify and the administrator's control log-in answer within a
// second, every time, while the flood goes on. (Held on their threads, the waits fill
// the pool: the new client's requests wait for a thread to free, seconds.)
class ControlLogInFlood : public ControlLogin {
 protected:
  static constexpr DWORD kThreads = 8;
  void configure() override {
    ControlLogin::configure();
    setServerDword("MaxConnectionThreads", kThreads);
  }
};

TEST_P(ControlLogInFlood, WrongLogInsFromManyAddressesHoldNoThread) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  constexpr int kConnections = 30, kAddresses = 5, kAccounts = 6;
  constexpr auto kFlood = std::chrono::seconds(14);
  // Each step gives up after 10 s, so that a server that makes it wait ends the case.
  cvclient::ClientOptions quick = options();
  quick.timeoutSeconds = 10;
  LoginThrottle::instance().mvForget();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0}, admitted{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kConnections; ++i)
    flood.emplace_back([&, i] {
      cvclient::ClientOptions o = quick;
      o.sourceAddress = "127.0.0." + std::to_string(30 + i % kAddresses);
      const std::string account = "guessed" + std::to_string(i % kAccounts);
      while (std::chrono::steady_clock::now() - start < kFlood) {
        uint32_t rights = 0;
        const HRESULT hr = controlLogIn(o, account, "guess", &rights);
        ++answered;
        admitted += hr == S_OK;
      }
    });
  // The flood waits: its tries queue for their accounts' turns and sit out their delays.
  int paused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (paused < 2 * static_cast<int>(kThreads) && std::chrono::steady_clock::now() < until) {
    paused = std::max(paused, server_->miGetPausedConversations());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(paused, 2 * static_cast<int>(kThreads)) << "the flood's waits were not held without a thread";
  auto seconds = [](const std::function<HRESULT()>& step, HRESULT& result) {
    const auto begin = std::chrono::steady_clock::now();
    result = step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("during the flood, round " + std::to_string(round));
    HRESULT hr = E_FAIL;
    cvclient::LoginClient identify(quick);
    EXPECT_LT(seconds([&] { return identify.Identify(kVault); }, hr), 1.0) << "identify";
    EXPECT_EQ(hr, S_OK) << identify.last().text;
    uint32_t rights = 0;
    EXPECT_LT(seconds([&] { return controlLogIn(quick, currentAccount(), kPassword, &rights); }, hr), 1.0)
        << "control log-in";
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(rights, static_cast<uint32_t>(SCConnection::kAttachRight | SCConnection::kCreateRight));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFlood) << "the rounds did not run during the flood";
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(admitted.load(), 0);
  std::printf("%d wrong control log-ins answered; at most %d paused at once\n", answered.load(), paused);
}

// The system's own PAM module of the failure delay (pam_faildelay, which asks for a
// delay as pam_unix does unless its line says nodelay); empty when not installed.
std::string pamFailDelayModule() {
  for (const char* dir : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                          "/lib/aarch64-linux-gnu/security", "/usr/lib/aarch64-linux-gnu/security", "/lib/security",
                          "/usr/lib/security", "/lib64/security", "/usr/lib64/security"}) {
    const std::string path = std::string(dir) + "/pam_faildelay.so";
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

// A PAM stack that asks for a 2 s delay after a failure (pam_faildelay in front, as
// pam_unix does in a system's stack), with 8 conversation threads. A wrong control
// log-in (136) is still answered after that delay, but the delay is the server's own
// pause: the conversation waits without a thread, not in pam_authenticate (where a
// conversation resumed after its turn's pause, which takes a thread beside the bound,
// held it for 2 s: a flood of them raised the threads far above the bound). Then 16
// connections from 8 addresses loop wrong log-ins for 6 s: the refusals, all of one
// cause, make at most two lines in the event log (one line each before), and the
// system's calls of the log-ins (account look-up, PAM) start fewer threads than there
// are log-ins (a thread per call before: over two per log-in).
TEST_P(ControlLogInFlood, PamsDelayAfterAFailureIsAPauseAndRefusalsAreSummarised) {
  const std::string delayModule = pamFailDelayModule();
  if (delayModule.empty()) GTEST_SKIP() << "pam_faildelay.so is not installed";
  if (ranInChild({"auth optional " + delayModule + " delay=2000000"})) return;
  setList("CanCreate", {currentAccount()});
  log();
  cvclient::ClientOptions quick = options();
  quick.timeoutSeconds = 10;
  LoginThrottle::instance().mvForget();
  {
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    const auto begin = std::chrono::steady_clock::now();
    std::thread wrong([&] {
      hr = controlLogIn(quick, currentAccount(), "wrong");
      done = true;
    });
    int paused = 0;
    while (!done.load() && paused == 0) {
      paused = server_->miGetPausedConversations();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    wrong.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(hr, E_KESH_LOGIN_FAILED);
    EXPECT_GE(paused, 1) << "PAM's delay after the failure was slept on the conversation's thread";
    // PAM's delay is randomised around what was asked (2 s): at least half of it.
    EXPECT_GE(took, 0.9) << "the delay after the failure was not waited";
    std::printf("one wrong log-in answered after %.2f s, paused meanwhile: %s\n", took, paused ? "yes" : "no");
  }
  constexpr int kConnections = 16, kAddresses = 8;
  constexpr auto kFlood = std::chrono::seconds(6);
  const uint64_t startsBefore = plat::foreignThreadStarts();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0}, admitted{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kConnections; ++i)
    flood.emplace_back([&, i] {
      cvclient::ClientOptions o = quick;
      o.sourceAddress = "127.0.0." + std::to_string(30 + i % kAddresses);
      while (std::chrono::steady_clock::now() - start < kFlood) {
        admitted += controlLogIn(o, currentAccount(), "guess") == S_OK;
        ++answered;
      }
    });
  int threads = 0;
  while (std::chrono::steady_clock::now() - start < kFlood) {
    threads = std::max(threads, server_->miGetConnectionThreads());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(admitted.load(), 0);
  const int lines = logged(" refused with ");
  EXPECT_LE(lines, 2) << answered.load() << " refusals";
  // Each wrong log-in looks its account up and checks its password through the system's
  // libraries, on a stack of their size: threads of such calls are reused (a few for the
  // flood), not started per call (two or more per log-in).
  const uint64_t starts = plat::foreignThreadStarts() - startsBefore;
  EXPECT_LE(starts, static_cast<uint64_t>(answered.load())) << "threads of foreign calls started per call";
  std::printf(
      "%d wrong control log-ins answered; at most %d conversation threads at once; %d refusal lines; %llu threads of "
      "foreign calls started\n",
      answered.load(), threads, lines, static_cast<unsigned long long>(starts));
}

INSTANTIATE_TEST_SUITE_P(Current, ControlLogInFlood, ::testing::Values(Scheme{false, true}), schemeName);

// The most threads of this process of each name the server gives its threads, as the
// kernel lists them, sampled every 2 ms while it lives: the conversation pool's
// ("connection"), the foreign calls' ("foreign call"), and all of the process's. A new
// thread bears its creator's name until it names itself (a thread of foreign calls
// started by a conversation's thread is a "connection" for a moment): a thread counts
// under its name when the sample before found it under that name too.
class ThreadCensus {
 public:
  ThreadCensus() : sampler_([this] { sample(); }) {}
  ~ThreadCensus() { mvStop(); }
  void mvStop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  int connection = 0, foreign = 0, all = 0;

 private:
  void sample() {
    std::map<std::string, std::string> before;  // thread id: name, of the last sample
    while (!stop_.load()) {
      int a = 0, c = 0, f = 0;
      std::map<std::string, std::string> now;
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ++a;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const std::string id = task.path().filename().string();
        auto it = before.find(id);
        if (it != before.end() && it->second == name) {
          c += name == "connection";
          f += name == "foreign call";
        }
        now.emplace(id, std::move(name));
      }
      before = std::move(now);
      connection = std::max(connection, c);
      foreign = std::max(foreign, f);
      all = std::max(all, a);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Floods of wrong log-ins at a small bound of conversation threads (16, one accept
// thread per listener): most of the flood's log-ins pause (their account's turn, the
// delay after failures, a 102 log-in's wait for its client's key) and go on after it,
// many at once. A conversation that goes on waits for a place within the bound as a
// new one does, ahead of the new ones queued: the conversation pool's threads (the
// kernel's list of this process's threads, by name) stay within MaxConnectionThreads
// and the accept loops' room beside it (16 + 2 x 2), and the threads of the system's
// calls (PAM, account look-ups) within their own bound; every wrong log-in is answered
// as wrong (none cut, none left waiting), and a new client's identify, 4 KiB get and the
// administrator's control log-in succeed while the flood goes on. (Before, each
// conversation that went on after its pause took a thread beside the bound: the pool
// reached twice the bound, and each PAM call another thread beside that.)
class ControlLogInFloodAtTheBound : public ControlLogInFlood {
 protected:
  static constexpr DWORD kBound = 16, kListenThreads = 1;
  void configure() override {
    ControlLogInFlood::configure();
    setServerDword("MaxConnectionThreads", kBound);
    setServerDword("ListenThreads", kListenThreads);
  }
};

TEST_P(ControlLogInFloodAtTheBound, WrongLogInsKeepTheServersThreadsWithinItsBound) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  // The vault's log-ins (102) check system accounts' passwords through PAM too.
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 8), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey + "\\WinUsers", "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({currentAccount()})),
            ERROR_SUCCESS);
  ASSERT_EQ(ghSetSqlCredentials(kVault, "vaultsql", "sql-secret"), S_OK);
  const Bytes document = pattern(4096, 7);
  {
    cvclient::FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  cvclient::ClientOptions quick = options();
  quick.timeoutSeconds = 10;
  const struct {
    const char* what;
    std::function<HRESULT(const cvclient::ClientOptions& o, const std::string& account)> guess;
  } floods[] = {
      {"control log-in (136)",
       [&](const cvclient::ClientOptions& o, const std::string& account) { return controlLogIn(o, account, "guess"); }},
      {"vault log-in (102)",
       [](const cvclient::ClientOptions& o, const std::string& account) {
         cvclient::LoginClient client(o);
         return client.SimpleConnect(kVault, account, "guess", false);
       }},
  };
  // The pool's threads: the conversations' bound and a listener's accept loops beside it.
  const int poolBound = static_cast<int>(kBound + 2 * (kListenThreads + 1));
  uint64_t allResumesQueued = 0;
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    LoginThrottle::instance().mvForget();
    constexpr int kConnections = 48, kAddresses = 8, kAccounts = 6;
    constexpr auto kFlood = std::chrono::seconds(4);
    ThreadCensus census;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> answered{0}, admitted{0}, cut{0};
    std::atomic<HRESULT> firstCut{S_OK};
    std::atomic<int64_t> longestMs{0};
    const uint64_t closedBefore = server_->mullGetClosedStalls();
    const uint64_t resumesBefore = server_->mullGetQueuedResumes();
    std::vector<std::thread> flood;
    for (int i = 0; i < kConnections; ++i)
      flood.emplace_back([&, i] {
        // The flood gives up sooner than its accounts' turns and delays may take.
        cvclient::ClientOptions o = quick;
        o.timeoutSeconds = 3;
        o.sourceAddress = "127.0.0." + std::to_string(30 + i % kAddresses);
        const std::string account = "guessed" + std::to_string(i % kAccounts);
        while (std::chrono::steady_clock::now() - start < kFlood) {
          const auto begin = std::chrono::steady_clock::now();
          const HRESULT hr = f.guess(o, account);
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
          for (int64_t most = longestMs.load();
               ms.count() > most && !longestMs.compare_exchange_weak(most, ms.count());) {
          }
          ++answered;
          admitted += hr == S_OK;
          if (hr != S_OK && hr != E_KESH_LOGIN_FAILED && cut++ == 0) firstCut = hr;
        }
      });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered.load() < kConnections && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("during the flood, round " + std::to_string(round));
      HRESULT hr = E_FAIL;
      cvclient::LoginClient identify(quick);
      EXPECT_EQ(identify.Identify(kVault), S_OK) << identify.last().text;
      cvclient::FileClient get(quick);
      cvclient::FileRequest r = request(7);
      r.revision = 1;
      r.versionUid = 701;
      const std::string back = outPath();
      hr = get.GetFile(r, cvclient::LocalSink{-1, back});
      EXPECT_EQ(hr, S_OK) << get.last().text;
      if (hr == S_OK) {
        EXPECT_EQ(readBytes(back), document);
      }
      EXPECT_EQ(controlLogIn(quick, currentAccount(), kPassword), S_OK) << "the administrator's control log-in";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFlood) << "the rounds did not run during the flood";
    for (std::thread& t : flood) t.join();
    census.mvStop();
    EXPECT_EQ(admitted.load(), 0);
    // Conversations went on after their pauses at the bound, and none waited long for
    // its thread (the flood's own log-ins may wait out their accounts' turns and delays
    // past their 3 s: cut, each counted).
    const uint64_t closed = server_->mullGetClosedStalls() - closedBefore;
    const uint64_t resumesQueued = server_->mullGetQueuedResumes() - resumesBefore;
    allResumesQueued += resumesQueued;
    EXPECT_LT(server_->mullGetLongestResumeWaitMs(), 5000u)
        << "a conversation waited long for its thread after its pause";
    EXPECT_GT(answered.load(), kConnections);
    EXPECT_LE(census.connection, poolBound) << "conversation threads above the bound";
    EXPECT_LE(census.foreign, static_cast<int>(plat::kMostForeignThreads));
    std::printf(
        "%s: %d wrong log-ins answered (the longest in %lld ms), %d cut (the first 0x%08x), %llu closed to make "
        "room; %llu went on after a pause through the queue (the longest wait %llu ms); at most %d conversation "
        "threads (bound %d), %d threads of foreign calls, %d threads in the process\n",
        f.what, answered.load(), static_cast<long long>(longestMs.load()), cut.load(),
        static_cast<uint32_t>(firstCut.load()), static_cast<unsigned long long>(closed),
        static_cast<unsigned long long>(resumesQueued),
        static_cast<unsigned long long>(server_->mullGetLongestResumeWaitMs()), census.connection, poolBound,
        census.foreign, census.all);
  }
  EXPECT_GT(allResumesQueued, 0u) << "no conversation went on after a pause at the bound";
}

INSTANTIATE_TEST_SUITE_P(Current, ControlLogInFloodAtTheBound, ::testing::Values(Scheme{false, true}), schemeName);

// Without the test's work, command 146 answers that the upgrade is not available.
// cvctl as an administrator meets it: a vault that does not exist is refused with the
// server's text and exit 1 (remove said "vault Nope removed" and folder printed an
// empty line, both with exit 0); info with a name the settings file does not hold says
// where the vault's properties are read; what exists is printed as before.
TEST_P(ControlLogin, ControlToolRefusesWhatIsNotThereWithItsCause) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const std::string missing = "The specified vault does not exist on this Corvane.";
  struct Case {
    const char* command;
    int exitStatus;
    std::string output;  // the whole output, or with `part` a piece of it
    bool part;
  };
  const Case cases[] = {
      {"remove Nope", 1, "cvctl: remove failed: " + missing, true},
      {"folder Nope", 1, "cvctl: folder failed: " + missing, true},
      {"exists Nope", 1, "does not exist\n", false},
      {"info T Description", 1, "cvctl properties get T NAME...", true},
      {"properties get T Description", 0, "Description=\n", false},
      {"folder T", 0, "<local>\\Vaults\n", false},
      // A listing without its folder, or of a folder the server does not have, says so.
      {"vaults", 2, "cvctl: vaults needs a FOLDER: vaults live in folders such as \"<local>\\Vaults\"", true},
      {"folders", 2, "cvctl: folders needs a FOLDER", true},
      {"vaults '<local>\\Nope'", 1, "cvctl: there is no folder \"<local>\\Nope\" on the server", true},
      {"folders 'Elsewhere'", 1, "cvctl: there is no folder \"Elsewhere\" on the server", true},
      {"folders '<local>'", 0, "Vaults\n", false},
      // What the help offers for info is what info reads.
      {"info T FileVersion", 0, "FileVersion=", true},
  };
  for (const Case& c : cases) {
    std::string out;
    const int status =
        plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                               shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                               shellQuoted(currentAccount()) + " --password-fd 0 " + c.command,
                           &out);
    EXPECT_EQ(status, c.exitStatus) << c.command << ": " << out;
    if (c.part) {
      EXPECT_NE(out.find(c.output), std::string::npos) << c.command << ": " << out;
      EXPECT_EQ(out.find("removed"), std::string::npos) << c.command << ": " << out;
    } else {
      EXPECT_EQ(out, c.output) << c.command;
    }
  }
  std::string vaults;
  EXPECT_EQ(plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                   shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                                   shellQuoted(currentAccount()) + " --password-fd 0 vaults '<local>\\Vaults'",
                               &vaults),
            0);
  EXPECT_EQ(vaults, "T\n");
}

// The upgrade (146) answers the id of its work at once, and the work is listed (147);
// for an identifier no vault has, the work ends failed.
TEST_P(ControlLogin, UpgradeAnswersTheIdOfItsWork) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  const auto lines =
      run({loginStep(136, currentAccount(), kPassword), cmd(146, std::string(32, '0')), cmd(147, u32(0xFF))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  ASSERT_EQ(lines[2].substr(0, 8), "146 0 0 ") << lines[2];
  ASSERT_EQ(lines[2].size(), 16u) << lines[2];
  const std::vector<uint8_t> idBytes = fromHex(lines[2].substr(8));
  const long id = static_cast<long>(idBytes[0] | idBytes[1] << 8 | idBytes[2] << 16 | idBytes[3] << 24);
  EXPECT_EQ(lines[3], "147 0 0 " + u32(static_cast<uint32_t>(id)));
  const WorkDataRecord done =
      awaitWork(id, [](const WorkDataRecord& d) { return (d.state & (WS_Done | WS_Failed)) != 0; });
  EXPECT_EQ(done.state, WS_Failed);
  EXPECT_NE(done.log.find("Failed to upgrade vault \"\"!"), std::string::npos) << done.log;
}

// Commands whose settings a vault lacks answer so: the directory synchronisation's run
// now (168) of a vault without directory settings starts nothing and answers the work id
// 0, and the wait for another server's run (170) answers 0 with nothing to wait for (no
// synchronisation of the vault on this server). The replication test (158) of a replicated
// vault with a server that no link of this server leads to answers 0 with a failed test
// (E_ZLC_COULD_NOT_REPLICATE) and the text of a test that could not download; the test
// against a real second server is the replication tests' (TwoServers).
TEST_P(ControlLogin, CommandsOfAVaultWithoutTheirSettingsAnswerSo) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", 1),
            ERROR_SUCCESS);
  log();
  const auto lines = run({loginStep(159, currentAccount(), kPassword), cmd(168, u32(1) + u32(2) + textArg(kVault)),
                          cmd(170, u32(3) + u32(4) + textArg(kVault)), cmd(158, u32(2) + textArg(kVault))});
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "168 0 0 " + u32(0));
  EXPECT_EQ(lines[3], "170 0 0 -");
  EXPECT_EQ(logged("Directory synchronisation is not available on this server"), 0);
  ASSERT_EQ(lines[4].substr(0, 8), "158 0 0 ");
  const std::vector<uint8_t> reply = fromHex(lines[4].substr(8));
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(static_cast<uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24),
            static_cast<uint32_t>(E_ZLC_COULD_NOT_REPLICATE));
  EXPECT_EQ(plat::utf16ToUtf8(plat::utf16leUnits(reply.data() + 8, reply.size() - 8)),
            "The target server cannot download from the source server!");
}

// The directory synchronisation's link to another server of a vault is a control
// connection: logged in, it asks the names-not-known request (169) and tells of a run
// (170) on the running server, which has no directory configured: 169 fails with its
// code and 170 answers 0 (nothing of the vault's synchronisation to wait for here), so
// in the names round that server counts as knowing every name and nothing may go. A refused log-in is a server reached
// that refuses; a port where nothing listens is a server not reached.
TEST_P(ControlLogin, SyncServerLinkAsksAnotherServerOverTheControlConnection) {
  if (ranInChild()) return;
  setList("CanAttachTo", {currentAccount()});
  log();
  const auto logInWith = [this](const std::string& password) {
    return [this, password](cvclient::ControlClient& connection) {
      uint32_t rights = 0;
      return connection.mhLogin(currentAccount(), password, "", false, rights);
    };
  };
  ControlSyncServerLink link(options(), logInWith(kPassword));
  const SyncServer other{2, "127.0.0.1", port_};
  const SyncServerReply names = link.mvAskNamesNotKnown(other, true, kVault, "amy\nbob\n");
  EXPECT_TRUE(names.reached);
  EXPECT_NE(names.result, S_OK);
  const SyncServerReply told = link.mvTellSyncStarted(other, 1, 5, kVault);
  EXPECT_TRUE(told.reached);
  EXPECT_EQ(told.result, S_OK);
  EXPECT_TRUE(gvNamesNoServerKnows(1, {{1, "self", 0}, other}, {{"amy", "CORP"}}, false, kVault, {}, link).empty());

  ControlSyncServerLink refused(options(), logInWith("wrong"));
  const SyncServerReply wrong = refused.mvTellSyncStarted(other, 1, 5, kVault);
  EXPECT_TRUE(wrong.reached);
  EXPECT_EQ(wrong.result, E_KESH_LOGIN_FAILED);

  const SyncServerReply nobody = link.mvTellSyncStarted({3, "127.0.0.1", plat::testing::freePort()}, 1, 5, kVault);
  EXPECT_FALSE(nobody.reached);
}

// The administrators' command reads a replicated vault's schedules again: a row entered
// in the vault database since the start is read at once (one it cannot use says so in
// the log, naming the row), without a restart of the server.
TEST_P(ControlLogin, AdministratorReloadsTheReplicationSchedulesOfAVault) {
  if (ranInChild()) return;
  setList("CanAttachTo", {currentAccount()});
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", 1),
            ERROR_SUCCESS);
  log();
  sql("INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration)"
      " SELECT 5, server_id, 99, 'at noon', 0 FROM cv_servers;");
  std::string out;
  const int status =
      plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                             shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                             shellQuoted(currentAccount()) + " --password-fd 0 reload-replication " + kVault + " 2>&1",
                         &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "replication schedules and servers of vault " + kVault + " read again\n");
  EXPECT_GE(logged("Replication schedule 5 of vault '" + kVault + "' is left out: its schedule text 'at noon'"), 1);
}

// Log-ins of the control connection, good and bad, and the commands that change
// something leave one line each in the server's log (the event log) with the account
// and the peer address and how they ended; commands that only read leave none, and no
// password appears.
TEST_P(ControlLogin, LogInsAndAdministrativeActionsAreAudited) {
  if (ranInChild()) return;
  setList("CanCreate", {currentAccount()});
  log();
  auto code = [](HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return std::string(text);
  };
  const std::string peer = " from 127.0.0.1";
  const std::string by = " by '" + currentAccount() + "'" + peer;
  const std::string second = "<local>\\Vaults\\Audit";
  const auto lines =
      run({loginStep(136, currentAccount(), "wrong"), loginStep(136, currentAccount(), kPassword),
           cmd(131, textArg(second) + textArg("Description") + textArg("Audited")),
           cmd(133, textArg("Audit") + textArg("Description") + textArg("Changed")),
           cmd(130, textArg("Audit") + textArg("Description")), cmd(131, textArg(second) + textArg("") + textArg("")),
           cmd(150, u32(4711)), cmd(129, textArg("Audit"))});
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  const struct {
    std::string head, tail;  // one line begins with head and holds tail
    char kind;
  } expected[] = {
      {"Control connection log-in of '" + currentAccount() + "'" + peer,
       "refused with " + code(E_KESH_LOGIN_FAILED) +
           ": the password was not accepted: the password was wrong for that account",
       'W'},
      {"Control connection log-in of '" + currentAccount() + "'" + peer, ": rights attach, create.", 'I'},
      {"Install vault '" + second + "'" + by, ": done.", 'I'},
      {"Set vault properties 'Audit' (Description)" + by, ": done.", 'I'},
      {"Install vault '" + second + "'" + by, ": failed with " + code(E_ZLC_VAULT_EXISTS), 'W'},
      {"Delete work 4711" + by, ": done.", 'I'},
      {"Remove vault 'Audit'" + by, ": done.", 'I'},
  };
  const auto entries = log().entries();
  for (const auto& e : expected) {
    int n = 0;
    for (const RecordingHost::Entry& entry : entries)
      n += entry.kind == e.kind && entry.message.rfind(e.head, 0) == 0 &&
           entry.message.find(e.tail) != std::string::npos;
    EXPECT_EQ(n, 1) << e.kind << " " << e.head << " ... " << e.tail;
  }
  // The read of the vault's information (130) is not an administrative action.
  EXPECT_EQ(logged(" by '" + currentAccount() + "'"), 5);
  for (const RecordingHost::Entry& entry : entries) EXPECT_EQ(entry.message.find(kPassword), std::string::npos);
  // The right password of an account on neither list: the line says which of the two
  // refused it.
  setList("CanCreate", {});
  run({loginStep(136, currentAccount(), kPassword)});
  EXPECT_EQ(logged("refused with " + code(E_KESH_LOGIN_FAILED) +
                   ": the password was right, but the account is on neither CanCreate nor CanAttachTo"),
            1);
  // A name this computer has no account of: the line says so, not that a password was wrong.
  run({loginStep(136, "no-such-account-66", "whatever")});
  EXPECT_EQ(
      logged("Control connection log-in of 'no-such-account-66'" + peer + " refused with " + code(E_KESH_LOGIN_FAILED) +
             ": the password was not accepted: this computer has no account of that name"),
      1);
}

// The names-not-known command (169) answers from the directory and the vault's lists:
// groups the catalog or the account database knows and users the lists allow (an
// account of this computer, a listed directory user, a member of a listed domain group,
// nested ones too) are left out of the answer. When the directory cannot be asked, or
// the lists cannot be read, no name is guessed at: the command fails with its code and
// a log line, and the asking server learns nothing wrong.
TEST_P(ControlLogin, NamesNotKnownAnswerFromTheDirectory) {
  if (ranInChild()) return;
  setList("CanAttachTo", {currentAccount()});
  log();
  plat::testing::TestDirectory directory;
  std::string out;
  ASSERT_TRUE(directory.start()) << directory.log();
  ASSERT_TRUE(directory.populateStandard(&out) && directory.populateGroupSet(&out)) << out;
  const std::string base = plat::testing::TestDirectory::baseDn();
  const std::string service = "cn=svc-corvane,ou=Service," + base;
  ASSERT_TRUE(gbConfigureTestCatalog(directory.uri(), service, "svc-pw-10", {"CORVANE=" + base}));
  const std::string winUsers = std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "UseDefaultUsers", 0),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, winUsers, "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({currentAccount(), "CORVANE\\asmith"})),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, winUsers, "GroupsList", REG_MULTI_SZ,
                              plat::toMultiString({"CORVANE\\all engineering"})),
            ERROR_SUCCESS);
  const std::string localGroup = plat::testing::outputOf("id -gn 2>/dev/null | tr -d '\\n'");
  ASSERT_FALSE(localGroup.empty());
  auto answer = [](const std::string& line, const std::string& code) -> std::string {
    if (line.rfind(code + " 0 0 ", 0) != 0) return "<" + line + ">";
    const std::vector<uint8_t> reply = fromHex(line.substr(code.size() + 5));
    if (reply.size() < 4) return "<short>";
    return plat::utf16ToUtf8(plat::utf16leUnits(reply.data() + 4, reply.size() - 4));
  };
  const std::string groups = "Engineers\nno such group\nR/D\n" + localGroup + "\nCORVANE\\staff users\n*\n";
  const std::string users =
      currentAccount() + "\nasmith\njdoe@corvane.test\nbjones\nmgarcia\nnobody-here\ncwhite\na*\n";
  auto lines = run({loginStep(159, currentAccount(), kPassword), cmd(169, u32(0) + textArg(kVault) + textArg(groups)),
                    cmd(169, u32(1) + textArg(kVault) + textArg(users))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(answer(lines[2], "169"), "*\nno such group\n");
  // The names in the set's order (letter case aside).
  EXPECT_EQ(answer(lines[3], "169"), "a*\ncwhite\nmgarcia\nnobody-here\n");

  // A vault whose lists cannot be read, and a directory that cannot be reached.
  lines =
      run({loginStep(159, currentAccount(), kPassword), cmd(169, u32(1) + textArg("NoSuchVault") + textArg(users))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "169 0 " + word(E_ZLC_CANT_READ_REGISTRY));
  directory.stop();
  lines = run({loginStep(159, currentAccount(), kPassword), cmd(169, u32(0) + textArg(kVault) + textArg(groups)),
               cmd(169, u32(1) + textArg(kVault) + textArg("mgarcia\n"))});
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "169 0 " + word(E_FAIL));
  EXPECT_EQ(lines[3], "169 0 " + word(E_FAIL));
  EXPECT_EQ(logged("The directory could not be asked for the user 'mgarcia'."), 1);
}

// ---------------------------------------------------------------------------------------
// The control command table (protocol/ControlCommandTable.h) against the running server.

// A command whose argument is too large for the caller: refused at its header, the
// answer word ends the step ("CODE WORD"); accepted (status 0), its argument is refused
// for its size and read off ("CODE 0 WORD"), so nothing runs and the connection goes on.
std::string probe(int code) { return cmd(code, "", "\"declare\":" + std::to_string(SCConnection::kSmallArgument + 1)); }

// Every row's right is the one the server has always demanded, and the server demands
// it: without a log-in the rows that need a right are refused with E_KESH_NOT_LOGGED_IN
// and the others accepted (their large argument then refused as before any log-in); an
// account on the attach list is refused the rows that need the create right and
// accepted the others (their large argument then refused by a spent budget).
TEST_P(ControlLogin, EveryRowOfTheCommandTableNeedsTheRightTheServerDemands) {
  if (ranInChild()) return;
  setList("CanAttachTo", {kOther});
  setList("CanCreate", {currentAccount()});
  SCConnection::gvSetArgumentBudgetForTests(1);
  struct Reset {
    ~Reset() { SCConnection::gvSetArgumentBudgetForTests(0); }
  } reset;
  const std::string notIn = word(E_KESH_NOT_LOGGED_IN), denied = word(E_KESH_PERMISSION_DENIED);
  const std::string spent = word(E_OUTOFMEMORY);
  std::vector<std::string> anonymous, anonymousLines = {"open 0 0"};
  std::vector<std::string> attach = {loginStep(136, kOther, kOtherPassword)};
  std::vector<std::string> attachLines = {"open 0 0", "136 0 0 " + u32(kControlAttachRight)};
  // The rights the server has always demanded, written out here: the table's rows and
  // the server must both keep them (every other command needs the create right).
  const std::set<int32_t> noRight = {118, 123, 125, 126, 134, 136, 138, 140, 156, 157, 159};
  const std::set<int32_t> attachRight = {130, 132, 144, 158, 160, 167, 169, 170};
  for (const ControlCommand& source : ControlCommandTable::rows()) {
    ControlCommand row = source;
    row.rights = noRight.count(row.code) ? 0 : attachRight.count(row.code) ? kControlAttachRight : kControlCreateRight;
    EXPECT_EQ(source.rights, row.rights) << "the row of command " << row.code;
    const std::string code = std::to_string(row.code);
    if (row.code == Op_SCLogin || row.code == Op_SCLoginIgnoreRights || row.code == Op_SCClose) {
      // A log-in's record follows its argument, and the close ends the conversation:
      // the peer leaves once the command is accepted.
      EXPECT_EQ(run({cmd(row.code, "", "\"skip_args\":true,\"leave\":true")}),
                (std::vector<std::string>{"open 0 0", row.rights == 0 ? "left" : code + " " + notIn}));
      continue;
    }
    anonymous.push_back(probe(row.code));
    anonymousLines.push_back(code + (row.rights == 0 ? " 0 " : " ") + notIn);
    attach.push_back(probe(row.code));
    attachLines.push_back(code + ((row.rights & kControlCreateRight) != 0 ? " " + denied : " 0 " + spent));
  }
  EXPECT_EQ(run(anonymous), anonymousLines);
  EXPECT_EQ(run(attach), attachLines);
  // Every control command has its row (117-170 but the unassigned 119 and 145).
  EXPECT_EQ(ControlCommandTable::rows().size(), 52u);
}

// A row whose handler is missing (withheld here through the test hook) is accepted,
// then refused with E_ZLC_INVALID_OPERATION and no reply, with one error line naming
// it; the connection goes on. A code that is no control command is refused alike but
// leaves no line, so that anybody cannot fill the log.
TEST_P(ControlConnection, ARowWithoutItsHandlerIsRefusedWithALine) {
  log();
  const std::string invalid = word(E_ZLC_INVALID_OPERATION);
  const std::string line = "Control command Op_SCGetServerName (134) from 127.0.0.1 refused: the server has no handler";
  ControlHandlers::gvWithholdHandlerForTests(Op_SCGetServerName, true);
  const auto withheld = run({cmd(134), cmd(119), cmd(123, textArg(kVault))});
  ControlHandlers::gvWithholdHandlerForTests(Op_SCGetServerName, false);
  EXPECT_EQ(withheld, (std::vector<std::string>{"open 0 0", "134 0 " + invalid, "119 0 " + invalid, "123 0 0 -"}));
  int errors = 0;
  for (const RecordingHost::Entry& e : log().entries())
    errors += e.kind == 'E' && e.code == E_ZLC_INVALID_OPERATION && e.message.rfind(line, 0) == 0;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(logged("(119) from"), 0);
  // Given back, the command runs again.
  const auto lines = run({cmd(134)});
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1].substr(0, 8), "134 0 0 ");
}

// A users-file write (142) holds archive folder 0, where the users file lies, as other
// writers of the vault's folders do: sent while a move of that folder holds it, it waits
// (and says so in the log) and goes on when the move ends; the move, for its part, waits
// for a write that runs (vaultdb/ArchiveHold.h), so that no write lands between its copy
// and the old folder's deletion.
TEST_P(ControlLogin, AUsersFileWriteWaitsForAMoveOfFolderZero) {
  if (ranInChild()) return;
  log();
  setList("CanAttachTo", {currentAccount()});
  setList("CanCreate", {currentAccount()});
  ArchiveMoveHold move;
  ASSERT_TRUE(move.acquire(kVault, 10000, 0));
  cvclient::ControlClient control(options());
  ASSERT_EQ(control.mhOpen(), S_OK);
  uint32_t rights = 0;
  ASSERT_EQ(control.mhLogin(currentAccount(), kPassword, "", false, rights), S_OK);
  std::future<HRESULT> setup = std::async(std::launch::async, [&] { return control.mhSetupReplicatedUsers(kVault); });
  const bool waited = awaitCondition([&] { return goArchiveHoldState(kVault).waiting == 1; }, 20000);
  move.release();
  const HRESULT written = setup.get();
  EXPECT_TRUE(waited) << "the users-file write did not wait for the move of folder 0";
  EXPECT_EQ(logged("waits for the move of the vault's archive folder 0"), 1);
  // The write's own answer comes after the move (whatever it is: this vault's users are
  // not set up for a copy, which the write refuses on its own grounds).
  EXPECT_NE(written, E_ZLC_SOCKET_CLOSED) << control.mzLastText();
}

INSTANTIATE_TEST_SUITE_P(Current, ControlLogin, ::testing::Values(Scheme{false, true}), schemeName);

// The order in which stalls make room, with 12 conversation threads.
class MakingRoom : public ControlLogin {
 protected:
  static constexpr DWORD kThreads = 12;
  void configure() override {
    ControlLogin::configure();
    setList("CanCreate", {currentAccount()});
    setServerDword("MaxConnectionThreads", kThreads);
  }
};

// 40 addresses each hold one user listing (103) whose client sends its key one byte
// every 100 ms, so that its waits stay young (the attacker chooses how long a stall
// looks; a log-in's (102) wait for its key holds no thread at all, SlowLogInClientsTest),
// and from the 11th on each new one comes while every thread is taken: each closes a
// stall to make room. Every one closed is an attacker's half-open conversation: the
// administrator's control session, logged in and idle since before the attack, answers
// its next command, and a 16 MiB download whose reader paused meanwhile ends whole.
// (Taken by the age of their waits, the session and the download, the longest waits of
// the address that holds the most, go first.)
TEST_P(MakingRoom, HalfOpenConversationsGoBeforeALoggedInSessionAndATransfer) {
  if (ranInChild()) return;
  const Bytes document = pattern(16 << 20, 9);
  {
    cvclient::FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  cvclient::ControlClient admin(options());
  ASSERT_EQ(admin.mhOpen(), S_OK) << admin.mzLastText();
  uint32_t rights = 0;
  ASSERT_EQ(admin.mhLogin(currentAccount(), kPassword, "", false, rights), S_OK) << admin.mzLastText();

  // The download's reader pauses after its first MiB until the attack is over.
  std::mutex lock;
  std::condition_variable changed;
  bool paused = false, resume = false;
  Bytes got;
  HRESULT downloaded = E_FAIL;
  std::thread download([&] {
    cvclient::FileClient get(options());
    cvclient::FileRequest r = request(7);
    r.revision = 1;
    r.versionUid = 701;
    downloaded = get.GetFileInto(r, [&](const uint8_t* bytes, size_t count) {
      got.insert(got.end(), bytes, bytes + count);
      std::unique_lock<std::mutex> hold(lock);
      if (got.size() >= (1u << 20) && !paused) {
        paused = true;
        changed.notify_all();
        changed.wait(hold, [&] { return resume; });
      }
      return S_OK;
    });
  });
  auto letItGoOn = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      resume = true;
    }
    changed.notify_all();
    download.join();
  };
  bool began = false;
  {
    std::unique_lock<std::mutex> hold(lock);
    began = changed.wait_for(hold, std::chrono::seconds(30), [&] { return paused; });
  }
  // The session and the download both wait on their client.
  const bool stalled = began && awaitCondition([&] { return server_->miGetStalledConversations() >= 2; }, 30000);
  if (!stalled) letItGoOn();
  ASSERT_TRUE(began) << "the download did not begin";
  ASSERT_TRUE(stalled) << "the session and the download do not wait on their client";

  // The attackers: a user listing's header, then its key one byte at a time.
  struct Attacker {
    int socket;
    size_t sent = 0;
  };
  std::vector<Attacker> attackers;
  std::mutex attackersLock;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const uint8_t length[4] = {0, 1, 0, 0};  // a key of 256 bytes, never all sent
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> hold(attackersLock);
        for (Attacker& a : attackers) {
          uint8_t sink[4096];
          while (::recv(a.socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
          const uint8_t byte = a.sent < 4 ? length[a.sent] : 0;
          if (::send(a.socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++a.sent;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  CHeader header = cvclient::gBuildHeader(Op_GetUsers, request(7), 0);
  const uint64_t closedBefore = server_->mullGetClosedStalls();
  constexpr int kAttackers = 40;
  uint64_t turnedAway = 0;
  for (int i = 0; i < kAttackers; ++i) {
    const std::string from = "127.0.0." + std::to_string(100 + i);
    const int s = plat::testing::connectTo(static_cast<uint16_t>(port_), from.c_str());
    ASSERT_GE(s, 0) << from;
    try {
      CWinSocket socket(s);
      header.mvSendHeader(socket, 5);
    } catch (const CWinSocketException&) {
    }
    // Its conversation has begun (its status word came), or the server turned it away,
    // before the next one comes.
    uint8_t word[4];
    if (::recv(s, word, sizeof word, MSG_WAITALL) != static_cast<ssize_t>(sizeof word)) ++turnedAway;
    std::lock_guard<std::mutex> hold(attackersLock);
    attackers.push_back({s});
  }
  // A while of trickling with every thread taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  trickle.join();
  const uint64_t closed = server_->mullGetClosedStalls() - closedBefore;
  // Every attacker was answered (its status word, or turned away) before the next came,
  // so each one past the pool found room; the server made that room by closing stalls.
  EXPECT_GE(closed, 1u) << "the attack did not make the server make room; " << turnedAway << " turned away";

  std::string name;
  EXPECT_EQ(admin.mhGetServerName(name), S_OK) << "the logged-in session was closed: " << admin.mzLastText();
  letItGoOn();
  EXPECT_EQ(downloaded, S_OK) << "the download was cut at " << got.size() << " bytes";
  EXPECT_TRUE(got == document) << got.size() << " bytes came";
  for (const Attacker& a : attackers) ::close(a.socket);
  std::printf("%llu half-open conversations closed to make room\n", static_cast<unsigned long long>(closed));
}

INSTANTIATE_TEST_SUITE_P(Current, MakingRoom, ::testing::Values(Scheme{false, true}), schemeName);

INSTANTIATE_TEST_SUITE_P(Current, ControlConnection, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
