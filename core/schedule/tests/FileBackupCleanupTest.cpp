// The clean-up of version backups on a PostgreSQL vault with history rows: the first
// run only records its time; the second deletes the backup copies of the documents
// changed since (a read-only one too, never a version, not those of documents checked
// out or unchanged); fifteen roots delete nothing; a stored time that is no time is
// replaced and never reaches the database; a failed query keeps the stored time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DateTimeText.h"
#include "VaultDbFixture.h"
#include "platform/Errors.h"
#include "schedule/FileBackupCleanup.h"

namespace fs = std::filesystem;

namespace {

class FileBackupCleanupTest : public vaultdb_testing::VaultDbFixture {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    addPostgresVault("B", "backup-pw");
    session = DbsMgr::mpoGetInstance()->mpoGetSpArchive("B")->mpoGetSession();
    std::string root0;
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, tableKey(), "ArchiveTable0", root0), ERROR_SUCCESS);
    base = fs::path(root0).parent_path().string();
    exec(
        "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (4660, 1, 1), (4661, 1, 1),"
        " (4662, 1, 1), (4663, 1, 1)");
    exec("UPDATE cv_items SET checked_out = 1 WHERE item_id = 4663");
    for (int32_t d : {4660, 4661, 4662, 4663}) {
      fs::create_directories(folder(d));
      std::ofstream(folder(d) + "/00000000.backup") << "backup of " << d;
      std::ofstream(folder(d) + "/00000001.txt") << "version 1 of " << d;
    }
    ::chmod((folder(4661) + "/00000000.backup").c_str(), 0444);
  }
  static std::string tableKey() { return std::string(kVaultsKey) + "\\B\\ArchiveTable"; }
  void exec(const std::string& sql) {
    SpResultPtr r;
    ASSERT_EQ(session->mhExecuteDirect(sql, r, true, false), S_OK) << session->moGetLastError();
  }
  std::string folder(int32_t d) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", d);
    const char digit = "0123456789ABCDEF"[d % 16];
    return base + "/" + digit + "/" + name;
  }
  bool backup(int32_t d) const { return fs::exists(folder(d) + "/00000000.backup"); }
  std::string stamp() {
    std::string text;
    plat::regGetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\B", "LastBackupCleanupTimeUTC", text);
    return text;
  }
  SpMgrPtr session;
  std::string base;
};

}  // namespace

TEST_F(FileBackupCleanupTest, FirstRunStampsSecondDeletesTheCopiesOfChangedDocuments) {
  FileBackupCleanup first = gvCleanUpFileBackups("B", session);
  EXPECT_TRUE(first.stamped);
  EXPECT_FALSE(first.asked);
  DATE since = 0;
  ASSERT_TRUE(gbParseDateTime121(stamp(), since)) << stamp();
  for (int32_t d : {4660, 4661, 4662, 4663}) EXPECT_TRUE(backup(d));

  // After the first run: 4660 checked in, 4661 a check-out undone, 4663 checked in but
  // out again; 4662 changed only before it.
  const std::string after = std::to_string(since + 1.0 / 86400), before = std::to_string(since - 1.0);
  exec("INSERT INTO cv_history (item_id, event, event_time) VALUES (4660, 1, " + after + "), (4661, 2, " + after +
       "), (4663, 1, " + after + "), (4662, 1, " + before + ")");
  FileBackupCleanup second = gvCleanUpFileBackups("B", session);
  EXPECT_TRUE(second.asked);
  EXPECT_EQ(second.deleted, 2);
  EXPECT_EQ(second.failed, 0);
  EXPECT_FALSE(backup(4660)) << "document 4660 (0x1234) under root 4";
  EXPECT_EQ(folder(4660), base + "/4/00001234");
  EXPECT_FALSE(backup(4661)) << "read-only";
  EXPECT_TRUE(backup(4662));
  EXPECT_TRUE(backup(4663));
  for (int32_t d : {4660, 4661, 4662, 4663}) EXPECT_TRUE(fs::exists(folder(d) + "/00000001.txt"));
}

TEST_F(FileBackupCleanupTest, FifteenRootsOrABadStoredTimeDeleteNothing) {
  ASSERT_TRUE(gvCleanUpFileBackups("B", session).stamped);
  DATE since = 0;
  ASSERT_TRUE(gbParseDateTime121(stamp(), since));
  exec("INSERT INTO cv_history (item_id, event, event_time) VALUES (4660, 1, " + std::to_string(since + 0.5) + ")");

  // Fifteen roots: nothing asked, nothing deleted, the time kept for the next run.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, tableKey(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  std::string rootF;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, tableKey(), "ArchiveTablef", rootF), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, "ArchiveTablef"), ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string kept = stamp();
  FileBackupCleanup fifteen = gvCleanUpFileBackups("B", session);
  EXPECT_FALSE(fifteen.asked);
  EXPECT_FALSE(fifteen.stamped);
  EXPECT_EQ(stamp(), kept);
  EXPECT_TRUE(backup(4660));
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, tableKey(), "ArchiveTablef", rootF), ERROR_SUCCESS);

  // A stored time that is no time (here one that would be SQL in a statement built as
  // text) is replaced by this run's; the database is not asked.
  const std::string bad = "2024-01-01 00:00:00.000'; DELETE FROM cv_items; --";
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\B", "LastBackupCleanupTimeUTC", bad),
            ERROR_SUCCESS);
  FileBackupCleanup replaced = gvCleanUpFileBackups("B", session);
  EXPECT_FALSE(replaced.asked);
  EXPECT_TRUE(replaced.stamped);
  EXPECT_NE(stamp(), bad);
  EXPECT_TRUE(backup(4660));
  SpResultPtr r;
  ASSERT_EQ(session->mhExecuteDirect("SELECT COUNT(*) FROM cv_items", r, true, false), S_OK);

  // The database cannot answer: the error leaves the run and the time stays, so the next
  // run covers this run's window.
  const std::string before = stamp();
  exec("ALTER TABLE cv_history RENAME TO cv_history_away");
  EXPECT_THROW(gvCleanUpFileBackups("B", session), plat::ComError);
  EXPECT_EQ(stamp(), before);
  exec("ALTER TABLE cv_history_away RENAME TO cv_history");
}
