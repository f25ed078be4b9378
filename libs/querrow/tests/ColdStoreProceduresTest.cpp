// The cold-storage procedures, each case on SQLite and on PostgreSQL; what they wrote
// is read back with sqlite3 and psql.
#include <vector>

#include "VaultDatabases.h"
#include "platform/ResultCodes.h"
#include "querrow/SpArchive.h"
#include "querrow/SpColdStore.h"

using namespace querrow::testing;
using ColdStorage::Item;

class ColdStoreProcedures : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db = freshDatabase(GetParam());
    mgr = db.connect();
    ASSERT_TRUE(mgr);
    ASSERT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("alpha", alpha), S_OK);
    ASSERT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("beta", beta), S_OK);
    store = std::make_unique<SpColdStore>(*mgr.get());
    // Document 10 has versions 1-3, document 11 version 1, an image (type 2) 12
    // versions 1-2; alpha holds them all and a backup of 10/1, beta only 10/1.
    exec("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (10, 1, 3), (11, 1, 1), (12, 2, 2)");
    exec(
        "INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (10, 1, 1, 101),"
        " (10, 1, 2, 102), (10, 1, 3, 103), (11, 1, 1, 111), (12, 2, 1, 121), (12, 2, 2, 122)");
    exec(
        "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (10, 1, 1, 1, 0),"
        " (10, 1, 2, 1, 0), (10, 1, 3, 1, 0), (11, 1, 1, 1, 0), (12, 2, 1, 1, 0), (12, 2, 2, 1, 0),"
        " (10, 1, 1, 1, 1), (10, 1, 1, 2, 0)");
    exec(
        "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
        " keep_latest, max_items) VALUES (5, 1, '* * *', 0, 'tape ''1''', '/media/cold', 1, 1000),"
        " (6, 1, 'off', 1, '', '', 0, 2), (7, 2, '0 3 *', 0, 't', '/m', 1, 10)");
  }

  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }

  VaultDatabase db;
  SpMgrPtr mgr;
  std::unique_ptr<SpColdStore> store;
  int32_t alpha = 0, beta = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, ColdStoreProcedures, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

TEST_P(ColdStoreProcedures, SchemasOfAServer) {
  std::vector<SpColdStore::Schema> schemas;
  ASSERT_EQ(store->mhGetSchemas(alpha, schemas), S_OK);
  EXPECT_EQ(schemas, (std::vector<SpColdStore::Schema>{{5, "* * *"}, {6, "off"}}));
  std::vector<ColdStorage::MediaDescription> media;
  ASSERT_EQ(store->mhGetMediaOfTag(alpha, "tape '1'", media), S_OK);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].mediaPath, "/media/cold");
  ASSERT_EQ(store->mhGetMediaOfTag(alpha, "t", media), S_OK);  // beta's tag
  EXPECT_TRUE(media.empty());
  ASSERT_EQ(store->mhGetMediaOfTag(beta, "t", media), S_OK);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].mediaPath, "/m");
  bool exists = false;
  ASSERT_EQ(store->mbSchemaExists(7, exists), S_OK);
  EXPECT_TRUE(exists);
  ASSERT_EQ(store->mbSchemaExists(8, exists), S_OK);
  EXPECT_FALSE(exists);
}

TEST_P(ColdStoreProcedures, AnOperationTakesTheOldVersionsAndRecordsTheCopies) {
  ColdStorage::MediaDescription description;
  std::vector<Item> items;
  EXPECT_EQ(store->mhBeginOperation(alpha, 7, description, items), E_INVALIDARG);  // beta's schema
  ASSERT_EQ(store->mhBeginOperation(alpha, 5, description, items), S_OK);
  EXPECT_EQ(description.mediaTag, "tape '1'");
  EXPECT_EQ(description.mediaPath, "/media/cold");
  EXPECT_EQ(description.storeAction, 0);
  // Documents only, the latest version of each kept.
  EXPECT_EQ(items, (std::vector<Item>{{10, 1, 101}, {10, 2, 102}}));
  EXPECT_EQ(db.reference("SELECT item_id, version, version_uid FROM cv_cold_storage_items ORDER BY version"),
            "10|1|101\n10|2|102\n");

  const std::string digest(64, 'c');
  ASSERT_EQ(
      store->mhRecordMediaCopy(alpha, {10, 1, 101}, "tape '1'", "/media/cold/tape '1'", 46000.5, 5000000000, digest),
      S_OK);
  ASSERT_EQ(store->mhRecordMediaCopy(alpha, {10, 2, 102}, "tape '1'", "/media/cold/tape '1'", 46000.5, 7, digest),
            S_OK);
  ASSERT_EQ(store->mhEndOperation(alpha, {}, {{10, 2, 102}}), S_OK);
  EXPECT_EQ(db.reference("SELECT item_id, version, server_id, media_name, folder, completed, restored, file_size,"
                         " sha256 FROM cv_cold_storage"),
            "10|1|1|tape '1'|/media/cold/tape '1'|46000.5|0|5000000000|" + digest + "\n");
  // The size and digest the restore checks come back with the record.
  SpArchive::CSInfo info;
  ASSERT_EQ(mgr->mpoGetArchive()->mhGetCSInfo(alpha, 10, 1, info), S_OK);
  EXPECT_EQ(info.moFolder, "/media/cold/tape '1'");
  EXPECT_EQ(info.mllFileSize, 5000000000);
  EXPECT_EQ(info.moSha256, digest);
  EXPECT_FALSE(info.mbRestored);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage_items"), "0\n");
  // The record is what the restore reads.
  std::string folder;
  ASSERT_EQ(mgr->mpoGetArchive()->mhGetCSPath(10, 1, alpha, folder), S_OK);
  EXPECT_EQ(folder, "/media/cold/tape '1'");

  // The next operation leaves the cold version out and takes the failed one again.
  ASSERT_EQ(store->mhBeginOperation(alpha, 5, description, items), S_OK);
  EXPECT_EQ(items, (std::vector<Item>{{10, 2, 102}}));
}

// A schema's age rule: only versions whose file date is at least min_age_days before
// the run's time; a version without a file date (0) is never old enough.
TEST_P(ColdStoreProcedures, AnAgeRuleTakesOnlyVersionsOldEnough) {
  exec(
      "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
      " keep_latest, max_items, min_age_days) VALUES (8, 1, '* * *', 0, 't', '/m', 0, 100, 30)");
  exec("UPDATE cv_versions SET file_date = 45000.25 WHERE item_id = 10 AND version = 1");
  exec("UPDATE cv_versions SET file_date = 45970.5 WHERE item_id = 10 AND version = 2");
  exec("UPDATE cv_versions SET file_date = 45970.75 WHERE item_id = 10 AND version = 3");
  ColdStorage::MediaDescription description;
  std::vector<Item> items;
  // 30 days before 46000.5 is 45970.5: version 2 just qualifies, 3 does not, and 11/1
  // has no date.
  ASSERT_EQ(store->mhBeginOperation(alpha, 8, description, items, 46000.5), S_OK);
  EXPECT_EQ(items, (std::vector<Item>{{10, 1, 101}, {10, 2, 102}}));
  // Without an age rule the same schema takes every version.
  exec("UPDATE cv_cold_storage_schemas SET min_age_days = 0 WHERE schema_id = 8");
  ASSERT_EQ(store->mhBeginOperation(alpha, 8, description, items, 46000.5), S_OK);
  EXPECT_EQ(items, (std::vector<Item>{{10, 1, 101}, {10, 2, 102}, {10, 3, 103}, {11, 1, 111}}));
}

TEST_P(ColdStoreProcedures, ADeleteOperationIsBoundedAndDropsTheHoldings) {
  ColdStorage::MediaDescription description;
  std::vector<Item> items;
  ASSERT_EQ(store->mhBeginOperation(alpha, 6, description, items), S_OK);
  EXPECT_EQ(description.storeAction, 1);
  EXPECT_EQ(items, (std::vector<Item>{{10, 1, 101}, {10, 2, 102}}));  // max_items 2
  ASSERT_EQ(store->mhDeleteFilesFromDB(items, alpha), S_OK);
  EXPECT_EQ(db.reference("SELECT item_id, version, server_id, backup FROM cv_holdings WHERE item_id = 10"
                         " ORDER BY version, server_id, backup"),
            "10|1|1|1\n10|1|2|0\n10|3|1|0\n");
}

// The records a heal looks at, its mark (refused while an operation lists the version,
// or when the record is marked already or not this server's) and the mark taken back,
// and an operation that was not ended dropped with the media of its schema.
TEST_P(ColdStoreProcedures, AHealMarksOnlyRecordsNoOperationLists) {
  exec(
      "INSERT INTO cv_cold_storage (item_id, version, server_id, media_name, folder) VALUES"
      " (10, 1, 1, 'm', '/x/m'), (10, 2, 1, 'm', '/x/m'), (11, 1, 1, 'm', '/x/m'), (10, 1, 2, 'm', '/x/m')");
  exec("UPDATE cv_cold_storage SET restored = 1 WHERE item_id = 11");
  exec(
      "INSERT INTO cv_cold_storage_items (server_id, schema_id, item_id, version, version_uid) VALUES"
      " (1, 5, 10, 2, 102), (1, 99, 12, 1, 121)");
  std::vector<ColdStorage::MediaRecord> records;
  ASSERT_EQ(store->mhGetMediaRecords(alpha, records), S_OK);
  EXPECT_EQ(records, (std::vector<ColdStorage::MediaRecord>{{10, 1, "m", "/x/m"}}));
  struct Case {
    const char* name;
    Item item;
    int32_t server;
    bool marked;
  };
  const Case cases[] = {
      {"a record no operation lists", {10, 1, 0}, alpha, true},
      {"marked already", {10, 1, 0}, alpha, false},
      {"listed by an operation", {10, 2, 0}, alpha, false},
      {"restored before", {11, 1, 0}, alpha, false},
      {"no record", {10, 3, 0}, alpha, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool marked = !c.marked;
    ASSERT_EQ(store->mhMarkRestoredUnlessListed(c.server, c.item, 77, marked), S_OK);
    EXPECT_EQ(marked, c.marked);
  }
  EXPECT_EQ(db.reference("SELECT item_id, version, server_id, restored, restore_request FROM cv_cold_storage"
                         " ORDER BY item_id, version, server_id"),
            "10|1|1|1|77\n10|1|2|0|0\n10|2|1|0|0\n11|1|1|1|0\n");
  ASSERT_EQ(store->mhUnmarkRestored(alpha, {10, 1, 0}), S_OK);
  EXPECT_EQ(db.reference("SELECT restored, restore_request FROM cv_cold_storage WHERE item_id = 10 AND version = 1"
                         " AND server_id = 1"),
            "0|0\n");

  std::vector<ColdStorage::OperationItem> dropped;
  ASSERT_EQ(store->mhDropOperation(alpha, dropped), S_OK);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].item, (Item{10, 2, 102}));
  EXPECT_EQ(dropped[0].description.mediaPath, "/media/cold");
  EXPECT_EQ(dropped[0].description.mediaTag, "tape '1'");
  EXPECT_EQ(dropped[0].description.storeAction, 0);
  EXPECT_EQ(dropped[1].item, (Item{12, 1, 121}));
  EXPECT_EQ(dropped[1].description.storeAction, -1);  // its schema is gone
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage_items"), "0\n");
  ASSERT_EQ(store->mhGetMediaRecords(alpha, records), S_OK);
  EXPECT_EQ(records.size(), 2u);  // 10/2 is no longer listed
}
