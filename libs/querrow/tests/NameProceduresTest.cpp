// The document names and version identifiers that the vault upgrade reads, each case on
// SQLite and on PostgreSQL. The rows are written with the back end's own client and
// what the procedures answer is compared with them.
#include <map>
#include <string>

#include "FaultHooks.h"
#include "VaultDatabases.h"
#include "platform/ResultCodes.h"

using namespace querrow::testing;

class NameProcedures : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db = freshDatabase(GetParam());
    mgr = db.connect();
    ASSERT_TRUE(mgr);
    archive = mgr->mpoGetArchive();
  }
  void TearDown() override { querrow::detail::setFaultHook(nullptr); }

  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }

  VaultDatabase db;
  SpMgrPtr mgr;
  SpArchive* archive = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Backends, NameProcedures, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST_P(NameProcedures, FilenamesOfDocumentsThatHaveOne) {
  exec(
      "INSERT INTO cv_items (item_id, item_type, latest_version, file_name) VALUES"
      " (3, 1, 1, 'doc.bbb'), (4, 1, 2, ''), (5, 2, 0, 'folder.x'), (17, 1, 1, 'O''Neil \xC3\xA9.txt')");
  // Written through the procedure: an unknown document, a known one renamed.
  ASSERT_EQ(archive->mhSetFilename(40, "new.aaa"), S_OK);
  ASSERT_EQ(archive->mhSetFilename(4, "Four.PRT"), S_OK);
  EXPECT_EQ(db.reference("SELECT item_id, file_name FROM cv_items WHERE item_type = 1 ORDER BY item_id"),
            "3|doc.bbb\n4|Four.PRT\n17|O'Neil \xC3\xA9.txt\n40|new.aaa\n");

  std::map<int32_t, SpStr> names{{99, "stale"}};
  ASSERT_EQ(archive->mhGetFilenames(names), S_OK);
  std::map<int32_t, SpStr> expected{{3, "doc.bbb"}, {4, "Four.PRT"}, {17, "O'Neil \xC3\xA9.txt"}, {40, "new.aaa"}};
  EXPECT_EQ(names, expected);
}

TEST_P(NameProcedures, VersionUidsOfEveryVersionOrOfOneServersHoldings) {
  exec(
      "INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES"
      " (3, 1, 1, 1001), (3, 1, 2, 5000000000), (3, 1, 3, 0), (4, 1, 1, 7), (5, 2, 1, 8)");
  // Server 1 holds 3/1 and 4/1; server 2 holds 3/2 and only the backup file of 4.
  exec(
      "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES"
      " (3, 1, 1, 1, 0), (4, 1, 1, 1, 0), (3, 1, 2, 2, 0), (4, 1, 0, 2, 1), (5, 2, 1, 2, 0)");
  using Uids = std::map<int32_t, std::map<int32_t, int64_t>>;
  struct Case {
    int32_t server;
    Uids expected;
  } cases[] = {
      {0, {{3, {{1, 1001}, {2, 5000000000}}}, {4, {{1, 7}}}}},
      {1, {{3, {{1, 1001}}}, {4, {{1, 7}}}}},
      {2, {{3, {{2, 5000000000}}}}},
      {9, {}},
  };
  for (const Case& c : cases) {
    Uids uids{{99, {{1, 1}}}};
    ASSERT_EQ(archive->mhGetVersionUIDs(c.server, uids), S_OK);
    EXPECT_EQ(uids, c.expected) << "server " << c.server;
  }
  // The reference: what the back end's own client counts for every version.
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_versions WHERE item_type = 1 AND version_uid <> 0"), "3\n");
}

TEST_P(NameProcedures, AFailedReadIsADatabaseErrorAndEmptiesTheMap) {
  exec("DROP TABLE cv_versions");
  std::map<int32_t, std::map<int32_t, int64_t>> uids{{1, {{1, 1}}}};
  EXPECT_EQ(archive->mhGetVersionUIDs(0, uids), E_KESH_DATABASE_ACCESS);
  EXPECT_TRUE(uids.empty());
  EXPECT_NE(mgr->moGetLastError().find("mhGetVersionUIDs"), std::string::npos) << mgr->moGetLastError();
}
