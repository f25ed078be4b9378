// The fetch on demand end to end: three servers of ours as processes of their own, on
// 127.0.0.2 (A), 127.0.0.3 (B) and 127.0.0.4 (C), each with its own state root, sharing
// one vault database on the test program's PostgreSQL cluster, with links that make the
// route matter (A->B 5, A->C 1, C->B 1). A client asks A for a version that only B holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "FileClient.h"
#include "PeerServer.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Time.h"
#include "platform/testing/Commands.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using coretest::Bytes;
using coretest::pattern;
using coretest::readBytes;
using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr DATE kDate = 46000.5;

class OnDemandFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("rig_user", "rig-pass", "rig_db");
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "rig-pass"), 0);
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.2"}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = "rig_db";
      s.sqlUser = "rig_user";
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_)
      sql += "UPDATE cv_servers SET port = " + std::to_string(server->port()) + " WHERE name = '" + address + "';\n";
    const auto link = [](const char* from, const char* to, int cost) {
      return "INSERT INTO cv_server_links (from_server, to_server, cost) SELECT a.server_id, b.server_id, " +
             std::to_string(cost) + " FROM cv_servers a, cv_servers b WHERE a.name = '" + from + "' AND b.name = '" +
             to + "';\n";
    };
    sql += link("127.0.0.2", "127.0.0.3", 5) + link("127.0.0.2", "127.0.0.4", 1) + link("127.0.0.4", "127.0.0.3", 1);
    cluster.psql("rig_db", sql);
    ASSERT_EQ(cluster.psql("rig_db", "SELECT count(*) FROM cv_server_links;"), "3\n");
  }

  cvclient::ClientOptions options(const char* address) {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = servers_[address]->port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  }
  static cvclient::FileRequest request(int32_t fileId) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.archiveType = 0;
    r.fileName = "part.bin";
    r.dateStamp = kDate;
    return r;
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

// Added through B and C, read through A: A fetches it from C, the first hop of the
// cheapest route (A->C 1 beats A->B 5), logs the fetch and serves the bytes byte-equal.
TEST_F(OnDemandFetch, AVersionOtherServersHoldIsFetchedOverTheCheapestRoute) {
  const Bytes content = pattern(300000, 81);
  const std::string in = dir_.path() + "/in";
  ASSERT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end())), 0);
  cvclient::FileRequest r = request(81);
  for (const char* holder : {"127.0.0.3", "127.0.0.4"}) {
    cvclient::FileClient add(options(holder));
    ASSERT_EQ(add.AddFile(request(81), cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
  }
  // The rows the client program writes for the new version (B and C hold it, under its
  // UID), and a read on each holder that records the UID there.
  plat::testing::programCluster().psql(
      "rig_db",
      "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (81, 1, 1);\n"
      "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (81, 1, 1, 8101, " +
          std::to_string(content.size()) +
          ");\n"
          "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) "
          "SELECT 81, 1, 1, server_id, 0 FROM cv_servers WHERE name IN ('127.0.0.3', '127.0.0.4');");
  r.revision = 1;
  r.versionUid = 8101;
  for (const char* holder : {"127.0.0.3", "127.0.0.4"}) {
    cvclient::FileClient read(options(holder));
    ASSERT_EQ(read.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
  }
  const std::string cId =
      plat::testing::programCluster().psql("rig_db", "SELECT server_id FROM cv_servers WHERE name = '127.0.0.4';");

  cvclient::FileClient read(options("127.0.0.2"));
  const std::string out = dir_.path() + "/out";
  ASSERT_EQ(read.GetFile(r, cvclient::LocalSink{-1, out}), S_OK) << read.last().text << "\nA:\n" << events("127.0.0.2");
  EXPECT_EQ(readBytes(out), content);
  const std::string logA = events("127.0.0.2");
  EXPECT_NE(logA.find("Fetching version 1 of file 81 (archive type 0) of vault 'T'"), std::string::npos) << logA;
  EXPECT_NE(logA.find(", from server " + cId.substr(0, cId.find('\n')) + "."), std::string::npos) << logA;
  // A holds it now: the vault database says so.
  EXPECT_EQ(plat::testing::programCluster().psql(
                "rig_db",
                "SELECT count(*) FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id "
                "WHERE h.item_id = 81 AND h.version = 1 AND s.name = '127.0.0.2';"),
            "1\n");
}

}  // namespace
