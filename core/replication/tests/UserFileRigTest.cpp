// The vault's own users kept the same on two servers, end to end: servers A (127.0.0.2)
// and B (127.0.0.3) as processes of their own, each with its own state root, sharing
// one vault database on the test program's PostgreSQL cluster and linked both ways,
// driven only with the project's tools as an administrator drives them: cvctl over the
// control connection (logging in with a system account, checked by PAM through
// pam_wrapper in the servers) and cvlogin for the vault's own users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileClient.h"
#include "PeerServer.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "replication/Replicator.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr const char* kC = "127.0.0.4";
const std::string kBin = CV_BIN_DIR;
const std::string kServerKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

using plat::testing::currentAccount;

class UserFileRig : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    static int rigs = 0;
    db_ = "users_rig_db" + std::to_string(++rigs);
    cluster.createUserAndDatabase("users_rig_user", "users-rig-pass", db_);
    ASSERT_EQ(plat::writeFileAtomic(file("sql-pw"), "users-rig-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    ASSERT_EQ(plat::writeFileAtomic(file("admin-pw"), "admin-secret-1\n", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    // The administrator's system account, as PAM in the servers knows it.
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane",
                                                    {{currentAccount(), kControlPassword}}, stack));
    environment_.clear();
    for (const std::string& e : stack.environment)
      if (e.rfind(plat::testing::kPamWrapperMarker, 0) != 0) environment_.push_back(e);
  }

  // Starts servers on the addresses, all of one vault, and links them in the vault
  // database: {from, to, cost} per link.
  struct Link {
    const char* from;
    const char* to;
    int cost;
  };
  void startServers(const std::vector<const char*>& addresses, const std::vector<Link>& links) {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    const std::string vaultId = plat::guidToString(plat::newGuid(), false, true);
    for (const char* address : addresses) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = db_;
      s.sqlUser = "users_rig_user";
      s.sqlPasswordFile = file("sql-pw");
      s.replicate = true;
      s.environment = environment_;
      // As the administrator sets each server up: the own user Admin's password, the
      // control connection's administrator, and one vault identifier on every server
      // (the users file's key is made from it).
      s.prepareRoot = [this, vaultId](const std::string& root, std::string& error) {
        const std::string rootArg = " --root " + shellQuoted(root);
        for (const std::string& command :
             {shellQuoted(kBin + "/cvvault") + rootArg + " admin-password --password-file " +
                  shellQuoted(file("admin-pw")),
              shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey + "\\CanCreate") +
                  " /v UsersList /t REG_MULTI_SZ /d " + shellQuoted(currentAccount()) + " /f",
              shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey + "\\Vaults\\" + kVault) +
                  " /v VaultID /t REG_SZ /d " + shellQuoted(vaultId) + " /f",
              // Level 16 lines in the event log: the replication thread's waits, the first
              // of which follows the users-file sync of the server's start.
              shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey) +
                  " /v EventLogLevel /t REG_DWORD /d 16 /f",
              // A case's shorter time-out of a transfer step from another server.
              peerTimeoutSeconds_ == 0 ? std::string("true")
                                       : shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey) +
                                             " /v PeerTransferTimeoutSeconds /t REG_DWORD /d " +
                                             std::to_string(peerTimeoutSeconds_) + " /f"}) {
          std::string out;
          if (plat::testing::run(command + " 2>&1", &out) != 0) {
            error = command + ": " + out;
            return false;
          }
        }
        return true;
      };
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    // Every start-up sync of the users file is over before a case publishes one, so that
    // no server takes a case's version on its own at its start, which a case's request
    // would otherwise have it fetch.
    for (const char* address : addresses)
      ASSERT_TRUE(waitForLog(address, "No scheduled replication.", 1) ||
                  waitForLog(address, "Time to next replication ", 1))
          << address << events(address);
    std::string sql;
    for (auto& [address, server] : servers_) sql += peertest::portRow(address, server->port());
    for (const Link& l : links) sql += peertest::linkRow(l.from, l.to, l.cost);
    cluster.psql(db_, sql);
    ASSERT_EQ(cluster.psql(db_, "SELECT count(*) FROM cv_server_links;"), std::to_string(links.size()) + "\n");
  }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  // The body of the TheUsersFileComesOnlyFromAServerHoldingTheVersion cases (below).
  void holderOnlyCase(bool cTakesTheSetUp);

  // cvctl as the administrator, the password on standard input; its exit status.
  int cvctl(const char* server, const std::string& command, std::string* out) {
    return peertest::runCvctl(server, servers_[server]->port(), currentAccount(), kControlPassword, command, out);
  }
  // cvlogin against the vault of a server; its exit status.
  int cvlogin(const char* server, const std::string& command, std::string* out) {
    return plat::testing::run(shellQuoted(kBin + "/cvlogin") + " --host " + server + " --port " +
                                  std::to_string(servers_[server]->port()) + " --vault " + kVault + " " + command +
                                  " 2>&1",
                              out);
  }
  std::string events(const char* server) {
    std::string out;
    plat::testing::run(shellQuoted(kBin + "/cvevents") + " --root " + shellQuoted(servers_[server]->root()) + " 2>&1",
                       &out);
    return out;
  }

  // The settings-changed notice (SIGHUP), and the wait until the server's log has
  // `line` (or the time is up).
  bool notifyAndWait(const char* server, const std::string& line) {
    const size_t before = countOf(events(server), line);
    ::kill(servers_[server]->pid(), SIGHUP);
    return waitForLog(server, line, before + 1);
  }
  static size_t countOf(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool waitForLog(const char* server, const std::string& line, size_t times) {
    for (int i = 0; i < 300; ++i) {
      if (countOf(events(server), line) >= times) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }
  std::string psql(const std::string& sql) { return plat::testing::programCluster().psql(db_, sql); }
  // Which servers hold which version of the users file, "version|name" per line.
  std::string holdings() {
    return psql(
        "SELECT h.version, s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE "
        "h.item_id = 1 AND h.item_type = 4 ORDER BY h.version, s.name;");
  }
  std::string pw(const std::string& name, const std::string& password) {
    const std::string path = file(name + "-" + std::to_string(++files_) + "-pw");
    EXPECT_EQ(
        plat::writeFileAtomic(path, password + "\n", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
        0);
    return "--user " + name + " --password-file " + shellQuoted(path);
  }
  int addUser(const char* server, const std::string& name, const std::string& password, std::string* out) {
    return cvlogin(
        server,
        "add-user " + pw(name, password) + " --admin Admin --admin-password-file " + shellQuoted(file("admin-pw")),
        out);
  }
  bool logsIn(const char* server, const std::string& name, const std::string& password) {
    std::string out;
    return cvlogin(server, "login " + pw(name, password), &out) == 0;
  }

  static constexpr const char* kControlPassword = "ctl-pass-7";
  int peerTimeoutSeconds_ = 0;  // PeerTransferTimeoutSeconds of the servers (0: not set)
  std::vector<std::string> environment_;
  int files_ = 0;
  std::string db_;
  plat::testing::TempDir dir_;
  std::map<std::string, std::unique_ptr<peertest::PeerServer>> servers_;
};

// The administrator gives the vault user lists of its own on A and adds the own user bob
// on A (which publishes A's users file in the vault database): bob, unknown to B before,
// logs in on B with his password at once (B takes the vault's newest users file when its
// own lists refuse a log-in), also after the administrator has B fetch it, and a wrong
// password is still refused there. A client that is no server of the vault cannot fetch
// the file from A.
TEST_F(UserFileRig, AUserAddedOnALogsInOnB) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(plat::writeFileAtomic(file("bob-pw"), "bob-secret-9\n", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  ASSERT_EQ(plat::writeFileAtomic(file("wrong-pw"), "not-bobs\n", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  const std::string asBob = "--user bob --password-file " + shellQuoted(file("bob-pw"));
  EXPECT_NE(cvlogin(kB, "login " + asBob, &out), 0) << "bob is unknown on B before: " << out;

  ASSERT_EQ(
      cvlogin(kA, "add-user " + asBob + " --admin Admin --admin-password-file " + shellQuoted(file("admin-pw")), &out),
      0)
      << out << events(kA);
  EXPECT_EQ(plat::testing::programCluster().psql(
                db_,
                "SELECT i.latest_version, s.name FROM cv_items i JOIN cv_holdings h ON h.item_id = i.item_id AND "
                "h.item_type = i.item_type AND h.version = i.latest_version JOIN cv_servers s ON s.server_id = "
                "h.server_id WHERE i.item_id = 1 AND i.item_type = 4;"),
            "3|127.0.0.2\n")
      << "A published the users file: the one its set-up wrote (2), then with bob (3)";

  // B takes the newest users file at bob's log-in, which its own lists refuse.
  EXPECT_EQ(cvlogin(kB, "login " + asBob, &out), 0) << out << events(kB);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  EXPECT_EQ(cvlogin(kB, "login " + asBob, &out), 0) << out << events(kB);
  EXPECT_NE(cvlogin(kB, "login --user bob --password-file " + shellQuoted(file("wrong-pw")), &out), 0) << out;
  EXPECT_EQ(plat::testing::programCluster().psql(
                db_,
                "SELECT s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE h.item_id = 1 "
                "AND h.item_type = 4 AND h.version = 3 ORDER BY s.name;"),
            "127.0.0.2\n127.0.0.3\n")
      << "B holds the fetched version";
  const std::string logB = events(kB);
  EXPECT_NE(logB.find("Update replicated users 'T' by '" + currentAccount() + "'"), std::string::npos) << logB;
  EXPECT_NE(logB.find("Applied version 3 of the users file of vault 'T', which another server published."),
            std::string::npos)
      << logB;

  // B fetched the file from A as a server of the vault (from 127.0.0.3, its address in
  // the vault database); a client from an address of no server of the vault is refused
  // the same file, and A's event log names it.
  cvclient::ClientOptions options;
  options.host = kA;
  options.port = servers_[kA]->port();
  options.replicatedVault = true;
  cvclient::FileClient client(options);
  cvclient::FileRequest request;
  request.vault = kVault;
  request.fileId = 1;
  request.archiveType = 3;
  request.revision = 2;
  EXPECT_EQ(client.GetFile(request, cvclient::LocalSink{-1, file("fetched-users")}), E_ZLC_ARCHIVE_NO_RIGHTS)
      << client.last().text;
  EXPECT_NE(::access(file("fetched-users").c_str(), F_OK), 0);
  const std::string logA = events(kA);
  EXPECT_NE(logA.find("for the users file of vault 'T' from 127.0.0.1 was refused"), std::string::npos) << logA;
  EXPECT_EQ(logA.find("for the users file of vault 'T' from 127.0.0.3 was refused"), std::string::npos) << logA;
}

// A user removed on A with the vault tool is removed on every server after A's
// settings-changed notice, and no later publication elsewhere brings him back: B's own
// change (carol added there) is made on top of A's file, and A takes it.
TEST_F(UserFileRig, AUserRemovedOnAStaysRemovedEverywhere) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "bob-secret-9", &out), 0) << out << events(kA);
  ASSERT_TRUE(logsIn(kB, "bob", "bob-secret-9")) << events(kB);

  ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvvault") + " --root " + shellQuoted(servers_[kA]->root()) +
                                   " remove-user " + kVault + " bob 2>&1",
                               &out),
            0)
      << out;
  EXPECT_FALSE(logsIn(kA, "bob", "bob-secret-9"));
  // Versions 2 (the set-up's file) and 3 (bob) came with the add.
  ASSERT_TRUE(notifyAndWait(kA, "Published version 4 of the users file of vault 'T'.")) << events(kA);
  EXPECT_FALSE(logsIn(kB, "bob", "bob-secret-9")) << "removed on A, refused on B" << events(kB);

  // B's own change afterwards: carol added there, published on top of A's file.
  ASSERT_EQ(addUser(kB, "carol", "carol-secret-3", &out), 0) << out << events(kB);
  ASSERT_TRUE(notifyAndWait(kA, "Applied version 5 of the users file of vault 'T'")) << events(kA);
  for (const char* server : {kA, kB}) {
    EXPECT_FALSE(logsIn(server, "bob", "bob-secret-9")) << server << " revived bob";
    EXPECT_TRUE(logsIn(server, "carol", "carol-secret-3")) << server;
  }
}

// A password changed on A (request 104) stops working on B at once: B's next log-in
// of an own user asks the vault database for the newest users file first.
TEST_F(UserFileRig, APasswordChangedOnAIsRefusedOnBAtOnce) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "old-secret-1", &out), 0) << out << events(kA);
  ASSERT_TRUE(logsIn(kB, "bob", "old-secret-1")) << events(kB);
  ASSERT_EQ(addUser(kA, "bob", "new-secret-2", &out), 0) << out << events(kA);
  const auto changed = std::chrono::steady_clock::now();
  EXPECT_FALSE(logsIn(kB, "bob", "old-secret-1")) << "the old password still works on B" << events(kB);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
  EXPECT_LT(seconds, 5.0);
  std::printf("old password refused on B %.3f s after the change on A\n", seconds);
  EXPECT_TRUE(logsIn(kB, "bob", "new-secret-2")) << events(kB);
  EXPECT_FALSE(logsIn(kA, "bob", "old-secret-1"));
}

// A log-in on A that finds a newer users file named in the vault database, which A
// cannot fetch (B, its only holder, is down), is answered from A's own lists, and A's
// log says why a user added elsewhere is refused.
TEST_F(UserFileRig, ALogInWhoseUsersFileFetchFailsSaysSoInTheLog) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "bob-secret-9", &out), 0) << out << events(kA);
  ASSERT_TRUE(logsIn(kB, "bob", "bob-secret-9")) << events(kB);
  ASSERT_EQ(addUser(kB, "carol", "carol-secret-3", &out), 0) << out << events(kB);
  servers_[kB]->crash();
  EXPECT_FALSE(logsIn(kA, "carol", "carol-secret-3")) << events(kA);
  EXPECT_TRUE(logsIn(kA, "bob", "bob-secret-9")) << events(kA);
  const std::string logA = events(kA);
  EXPECT_NE(logA.find("A log-in to vault 'T' could not take the newest users file of the vault's other servers; the "
                      "password is checked against this server's lists, which may be out of date."),
            std::string::npos)
      << logA;
}

// Three servers, A's cheapest route to B through C (A->B 5, A->C 1, C->B 1): asked for
// a version it does not hold, a server answers E_ZLC_REVISION_MISMATCH rather than send
// the one it has; a version that B published comes to A over the cheapest route, as a
// version of a document does: C, asked by A, fetches it from B first, so it comes only
// from a server holding it, and C holds it too.
//
// A server takes the vault's newest users file on its own too (at its start, on a
// settings-changed notice): the start of B or C may come after A published the
// set-up's file, and then that server holds the set-up's version as well. With
// `cTakesTheSetUp`, C does so for certain: update-users on C before A adds the seed user.
void UserFileRig::holderOnlyCase(bool cTakesTheSetUp) {
  startServers({kA, kB, kC}, {{kA, kB, 5}, {kA, kC, 1}, {kC, kB, 1}, {kB, kA, 1}, {kC, kA, 1}, {kB, kC, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  if (cTakesTheSetUp) {
    ASSERT_EQ(cvctl(kC, "update-users " + std::string(kVault), &out), 0) << out << events(kC);
  }
  ASSERT_EQ(addUser(kA, "seed", "seed-secret-1", &out), 0) << out << events(kA);
  ASSERT_EQ(cvctl(kC, "update-users " + std::string(kVault), &out), 0) << out << events(kC);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  const int held = std::stoi(psql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"));
  ASSERT_EQ(addUser(kB, "w1", "w1-secret-5", &out), 0) << out << events(kB);
  const std::string v = std::to_string(held), next = std::to_string(held + 1);
  // A published the set-up's file first (held - 1), then the seed user (held). B and C
  // hold the set-up's version only when they took it on their own before the seed
  // user's version came (C for certain with `cTakesTheSetUp`); every other row is exact.
  std::string rest = "\n" + holdings();
  for (const char* other : {kB, kC}) {
    const std::string row = "\n" + std::to_string(held - 1) + "|" + other + "\n";
    const size_t at = rest.find(row);
    if (at != std::string::npos) rest.erase(at, row.size() - 1);
    if (cTakesTheSetUp && other == kC) {
      EXPECT_NE(at, std::string::npos) << rest << events(kC);
    }
  }
  EXPECT_EQ(rest, "\n" + std::to_string(held - 1) + "|127.0.0.2\n" + v + "|127.0.0.2\n" + v + "|127.0.0.3\n" + v +
                      "|127.0.0.4\n" + next + "|127.0.0.3\n")
      << events(kB) << events(kC);

  // C holds the older version only: asked for the newer one (from A's address), it refuses.
  for (const auto& [revision, expected] :
       std::vector<std::pair<int, HRESULT>>{{held + 1, E_ZLC_REVISION_MISMATCH}, {held, S_OK}}) {
    cvclient::ClientOptions options;
    options.host = kC;
    options.port = servers_[kC]->port();
    options.replicatedVault = true;
    options.sourceAddress = kA;
    cvclient::FileClient client(options);
    cvclient::FileRequest request;
    request.vault = kVault;
    request.fileId = 1;
    request.archiveType = 3;
    request.revision = revision;
    const std::string path = file("from-c-" + std::to_string(revision));
    EXPECT_EQ(client.GetFile(request, cvclient::LocalSink{-1, path}), expected)
        << "revision " << revision << ": " << client.last().text << events(kC);
  }

  ASSERT_EQ(cvctl(kA, "update-users " + std::string(kVault), &out), 0) << out << events(kA);
  EXPECT_TRUE(logsIn(kA, "w1", "w1-secret-5")) << events(kA);
  EXPECT_EQ(psql("SELECT s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE h.item_id = "
                 "1 AND h.item_type = 4 AND h.version = " +
                 next + " ORDER BY s.name;"),
            "127.0.0.2\n127.0.0.3\n127.0.0.4\n")
      << "A holds the version it fetched over C, and C, which fetched it from B on the way, holds it too";
  EXPECT_TRUE(logsIn(kC, "w1", "w1-secret-5")) << "C applied the version it passed on" << events(kC);
}

TEST_F(UserFileRig, TheUsersFileComesOnlyFromAServerHoldingTheVersion) { holderOnlyCase(false); }
TEST_F(UserFileRig, TheUsersFileComesOnlyFromAServerHoldingTheVersionWhenCTookTheSetUpsFirst) { holderOnlyCase(true); }

// Links A->C, C->B and B->A, none from A to B: B is one of A's servers (its link to A),
// but A fetches only over its own links. The users file that B published reaches A
// through C, which fetches it from B for A (its request names A, so C's fetch never
// goes back through A) and applies it itself; A's log names C as the source, and both
// take the user B added.
TEST_F(UserFileRig, TheUsersFileTravelsOverTheLinksThroughAServerThatLacksIt) {
  startServers({kA, kB, kC}, {{kA, kC, 1}, {kC, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "seed", "seed-secret-1", &out), 0) << out << events(kA);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  ASSERT_TRUE(logsIn(kB, "seed", "seed-secret-1")) << events(kB);
  const int held = std::stoi(psql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"));
  ASSERT_EQ(addUser(kB, "w1", "w1-secret-5", &out), 0) << out << events(kB);
  const std::string next = std::to_string(held + 1);
  const auto idOf = [this](const char* server) {
    std::string id = psql("SELECT server_id FROM cv_servers WHERE name = '" + std::string(server) + "';");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  };

  ASSERT_EQ(cvctl(kA, "update-users " + std::string(kVault), &out), 0) << out << events(kA) << events(kC);
  EXPECT_EQ(psql("SELECT s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE h.item_id = "
                 "1 AND h.item_type = 4 AND h.version = " +
                 next + " ORDER BY s.name;"),
            "127.0.0.2\n127.0.0.3\n127.0.0.4\n")
      << "the version passed through C" << events(kA) << events(kC);
  const std::string logA = events(kA);
  EXPECT_NE(logA.find("Fetching version " + next + " of the users file of vault 'T', held by server " + idOf(kB) +
                      ", from server " + idOf(kC) + " (127.0.0.4:"),
            std::string::npos)
      << logA;
  EXPECT_EQ(logA.find("from server " + idOf(kB) + " (127.0.0.3:"), std::string::npos) << "A asked B directly" << logA;
  const std::string logC = events(kC);
  EXPECT_NE(logC.find("Server " + idOf(kA) + " asked for version " + next + " of the users file of vault 'T'"),
            std::string::npos)
      << logC;
  EXPECT_NE(logC.find("Applied version " + next + " of the users file of vault 'T'"), std::string::npos) << logC;
  for (const char* server : {kA, kC}) EXPECT_TRUE(logsIn(server, "w1", "w1-secret-5")) << server << events(server);
}

// A log-in on B whose users file is older than the one A published, while A holds the
// newer file but does not answer (stopped with SIGSTOP: its connections are accepted,
// never served): the log-in waits at most Replicator::kLogInUsersFileWaitMs for the
// fetch, then checks the password against B's lists (the old password still works
// there), and B's log says so, naming A. Once A runs again, the old password is refused
// on B at its next log-in.
TEST_F(UserFileRig, ALogInWaitsOnlyBrieflyForAStoppedServerThatHoldsANewerUsersFile) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "old-secret-1", &out), 0) << out << events(kA);
  ASSERT_TRUE(logsIn(kB, "bob", "old-secret-1")) << events(kB);
  ASSERT_EQ(addUser(kA, "bob", "new-secret-2", &out), 0) << out << events(kA);

  const pid_t a = servers_[kA]->pid();
  ASSERT_EQ(::kill(a, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{a};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(logsIn(kB, "bob", "old-secret-1")) << "B's own lists hold the old password" << events(kB);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("log-in on B with A stopped: %.3f s\n", seconds);
  EXPECT_LT(seconds, Replicator::kLogInUsersFileWaitMs / 1000.0 + 4.0);
  const std::string logB = events(kB);
  EXPECT_NE(logB.find("A log-in to vault 'T' could not take the newest users file of the vault's other servers"),
            std::string::npos)
      << logB;
  EXPECT_NE(logB.find("(127.0.0.2:" + std::to_string(servers_[kA]->port()) + ") did not deliver version "),
            std::string::npos)
      << logB;

  ::kill(a, SIGCONT);
  EXPECT_FALSE(logsIn(kB, "bob", "old-secret-1")) << "A answers again: the new file is taken" << events(kB);
  EXPECT_TRUE(logsIn(kB, "bob", "new-secret-2")) << events(kB);
}

// The log-in's bound covers its whole wait, whatever else of the users file B has in
// hand while A, the holder of a newer file, is frozen (SIGSTOP): each log-in on B ends
// within Replicator::kLogInUsersFileWaitMs (and the time any log-in takes there), checks
// the password against B's lists, and B's log names A as the server that did not
// answer. The cases: three log-ins 0.2 s apart, each waiting for the fetch of the one
// before; and one log-in while B fetches from A for `update-users`, for an added user
// (request 104), and for C, whose only route to A passes B. After each case A runs
// again, the work in hand ends, and A publishes a newer file before the next one.
TEST_F(UserFileRig, TheLogInBoundCoversTheWholeWaitWhileTheServerHasOtherUsersFileWork) {
  startServers({kA, kB, kC}, {{kA, kB, 1}, {kB, kA, 1}, {kC, kB, 1}, {kB, kC, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "bob-secret-0", &out), 0) << out << events(kA);
  ASSERT_TRUE(logsIn(kB, "bob", "bob-secret-0")) << events(kB);
  const std::string idA = [this] {
    std::string id = psql("SELECT server_id FROM cv_servers WHERE name = '" + std::string(kA) + "';");
    return id.substr(0, id.find('\n'));
  }();
  const std::string named = "(127.0.0.2:" + std::to_string(servers_[kA]->port()) + ") did not deliver version ";
  // A log-in on B with nothing to fetch: what every log-in costs besides the wait.
  double plain = 0;
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(logsIn(kB, "bob", "bob-secret-0")) << events(kB);
    plain = std::max(plain, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  const double limit = Replicator::kLogInUsersFileWaitMs / 1000.0 + plain + 1.0;

  const struct {
    const char* what;
    int logIns;           // log-ins on B, 0.2 s apart
    const char* server;   // where the work in hand runs ("": none)
    std::string command;  // cvctl's ("update-users") or cvlogin's ("add-user") command
  } cases[] = {
      {"three log-ins", 3, "", ""},
      {"during update-users", 1, kB, "update-users"},
      {"during an added user (104)", 1, kB, "add-user"},
      {"while B fetches for C", 1, kC, "update-users"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = "bob-secret-" + std::to_string(round);
    const std::string after = "bob-secret-" + std::to_string(++round);
    ASSERT_EQ(addUser(kA, "bob", after, &out), 0) << out << events(kA);
    const std::string version = psql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;");
    const std::string fetching = "Fetching version " + version.substr(0, version.find('\n')) +
                                 " of the users file of vault 'T', held by server " + idA + ", from server " + idA +
                                 " (127.0.0.2:";
    const size_t fetchesBefore = countOf(events(kB), fetching);
    const size_t namedBefore = countOf(events(kB), named);
    std::vector<std::string> passwords;
    for (int i = 0; i < c.logIns; ++i) passwords.push_back(pw("bob", before));
    const std::string addition = pw("w" + std::to_string(round), "w-secret-" + std::to_string(round));

    int workStatus = -1;
    std::string workOut;
    const pid_t a = servers_[kA]->pid();
    ASSERT_EQ(::kill(a, SIGSTOP), 0);
    // However the case ends, A runs again before the work in hand is waited for.
    struct Frozen {
      pid_t pid;
      std::thread work;
      ~Frozen() {
        ::kill(pid, SIGCONT);
        if (work.joinable()) work.join();
      }
    } frozen{a, {}};
    std::thread& work = frozen.work;
    if (*c.server) {
      const std::string port = std::to_string(servers_[c.server]->port());
      const std::string command = c.command == "add-user"
                                      ? shellQuoted(kBin + "/cvlogin") + " --host " + c.server + " --port " + port +
                                            " --vault " + kVault + " add-user " + addition +
                                            " --admin Admin --admin-password-file " + shellQuoted(file("admin-pw")) +
                                            " 2>&1"
                                      : std::string();
      const char* server = c.server;
      work = std::thread([&, command, server] {
        workStatus =
            command.empty() ? cvctl(server, c.command + " " + kVault, &workOut) : plat::testing::run(command, &workOut);
      });
      // The work asks A (for C, B does, on C's request).
      ASSERT_TRUE(waitForLog(kB, fetching, fetchesBefore + 1)) << events(kB) << events(c.server);
    }
    std::vector<double> seconds(c.logIns);
    std::vector<int> status(c.logIns, -1);
    std::vector<std::thread> logIns;
    for (int i = 0; i < c.logIns; ++i) {
      logIns.emplace_back([&, i] {
        const auto started = std::chrono::steady_clock::now();
        std::string said;
        status[i] = cvlogin(kB, "login " + passwords[i], &said);
        seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : logIns) t.join();
    const std::string logB = events(kB);
    ::kill(a, SIGCONT);
    if (work.joinable()) work.join();
    for (int i = 0; i < c.logIns; ++i) {
      std::printf("%s: log-in %d on B with A frozen: %.3f s (limit %.3f s)\n", c.what, i + 1, seconds[i], limit);
      EXPECT_EQ(status[i], 0) << "B's own lists hold the old password" << logB;
      EXPECT_LT(seconds[i], limit) << logB;
    }
    EXPECT_GE(countOf(logB, named), namedBefore + c.logIns) << "each log-in names A" << logB;
    if (*c.server) {
      EXPECT_EQ(workStatus, 0) << workOut << events(kB) << events(c.server);
    }
    // A answers again: B takes its file at the next log-in.
    EXPECT_TRUE(logsIn(kB, "bob", after)) << events(kB);
  }
}

// `cvctl update-users` on B while A, the holder of the newer users file, is frozen
// (SIGSTOP): B's fetch ends by its transfer time-out (PeerTransferTimeoutSeconds, 3 s
// here in place of 60), and cvctl hears B's answer, which names A as the server that did
// not deliver, not a time-out of its own connection to B; B's log says the same. Once A
// runs again the same command takes the file.
TEST_F(UserFileRig, UpdateUsersAgainstAFrozenHolderNamesTheServerThatDidNotAnswer) {
  peerTimeoutSeconds_ = 3;
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kA, "bob", "old-secret-1", &out), 0) << out << events(kA);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  ASSERT_EQ(addUser(kA, "bob", "new-secret-2", &out), 0) << out << events(kA);

  const pid_t a = servers_[kA]->pid();
  ASSERT_EQ(::kill(a, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{a};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 1) << out << events(kB);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("update-users on B with A frozen: %.3f s\n%s", seconds, out.c_str());
  EXPECT_LT(seconds, 30.0) << "B's transfer time-out ends it";
  const std::string frozen = "(127.0.0.2:" + std::to_string(servers_[kA]->port()) + ") did not deliver version ";
  EXPECT_NE(out.find(frozen), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kB) + ":" + std::to_string(servers_[kB]->port())), std::string::npos)
      << "the server asked is not the one that failed" << out;
  const std::string logB = events(kB);
  EXPECT_NE(logB.find("The users file of vault 'T' could not be taken from the vault's other servers: Server "),
            std::string::npos)
      << logB;
  EXPECT_NE(logB.find(frozen), std::string::npos) << logB;

  ::kill(a, SIGCONT);
  EXPECT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  EXPECT_TRUE(logsIn(kB, "bob", "new-secret-2")) << events(kB);
}

// Users added at the same time on two servers are all kept, on both: an add answers
// success only when its user is in the vault's users file, whichever server's
// publication it met.
TEST_F(UserFileRig, UsersAddedAtOnceOnTwoServersAreAllKept) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  // A publishes the vault's first users file (the one its set-up wrote); B takes it.
  ASSERT_EQ(cvctl(kA, "update-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  ASSERT_EQ(holdings(), "2|127.0.0.2\n2|127.0.0.3\n");
  std::string script;
  std::vector<std::pair<const char*, std::string>> users;
  for (int i = 0; i < 4; ++i)
    for (const char* server : {kA, kB})
      users.emplace_back(server, std::string(server == kA ? "a" : "b") + std::to_string(i));
  for (const auto& [server, name] : users)
    script += "(" + shellQuoted(kBin + "/cvlogin") + " --host " + server + " --port " +
              std::to_string(servers_[server]->port()) + " --vault " + kVault + " add-user " + pw(name, name + "-pw") +
              " --admin Admin --admin-password-file " + shellQuoted(file("admin-pw")) + " >/dev/null 2>&1 || echo " +
              name + " failed) &\n";
  script += "wait\n";
  ASSERT_EQ(plat::testing::run(script, &out), 0);
  EXPECT_EQ(out, "") << "every add was acknowledged" << events(kA) << events(kB);
  std::string refused;
  for (const char* server : {kA, kB})
    for (const auto& user : users)
      if (!logsIn(server, user.second, user.second + "-pw")) refused += std::string(server) + " " + user.second + "\n";
  EXPECT_EQ(refused, "") << events(kA) << events(kB);
}

// An own user added on a server whose copy of a replicated vault has no own users set
// up (it uses the server-wide users, and no server has published the vault's users
// file) cannot reach the vault's other servers: the add is refused with
// E_ZLC_BAD_LOGIN_TYPE, and nothing is written. Once A has published the vault's file,
// the same add on B takes it first and is published.
TEST_F(UserFileRig, AnAddOnAServerWithoutTheVaultsUsersIsRefusedUntilItCanBePublished) {
  startServers({kA, kB}, {{kA, kB, 1}, {kB, kA, 1}});
  std::string out;
  EXPECT_NE(addUser(kB, "dora", "dora-secret-4", &out), 0) << out << events(kB);
  EXPECT_NE(out.find("0x800404CE"), std::string::npos) << out;
  EXPECT_FALSE(logsIn(kB, "dora", "dora-secret-4")) << events(kB);
  EXPECT_EQ(holdings(), "");

  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(cvctl(kA, "update-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(addUser(kB, "dora", "dora-secret-4", &out), 0) << out << events(kB);
  EXPECT_EQ(holdings(), "2|127.0.0.2\n2|127.0.0.3\n3|127.0.0.3\n");
  for (const char* server : {kA, kB}) EXPECT_TRUE(logsIn(server, "dora", "dora-secret-4")) << server << events(server);
}

}  // namespace
