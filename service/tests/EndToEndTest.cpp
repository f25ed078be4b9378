// The real service program with the real server library, on a state root made as
// scripts/run.sh makes one (the first-run settings, the components registered, the
// vault Demo installed with the vault tool): the vault's database opened at start-up,
// a discovery answer on the loopback address, and an orderly stop on SIGTERM with the
// shutdown messages in the event log store; and a file added to Demo by the file
// command, a process of its own, and read back byte for byte in both key-exchange
// schemes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "DemoRoot.h"
#include "LsaPasswordStore.h"
#include "TestHelpers.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/ChildServer.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/TestKdc.h"

using namespace svctest;

namespace {

std::string pythonDiscover(uint16_t port) {
  std::string code =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)\n"
      "d=bytearray(512); d[3]=8\n"
      "s.sendto(bytes(d),(\"127.0.0.1\"," +
      std::to_string(port) +
      "))\n"
      "r,_=s.recvfrom(2048)\n"
      "sys.stdout.write(\"%d %d\" % (len(r), int.from_bytes(r[4:6],\"little\")))\n";
  std::string out;
  plat::testing::run("python3 -c " + plat::testing::shellQuoted(code), &out);
  return out;
}

TEST(EndToEnd, FirstRunSettingsDiscoveryAndOrderlyStop) {
  plat::testing::TempStateRoot root;
  uint16_t port = plat::testing::freePort();
  prepareDemoRoot(root.path(), port, [] {
    // Level 16 shows the replication thread's lines, so the settings-changed control is seen.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                                "EventLogLevel", 16),
              ERROR_SUCCESS);
  });
  if (HasFatalFailure()) return;

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"},
                            {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET="}, out, err));
  auto entries = [] {
    std::vector<plat::EventLogEntry> e;
    plat::eventLogRead("VelloranCorvaneLog", e);
    return e;
  };
  auto hasMessage = [&](const std::string& text) {
    for (const auto& e : entries())
      if (!e.strings.empty() && e.strings[0].find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return hasMessage("Started listening on"); }, 10000)) << readText(err);
  EXPECT_TRUE(waitUntil([&] { return hasMessage("Opened the database of vault 'Demo'"); }, 10000)) << readText(err);
  std::ifstream database(root.path() + "/vaults/Demo/Demo.sqlite");
  EXPECT_TRUE(database.good());

  EXPECT_EQ(pythonDiscover(port), "516 " + std::to_string(port));

  service.Signal(SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return hasMessage("Replicating setting changes."); }, 5000));
  // The notice is confirmed by one information line that says what is done and for how
  // many vaults.
  EXPECT_TRUE(waitUntil([&] { return hasMessage("Settings changed notice received:"); }, 5000));
  EXPECT_TRUE(hasMessage("(1 vault registered)."));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
  EXPECT_TRUE(hasMessage("Stopped accepting new requests."));
  bool shutdownCategory = false;
  for (const auto& e : entries()) {
    if (!e.strings.empty() && e.strings[0] == "Stopped accepting new requests.") shutdownCategory = e.category == 2;
    EXPECT_NE(e.type, EVENTLOG_ERROR_TYPE) << (e.strings.empty() ? "" : e.strings[0]);
  }
  EXPECT_TRUE(shutdownCategory);
}

// The server as ./scripts/run.sh leaves it, with the key-exchange scheme given, and the
// file command adding 100 MiB to Demo and reading them back.
class EndToEndScheme : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEndScheme, FileCommandAddsAndGetsBackOneHundredMiB) {
  const bool oldScheme = GetParam();
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  prepareDemoRoot(root.path(), port, [oldScheme] {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                                "BroadcastPort", plat::testing::freePort()),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Cryptography",
                                "UseOldCrypt", oldScheme ? 1 : 0),
              ERROR_SUCCESS);
  });
  if (HasFatalFailure()) return;
  const std::string bin = CV_BIN_DIR;

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"},
                            {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET="}, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);

  // 100 MiB of bytes that are not all alike, made by another program.
  const std::string original = root.path() + "/original.bin", back = root.path() + "/back.bin";
  ASSERT_EQ(plat::testing::run("head -c 104857600 /dev/urandom > " + plat::testing::shellQuoted(original)), 0);
  const std::string cvfile =
      bin + "/cvfile --host 127.0.0.1 --port " + std::to_string(port) + (oldScheme ? " --old-crypt" : "") + " ";
  std::string said;
  ASSERT_EQ(plat::testing::run(cvfile + "add --vault Demo --file-id 4242 --name big.bin " +
                                   plat::testing::shellQuoted(original) + " 2>&1",
                               &said),
            0)
      << said;
  ASSERT_EQ(plat::testing::run(cvfile + "get --vault Demo --file-id 4242 --revision 1 --uid 77 " +
                                   plat::testing::shellQuoted(back) + " 2>&1",
                               &said),
            0)
      << said;
  EXPECT_EQ(
      plat::testing::run("cmp -s " + plat::testing::shellQuoted(original) + " " + plat::testing::shellQuoted(back)), 0);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
}

// What a user and an administrator do with a server started as ./scripts/run.sh starts
// it: the own user Admin of Demo (its password set by the vault tool) logs in with the
// log-in command and lists the users; a second client's event reaches a watching
// client. The notices are sent every second. `takenFirst` holds the first port tried
// with a listener of its own, as another program that took it before the service could.
void ownUserSession(bool takenFirst) {
  plat::testing::TempStateRoot root;
  const std::string sqlPasswordFile = root.path() + "/sql-password";
  ASSERT_EQ(plat::testing::run("printf 'Sql-pw-9\\n' > " + plat::testing::shellQuoted(sqlPasswordFile)), 0);
  plat::testing::ChildServer service(demoServiceSettings());
  const uint16_t firstPort = service.reservePort();
  prepareDemoRoot(
      root.path(), firstPort,
      [] {
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE,
                                    "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Notifications",
                                    "SendInterval", 1),
                  ERROR_SUCCESS);
      },
      "--sql-user corvane-demo --sql-password-file " + plat::testing::shellQuoted(sqlPasswordFile));
  if (::testing::Test::HasFatalFailure()) return;
  const std::string bin = CV_BIN_DIR, rootArg = " --root " + plat::testing::shellQuoted(root.path());
  const std::string passwordFile = root.path() + "/admin-password";
  ASSERT_EQ(plat::testing::run("printf 'Demo-Adm1n\\n' > " + plat::testing::shellQuoted(passwordFile)), 0);
  std::string said;
  ASSERT_EQ(plat::testing::run(bin + "/cvvault" + rootArg + " admin-password --password-file " +
                                   plat::testing::shellQuoted(passwordFile) + " 2>&1",
                               &said),
            0)
      << said;
  plat::resetRegistryForTests();

  // Another program's listener on the first port: it accepts connections, but it is not
  // the service.
  struct Holder {
    int fd = -1;
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  } holder;
  if (takenFirst) {
    holder.fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(holder.fd, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(firstPort);
    ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.fd, 8), 0);
  }
  ASSERT_TRUE(startDemoService(service, root.path(), {})) << service.failure();
  const uint16_t port = service.port();
  if (takenFirst) {
    EXPECT_NE(port, firstPort);
  }

  const std::string cvlogin = bin + "/cvlogin --host 127.0.0.1 --port " + std::to_string(port) + " --vault Demo ";
  const std::string asAdmin = "--user Admin --password-file " + plat::testing::shellQuoted(passwordFile);
  ASSERT_EQ(plat::testing::run(cvlogin + "login " + asAdmin + " 2>&1", &said), 0) << said;
  EXPECT_NE(said.find("user 'Admin' logged in to vault 'Demo'"), std::string::npos) << said;
  ASSERT_EQ(plat::testing::run(cvlogin + "users " + asAdmin + " 2>&1", &said), 0) << said;
  EXPECT_NE(said.find("Admin"), std::string::npos) << said;
  EXPECT_NE(plat::testing::run(cvlogin + "login --user Admin --password-file /dev/null 2>&1", &said), 0);

  // The watcher, a process of its own, waits for one notice; the poster is another.
  const std::string watched = root.path() + "/watch.txt";
  ASSERT_EQ(plat::testing::run("(" + cvlogin + "watch --event 3 --count 1 --wait 20 > " +
                               plat::testing::shellQuoted(watched) + " 2>&1 &)"),
            0);
  ASSERT_TRUE(waitUntil([&] { return readText(watched).find("registered") != std::string::npos; }, 10000))
      << readText(watched);
  ASSERT_EQ(plat::testing::run(cvlogin + "notify --event 3 --argument1 7 --argument2 8 2>&1", &said), 0) << said;
  EXPECT_TRUE(waitUntil([&] { return readText(watched).find("notice:") != std::string::npos; }, 10000));
  EXPECT_NE(readText(watched).find("notice: vault 'Demo' event 3 arguments 7 8"), std::string::npos)
      << readText(watched);
  EXPECT_EQ(service.terminateAndWait(std::chrono::milliseconds(20000)), 0) << readText(root.path() + "/err.txt");
}

TEST(EndToEnd, OwnUserLogsInListsUsersAndReceivesANotice) { ownUserSession(false); }

// The port the root was made with is taken by another program before the service binds
// it (ports are picked long before the bind, and other tests and programs take ports
// meanwhile): the service is started again on another port, and the session is served
// by it, not by the program on the first port.
TEST(EndToEnd, OwnUserIsServedWhenTheFirstPortWasTakenMeanwhile) { ownUserSession(true); }

// The administrator's command against a server started as ./scripts/run.sh starts it:
// the account running the tests is on the create list, as run.sh puts it; its system
// password is checked by PAM, here through pam_wrapper preloaded into the service. It
// logs in on the control connection, lists the vaults, installs a second vault and
// reads the event log.
TEST(EndToEnd, AdministratorInstallsAVaultAndReadsTheEventLog) {
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string me = pw->pw_name;
  prepareDemoRoot(root.path(), port, [&] {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                                "BroadcastPort", plat::testing::freePort()),
              ERROR_SUCCESS);
    ASSERT_EQ(
        plat::regSetValue(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\CanCreate",
                          "UsersList", REG_MULTI_SZ, plat::toMultiString({me})),
        ERROR_SUCCESS);
  });
  if (HasFatalFailure()) return;
  plat::testing::TempDir pam;
  plat::testing::PamWrapperStack stack;
  ASSERT_TRUE(plat::testing::writePamWrapperStack(pam.path(), "corvane", {{me, "Adm1n-system-pw"}}, stack));
  std::vector<std::string> environment = stack.environment;
  environment.push_back("CORVANE_ROOT=" + root.path());
  environment.push_back("NOTIFY_SOCKET=");

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"}, environment, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);

  const std::string passwordFile = root.path() + "/system-password";
  ASSERT_EQ(plat::testing::run("printf 'Adm1n-system-pw\\n' > " + plat::testing::shellQuoted(passwordFile)), 0);
  const std::string cvctl = std::string(CV_BIN_DIR) + "/cvctl --host 127.0.0.1 --port " + std::to_string(port) +
                            " --user " + plat::testing::shellQuoted(me) + " --password-fd 0 ";
  const std::string input = " < " + plat::testing::shellQuoted(passwordFile) + " 2>&1";
  std::string said;
  ASSERT_EQ(plat::testing::run(cvctl + "login" + input, &said), 0) << said;
  ASSERT_EQ(plat::testing::run(cvctl + "vaults '<local>\\Vaults'" + input, &said), 0) << said;
  EXPECT_NE(said.find("Demo"), std::string::npos) << said;
  ASSERT_EQ(plat::testing::run(cvctl + "install '<local>\\Vaults\\Second' --set 'Description=The second vault'" + input,
                               &said),
            0)
      << said;
  ASSERT_EQ(plat::testing::run(cvctl + "vaults '<local>\\Vaults'" + input, &said), 0) << said;
  EXPECT_NE(said.find("Second"), std::string::npos) << said;
  ASSERT_EQ(plat::testing::run(cvctl + "eventlog" + input, &said), 0) << said;
  EXPECT_NE(said.find("Started listening on"), std::string::npos) << said;
  // A wrong password gets no right.
  EXPECT_NE(plat::testing::run("echo wrong | " + std::string(CV_BIN_DIR) + "/cvctl --host 127.0.0.1 --port " +
                                   std::to_string(port) + " --user " + plat::testing::shellQuoted(me) +
                                   " --password-fd 0 install '<local>\\Vaults\\Third' --set Description=x 2>&1",
                               &said),
            0);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
}

// The status command of an account that may not enter the state root's folder (the
// service account's root, 0750, seen from an administrator's own account): the status
// is unknown and it says why (exit 4), never "not running" of a server that may run.
// Run as root, the command runs as nobody (root enters every folder); else the folder
// is closed to its owner too. A folder that is there but empty stays "no settings".
TEST(EndToEnd, StatusCommandOfAnAccountThatCannotReadTheStateRootSaysSo) {
  plat::testing::TempDir dir;
  const std::string closed = dir.path() + "/closed", empty = dir.path() + "/empty";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  ASSERT_TRUE(std::ofstream(closed + "/registry.db").good());
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix) GTEST_SKIP() << "setpriv is not installed";
  const std::string& as = *prefix;
  if (::geteuid() == 0)
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  else
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  const struct {
    const char* name;
    std::string root;
    std::string says;
    std::string never;
  } cases[] = {
      {"closed", closed, "server: unknown (this account cannot read the state root: Permission denied", "not running"},
      {"empty", empty, "settings: none", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_EQ(
        plat::testing::run(
            as + std::string(CV_BIN_DIR) + "/cvstatus --root " + plat::testing::shellQuoted(c.root) + " 2>&1", &said),
        4)
        << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find(c.never), std::string::npos) << said;
  }
  ::chmod(closed.c_str(), 0700);
}

// The status command on a state root that is not there (no settings, exit 4, nothing
// made), and on one set up as run.sh sets one up: not running (exit 3)
// before the start and after the stop, running (exit 0) with the service's process id
// while it runs; the port, the vault Demo with its database file, and the clients the
// service counts (a control connection held open).
TEST(EndToEnd, StatusCommandSaysWhetherTheServerRunsAndWhatItServes) {
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  prepareDemoRoot(root.path(), port, [] {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                                "BroadcastPort", plat::testing::freePort()),
              ERROR_SUCCESS);
  });
  if (HasFatalFailure()) return;
  const std::string command =
      std::string(CV_BIN_DIR) + "/cvstatus --root " + plat::testing::shellQuoted(root.path()) + " 2>&1";
  auto status = [&](std::string& said) { return plat::testing::run(command, &said); };
  const std::string served = "port: " + std::to_string(port);
  const std::string demo = "vaults: 1\n  Demo\tSQLite " + root.path() + "/vaults/Demo/Demo.sqlite\n";
  std::string said;
  // A state root that is not there: no settings (4), and the look does not make it.
  const std::string none = root.path() + "/none";
  EXPECT_EQ(plat::testing::run(
                std::string(CV_BIN_DIR) + "/cvstatus --root " + plat::testing::shellQuoted(none) + " 2>&1", &said),
            4)
      << said;
  EXPECT_NE(said.find("settings: none"), std::string::npos) << said;
  EXPECT_NE(::access(none.c_str(), F_OK), 0);
  EXPECT_EQ(status(said), 3) << said;
  EXPECT_NE(said.find("server: not running\n"), std::string::npos) << said;
  EXPECT_NE(said.find(served + " (when it runs)\n"), std::string::npos) << said;
  EXPECT_NE(said.find(demo), std::string::npos) << said;

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"},
                            {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET="}, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);
  // A client that stays connected: a control connection (spoken from the wire bytes by
  // the control peer of the server's tests) holding back half of a command's argument.
  Child peer;
  const std::string program = root.path() + "/peer.json", peerOut = root.path() + "/peer.out";
  std::ofstream(program) << R"([{"cmd":134,"args":"","declare":64,"send":16,"hold":true}])";
  ASSERT_TRUE(peer.Start(
      "/usr/bin/env",
      {"python3", std::string(CV_SOURCE_DIR) + "/core/tests/transfer/control_peer.py", std::to_string(port), program},
      {"LD_PRELOAD="}, peerOut, root.path() + "/peer.err"));
  ASSERT_TRUE(waitUntil([&] { return readText(peerOut).find("held\n") != std::string::npos; }, 10000))
      << readText(root.path() + "/peer.err");
  EXPECT_TRUE(
      waitUntil([&] { return status(said) == 0 && said.find("connected clients: 1\n") != std::string::npos; }, 10000))
      << said;
  EXPECT_NE(said.find("server: running (process " + std::to_string(service.pid()) + ")\n"), std::string::npos) << said;
  EXPECT_NE(said.find(served + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find(demo), std::string::npos) << said;
  peer.Signal(SIGUSR1);
  EXPECT_EQ(peer.Wait(10000), 0) << readText(root.path() + "/peer.err");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
  EXPECT_EQ(status(said), 3) << said;
  EXPECT_NE(said.find("server: not running\n"), std::string::npos) << said;
}

// A vault whose users live in a directory: Demo set up for the throwaway directory's
// users; one of them logs in with the log-in command and the list comes from there.
TEST(EndToEnd, DirectoryUserLogsInAndListsTheDirectorysUsers) {
  plat::testing::TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string said;
  ASSERT_TRUE(directory.populateStandard(&said)) << said;
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  const std::string sqlPasswordFile = root.path() + "/sql-password";
  ASSERT_EQ(plat::testing::run("printf 'Sql-pw-9\\n' > " + plat::testing::shellQuoted(sqlPasswordFile)), 0);
  const std::string server = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
  prepareDemoRoot(
      root.path(), port,
      [&] {
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "BroadcastPort", plat::testing::freePort()),
                  ERROR_SUCCESS);
        // The server-wide directory settings, which Demo uses (it has no users of its own).
        const std::string ldap = server + "\\LdapUsers";
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldap, "Uri", directory.ldapiUri()), ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldap, "Server", "127.0.0.1"), ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldap, "Username", "svc-corvane"), ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldap, "UserContext",
                                     "ou=Service," + plat::testing::TestDirectory::baseDn()),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, ldap, "Contexts", REG_MULTI_SZ,
                                    plat::toMultiString({"ou=People," + plat::testing::TestDirectory::baseDn()})),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "DefaultConnectType", 0x10), ERROR_SUCCESS);
        // The service account's password, in the state root's secret store.
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldap, "PWGuid", "0f000000-0000-4000-8000-000000000001"),
                  ERROR_SUCCESS);
        gvStorePrivateData("0f000000-0000-4000-8000-000000000001", "svc-pw-10");
      },
      "--sql-user corvane-demo --sql-password-file " + plat::testing::shellQuoted(sqlPasswordFile));
  if (HasFatalFailure()) return;
  const std::string bin = CV_BIN_DIR;
  plat::resetRegistryForTests();

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(bin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET="},
                            out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);

  const std::string passwordFile = root.path() + "/alice-password";
  ASSERT_EQ(plat::testing::run("printf 'alice-pw-2\\n' > " + plat::testing::shellQuoted(passwordFile)), 0);
  const std::string cvlogin = bin + "/cvlogin --host 127.0.0.1 --port " + std::to_string(port) + " --vault Demo ";
  const std::string asAlice = "--user asmith --password-file " + plat::testing::shellQuoted(passwordFile);
  ASSERT_EQ(plat::testing::run(cvlogin + "login " + asAlice + " 2>&1", &said), 0) << said << readText(err);
  EXPECT_NE(said.find("user 'asmith' logged in to vault 'Demo'"), std::string::npos) << said;
  ASSERT_EQ(plat::testing::run(cvlogin + "users " + asAlice + " 2>&1", &said), 0) << said;
  EXPECT_EQ(said, "Admin\nasmith\nbjones\ncwhite\nezola\njdoe\nstar*name\n");
  EXPECT_NE(plat::testing::run(cvlogin + "login --user asmith --password-file /dev/null 2>&1", &said), 0);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
}

// A vault of system accounts: a user of the test realm logs in with a Kerberos ticket
// and with its password, a local account with its system password (PAM through
// pam_wrapper in the service), and the user list answers.
TEST(EndToEnd, SystemAccountsLogInWithTicketsAndPasswords) {
  plat::testing::TestKdc kdc;
  ASSERT_TRUE(kdc.start()) << kdc.log();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string me = pw->pw_name;
  std::string said;
  ASSERT_TRUE(kdc.addPrincipal(me, "Me-krb-1", &said)) << said;
  ASSERT_TRUE(kdc.kinit(me, "Me-krb-1").ok);
  // The listings after a token exchange name the service "HOST/" and this computer's
  // full name.
  const std::string fullName = plat::testing::outputOf("hostname -f 2>/dev/null | tr -d '\\n'");
  ASSERT_TRUE(kdc.addRandomKeyPrincipal("HOST/" + fullName, &said)) << said;
  ASSERT_TRUE(kdc.keytab({"HOST/" + fullName}, kdc.serviceKeytab(), &said)) << said;
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  const std::string sqlPasswordFile = root.path() + "/sql-password";
  ASSERT_EQ(plat::testing::run("printf 'Sql-pw-9\\n' > " + plat::testing::shellQuoted(sqlPasswordFile)), 0);
  const std::string server = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
  prepareDemoRoot(
      root.path(), port,
      [&] {
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "BroadcastPort", plat::testing::freePort()),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "DefaultConnectType", 0x09), ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, server + "\\WinUsers", "UsersList", REG_MULTI_SZ,
                                    plat::toMultiString({me})),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, server, "DomainUserSPN",
                                     "HOST/" + plat::testing::TestKdc::serviceHost()),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, server, "KerberosKeytab", kdc.serviceKeytab()), ERROR_SUCCESS);
      },
      "--sql-user corvane-demo --sql-password-file " + plat::testing::shellQuoted(sqlPasswordFile));
  if (HasFatalFailure()) return;
  plat::testing::TempDir pam;
  plat::testing::PamWrapperStack stack;
  ASSERT_TRUE(plat::testing::writePamWrapperStack(pam.path(), "corvane", {{me, "Me-system-pw"}}, stack));
  std::vector<std::string> environment = stack.environment;
  for (const std::string& e : kdc.environment()) environment.push_back(e);
  environment.push_back("CORVANE_ROOT=" + root.path());
  environment.push_back("NOTIFY_SOCKET=");

  Child service;
  std::string out = root.path() + "/out.txt", err = root.path() + "/err.txt";
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"}, environment, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);

  std::string realmEnv;
  for (const std::string& e : kdc.environment()) realmEnv += plat::testing::shellQuoted(e) + " ";
  const std::string cvlogin = "env " + realmEnv + std::string(CV_BIN_DIR) + "/cvlogin --host 127.0.0.1 --port " +
                              std::to_string(port) + " --vault Demo ";
  ASSERT_EQ(plat::testing::run(cvlogin + "token-login --user " + me + " 2>&1", &said), 0) << said << readText(err);
  EXPECT_NE(said.find("with a Kerberos ticket"), std::string::npos) << said;
  EXPECT_NE(said.find("SQL user: corvane-demo"), std::string::npos) << said;
  const std::string realmPassword = root.path() + "/realm-password", systemPassword = root.path() + "/system-password";
  ASSERT_EQ(plat::testing::run("printf 'Me-krb-1\\n' > " + plat::testing::shellQuoted(realmPassword) +
                               "; printf 'Me-system-pw\\n' > " + plat::testing::shellQuoted(systemPassword)),
            0);
  ASSERT_EQ(plat::testing::run(cvlogin + "login --user " + me + "@" + plat::testing::TestKdc::realm() +
                                   " --password-file " + plat::testing::shellQuoted(realmPassword) + " 2>&1",
                               &said),
            0)
      << said;
  ASSERT_EQ(plat::testing::run(cvlogin + "users --user " + me + " --password-file " +
                                   plat::testing::shellQuoted(systemPassword) + " 2>&1",
                               &said),
            0)
      << said;
  EXPECT_EQ(said, "Admin\n" + me + "\n");
  // A listing after a token exchange: the account's groups, as `id` knows them.
  ASSERT_EQ(plat::testing::run(cvlogin + "user-groups " + me + " --user " + me + " 2>&1", &said), 0) << said;
  const std::string group = plat::testing::outputOf("id -gn | tr -d '\\n'");
  EXPECT_NE(said.find("\\" + group + "\n"), std::string::npos) << said;
  EXPECT_NE(plat::testing::run(cvlogin + "login --user " + me + " --password-file " +
                                   plat::testing::shellQuoted(realmPassword) + " 2>&1",
                               &said),
            0);  // the realm's password is not the system password
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
}

// A server started as run.sh starts it, with the current account on CanCreate (its
// system password through pam_wrapper), for the administrator's commands; the
// archive-move wait bound set to `moveWaitSeconds` (0: the default).
class AdministeredServer {
 public:
  void start(uint32_t moveWaitSeconds) {
    const uint16_t p = plat::testing::freePort();
    port = p;
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string me = pw->pw_name;
    const std::string server = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
    prepareDemoRoot(root.path(), p, [&] {
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "BroadcastPort", plat::testing::freePort()),
                ERROR_SUCCESS);
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE,
                                  "Software\\Quillmont\\Applications\\Halvane Tavrell\\Cryptography", "UseOldCrypt", 0),
                ERROR_SUCCESS);
      ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, server + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                                  plat::toMultiString({me})),
                ERROR_SUCCESS);
      if (moveWaitSeconds > 0) {
        ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, server, "ArchiveMoveWaitSeconds", moveWaitSeconds),
                  ERROR_SUCCESS);
      }
    });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(plat::testing::writePamWrapperStack(pam.path(), "corvane", {{me, "Adm1n-system-pw"}}, stack));
    std::vector<std::string> environment = stack.environment;
    environment.push_back("CORVANE_ROOT=" + root.path());
    environment.push_back("NOTIFY_SOCKET=");
    err = root.path() + "/err.txt";
    ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"}, environment,
                              root.path() + "/out.txt", err));
    ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(p); }, 10000)) << readText(err);
    const std::string passwordFile = root.path() + "/system-password";
    ASSERT_EQ(plat::testing::run("printf 'Adm1n-system-pw\\n' > " + plat::testing::shellQuoted(passwordFile)), 0);
    cvctl = std::string(CV_BIN_DIR) + "/cvctl --host 127.0.0.1 --port " + std::to_string(p) + " --user " +
            plat::testing::shellQuoted(me) + " --password-fd 0 ";
    input = " < " + plat::testing::shellQuoted(passwordFile) + " 2>&1";
    cvfile = std::string(CV_BIN_DIR) + "/cvfile --host 127.0.0.1 --port " + std::to_string(p) + " ";
  }
  int control(const std::string& command, std::string& said) {
    return plat::testing::run(cvctl + command + input, &said);
  }
  // Adds a document of `bytes` random bytes as `id`, keeping the original beside.
  void addDocument(int id, int bytes) {
    const std::string original = this->original(id);
    ASSERT_EQ(plat::testing::run("head -c " + std::to_string(bytes) + " /dev/urandom > " +
                                 plat::testing::shellQuoted(original)),
              0);
    std::string said;
    ASSERT_EQ(plat::testing::run(cvfile + "add --vault Demo --file-id " + std::to_string(id) + " --name d" +
                                     std::to_string(id) + ".bin " + plat::testing::shellQuoted(original) + " 2>&1",
                                 &said),
              0)
        << said;
  }
  // Whether document `id` reads back byte for byte (through `tag`'s own file); the
  // command's words in `said`.
  bool readsBack(int id, const std::string& tag, std::string& said) {
    const std::string back = root.path() + "/back-" + tag + "-" + std::to_string(id);
    if (plat::testing::run(cvfile + "get --vault Demo --file-id " + std::to_string(id) + " --revision 1 --uid 77 " +
                               plat::testing::shellQuoted(back) + " 2>&1",
                           &said) != 0)
      return false;
    return plat::testing::run("cmp -s " + plat::testing::shellQuoted(original(id)) + " " +
                              plat::testing::shellQuoted(back)) == 0;
  }
  std::string original(int id) const { return root.path() + "/original-" + std::to_string(id); }
  std::string archiveFolder(int n) const {
    std::string path;
    plat::regGetString(HKEY_LOCAL_MACHINE,
                       "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\Demo\\ArchiveTable",
                       "ArchiveTable" + std::string(1, "0123456789abcdef"[n]), path);
    return path;
  }
  void stop() {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(20000), 0) << readText(err);
  }

  plat::testing::TempStateRoot root;
  plat::testing::TempDir pam;
  // Outside the state root, where a move may go.
  plat::testing::TempDir elsewhere;
  plat::testing::PamWrapperStack stack;
  Child service;
  uint16_t port = 0;
  std::string err, cvctl, input, cvfile;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An administrator moves archive folder 5 of Demo (documents 5, 21, 37 live there)
// through the running server with cvctl while another client keeps adding documents to
// that folder and reading every document back: the client only waits, every document
// reads back byte for byte afterwards (also after the server starts again), the old
// folder is gone, the registry names the new one, and the move is audited as done.
TEST(EndToEnd, AdministratorMovesAnArchiveFolderWhileAClientWorksOnIt) {
  AdministeredServer s;
  s.start(0);
  if (HasFatalFailure()) return;
  std::vector<int> ids;
  for (int id : {5, 21, 37}) {
    s.addDocument(id, 300000);
    ids.push_back(id);
  }
  if (HasFatalFailure()) return;
  const std::string oldFolder = s.archiveFolder(5);
  ASSERT_EQ(oldFolder, s.root.path() + "/vaults/Demo/5");
  ASSERT_TRUE(isDirectory(oldFolder + "/00000015"));  // 21 is 0x15

  std::mutex lock;
  std::vector<std::string> failures;
  std::atomic<bool> moveDone{false};
  std::atomic<int> rounds{0};
  std::thread client([&] {
    int next = 53;  // 53 % 16 == 5: the moving folder
    int roundsAfterMove = 0;
    while (roundsAfterMove < 2) {
      const bool after = moveDone.load();
      s.addDocument(next, 100000);
      if (::testing::Test::HasFailure()) {
        std::lock_guard hold(lock);
        failures.push_back("add " + std::to_string(next));
        return;
      }
      {
        std::lock_guard hold(lock);
        ids.push_back(next);
      }
      next += 16;
      std::vector<int> now;
      {
        std::lock_guard hold(lock);
        now = ids;
      }
      for (int id : now) {
        std::string said;
        if (!s.readsBack(id, "loop", said)) {
          std::lock_guard hold(lock);
          failures.push_back("get " + std::to_string(id) + ": " + said);
        }
      }
      ++rounds;
      if (after) ++roundsAfterMove;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return rounds.load() >= 1; }, 60000));
  const std::string newFolder = s.elsewhere.path() + "/five";
  std::string said;
  const int moved = s.control("move-archive Demo 5 " + plat::testing::shellQuoted(newFolder), said);
  moveDone = true;
  client.join();
  ASSERT_EQ(moved, 0) << said;
  EXPECT_NE(said.find("moved to " + newFolder), std::string::npos) << said;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(ids.size(), 6u);

  EXPECT_EQ(s.archiveFolder(5), newFolder);
  EXPECT_FALSE(isDirectory(oldFolder));
  for (int id : ids) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "/%08x", id);
    EXPECT_TRUE(isDirectory(newFolder + hex)) << id;
    EXPECT_TRUE(s.readsBack(id, "after", said)) << id << ": " << said;
  }
  ASSERT_EQ(s.control("eventlog", said), 0) << said;
  EXPECT_NE(said.find("done."), std::string::npos);
  EXPECT_EQ(said.find("failed with 0x80040405"), std::string::npos) << said;

  // A server started afresh reads the new folder from the registry.
  s.stop();
  Child again;
  ASSERT_TRUE(again.Start(
      std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"},
      [&] {
        std::vector<std::string> e = s.stack.environment;
        e.push_back("CORVANE_ROOT=" + s.root.path());
        e.push_back("NOTIFY_SOCKET=");
        return e;
      }(),
      s.root.path() + "/out2.txt", s.root.path() + "/err2.txt"));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(s.port); }, 10000));
  for (int id : {5, 21, 37}) EXPECT_TRUE(s.readsBack(id, "restart", said)) << id << ": " << said;
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(20000), 0);
}

// A client that stops in the middle of adding a document to the moving folder (the
// file command's pause hook) holds the vault past the move's bound: the move is refused,
// nothing moves, and the refusal says why. Once that client is gone the same move goes
// through.
TEST(EndToEnd, ArchiveMoveIsRefusedWhileARequestHoldsTheVaultPastTheBound) {
  AdministeredServer s;
  s.start(1);
  if (HasFatalFailure()) return;
  s.addDocument(7, 200000);
  if (HasFatalFailure()) return;
  const std::string oldFolder = s.archiveFolder(7);
  const std::string big = s.root.path() + "/big.bin";
  ASSERT_EQ(plat::testing::run("head -c 8388608 /dev/urandom > " + plat::testing::shellQuoted(big)), 0);
  Child stalled;
  const std::string stalledErr = s.root.path() + "/stalled.txt";
  ASSERT_TRUE(stalled.Start(std::string(CV_BIN_DIR) + "/cvfile",
                            {"--host", "127.0.0.1", "--port", std::to_string(s.port), "add", "--vault", "Demo",
                             "--file-id", "23", "--name", "big.bin", big},
                            {"CVFILE_TEST_PAUSE_AFTER_BYTES=1048576"}, s.root.path() + "/stalled-out.txt", stalledErr));
  ASSERT_TRUE(waitUntil([&] { return readText(stalledErr).find("paused") != std::string::npos; }, 20000))
      << readText(stalledErr);

  const std::string newFolder = s.elsewhere.path() + "/seven";
  std::string said;
  EXPECT_EQ(s.control("move-archive Demo 7 " + plat::testing::shellQuoted(newFolder), said), 1) << said;
  EXPECT_NE(said.find("nothing was moved"), std::string::npos) << said;
  EXPECT_EQ(s.archiveFolder(7), oldFolder);
  EXPECT_TRUE(isDirectory(oldFolder + "/00000007"));
  EXPECT_FALSE(isDirectory(newFolder));
  ASSERT_EQ(s.control("eventlog", said), 0) << said;
  EXPECT_NE(said.find("was not moved: 1 operation(s)"), std::string::npos) << said;

  stalled.Kill();
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string words;
        return s.control("move-archive Demo 7 " + plat::testing::shellQuoted(newFolder), words) == 0;
      },
      30000));
  EXPECT_EQ(s.archiveFolder(7), newFolder);
  EXPECT_FALSE(isDirectory(oldFolder));
  EXPECT_TRUE(s.readsBack(7, "after", said)) << said;
  s.stop();
}

INSTANTIATE_TEST_SUITE_P(Schemes, EndToEndScheme, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Old" : "Current"; });

}  // namespace
