// The vault's own users kept the same on two servers, end to end: servers A (127.0.0.2)
// and B (127.0.0.3) as processes of their own, each with its own state root, sharing
// one vault database on the test program's PostgreSQL cluster and linked both ways,
// driven only with the project's tools as an administrator drives them: cvctl over the
// control connection (logging in with a system account, checked by PAM through
// pam_wrapper in the servers) and cvlogin for the vault's own users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "FileClient.h"
#include "PeerServer.h"
#include "platform/ResultCodes.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
const std::string kBin = CV_BIN_DIR;
const std::string kServerKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

std::string me() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::string();
}

class UserFileRig : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("users_rig_user", "users-rig-pass", "users_rig_db");
    ASSERT_EQ(plat::writeFileAtomic(file("sql-pw"), "users-rig-pass"), 0);
    ASSERT_EQ(plat::writeFileAtomic(file("admin-pw"), "admin-secret-1\n"), 0);
    // The administrator's system account, as PAM in the servers knows it.
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{me(), kControlPassword}}, stack));
    std::vector<std::string> environment;
    for (const std::string& e : stack.environment)
      if (e.rfind(plat::testing::kPamWrapperMarker, 0) != 0) environment.push_back(e);
    const std::string vaultId = plat::guidToString(plat::newGuid(), false, true);
    for (const char* address : {kA, kB}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = "users_rig_db";
      s.sqlUser = "users_rig_user";
      s.sqlPasswordFile = file("sql-pw");
      s.replicate = true;
      s.environment = environment;
      // As the administrator sets each server up: the own user Admin's password, the
      // control connection's administrator, and one vault identifier on both servers
      // (the users file's key is made from it).
      s.prepareRoot = [this, vaultId](const std::string& root, std::string& error) {
        const std::string rootArg = " --root " + shellQuoted(root);
        for (const std::string& command :
             {shellQuoted(kBin + "/cvvault") + rootArg + " admin-password --password-file " +
                  shellQuoted(file("admin-pw")),
              shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey + "\\CanCreate") +
                  " /v UsersList /t REG_MULTI_SZ /d " + shellQuoted(me()) + " /f",
              shellQuoted(kBin + "/cvreg") + rootArg + " add " + shellQuoted(kServerKey + "\\Vaults\\" + kVault) +
                  " /v VaultID /t REG_SZ /d " + shellQuoted(vaultId) + " /f"}) {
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
    std::string sql;
    for (auto& [address, server] : servers_)
      sql += peertest::portRow(address, server->port());
    sql += peertest::linkRow(kA, kB, 1) + peertest::linkRow(kB, kA, 1);
    cluster.psql("users_rig_db", sql);
    ASSERT_EQ(cluster.psql("users_rig_db", "SELECT count(*) FROM cv_server_links;"), "2\n");
  }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

  // cvctl as the administrator, the password on standard input; its exit status.
  int cvctl(const char* server, const std::string& command, std::string* out) {
    return plat::testing::run("printf '%s\\n' " + shellQuoted(kControlPassword) + " | env -u LD_PRELOAD " +
                                  shellQuoted(kBin + "/cvctl") + " --host " + server + " --port " +
                                  std::to_string(servers_[server]->port()) + " --user " + shellQuoted(me()) +
                                  " --password-fd 0 " + command + " 2>&1",
                              out);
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

  static constexpr const char* kControlPassword = "ctl-pass-7";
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
  std::string out;
  ASSERT_EQ(cvctl(kA, "setup-users " + std::string(kVault), &out), 0) << out << events(kA);
  ASSERT_EQ(plat::writeFileAtomic(file("bob-pw"), "bob-secret-9\n"), 0);
  ASSERT_EQ(plat::writeFileAtomic(file("wrong-pw"), "not-bobs\n"), 0);
  const std::string asBob = "--user bob --password-file " + shellQuoted(file("bob-pw"));
  EXPECT_NE(cvlogin(kB, "login " + asBob, &out), 0) << "bob is unknown on B before: " << out;

  ASSERT_EQ(
      cvlogin(kA, "add-user " + asBob + " --admin Admin --admin-password-file " + shellQuoted(file("admin-pw")), &out),
      0)
      << out << events(kA);
  EXPECT_EQ(plat::testing::programCluster().psql(
                "users_rig_db",
                "SELECT i.latest_version, s.name FROM cv_items i JOIN cv_holdings h ON h.item_id = i.item_id AND "
                "h.item_type = i.item_type AND h.version = i.latest_version JOIN cv_servers s ON s.server_id = "
                "h.server_id WHERE i.item_id = 1 AND i.item_type = 4;"),
            "2|127.0.0.2\n")
      << "A published the users file";

  // B takes the newest users file at bob's log-in, which its own lists refuse.
  EXPECT_EQ(cvlogin(kB, "login " + asBob, &out), 0) << out << events(kB);
  ASSERT_EQ(cvctl(kB, "update-users " + std::string(kVault), &out), 0) << out << events(kB);
  EXPECT_EQ(cvlogin(kB, "login " + asBob, &out), 0) << out << events(kB);
  EXPECT_NE(cvlogin(kB, "login --user bob --password-file " + shellQuoted(file("wrong-pw")), &out), 0) << out;
  EXPECT_EQ(plat::testing::programCluster().psql(
                "users_rig_db",
                "SELECT s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE h.item_id = 1 "
                "AND h.item_type = 4 AND h.version = 2 ORDER BY s.name;"),
            "127.0.0.2\n127.0.0.3\n")
      << "B holds the fetched version";
  const std::string logB = events(kB);
  EXPECT_NE(logB.find("Update replicated users 'T' by '" + me() + "'"), std::string::npos) << logB;
  EXPECT_NE(logB.find("Applied version 2 of the users file of vault 'T', which another server published."),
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

}  // namespace
