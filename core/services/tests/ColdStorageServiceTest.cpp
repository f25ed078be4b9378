// The cold-storage service on a vault set up as the vault tool leaves it, with its
// database on SQLite or PostgreSQL and the storage module's archives: the scheduler
// sets up one service per schema of this server, and a schema's run moves the old
// versions to the media and records them for the restore.
#include <gtest/gtest.h>

#include <string>

#include "ColdStorage.h"
#include "VaultDbFixture.h"
#include "services/ColdStorageService.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"
#include "IArchive.h"
#include "platform/testing/FileContents.h"

namespace {

using vaultdb_testing::kBinDir;
using vaultdb_testing::shellQuoted;

// Header, length and fill letter all depend on the version, so a mix-up shows in a comparison:
// document 64 version 1 is a 22-byte header and 2000 times 'b', version 2 the header and 4000
// times 'c'.
std::string content(int32_t documentId, int32_t version) {
  return "document " + std::to_string(documentId) + " version " + std::to_string(version) + "\n" +
         std::string(static_cast<size_t>(2000 * version), static_cast<char>('a' + version));
}

// The parameter picks the database: false for SQLite, true for PostgreSQL. Both hold the same two
// documents, 0x40 with versions 1 and 2 and 0x41 with version 1.
class ColdStorageService : public vaultdb_testing::VaultDbFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    // Registration comes before the first addVersion, which creates its archive object by class
    // id.
    ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                                 shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null"),
              0);
    if (GetParam()) {
      addPostgresVault("Cold", "pw", &database_);
    } else {
      folder_ = addSqliteVault("Cold");
    }
    for (int root = 0; root < kArchiveRootCount; ++root)
      ASSERT_TRUE(plat::makeDirs(ArchivePath().mzGetArchiveRoot("Cold", root)));
    // Opened only once the vault exists. Its server id goes into the rows below, which makes this
    // server the holder of the versions.
    session_ = std::make_unique<SpArchiveRef>("Cold");
    self_ = std::to_string(session_->miGetServerId());
    for (int v = 1; v <= 2; ++v) addVersion(0x40, v);
    addVersion(0x41, 1);
    // The rows must match the archives written above: items 64 and 65 are documents 0x40 and 0x41.
    exec("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (64, 1, 2), (65, 1, 1)");
    exec("INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (64, 1, 1, 0), (64, 1, 2, 0),"
         " (65, 1, 1, 0)");
    exec("INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (64, 1, 1, " + self_ +
         ", 0), (64, 1, 2, " + self_ + ", 0), (65, 1, 1, " + self_ + ", 0)");
  }
  void TearDown() override {
    // The session goes first, before the base fixture takes down the vault it is open on.
    session_.reset();
    VaultDbFixture::TearDown();
  }
  // A failed ASSERT ends only this helper, not the test that called it; the failure is recorded
  // and the caller goes on.
  void exec(const std::string& statement) {
    SpResultPtr r;
    SpMgrPtr mgr = session_->mpoGetSession();
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }
  // Rows as the database's own client prints them (sqlite3, psql).
  std::string query(const std::string& statement) {
    if (GetParam()) return plat::testing::programCluster().psql(database_, statement);
    return vaultdb_testing::sqlite(folder_ + "/Cold.sqlite", statement);
  }
  // Version 1 creates the archive and is written through the descriptor AddFile hands out. A later
  // version names its predecessor to PutFile and is read from a source file, so versions must be
  // added in ascending order.
  void addVersion(int32_t documentId, int32_t version) {
    plat::ComPtr<IArchive> a;
    ASSERT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    const std::string path = ArchivePath().moGetLocalPath("Cold", documentId, 0);
    int64_t fd = -1;
    if (version == 1) {
      ASSERT_EQ(a->AddFile(path, 0, "a.bin", 45000.5, &fd), S_OK);
      ASSERT_TRUE(plat::testing::writeAllFd(static_cast<int>(fd), content(documentId, version)));
    } else {
      const std::string source = media_.path() + "/source";
      ASSERT_EQ(plat::writeFileAtomic(source, content(documentId, version)), 0);
      ASSERT_EQ(a->PutFile(path, version - 1, 0, 45000.5), S_OK);
      fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(a->Write(&fd), S_OK);
    }
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  // Any result but S_OK counts as not held. The content is not read, so the operation is
  // abandoned. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  bool archiveHolds(int32_t documentId, int32_t version) {
    plat::ComPtr<IArchive> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    int64_t size = 0;
    const HRESULT hr = a->GetFile(ArchivePath().moGetLocalPath("Cold", documentId, 0), version, 0, &size);
    a->AbandonOperation();
    return hr == S_OK;
  }

  std::unique_ptr<SpArchiveRef> session_;
  // `database_` is set only for PostgreSQL and `folder_` only for SQLite; query() picks by the
  // same parameter.
  std::string self_, database_, folder_;
  plat::testing::TempDir media_;
};

INSTANTIATE_TEST_SUITE_P(Databases, ColdStorageService, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Postgres" : "Sqlite");
                         });

TEST_P(ColdStorageService, ADueSchemaMovesTheOldVersionsToTheMedia) {
  // Schema 5 keeps one latest version: document 64 has two, so version 1 is due to move, while
  // document 65 has just the one it keeps. Its limit of 100 items is not reached.
  exec("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
       " keep_latest, max_items) VALUES (5, " + self_ + ", '* * *', 0, 'tape-1', '" + media_.path() +
       "', 1, 100), (6, " + self_ + ", 'no such text', 0, 't', '/m', 1, 1), (7, " + self_ + " + 1, '* * *', 0, 't',"
       " '/m', 1, 1)");
  ColdStorageScheduler scheduler("Cold");
  scheduler.mvReload();
  EXPECT_EQ(scheduler.miGetServiceCount(), 1u);  // 6 cannot be used; 7 is another server's

  // Run directly, without waiting for the schedule; the scheduler above serves only for the count.
  gvRunColdStorageSchema("Cold", 5);
  const std::string folder = media_.path() + "/tape-1";
  // Exactly one row is expected, so this also shows that document 65 and version 2 of 64 were not
  // recorded. The folder is the media path with the tag below it.
  EXPECT_EQ(query("SELECT item_id, version, media_name, folder, restored FROM cv_cold_storage"
                  " ORDER BY item_id, version"),
            "64|1|tape-1|" + folder + "|0\n");
  // The moved version has left the archive, while the kept ones can still be fetched.
  EXPECT_FALSE(archiveHolds(0x40, 1));
  EXPECT_TRUE(archiveHolds(0x40, 2));
  EXPECT_TRUE(archiveHolds(0x41, 1));
  EXPECT_EQ(plat::testing::readWhole(ColdStorage::gzMediaCopyPath(folder, 0x40, 1)), content(0x40, 1));
  // The transaction log lay in the vault's first archive root and is gone.
  EXPECT_FALSE(plat::testing::pathExists(ArchivePath().mzGetArchiveRoot("Cold", 0) + "ColdStorageTransaction.log"));
}

}  // namespace
