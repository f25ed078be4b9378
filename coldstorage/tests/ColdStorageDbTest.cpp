// The plug-in's entry point on a real vault database (SQLite and PostgreSQL) and real
// archives: a schema's operation moves the old versions to the media and records them
// for the restore; media that is offline moves and records nothing.
#include <gtest/gtest.h>

#include "ColdStorageTestVault.h"
#include "DbSource.h"
#include "VaultDatabases.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

using coldstorage_testing::Vault;
using querrow::testing::Backend;
using plat::testing::readWhole;

class ColdStorageDb : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db = querrow::testing::freshDatabase(GetParam());
    mgr = db.connect();
    ASSERT_TRUE(mgr);
    int32_t id = 0;
    ASSERT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("alpha", id), S_OK);
    ASSERT_EQ(id, vault.miGetServerId());
    ASSERT_TRUE(plat::makeDirs(vaultDir.path() + "/vault"));
    ASSERT_TRUE(plat::makeDirs(media.path() + "/cold"));
    vault.addDocument(0x40, 2);
    vault.addDocument(0x41, 1);
    exec("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (64, 1, 2), (65, 1, 1)");
    exec("INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (64, 1, 1, 0), (64, 1, 2, 0),"
         " (65, 1, 1, 0)");
    exec("INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (64, 1, 1, 1, 0),"
         " (64, 1, 2, 1, 0), (65, 1, 1, 1, 0)");
  }
  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }
  void addSchema(int id, const std::string& path) {
    exec("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
         " keep_latest, max_items) VALUES (" + std::to_string(id) + ", 1, '* * *', 0, 'tape-1', '" + path +
         "', 0, 100)");
  }

  querrow::testing::VaultDatabase db;
  SpMgrPtr mgr;
  plat::testing::TempDir vaultDir, media;
  Vault vault{vaultDir.path() + "/vault"};
};

INSTANTIATE_TEST_SUITE_P(Backends, ColdStorageDb,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), querrow::testing::backendName);

TEST_P(ColdStorageDb, ADueSchemaMovesTheVersionsAndRecordsThem) {
  addSchema(5, media.path() + "/cold");
  ColdStorage::gvDoColdStorage(vault, vault, mgr.get(), 5);
  const std::string folder = media.path() + "/cold/tape-1";
  EXPECT_EQ(db.reference("SELECT item_id, version, server_id, media_name, folder, restored FROM cv_cold_storage"
                         " ORDER BY item_id, version"),
            "64|1|1|tape-1|" + folder + "|0\n64|2|1|tape-1|" + folder + "|0\n65|1|1|tape-1|" + folder + "|0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage_items"), "0\n");
  for (const auto& [doc, version] : {std::pair{0x40, 1}, {0x40, 2}, {0x41, 1}}) {
    EXPECT_EQ(vault.archived(doc, version), "<cold>");
    const std::string copy = ColdStorage::gzMediaCopyPath(folder, doc, version);
    EXPECT_EQ(readWhole(copy), Vault::content(doc, version));
    // The record holds what the restore checks the copy against: its size and the
    // digest that sha256sum gives for it.
    const std::string sum = plat::testing::outputOf("sha256sum < " + plat::testing::shellQuoted(copy));
    EXPECT_EQ(db.reference("SELECT file_size, sha256 FROM cv_cold_storage WHERE item_id = " + std::to_string(doc) +
                           " AND version = " + std::to_string(version)),
              std::to_string(Vault::content(doc, version).size()) + "|" + sum.substr(0, 64) + "\n");
  }
}

TEST_P(ColdStorageDb, OfflineMediaMovesAndRecordsNothing) {
  addSchema(6, media.path() + "/not-mounted");
  ColdStorage::gvDoColdStorage(vault, vault, mgr.get(), 6);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage_items"), "0\n");
  ASSERT_FALSE(vault.lines.empty());
  EXPECT_EQ(vault.lines[0].code, E_ZLC_CS_FILE_NOT_FOUND);
  EXPECT_EQ(vault.archived(0x40, 1), Vault::content(0x40, 1));
  EXPECT_EQ(vault.archived(0x41, 1), Vault::content(0x41, 1));
}
