// Sessions: connecting, the schema and its migrations, statements, counting, threads.
#include <soci/soci.h>

#include <thread>
#include <vector>

#include "FaultHooks.h"
#include "Schema.h"
#include "VaultDatabases.h"
#include "platform/ResultCodes.h"
#include "platform/testing/BuildPaths.h"

using namespace querrow::testing;

class Session : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { db = freshDatabase(GetParam()); }
  void TearDown() override { querrow::detail::setFaultHook(nullptr); }
  VaultDatabase db;
};

INSTANTIATE_TEST_SUITE_P(Backends, Session, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST_P(Session, FirstConnectionCreatesTheNewestSchema) {
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  EXPECT_NE(mgr->mpoGetArchive(), nullptr);
  EXPECT_EQ(mgr->moGetDatabaseName(), db.database);
  EXPECT_EQ(db.reference("SELECT version, name FROM cv_schema_version ORDER BY version"),
            "1|servers and files\n2|links, schedules, cold storage, retrieval log\n"
            "3|destroyed marks, document history\n4|cold-storage schemas and operations\n5|document file names\n"
            "6|cold-storage copy size and digest, age rule\n7|users, groups, rights, directory synchronisation\n");
  // The tables of both migrations exist and are empty.
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_holdings"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_get_log"), "0\n");
  // A second session on the same database applies nothing again.
  SpMgrPtr again = db.connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_schema_version"), "7\n");
}

// A vault made by the first schema version, with data in it, opens: the later
// migrations are applied and the data stays.
TEST_P(Session, DatabaseOfTheFirstSchemaIsBroughtUpToDate) {
  {
    SpMgrPtr mgr = SpMgrPtr::make();
    // Build version 1 only, through the runner, on a session of its own.
    std::string connect = db.backend == Backend::Sqlite
                              ? "sqlite3://db=" + db.folder + "/" + db.database
                              : "postgresql://host=127.0.0.1 port=" + std::to_string(cluster().port()) +
                                    " dbname=" + db.database + " user=" + db.user + " password=" + db.password;
    soci::session s(connect);
    querrow::detail::migrate(s, 1);
    s << "INSERT INTO cv_servers (server_id, name, name_key) VALUES (7, 'OLDSRV', 'oldsrv')";
    s << "UPDATE cv_counters SET value = 7 WHERE name = 'server_id'";
  }
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "1\n");
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "7\n");
  int32_t id = 0;
  EXPECT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("OldSrv", id), S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("NewSrv", id), S_OK);
  EXPECT_EQ(id, 8);
}

// The same, from a database written out as the first release left it (not made by
// the migration code): a released migration that changed would fail here.
TEST_P(Session, StoredVaultOfTheFirstSchemaOpensAndWorks) {
  ASSERT_TRUE(db.load(plat::testing::sourcePath("libs/querrow/tests/data/schema-version-1.sql")));
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "7\n");
  SpArchive* archive = mgr->mpoGetArchive();
  int32_t id = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("BRANCH", id), S_OK);
  EXPECT_EQ(id, 2);
  int32_t version = 0;
  int64_t uid = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  ASSERT_EQ(archive->mhGetFileStatus(id, 100, 1, 0, version, uid, holders, date), S_OK);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(uid, 40);
  EXPECT_EQ(date, 44001.5);
  EXPECT_EQ(holders.GetCount(), 1u);
  // New ids continue after the stored ones; the new tables take rows.
  int32_t newUid = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(id, 100, 3, Lst<SpTimeStamp>(), 44002, 0, 30, newUid, false), S_OK);
  EXPECT_EQ(newUid, 41);
  ASSERT_EQ(archive->mhGetCorvaneID("Third", id), S_OK);
  EXPECT_EQ(id, 3);
  Lst<GetLogInfo> logs;
  logs.AddTail(GetLogInfo{});
  EXPECT_EQ(archive->mhWriteCorvaneGetLogs(logs), S_OK);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_get_log"), "1\n");
}

// A migration that fails is rolled back whole and the connection is refused; the
// next connection applies it.
TEST_P(Session, FailedMigrationLeavesTheEarlierVersion) {
  querrow::detail::setFaultHook([](const std::string& point) {
    if (point == "migration:2") throw std::runtime_error("injected");
  });
  SpMgrPtr mgr = SpMgrPtr::make();
  mgr->mvSetLocalFolder(db.folder);
  EXPECT_EQ(mgr->mhCreate(1, db.server, db.database, db.user, db.password, "Vault", "", -1), E_KESH_CANT_OPEN_DATABASE);
  EXPECT_EQ(mgr->mpoGetArchive(), nullptr);
  EXPECT_NE(mgr->moGetLastError().find("injected"), std::string::npos);
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "1\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_schema_version WHERE version = 2"), "0\n");
  querrow::detail::setFaultHook(nullptr);
  ASSERT_TRUE(db.connect());
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "7\n");
}

TEST_P(Session, NewerSchemaIsRefused) {
  ASSERT_TRUE(db.connect());
  SpMgrPtr mgr = db.connect();
  SpResultPtr r;
  ASSERT_EQ(mgr->mhExecuteDirect("INSERT INTO cv_schema_version (version, name) VALUES (99, 'future')", r, true, false),
            S_OK);
  SpMgrPtr later = SpMgrPtr::make();
  later->mvSetLocalFolder(db.folder);
  EXPECT_LT(later->mhCreate(1, db.server, db.database, db.user, db.password, "Vault", "", -1), 0);
  EXPECT_NE(later->moGetLastError().find("newer"), std::string::npos) << later->moGetLastError();
}

TEST_P(Session, ExecuteGivesTheRowsOfAStatement) {
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  SpResultPtr r;
  ASSERT_EQ(mgr->mhExecute("INSERT INTO cv_servers (server_id, name, name_key, port) VALUES (3, 'A b', 'a b', 2000)", r,
                           true, false),
            S_OK);
  EXPECT_EQ(r->miGetColumnCount(), 0);
  EXPECT_FALSE(r->mbNext());
  ASSERT_EQ(
      mgr->mhExecuteDirect("SELECT server_id, name, port, address FROM cv_servers ORDER BY server_id", r, true, false),
      S_OK);
  ASSERT_EQ(r->miGetColumnCount(), 4);
  ASSERT_TRUE(r->mbNext());
  EXPECT_EQ(r->miGetInt(1), 3);
  EXPECT_EQ(r->moGetText(2), "A b");
  EXPECT_EQ(r->mllGetInt64(3), 2000);
  EXPECT_EQ(r->moGetText(4), "");
  EXPECT_FALSE(r->mbNext());
  // A colon inside a literal is text, not a parameter.
  ASSERT_EQ(mgr->mhExecuteDirect("SELECT 'at 10:30', 2.5", r, true, false), S_OK) << mgr->moGetLastError();
  ASSERT_TRUE(r->mbNext());
  EXPECT_EQ(r->moGetText(1), "at 10:30");
  EXPECT_EQ(r->mdGetDouble(2), 2.5);
  // A statement the database refuses is a failure with the driver's text.
  EXPECT_EQ(mgr->mhExecuteDirect("SELECT nothing FROM no_such_table", r, true, false), E_KESH_DATABASE_ACCESS);
  EXPECT_NE(mgr->moGetLastError(), "");
}

TEST_P(Session, LastReleaseEndsTheSession) {
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  SpMgr* raw = mgr.get();
  EXPECT_EQ(raw->AddRef(), 2u);
  EXPECT_EQ(raw->Release(), 1u);
  SpMgrPtr copy = mgr;
  mgr = SpMgrPtr();
  // The copy still holds it: the session answers.
  int32_t id = 0;
  EXPECT_EQ(copy->mpoGetArchive()->mhGetCorvaneID("Server", id), S_OK);
}

// Eight threads on one session: the calls never overlap, and the conditional version
// update lets exactly one caller move each version on.
TEST_P(Session, EightThreadsShareOneSession) {
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  SpArchive* archive = mgr->mpoGetArchive();
  int32_t server = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("Server", server), S_OK);
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<int> accepted(kThreads), failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t, holder = mgr] {
      for (int i = 0; i < kRounds; ++i) {
        int32_t version = 0, id = 0;
        int64_t uid = 0;
        DATE date = 0;
        Lst<int32_t> holders;
        if (holder->mpoGetArchive()->mhGetFileStatus(server, 1, 5, 0, version, uid, holders, date) < 0) ++failures[t];
        HRESULT hr = holder->mpoGetArchive()->mhSetVersionIfLatest(server, 1, 5, version, version + 1);
        if (hr == S_OK) ++accepted[t];
        if (hr < 0) ++failures[t];
        if (holder->mpoGetArchive()->mhGetCorvaneID("Server", id) < 0 || id != server) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << mgr->moGetLastError();
    total += accepted[t];
  }
  EXPECT_GE(total, kRounds);
  EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 5"),
            std::to_string(total) + "\n");
}

// Two sessions on one vault database stand for two servers (or processes) sharing
// it: registering the same new server names and racing for the same versions, they
// agree on every id and exactly one of them wins each version.
TEST_P(Session, TwoSessionsOnOneVaultAgree) {
  SpMgrPtr sessions[2] = {db.connect(), db.connect()};
  ASSERT_TRUE(sessions[0] && sessions[1]);
  constexpr int kThreadsPerSession = 4, kNames = 6, kRounds = 10;
  constexpr int kThreads = 2 * kThreadsPerSession;
  std::vector<std::vector<int32_t>> ids(kThreads, std::vector<int32_t>(kNames));
  std::vector<int> accepted(kThreads), failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      SpArchive* archive = sessions[t % 2]->mpoGetArchive();
      for (int n = 0; n < kNames; ++n)
        if (archive->mhGetCorvaneID("Server-" + std::to_string((n + t) % kNames), ids[t][(n + t) % kNames]) < 0)
          ++failures[t];
      for (int i = 0; i < kRounds; ++i) {
        int32_t version = 0;
        int64_t uid = 0;
        DATE date = 0;
        Lst<int32_t> holders;
        if (archive->mhGetFileStatus(1, 2, 1, 0, version, uid, holders, date) < 0) ++failures[t];
        HRESULT hr = archive->mhSetVersionIfLatest(ids[t][0], 2, 1, version, version + 1);
        if (hr == S_OK) ++accepted[t];
        if (hr < 0) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << sessions[t % 2]->moGetLastError();
    EXPECT_EQ(ids[t], ids[0]) << "thread " << t;
    total += accepted[t];
  }
  EXPECT_EQ(db.reference("SELECT COUNT(DISTINCT server_id) FROM cv_servers"), std::to_string(kNames) + "\n");
  EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 2 AND item_type = 1"),
            std::to_string(total) + "\n");
}

TEST_P(Session, ConnectionDataThatNamesNoDatabaseIsRefused) {
  struct Case {
    std::string server, database;
  } cases[] = {
      {db.server, ""},      {db.backend == Backend::Sqlite ? "" : db.server + "x", db.database},
      {"host:0", "vault"},  {"(LOCAL)", "../vault.db"},
      {"", "sub/vault.db"},
  };
  for (const Case& c : cases) {
    SpMgrPtr mgr = SpMgrPtr::make();
    mgr->mvSetLocalFolder(db.folder);
    HRESULT hr = mgr->mhCreate(1, c.server, c.database, db.user, db.password, "Vault", "", -1);
    if (db.backend == Backend::Sqlite && c.server.empty() && c.database == db.database) continue;
    EXPECT_LT(hr, 0) << c.server << " / " << c.database;
    EXPECT_EQ(mgr->mpoGetArchive(), nullptr);
  }
  SpMgrPtr mgr = SpMgrPtr::make();
  mgr->mvSetLocalFolder(db.folder);
  EXPECT_EQ(mgr->mhCreate(2, db.server, db.database, db.user, db.password, "Vault", "", -1), E_INVALIDARG);
}

// --- PostgreSQL only: the connection data as the driver sees it ---

// Passwords that a connection text built by hand would break or let inject keywords.
TEST(PostgresSession, PasswordsWithSpecialCharactersConnect) {
  for (std::string password :
       {std::string("with space"), std::string("it's"), std::string("back\\slash\\"), std::string("a=b host=evil"),
        std::string("'\\' dbname=postgres '"), std::string("\"quoted\""),
        std::string("x singlerow=true singlerows=true"), std::string("pw with spaces ' \" \\ ="), std::string("a b ="),
        std::string("colon:and\\:")}) {
    VaultDatabase db = freshDatabase(Backend::Postgres, password);
    SpMgrPtr mgr = db.connect();
    ASSERT_TRUE(mgr) << password;
    int32_t id = 0;
    EXPECT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("Server", id), S_OK);
    // The vault's own database got the schema, not another one named in the password.
    EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "7\n") << password;
  }
}

TEST(PostgresSession, WrongPasswordNamesServerDatabaseAndUserButNotThePassword) {
  VaultDatabase db = freshDatabase(Backend::Postgres, "right-one");
  const std::string wrong = "Wr0ngSecret";
  for (const std::string& server : {db.server, "127.0.0.1:" + std::to_string(cluster().port())}) {
    SpMgrPtr mgr = SpMgrPtr::make();
    EXPECT_EQ(mgr->mhCreate(1, server, db.database, db.user, wrong, "Vault", "", -1), E_KESH_CANT_OPEN_DATABASE);
    EXPECT_EQ(mgr->mpoGetArchive(), nullptr);
    std::string text = mgr->moGetLastError();
    EXPECT_NE(text.find("Server: " + server), std::string::npos) << text;
    EXPECT_NE(text.find("Database name: " + db.database), std::string::npos) << text;
    EXPECT_NE(text.find("User name: " + db.user), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    // The same text reaches the caller as the thread's error information.
    EXPECT_EQ(takeErrorDescription(), text);
  }
}
