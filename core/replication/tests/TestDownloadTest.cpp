// The replication test of the control connection (158) end to end: two servers of ours
// as processes of their own, A on 127.0.0.2 and B on 127.0.0.3, each with its own state
// root, sharing one vault database on the test program's PostgreSQL cluster, with the
// link A->B. An administrator asks A, with cvctl, whether A can fetch from a server: A
// runs a download job of the test item against that server's file protocol and answers
// with its result. B is the independent side: the test succeeds while B runs and fails
// once B is gone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "PeerServer.h"
#include "platform/Files.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kPassword = "admin-pass";

std::string me() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

class TestDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("t158_user", "t158-pass", "t158_db");
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "t158-pass"), 0);
    // A's control connection logs the administrator in through a PAM stack of the test.
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{me(), kPassword}}, stack));
    for (const char* address : {"127.0.0.3", "127.0.0.2"}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = "t158_db";
      s.sqlUser = "t158_user";
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      if (std::string(address) == "127.0.0.2") {
        s.environment = stack.environment;
        s.administrators = {me()};
      }
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_)
      sql += "UPDATE cv_servers SET port = " + std::to_string(server->port()) + " WHERE name = '" + address + "';\n";
    sql += "INSERT INTO cv_server_links (from_server, to_server, cost) SELECT a.server_id, b.server_id, 1 "
           "FROM cv_servers a, cv_servers b WHERE a.name = '127.0.0.2' AND b.name = '127.0.0.3';\n";
    cluster.psql("t158_db", sql);
  }

  std::string serverId(const char* address) {
    const std::string id = plat::testing::programCluster().psql(
        "t158_db", std::string("SELECT server_id FROM cv_servers WHERE name = '") + address + "';");
    return id.substr(0, id.find('\n'));
  }
  // cvctl test-replication on A: its exit status and output.
  int testReplication(const std::string& sourceServer, std::string& out) {
    return plat::testing::run("CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " +
                                  shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") + " --host 127.0.0.2 --port " +
                                  std::to_string(servers_["127.0.0.2"]->port()) + " --user " + shellQuoted(me()) +
                                  " test-replication " + kVault + " " + sourceServer + " 2>&1",
                              &out);
  }
  std::string events(const char* address) {
    std::string out;
    plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " +
                           shellQuoted(servers_[address]->root()) + " 2>&1",
                       &out);
    return out;
  }

  plat::testing::TempDir dir_;
  std::string passwordFile_;
  std::map<std::string, std::unique_ptr<peertest::PeerServer>> servers_;
};

// B, which A has a link to, answers the test; A itself and a server the vault database
// does not list are no servers A has a link to and are not asked; once B is gone the
// test fails (after the pause that follows a failed attempt).
TEST_F(TestDownload, AnswersWhetherTheServerCanFetchFromTheOther) {
  const std::string b = serverId("127.0.0.3"), a = serverId("127.0.0.2");
  ASSERT_FALSE(b.empty());
  const std::string cannot = "The target server cannot download from the source server!";
  struct Case {
    const char* name;
    std::string source;
    bool stopB;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"B runs", b, false, 0, "Test successful!\n"},
      {"A itself", a, false, 1, "0x800404C9 " + cannot + "\n"},
      {"not listed", "9999", false, 1, "0x800404C9 " + cannot + "\n"},
      {"B gone", b, true, 1, cannot + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopB) servers_["127.0.0.3"]->kill();
    std::string out;
    EXPECT_EQ(testReplication(c.source, out), c.status) << out << "\nA:\n" << events("127.0.0.2");
    if (c.status == 0) {
      EXPECT_EQ(out, c.output);
    } else {
      EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
  }
  const std::string logA = events("127.0.0.2");
  EXPECT_NE(logA.find("(server 127.0.0.3:" + std::to_string(servers_["127.0.0.3"]->port()) + ")"), std::string::npos)
      << logA;
  EXPECT_NE(logA.find("no link of this server leads to that server"), std::string::npos) << logA;
}

}  // namespace
