// The plug-in's entry point on a real vault database (SQLite and PostgreSQL) and real
// archives: a schema's operation moves the old versions to the media and records them
// for the restore; media that is offline moves and records nothing; a run killed in the
// middle of a version whose log is then lost leaves that version on one side only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "ColdStorageTestVault.h"
#include "DbSource.h"
#include "VaultDatabases.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

using coldstorage_testing::Vault;
using plat::testing::readWhole;
using querrow::testing::Backend;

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
    exec(
        "INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (64, 1, 1, 0), (64, 1, 2, 0),"
        " (65, 1, 1, 0)");
    exec(
        "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (64, 1, 1, 1, 0),"
        " (64, 1, 2, 1, 0), (65, 1, 1, 1, 0)");
  }
  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }
  void addSchema(int id, const std::string& path, int keepLatest = 0) {
    exec(
        "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
        " keep_latest, max_items) VALUES (" +
        std::to_string(id) + ", 1, '* * *', 0, 'tape-1', '" + path + "', " + std::to_string(keepLatest) + ", 100)");
  }

  querrow::testing::VaultDatabase db;
  SpMgrPtr mgr;
  plat::testing::TempDir vaultDir, media;
  Vault vault{vaultDir.path() + "/vault", {media.path() + "/cold"}};
};

INSTANTIATE_TEST_SUITE_P(Backends, ColdStorageDb, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         querrow::testing::backendName);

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

namespace {

const char* gKillStep = nullptr;

void killAtStep(const char* step) {
  if (std::string(step) == gKillStep) ::kill(::getpid(), SIGKILL);
}

}  // namespace

// A run killed at a step of a version's copy, whose transaction log is then found damaged
// and moved aside, so that nothing says which version it was working on: the next run
// (whose schema takes nothing new) leaves that version either on the media with its
// record and out of the archive, or in the archive with no record claiming the media and
// no copy or temporary copy left on the media. One information line for each heal.
TEST_P(ColdStorageDb, ARunKilledMidVersionWithItsLogMovedAsideLeavesTheVersionOnOneSide) {
  struct Case {
    const char* step;
    const char* record;  // the record's "restored" flag after the next run, "" none
    bool onMedia;
    bool healed;  // an information line says so
  };
  const Case cases[] = {
      {"written", "", false, true},    // a temporary copy, no record
      {"named", "", false, true},      // a named copy, no record
      {"recorded", "1", false, true},  // recorded, not removed from the archive
      {"removed", "0", true, false},   // done, only the log's status missing
  };
  addSchema(5, media.path() + "/cold", 1);  // version 1 of document 64 only
  const std::string folder = media.path() + "/cold/tape-1";
  const std::string log = vaultDir.path() + "/vault/ColdStorageTransaction.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    exec("UPDATE cv_cold_storage_schemas SET keep_latest = 1 WHERE schema_id = 5");
    exec("DELETE FROM cv_cold_storage");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SpMgrPtr own = db.connect();
      gKillStep = c.step;
      ColdStorage::gCopyStepHook = killAtStep;
      if (own) ColdStorage::gvDoColdStorage(vault, vault, own.get(), 5);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The log is found damaged and moved aside by the next run; its schema takes
    // nothing new.
    ASSERT_EQ(plat::writeFileAtomic(log, std::string("\x05\0\0\0\x07\0", 6), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    exec("UPDATE cv_cold_storage_schemas SET keep_latest = 5 WHERE schema_id = 5");
    vault.lines.clear();
    ColdStorage::gvDoColdStorage(vault, vault, mgr.get(), 5);
    EXPECT_EQ(db.reference("SELECT restored FROM cv_cold_storage WHERE item_id = 64 AND version = 1"),
              std::string(c.record) + (*c.record ? "\n" : ""));
    EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_cold_storage_items"), "0\n");
    const std::string copy = ColdStorage::gzMediaCopyPath(folder, 0x40, 1);
    if (c.onMedia) {
      EXPECT_EQ(vault.archived(0x40, 1), "<cold>");
      EXPECT_EQ(readWhole(copy), Vault::content(0x40, 1));
    } else {
      EXPECT_EQ(vault.archived(0x40, 1), Vault::content(0x40, 1));
      EXPECT_FALSE(plat::testing::pathExists(copy));
    }
    EXPECT_EQ(plat::testing::outputOf("find " + plat::testing::shellQuoted(folder) + " -name '*.part'"), "");
    const bool healed = std::any_of(vault.lines.begin(), vault.lines.end(), [](const Vault::Line& line) {
      return line.severity == 0 && line.message.find("Healed version 1 of document 64:") != std::string::npos;
    });
    EXPECT_EQ(healed, c.healed);
    // A later run may take the version again: it ends on the media, byte-equal.
    if (!c.onMedia) {
      exec("UPDATE cv_cold_storage_schemas SET keep_latest = 1 WHERE schema_id = 5");
      ColdStorage::gvDoColdStorage(vault, vault, mgr.get(), 5);
      EXPECT_EQ(vault.archived(0x40, 1), "<cold>");
      EXPECT_EQ(readWhole(copy), Vault::content(0x40, 1));
      EXPECT_EQ(db.reference("SELECT restored FROM cv_cold_storage WHERE item_id = 64 AND version = 1"), "0\n");
    }
    // Back into the archive for the next case.
    if (vault.archived(0x40, 1) == "<cold>") {
      const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      plat::ComPtr<Archive> a = plat::ComPtr<Archive>::attach(new Archive());
      EXPECT_EQ(a->DoCSRestore(vault.mzGetArchivePath(0x40), 1, fd, nullptr), S_OK);
      ::close(fd);
      ASSERT_EQ(::unlink(copy.c_str()), 0);
    }
  }
}
