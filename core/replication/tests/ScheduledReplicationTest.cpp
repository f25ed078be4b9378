// Full replication end to end: two servers of ours as processes of their own, A on
// 127.0.0.2 and B on 127.0.0.3, sharing one vault database on the test program's
// PostgreSQL cluster, A with a link to B and a schedule that copies from B in a window of
// one minute that opens at the first whole minute at least 20 seconds after the test
// begins (schedule texts have minutes; the servers run on the real clock). No client asks
// A for anything: the version B holds appears on A within the window, not before it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "FileClient.h"
#include "PeerServer.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using coretest::Bytes;
using coretest::pattern;
using coretest::readBytes;
using plat::testing::shellQuoted;
using Clock = std::chrono::system_clock;

constexpr const char* kVault = "T";
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr const char* kDb = "sched_db";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class ScheduledReplication : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("sched_user", "sched-pass", kDb);
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "sched-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    b_ = server(kB);
    ASSERT_TRUE(b_->start()) << b_->failure();
    bId_ = firstLine(sql("SELECT server_id FROM cv_servers WHERE name = '" + std::string(kB) + "';"));
    // A is entered in the vault database before it starts, as an administrator does, so
    // that its schedule and link can name it; it finds its row by its name.
    sql("UPDATE cv_counters SET value = value + 1 WHERE name = 'server_id';\n"
        "INSERT INTO cv_servers (server_id, name, name_key) SELECT value, '" +
        std::string(kA) + "', '" + std::string(kA) +
        "' FROM cv_counters WHERE name = 'server_id';\n"
        "UPDATE cv_servers SET port = " +
        std::to_string(b_->port()) + " WHERE name = '" + std::string(kB) + "';");
    aId_ = firstLine(sql("SELECT server_id FROM cv_servers WHERE name = '" + std::string(kA) + "';"));
    sql("INSERT INTO cv_server_links (from_server, to_server, cost) VALUES (" + aId_ + ", " + bId_ + ", 1);");
  }

  std::unique_ptr<peertest::PeerServer> server(const char* address) {
    peertest::PeerSettings s;
    s.vault = kVault;
    s.serverName = address;
    s.databaseServer = "127.0.0.1:" + std::to_string(plat::testing::programCluster().port());
    s.databaseName = kDb;
    s.sqlUser = "sched_user";
    s.sqlPasswordFile = passwordFile_;
    s.replicate = true;
    return std::make_unique<peertest::PeerServer>(s);
  }
  static std::string sql(const std::string& text) { return plat::testing::programCluster().psql(kDb, text); }

  cvclient::ClientOptions options(const peertest::PeerServer& server, const char* address) {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = server.port();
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
    r.dateStamp = 46000.5;
    r.revision = 1;
    r.versionUid = fileId * 100 + 1;
    return r;
  }
  // A version added through B, with the rows the client program writes for it (B holds
  // it, under its UID) and a read on B that records the UID there.
  void addOnB(int32_t fileId, const Bytes& content) {
    const std::string in = dir_.path() + "/in" + std::to_string(fileId);
    ASSERT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    cvclient::FileClient add(options(*b_, kB));
    ASSERT_EQ(add.AddFile(request(fileId), cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
    const std::string id = std::to_string(fileId);
    sql("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + id +
        ", 1, 1);\n"
        "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (" +
        id + ", 1, 1, " + std::to_string(request(fileId).versionUid) + ", " + std::to_string(content.size()) +
        ");\n"
        "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (" +
        id + ", 1, 1, " + bId_ + ", 0);");
    cvclient::FileClient read(options(*b_, kB));
    ASSERT_EQ(read.GetFileInto(request(fileId), [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
  }
  bool aHolds(int32_t fileId) {
    return sql("SELECT count(*) FROM cv_holdings WHERE item_id = " + std::to_string(fileId) +
               " AND version = 1 AND backup = 0 AND server_id = " + aId_ + ";") == "1\n";
  }
  std::string events(const peertest::PeerServer& server) {
    std::string out;
    plat::testing::run(
        shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " + shellQuoted(server.root()) + " 2>&1", &out);
    return out;
  }
  // Polls until the condition holds or the deadline passes; whether it held.
  static bool pollUntil(Clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      plat::sleepMs(200);  // the next look at the database
    }
  }

  plat::testing::TempDir dir_;
  std::string passwordFile_;
  std::unique_ptr<peertest::PeerServer> b_;
  std::string aId_, bId_;
};

TEST_F(ScheduledReplication, AVersionAddedOnBAppearsOnAWithinItsWindowAndNotBefore) {
  const Bytes content = pattern(200000, 91);
  addOnB(91, content);
  // The window: the first whole minute at least 20 seconds away, for one minute.
  const auto opens = std::chrono::ceil<std::chrono::minutes>(Clock::now() + std::chrono::seconds(20));
  const std::time_t at = Clock::to_time_t(opens);
  std::tm local{};
  localtime_r(&at, &local);
  const std::string text = std::to_string(local.tm_min) + " " + std::to_string(local.tm_hour) + " *";
  sql("INSERT INTO cv_schedules (schedule_id, server_id, source_server, scope, schedule, duration) VALUES (1, " + aId_ +
      ", " + bId_ + ", '\\Parts', '" + text + "', 1);");
  std::unique_ptr<peertest::PeerServer> a = server(kA);
  ASSERT_TRUE(a->start()) << a->failure();

  ASSERT_LT(Clock::now(), opens) << "A took too long to start for this window";
  // Until the window opens, A must not hold the version: a look that found it and
  // ended before the opening would have seen it early.
  bool early = false;
  ASSERT_TRUE(pollUntil(opens + std::chrono::seconds(60), [&] {
    const bool held = aHolds(91);
    if (Clock::now() >= opens) return true;
    early = early || held;
    return false;
  }));
  EXPECT_FALSE(early) << "fetched before the window opened";
  ASSERT_TRUE(pollUntil(opens + std::chrono::seconds(60), [&] { return aHolds(91); })) << events(*a);
  EXPECT_GE(Clock::now(), opens);
  const std::string log = events(*a);
  EXPECT_NE(log.find("Starting replication of <T>\\Parts from server #" + bId_ +
                     ". There are 1 files that needs to be replicated."),
            std::string::npos)
      << log;
  // A serves the bytes B holds, from its own archive now.
  cvclient::FileClient read(options(*a, kA));
  const std::string out = dir_.path() + "/out";
  ASSERT_EQ(read.GetFile(request(91), cvclient::LocalSink{-1, out}), S_OK) << read.last().text;
  EXPECT_EQ(readBytes(out), content);

  // When the window closes A says so; a version B gets after that stays where it is.
  ASSERT_TRUE(pollUntil(opens + std::chrono::seconds(120), [&] {
    return events(*a).find("The window of replication schedule 1 of vault \"T\" has closed") != std::string::npos;
  })) << events(*a);
  addOnB(92, pattern(1000, 92));
  EXPECT_FALSE(aHolds(92));
}

}  // namespace
