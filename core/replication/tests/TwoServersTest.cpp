// Two servers of ours as processes of their own, A on 127.0.0.2 and B on 127.0.0.3, each
// with its own state root, sharing one vault database on the test program's PostgreSQL
// cluster, with the link A->B.
// - The replication test of the control connection (158) end to end: an administrator
//   asks A, with cvctl, whether A can fetch from a server: A runs a download job of the
//   test item against that server's file protocol and answers with its result. B is the
//   independent side: the test succeeds while B runs and fails once B is gone.
// - What A's fetches cost the database: PostgreSQL's own log of the connections it
//   accepted says how many sessions A opened for them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileClient.h"
#include "PeerServer.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

using coretest::Bytes;
using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kPassword = "admin-pass";

using plat::testing::currentAccount;

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("t158_user", "t158-pass", "t158_db");
    // A logs in to the vault database as an account of its own with B's rights, so that
    // the connections each server opens are told apart in the cluster's log.
    cluster.psql("postgres",
                 "DO $$BEGIN CREATE ROLE t158_a LOGIN PASSWORD 't158-pass' IN ROLE t158_user;"
                 " EXCEPTION WHEN duplicate_object THEN NULL; END$$;");
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "t158-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    // A's control connection logs the administrator in through a PAM stack of the test.
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{currentAccount(), kPassword}}, stack));
    for (const char* address : {"127.0.0.3", "127.0.0.2"}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = "t158_db";
      s.sqlUser = std::string(address) == "127.0.0.2" ? "t158_a" : "t158_user";
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      if (std::string(address) == "127.0.0.2") {
        s.environment = stack.environment;
        s.administrators = {currentAccount()};
      }
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_) sql += peertest::portRow(address, server->port());
    sql += peertest::linkRow("127.0.0.2", "127.0.0.3", 1);
    cluster.psql("t158_db", sql);
  }

  std::string serverId(const char* address) {
    const std::string id = plat::testing::programCluster().psql(
        "t158_db", std::string("SELECT server_id FROM cv_servers WHERE name = '") + address + "';");
    return id.substr(0, id.find('\n'));
  }
  // cvctl test-replication on A: its exit status and output.
  int testReplication(const std::string& sourceServer, std::string& out) {
    return plat::testing::run(
        "CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " + shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") +
            " --host 127.0.0.2 --port " + std::to_string(servers_["127.0.0.2"]->port()) + " --user " +
            shellQuoted(currentAccount()) + " test-replication " + kVault + " " + sourceServer + " 2>&1",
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
TEST_F(TwoServers, TheReplicationTestAnswersWhetherTheServerCanFetchFromTheOther) {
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

// A's fetches share its database sessions: reading through A four versions that only B
// holds opens no more connections to the vault database than the sessions A keeps (the
// replicator's, which the download jobs share, and the controller's, with their pooled
// sessions, opened only for calls that find the session busy, so at any fetch: fewer
// than the eight fetches), where every fetch used to open a connection and log in of
// its own. A logs in as an account of its own, so B's connections are not counted.
TEST_F(TwoServers, FetchesShareOneDatabaseSession) {
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  cluster.psql("postgres", "ALTER SYSTEM SET log_connections = on;\nSELECT pg_reload_conf();");
  std::string dataDir = cluster.psql("postgres", "SHOW data_directory;");
  dataDir = dataDir.substr(0, dataDir.find('\n'));
  const std::string serverLog = dataDir.substr(0, dataDir.rfind('/')) + "/server.log";
  const auto logIns = [&](const std::string& user) {
    std::string text;
    plat::readFile(serverLog, text);
    const std::string line = "connection authorized: user=" + user + " ";
    int n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto sessions = [&] { return logIns("t158_a"); };
  // The count sees log-ins: psql's own, as the superuser, is counted (once the server
  // has taken the setting: the reload is a signal).
  const int superuser = logIns("postgres");
  bool seen = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !seen && std::chrono::steady_clock::now() < until;) {
    cluster.psql("postgres", "SELECT 1;");
    seen = logIns("postgres") > superuser;
  }
  ASSERT_TRUE(seen) << "a log-in the count should see";

  const Bytes content = coretest::pattern(70000, 90);
  const std::string in = dir_.path() + "/in";
  ASSERT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  const auto options = [&](const char* address) {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = servers_[address]->port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  };
  const auto request = [](int32_t fileId) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.fileName = "part.bin";
    r.dateStamp = 46000.5;
    return r;
  };
  const std::vector<int32_t> ids{91, 92, 93, 94, 95, 96, 97, 98};
  std::string rows;
  for (int32_t id : ids) {
    cvclient::FileClient add(options("127.0.0.3"));
    ASSERT_EQ(add.AddFile(request(id), cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
    const std::string i = std::to_string(id);
    rows += "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + i +
            ", 1, 1);\n"
            "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (" +
            i + ", 1, 1, " + i + "01, " + std::to_string(content.size()) +
            ");\n"
            "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) SELECT " +
            i + ", 1, 1, server_id, 0 FROM cv_servers WHERE name = '127.0.0.3';\n";
  }
  cluster.psql("t158_db", rows);
  for (int32_t id : ids) {
    cvclient::FileRequest r = request(id);
    r.revision = 1;
    r.versionUid = id * 100 + 1;
    cvclient::FileClient read(options("127.0.0.3"));  // records the UID on B
    ASSERT_EQ(read.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
  }

  const int before = sessions();
  for (int32_t id : ids) {
    cvclient::FileRequest r = request(id);
    r.revision = 1;
    r.versionUid = id * 100 + 1;
    coretest::Bytes got;
    cvclient::FileClient read(options("127.0.0.2"));
    ASSERT_EQ(read.GetFileInto(r,
                               [&](const uint8_t* p, size_t n) {
                                 got.insert(got.end(), p, p + n);
                                 return S_OK;
                               }),
              S_OK)
        << read.last().text << "\nA:\n"
        << events("127.0.0.2");
    EXPECT_EQ(got, content) << id;
  }
  static_assert(2 * SpArchiveRef::kPooledSessions < 8, "the bound must tell a connection per fetch apart");
  EXPECT_LE(sessions() - before, 2 * SpArchiveRef::kPooledSessions) << "connections A opened for eight fetches";
}

}  // namespace
