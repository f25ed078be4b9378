// The connection of the vault dialogs to a server's control connection: the readers of
// its list answers (tables), the connection manager over a scripted server (one
// connection per computer whatever the case of its name, a cancelled log-in), and the
// log-in flow against a real server (CorvaneService started for the case, its PAM
// log-ins through pam_wrapper): a right already held, a log-in through the dialog, a
// refused then cancelled dialog, a log-in that lacks the right, and a user name typed as
// name@domain.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include "ComputerName.h"
#include "IZLControl.h"
#include "RegistryKeys.h"
#include "accounts/LdapProbe.h"
#include "accounts/LdapSettings.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "vault/RemoteServer.h"
#include "vault/RemoteServerManager.h"
#include "vault/VaultLogin.h"
#include "vault/VaultLoginDialog.h"
#include "vault/VaultLoginEditorsDialogs.h"
#include "vault/VaultSettings.h"
#include "vault/VaultSettingsDialog.h"

namespace {

using namespace gui::accounts;
using namespace gui::vault;
using gui::Answer;
using gui::testing::ScriptedPrompter;

// ---- list answers ----

struct RunsCase {
  const char* name;
  std::string answer;
  // The three lists run in parallel: run i covers the lines first[i] to last[i], counted from 0
  // and both included.
  std::vector<std::string> bases;
  std::vector<int> first, last;
};

TEST(RemoteServerLists, ArchiveRunsGroupConsecutiveSubArchivesByTheirFolder) {
  std::string sixteen;
  for (int n = 0; n < 16; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "%s%x\n", n < 6 ? "/srv/a/" : n < 12 ? "/srv/b/" : "/mnt/c/", n);
    sixteen += line;
  }
  // Grouping looks only at neighbouring lines: in "back to a folder", /a/ returns after /b/ and
  // gets a third run instead of joining the first. An empty answer is valid and yields no runs.
  const RunsCase cases[] = {
      {"two folders", "/srv/A/0\n/srv/A/1\n/data/B/2\n", {"/srv/A/", "/data/B/"}, {0, 2}, {1, 2}},
      {"drive letters", "C:\\A\\0\nC:\\A\\1\nD:\\B\\2\n", {"C:\\A\\", "D:\\B\\"}, {0, 2}, {1, 2}},
      {"no final newline", "/srv/A/0\n/srv/A/1", {"/srv/A/"}, {0}, {1}},
      {"digit earlier in the path", "/srv/v10/0\n/srv/v10/1\n", {"/srv/v10/"}, {0}, {1}},
      {"upper-case digits",
       "/srv/X/0\n/srv/X/1\n/srv/X/2\n/srv/X/3\n/srv/X/4\n/srv/X/5\n/srv/X/6\n/srv/X/7\n"
       "/srv/X/8\n/srv/X/9\n/srv/X/A\n",
       {"/srv/X/"},
       {0},
       {10}},
      {"sixteen in three folders", sixteen, {"/srv/a/", "/srv/b/", "/mnt/c/"}, {0, 6, 12}, {5, 11, 15}},
      {"back to a folder", "/a/0\n/b/1\n/a/2\n", {"/a/", "/b/", "/a/"}, {0, 1, 2}, {0, 1, 2}},
      {"empty answer", "", {}, {}, {}},
  };
  for (const RunsCase& c : cases) {
    ArchiveRuns runs;
    std::string problem;
    ASSERT_TRUE(parseArchiveRuns(c.answer, runs, problem)) << c.name << ": " << problem;
    EXPECT_EQ(runs.bases, c.bases) << c.name;
    EXPECT_EQ(runs.first, c.first) << c.name;
    EXPECT_EQ(runs.last, c.last) << c.name;
  }
  ArchiveRuns runs;
  std::string problem;
  EXPECT_FALSE(parseArchiveRuns("/srv/A/0\n/srv/A/x\n", runs, problem));
  EXPECT_NE(problem.find("line 1"), std::string::npos) << problem;
}

// A separator ends an item rather than announcing another, so "a\b" and "a\b\" both give two items
// and an empty text gives none. An empty item between two separators is kept: "x\n\ny\n" has
// three.
TEST(RemoteServerLists, ListsAndDestinations) {
  struct {
    std::string text;
    char separator;
    std::vector<std::string> items;
  } lists[] = {
      {"a\\b", '\\', {"a", "b"}},         {"a\\b\\", '\\', {"a", "b"}}, {"a", '\\', {"a"}}, {"", '\\', {}},
      {"x\n\ny\n", '\n', {"x", "", "y"}},
  };
  for (const auto& c : lists) EXPECT_EQ(splitEndedList(c.text, c.separator), c.items) << c.text;
  EXPECT_EQ(splitNewlineAnswer("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitNewlineAnswer("a\nb"), (std::vector<std::string>{"a", "b"}));

  // The folder is the destination plus the index as an upper-case hexadecimal digit, so 10 becomes
  // A and 15 becomes F. A separator already at the end is not doubled, and a destination with a
  // drive letter gets a backslash.
  struct {
    std::string destination;
    int index;
    std::string folder;
  } moves[] = {
      {"/srv/store", 10, "/srv/store/A"},      {"/srv/store/", 15, "/srv/store/F"}, {"E:\\Store\\", 15, "E:\\Store\\F"},
      {"D:\\Archives", 10, "D:\\Archives\\A"}, {"/srv/store", 0, "/srv/store/0"},
  };
  for (const auto& m : moves) EXPECT_EQ(subArchiveDestination(m.destination, m.index), m.folder) << m.destination;
}

// ---- the manager over a scripted server ----

// A server whose answers the case sets; counts what it is asked.
struct ScriptedServer final : RemoteServer {
  // Kept outside the server because the manager receives the servers as unique pointers. The case
  // can read the totals of all connections made by one factory, and the counts must outlive those
  // servers.
  struct Counts {
    int connects = 0, logins = 0, replications = 0;
    std::string host;
    std::string lastUser, lastDomain;
  };
  explicit ScriptedServer(Counts& counts) : counts_(counts) {}
  HRESULT connect(const std::string& host, int) override {
    ++counts_.connects;
    counts_.host = host;
    return S_OK;
  }
  // The right password with a non-empty user sets held, which then stays set, so later log-ins on
  // this connection succeed whatever they pass. An attempt with an empty user, or a wrong password
  // before that, is refused.
  HRESULT login(const std::string& user, const std::string& password, const std::string& domain) override {
    ++counts_.logins;
    counts_.lastUser = user;
    counts_.lastDomain = domain;
    if (!user.empty() && password == "right") held = true;
    return held ? S_OK : E_KESH_LOGIN_FAILED;
  }
  // S_FALSE is a success code too, so SUCCEEDED() cannot tell a missing right from a held one; the
  // caller has to compare with S_OK.
  HRESULT checkRights(int) override { return held ? S_OK : S_FALSE; }
  HRESULT resourceName(std::string& name) override {
    name = "server";
    return S_OK;
  }
  // Never fails, so an error from the manager's replicateVault() in these cases was decided by the
  // manager before it asked the server.
  HRESULT replicateVault(const std::string&) override {
    ++counts_.replications;
    return S_OK;
  }
  // Belongs to one connection: a second server from the same factory starts without a log-in.
  bool held = false;
  Counts& counts_;
};

// A log-in dialog that types the attempts of its script, in order, then answers `end`
// (1 when an attempt was taken).
struct ScriptedLoginDialog final : VaultLoginDialogRunner {
  struct Attempt {
    QString user, password, domain;
  };
  std::vector<Attempt> attempts;
  // The result when no attempt was taken. The cases use 2 for a cancelled dialog, while 0 goes
  // with the permission-denied row of the real-server table.
  int end = 2;
  int shown = 0;
  std::vector<int> answers;
  QString resource;
  // Stops at the first attempt that is taken, so answers holds one entry per attempt really made,
  // and later attempts in the script stay unused.
  int run(VaultLoginCallback& callback) override {
    ++shown;
    resource = callback.resourceName();
    for (const Attempt& a : attempts) {
      answers.push_back(callback.verifyAttempt(a.user, a.password, a.domain));
      if (answers.back() == VaultLogin::kTaken) return 1;
    }
    return end;
  }
};

TEST(RemoteServerManagerTest, OneConnectionPerComputerWhateverTheCaseOfItsName) {
  ScriptedServer::Counts counts;
  ScriptedLoginDialog dialog;
  dialog.attempts = {{"admin", "right", ""}};
  int made = 0;
  RemoteServerManager manager(
      [&] {
        // The factory runs once per new connection, so made tells a reused connection from a fresh
        // one.
        ++made;
        return std::make_unique<ScriptedServer>(counts);
      },
      kRightsCreate, &dialog, nullptr);
  // The first call connects and shows the dialog. The second differs only in the case of the name
  // and must reuse that connection, so all three counts below stay at 1.
  ASSERT_EQ(manager.connect("FILESERVER", 3030), S_OK);
  ASSERT_EQ(manager.connect("fileserver", 3030), S_OK);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(counts.connects, 1);
  EXPECT_EQ(dialog.shown, 1);
  EXPECT_EQ(manager.userName(), "admin");
  // Another port is another connection.
  ASSERT_EQ(manager.connect("fileserver", 3031), S_OK);
  EXPECT_EQ(made, 2);
  // This computer, by name or by the empty name, is reached on the loopback address.
  ASSERT_EQ(manager.connect("", 3030), S_OK);
  // The server is given the loopback address, while the manager still reports this computer by its
  // own name.
  EXPECT_EQ(counts.host, "127.0.0.1");
  EXPECT_EQ(manager.connectedComputer(), ComputerName::gzGetName());
  // Being connected is not enough: until setVault() has named a vault, replication is refused as
  // an invalid argument.
  EXPECT_EQ(manager.replicateVault(), E_INVALIDARG);
  manager.setVault("Demo");
  EXPECT_EQ(manager.replicateVault(), S_OK);
}

// The only attempt is refused, and the dialog then ends with 2. The manager must report the
// cancellation and drop the connection, so that replication afterwards fails with E_FAIL.
TEST(RemoteServerManagerTest, ACancelledLogInLeavesNothingConnected) {
  ScriptedServer::Counts counts;
  ScriptedLoginDialog dialog;
  dialog.attempts = {{"admin", "wrong", ""}};
  dialog.end = 2;
  RemoteServerManager manager([&] { return std::make_unique<ScriptedServer>(counts); }, kRightsCreate, &dialog,
                              nullptr);
  EXPECT_EQ(manager.connect("fileserver", 3030), E_KESH_CANCELLED_BY_USER);
  EXPECT_FALSE(manager.connected());
  EXPECT_EQ(dialog.answers, std::vector<int>{VaultLogin::kRefused});
  EXPECT_EQ(manager.replicateVault(), E_FAIL);
  // Without a dialog the silent check's refusal is the result.
  RemoteServerManager silent([&] { return std::make_unique<ScriptedServer>(counts); }, kRightsCreate, nullptr, nullptr);
  // The same server gives a different code here: the refused log-in itself, not a cancellation,
  // since nobody was asked.
  EXPECT_EQ(silent.connect("fileserver", 3030), E_KESH_LOGIN_FAILED);
}

// ---- the log-in flow against a real server ----

const std::string kBin = CV_BIN_DIR;
// Handed to pam_wrapper when the server starts, so it need not be the account's real password on
// this machine.
const char* kSystemPassword = "Vault-dlg-pw-1";

// Tests the condition before the deadline, so one that already holds returns at once, even with a
// timeout of 0. The steady clock keeps the limit independent of changes to the system time.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using plat::testing::currentAccount;

// A server on a state root of its own with the vault Demo, as ./scripts/run.sh sets one
// up, whose PAM log-ins go through pam_wrapper with this account's password above.
class RealServer {
 public:
  // Each step builds on the one before: registry, component registration, vault, PAM stack, then
  // the service. A failed step returns false at once.
  bool start(std::string& why, const std::string& installOptions = "") {
    port_ = plat::testing::freePort();
    std::string error;
    if (plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error) != ERROR_SUCCESS) {
      why = error;
      return false;
    }
    // Written after the import, so that values from the file cannot replace the free ports chosen
    // for this run.
    plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", port_);
    plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "BroadcastPort", plat::testing::freePort());
    setRights({currentAccount()}, {});
    plat::resetRegistryForTests();
    const std::string rootArg = " --root " + plat::testing::shellQuoted(root_.path());
    // The output is discarded, so a failure is reported by a fixed text. The install command below
    // sends both of its streams to why instead.
    if (plat::testing::run(kBin + "/cvregsvr" + rootArg + " " + kBin + "/libCorvaneModule.so " + kBin +
                           "/libZLControlService.so >/dev/null") != 0) {
      why = "cvregsvr failed";
      return false;
    }
    // The vault path holds angle brackets and backslashes, which the shell would interpret without
    // the quoting.
    if (plat::testing::run(kBin + "/cvvault" + rootArg + " install " + installOptions + " --register-root " +
                               plat::testing::shellQuoted("Vaults=" + root_.path() + "/vaults") + " " +
                               plat::testing::shellQuoted("<local>\\Vaults\\Demo") + " 2>&1",
                           &why) != 0)
      return false;
    plat::resetRegistryForTests();
    plat::testing::PamWrapperStack stack;
    if (!plat::testing::writePamWrapperStack(pam_.path(), "corvane", {{currentAccount(), kSystemPassword}}, stack)) {
      why = "cannot write the PAM stack";
      return false;
    }
    std::vector<std::string> environment;
    // rfind() from position 0 can match only at the start, so this is a prefix test: entries that
    // begin with the marker are left out.
    for (const std::string& e : stack.environment)
      if (e.rfind(plat::testing::kPamWrapperMarker, 0) != 0) environment.push_back(e);
    // Points the service at the same state root that the tools above received as --root.
    environment.push_back("CORVANE_ROOT=" + root_.path());
    environment.push_back("NOTIFY_SOCKET=");
    err_ = root_.path() + "/server.err";
    if (!server_.Start(kBin + "/CorvaneService", {"-Service"}, environment, root_.path() + "/server.out", err_))
      return false;
    // A started process is not yet a listening one; without this wait the first connection could
    // come too early. On a timeout the service's error output becomes the reason.
    if (!waitUntil([&] { return plat::testing::portAcceptsConnections(port_); })) {
      why = "the server does not listen: " + readText(err_);
      return false;
    }
    return true;
  }
  // Asks the service to stop and waits up to 20 seconds, while its state root and PAM files still
  // exist.
  ~RealServer() {
    server_.Signal(SIGTERM);
    server_.Wait(20000);
  }
  // Who may create and who may attach vaults (read at every log-in).
  static void setRights(const std::vector<std::string>& create, const std::vector<std::string>& attach) {
    // Replaces the whole list, so an empty vector takes the right from everybody. The running
    // server needs no restart, which lets one case change the rights between its rows.
    plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                      plat::toMultiString(create));
    plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanAttachTo", "UsersList", REG_MULTI_SZ,
                      plat::toMultiString(attach));
  }
  int port() const { return port_; }
  const std::string& root() const { return root_.path(); }

 private:
  // Members are destroyed in reverse order, so the child process object goes before the two
  // directories the service works in.
  plat::testing::TempStateRoot root_;
  plat::testing::TempDir pam_;
  plat::testing::Child server_;
  std::string err_;
  uint16_t port_ = 0;
};

// The real connection, counting the log-ins it is asked for (the hook of these cases).
struct CountingServer final : RemoteServer {
  explicit CountingServer(int& logins) : inner(ControlRemoteServer::localOptions()), logins_(logins) {}
  HRESULT connect(const std::string& host, int port) override {
    // When the factory has already connected and logged in, connecting again is skipped, so the
    // flow meets the existing log-in.
    return connectedBefore ? S_OK : inner.connect(host, port);
  }
  HRESULT login(const std::string& user, const std::string& password, const std::string& domain) override {
    // Counts only log-ins made through this wrapper. The factory's preparatory log-in goes
    // straight to inner and is left out.
    ++logins_;
    return inner.login(user, password, domain);
  }
  HRESULT checkRights(int kind) override { return inner.checkRights(kind); }
  HRESULT resourceName(std::string& name) override { return inner.resourceName(name); }
  HRESULT replicateVault(const std::string& vault) override { return inner.replicateVault(vault); }
  ControlRemoteServer inner;
  bool connectedBefore = false;
  int& logins_;
};

TEST(VaultLoginFlow, AgainstTheServersControlConnection) {
  RealServer server;
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const QString computer = QString::fromStdString(ComputerName::gzGetName());
  const QString user = QString::fromStdString(currentAccount());
  struct Row {
    const char* name;
    // The manager below asks for kRightsCreate, so an account with only attachRight can log in but
    // lacks the right that is checked.
    bool createRight, attachRight;  // the account's lists
    bool heldBefore;                // the connection logged in before the check
    std::vector<ScriptedLoginDialog::Attempt> attempts;
    int dialogEnd;
    HRESULT result;
    int dialogsShown;
    std::vector<int> answers;
    int logins;  // log-ins asked of the server by the flow (the silent one included)
  };
  // Two log-ins mean the silent one and then the dialog's attempt; a right already held needs
  // neither. In "logged in without the right" the password is correct, but the missing right still
  // makes the attempt kRefused, and ending with 0 gives E_KESH_PERMISSION_DENIED. The last row
  // types a domain that does not fit, so it succeeds only if the part after the @ is used.
  const Row rows[] = {
      {"right held: no dialog, no log-in", true, false, true, {}, 2, S_OK, 0, {}, 0},
      {"log-in needed: the dialog's attempt",
       true,
       false,
       false,
       {{user, kSystemPassword, ""}},
       2,
       S_OK,
       1,
       {VaultLogin::kTaken},
       2},
      {"a wrong password, then cancel",
       true,
       false,
       false,
       {{user, "not-the-password", ""}},
       2,
       E_KESH_CANCELLED_BY_USER,
       1,
       {VaultLogin::kRefused},
       2},
      {"logged in without the right",
       false,
       true,
       false,
       {{user, kSystemPassword, ""}},
       0,
       E_KESH_PERMISSION_DENIED,
       1,
       {VaultLogin::kRefused},
       2},
      {"name@domain overrides the domain field",
       true,
       false,
       false,
       {{user + "@" + computer, kSystemPassword, "ELSEWHERE.EXAMPLE"}},
       2,
       S_OK,
       1,
       {VaultLogin::kTaken},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before the connection below, because the rights are read at the log-in.
    RealServer::setRights(row.createRight ? std::vector<std::string>{currentAccount()} : std::vector<std::string>{},
                          row.attachRight ? std::vector<std::string>{currentAccount()} : std::vector<std::string>{});
    int logins = 0;
    ScriptedLoginDialog dialog;
    dialog.attempts = row.attempts;
    dialog.end = row.dialogEnd;
    ScriptedPrompter prompter;
    RemoteServerManager manager(
        [&]() -> std::unique_ptr<RemoteServer> {
          auto remote = std::make_unique<CountingServer>(logins);
          if (row.heldBefore) {
            // Prepares the held log-in on the inner connection, before the manager sees the
            // server.
            remote->inner.connect("127.0.0.1", server.port());
            remote->inner.login(currentAccount(), kSystemPassword, "");
            remote->connectedBefore = true;
          }
          return remote;
        },
        kRightsCreate, &dialog, &prompter);
    const HRESULT hr = manager.connect(ComputerName::gzGetName(), server.port());
    EXPECT_EQ(hr, row.result) << std::hex << hr;
    EXPECT_EQ(dialog.shown, row.dialogsShown);
    EXPECT_EQ(dialog.answers, row.answers);
    EXPECT_EQ(logins, row.logins);
    // A refused or cancelled flow must leave no connection behind, whichever way it ended.
    EXPECT_EQ(manager.connected(), SUCCEEDED(row.result));
    // Refusals are answered inside the log-in dialog, so no row may raise a separate message.
    EXPECT_TRUE(prompter.asked.empty());
    // The dialog names the server as the system's hostname(1) does.
    if (row.dialogsShown) {
      // The command's output ends with a newline, which the resource name lacks.
      EXPECT_EQ(dialog.resource.toStdString() + "\n", plat::testing::outputOf("hostname"));
    }
    if (SUCCEEDED(hr)) {
      manager.setVault("Demo");
      EXPECT_EQ(manager.replicateVault(), S_OK);
    }
  }
}

// The replication step of a replicated vault against the real server: the log-in dialog
// on the offscreen platform takes the administrator's password, and the server is asked
// to replicate the vault's settings.
TEST(VaultReplication, ReplicatedVaultLogsInThroughTheDialogFirst) {
  RealServer server;
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  // Marks Demo as replicated; the step under test is meant for such vaults only.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Demo", "Replicate", "1"),
            ERROR_SUCCESS);
  plat::ComPtr<IZLControl> control;
  // Comes after the server's start, which registered the component's library in this state root.
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ZLControl, control)));
  ScriptedPrompter prompter;
  VaultLoginDialogRunnerQt dialog;
  int shown = 0;
  // Plays the administrator: it fills in the fields of the real dialog and submits them. The
  // counter shows below that one dialog was enough.
  dialog.onShown = [&](VaultLoginDialog& d) {
    ++shown;
    d.userField()->setText(QString::fromStdString(currentAccount()));
    d.passwordField()->setText(QString::fromLatin1(kSystemPassword));
    // Taken before the attempt, while the typed fields are still on display; an empty result means
    // no picture was saved.
    EXPECT_FALSE(gui::testing::saveScreenshot(d, QStringLiteral("vault-login-dialog-server")).isEmpty());
    d.attempt();
  };
  RemoteServerManager manager([] { return std::make_unique<ControlRemoteServer>(ControlRemoteServer::localOptions()); },
                              kRightsCreate, &dialog, &prompter);
  // The vault type is 0, and the null argument leaves the settings without a change notice.
  VaultSettings settings("Demo", 0, prompter, nullptr);
  EXPECT_TRUE(settings.replicateSettings(VaultSettings::serverOf(control.get()), manager));
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(manager.connected());
  EXPECT_EQ(manager.userName(), currentAccount());
  EXPECT_TRUE(prompter.asked.empty());
  control = {};
}

// What the issue asks of the configuration program, with the project's own log-in
// client as the judge: the administrator opens Demo's settings, clears "Use default
// login type", picks the directory (whose settings editor tests them against the
// directory and stores them for the vault), presses OK, and a directory user then logs
// in to Demo with cvlogin; a wrong password does not.
TEST(VaultDirectoryLogin, AdministratorSwitchesDemoToTheDirectory) {
  plat::testing::TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string out;
  ASSERT_TRUE(directory.populateStandard(&out)) << out;
  plat::testing::TempDir files;
  const std::string sqlPassword = files.path() + "/sql-password";
  // The temporary stream closes at the end of the statement, so the password is on disk before the
  // install command reads the file.
  std::ofstream(sqlPassword) << "Sql-pw-9\n";
  RealServer server;
  std::string why;
  ASSERT_TRUE(
      server.start(why, "--sql-user corvane-demo --sql-password-file " + plat::testing::shellQuoted(sqlPassword)))
      << why;
  plat::ComPtr<IZLControl> control;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ZLControl, control)));

  const std::string base = plat::testing::TestDirectory::baseDn();
  ScriptedPrompter prompter;
  VaultLoginEditorsDialogs editors(prompter);
  int directoryEdits = 0;
  std::vector<gui::Prompt> ldapPrompts;
  // Replaces the settings window of the directory editor with a scripted one. Its return value
  // tells the login settings whether the directory was really configured.
  editors.directoryEditor = [&](const std::string& vault) {
    // The directory settings of the vault, as its dialog fills them in: the
    // service account, its context and password, where users are looked for. The
    // throwaway directory offers no TLS, so the administrator allows a plain bind.
    ++directoryEdits;
    const std::string key = gzVaultLdapUsersKey(vault);
    // Stored under the same key the editor works on, and before mvLoad(), so it is in place when
    // the editor reads its settings.
    EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "AllowPlainBind", 1), ERROR_SUCCESS);
    ScriptedPrompter ldapPrompter;
    LdapSettingsEditor editor(key, ldapPrompter);
    editor.mvLoad();
    editor.mvSetServer("127.0.0.1");
    editor.mvSetPort(std::to_string(directory.port()));
    editor.mvSetUserName("svc-corvane");
    editor.mvSetUserContext("ou=Service," + base);
    editor.mvSetPassword("svc-pw-10");
    // mvAddContext() takes its input from this field, so the field has to be filled first.
    editor.contextToAdd = "ou=People," + base;
    editor.mvAddContext();
    EXPECT_TRUE(editor.mbTest());  // "Test settings..."
    const bool saved = editor.mbOk();
    // Copied out because the prompter is local to this function. The check for exactly one prompt
    // later shows that the test reported its success and that saving raised no further message.
    ldapPrompts = ldapPrompter.asked;
    EXPECT_TRUE(saved);
    return saved;
  };
  int notices = 0;
  VaultSettingsContext context;
  context.vault = "Demo";
  context.control = control.get();
  // Returns true, as a notice that was delivered; the counter later proves that pressing OK sent
  // exactly one.
  context.notify = [&] {
    ++notices;
    return true;
  };
  {
    // The inner block destroys the dialog before the results are checked and the client logs in.
    VaultSettingsDialog dialog(context, prompter, editors);
    dialog.show();
    dialog.tabs()->setCurrentIndex(1);
    VaultLoginSettingsPage* login = dialog.loginPage();
    ASSERT_TRUE(login->useDefaultTypeBox()->isChecked());
    // click() does nothing on a disabled button, and the type buttons are enabled only when the
    // state offers a choice. The default is therefore cleared before the directory is picked.
    login->useDefaultTypeBox()->click();
    login->typeButton(VaultLoginType::Directory)->click();
    // click() runs its handlers before it returns, so the editor has already finished here.
    EXPECT_EQ(directoryEdits, 1);
    EXPECT_TRUE(login->typeButton(VaultLoginType::Directory)->isChecked());
    EXPECT_FALSE(gui::testing::saveScreenshot(dialog, QStringLiteral("vault-settings-login-directory")).isEmpty());
    // Takes the same path as the OK button; the result is Accepted only if the presenter could
    // save.
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(prompter.asked.empty());
  ASSERT_EQ(ldapPrompts.size(), 1u);
  EXPECT_EQ(ldapPrompts[0].text, QStringLiteral("The settings entered are valid."));
  control = {};

  // Ends with a space so that the subcommand and its options can be appended.
  const std::string cvlogin =
      kBin + "/cvlogin --host 127.0.0.1 --port " + std::to_string(server.port()) + " --vault Demo ";
  const std::string alice = files.path() + "/alice-password";
  std::ofstream(alice) << "alice-pw-2\n";
  std::string said;
  // The exit code decides and the text confirms it. Both output streams go into said, so a failure
  // shows what the client reported.
  ASSERT_EQ(plat::testing::run(
                cvlogin + "login --user asmith --password-file " + plat::testing::shellQuoted(alice) + " 2>&1", &said),
            0)
      << said;
  EXPECT_NE(said.find("user 'asmith' logged in to vault 'Demo'"), std::string::npos) << said;
  const std::string wrong = files.path() + "/wrong-password";
  std::ofstream(wrong) << "not-alice\n";
  // Same user and vault with another password: the refusal shows that the success above depended
  // on the password and not merely on a known name.
  EXPECT_NE(plat::testing::run(
                cvlogin + "login --user asmith --password-file " + plat::testing::shellQuoted(wrong) + " 2>&1", &said),
            0)
      << said;
}

}  // namespace
