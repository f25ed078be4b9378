// The restore of cold-stored versions end to end, on a vault whose database is on the
// test program's PostgreSQL cluster: a schema's run moves the old versions to the media
// and records them (read back with psql), then a client's read of a cold-stored version
// (archive type 6) brings it back from the media into the archive. Each case changes
// the media first: a plain copy is restored byte-equal, the record is marked restored
// and the copy deleted; a symbolic link planted on the media, media that is offline and
// a copy that differs from the record are refused and change nothing. Two clients that
// ask for the same version at once share one restore.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "ColdStorage.h"
#include "SettingsCatalogue.h"
#include "TransferFixture.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/Child.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "schedule/CSRestorer.h"
#include "schedule/ColdStorageService.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;

constexpr int32_t kSchema = 5;

// What the restore steps of the server saw (the hook is a plain function).
std::atomic<int> gRestored{0}, gWaiting{0};
plat::Event* gSecondWaits = nullptr;
// Runs on the restoring request's thread once the record is marked restored.
std::function<void()> gOnceCleared;

void countSteps(const char* step) {
  const std::string s = step;
  if (s == "waiting") {
    ++gWaiting;
    if (gSecondWaits) gSecondWaits->set();
  }
  // The first restore goes on only once the other request waits for it.
  if (s == "checked" && gSecondWaits) {
    EXPECT_EQ(gSecondWaits->wait(30000), WAIT_OBJECT_0);
  }
  if (s == "restored") ++gRestored;
  if (s == "cleared" && gOnceCleared) std::exchange(gOnceCleared, nullptr)();
}

class ColdRestore : public TransferTest {
 protected:
  std::string vaultInstallOptions() override {
    static int counter = 0;
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    const std::string n = std::to_string(++counter);
    database_ = "cold_restore_" + n;
    cluster.createUserAndDatabase("cold_user_" + n, "cold-pass", database_);
    const std::string password = root_->path() + "/sql-password";
    EXPECT_EQ(
        plat::writeFileAtomic(password, "cold-pass", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
        0);
    return " --database-server " + shellQuoted("127.0.0.1:" + std::to_string(cluster.port())) + " --database-name " +
           database_ + " --sql-user cold_user_" + n + " --sql-password-file " + shellQuoted(password);
  }

  void SetUp() override {
    TransferTest::SetUp();
    if (HasFatalFailure()) return;
    log();
    self_ = db("SELECT server_id FROM cv_servers");
    ASSERT_FALSE(self_.empty());
    self_ = self_.substr(0, self_.find('\n'));
    media_ = root_->path() + "/media";
    ASSERT_TRUE(plat::makeDirs(media_));
    // The administrator registers the media folder for the vault's cold storage.
    ASSERT_EQ(registerMedia({media_}), ERROR_SUCCESS);
    CSRestorer::gStepHook = countSteps;
  }
  void TearDown() override {
    CSRestorer::gStepHook = nullptr;
    gSecondWaits = nullptr;
    gOnceCleared = nullptr;
    gRestored = 0;
    gWaiting = 0;
    TransferTest::TearDown();
  }

  // One answer of the vault database through its own client (psql here), without the
  // last line end.
  virtual std::string db(const std::string& statement) {
    std::string out = plat::testing::programCluster().psql(database_, statement);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The vault database's records of a document's versions 1 to `latest`, held by this
  // server, as the client application writes them.
  void registerVersions(int32_t fileId, int32_t latest) {
    const std::string id = std::to_string(fileId);
    db("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + id + ", 1, " + std::to_string(latest) +
       ") ON CONFLICT (item_id, item_type) DO UPDATE SET latest_version = EXCLUDED.latest_version");
    for (int32_t v = 1; v <= latest; ++v)
      db("INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (" + id + ", 1, " +
         std::to_string(v) +
         ", 0) ON CONFLICT DO NOTHING;"
         "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (" +
         id + ", 1, " + std::to_string(v) + ", " + self_ + ", 0) ON CONFLICT DO NOTHING");
  }

  // Two versions of a document through the client; version 1 is the old one.
  void addTwoVersions(int32_t fileId) {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(fileId), LocalSource{-1, file(content(fileId, 1)), -1}), S_OK) << add.last().text;
    FileClient put(options());
    cvclient::FileRequest r = request(fileId);
    r.revision = 1;
    ASSERT_EQ(put.PutFile(r, LocalSource{-1, file(content(fileId, 2)), -1}), S_OK) << put.last().text;
    registerVersions(fileId, 2);
  }
  static Bytes content(int32_t fileId, int32_t version) {
    return pattern(70000 + 1000 * static_cast<size_t>(version), static_cast<uint32_t>(fileId * 10 + version));
  }

  // The schema's run: every version but the latest of each document goes to the media
  // (the registered media folder, or the folder the schema names as `mediaPath`).
  void runSchema(const std::string& mediaPath = {}) {
    db("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
       " keep_latest, max_items) VALUES (" +
       std::to_string(kSchema) + ", " + self_ + ", 'off', 0, 'tape-1', '" + (mediaPath.empty() ? media_ : mediaPath) +
       "', 1, 100)");
    gvRunColdStorageSchema(kVault, kSchema);
  }

  std::string copyPath(int32_t fileId, int32_t version) {
    return ColdStorage::gzMediaCopyPath(media_ + "/tape-1", fileId, version);
  }
  bool archived(int32_t fileId, int32_t version) {
    plat::ComPtr<IArchive> archive;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, archive), S_OK);
    plat::ComPtr<IArchVerInfo1> info;
    EXPECT_EQ(archive.queryInterface(info), S_OK);
    bool cold = false;
    EXPECT_EQ(info->IsVersionInColdStorage(localPath(fileId), version, &cold), S_OK);
    return cold;
  }
  std::string restoredFlag(int32_t fileId, int32_t version) {
    return db("SELECT restored FROM cv_cold_storage WHERE item_id = " + std::to_string(fileId) +
              " AND version = " + std::to_string(version));
  }

  // A version as the archive holds it (empty when it does not).
  Bytes archiveBytes(int32_t fileId, int32_t version) {
    plat::ComPtr<IArchive> archive;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, archive), S_OK);
    int64_t size = 0;
    Bytes bytes;
    if (archive->GetFile(localPath(fileId), version, 0, &size) != S_OK) return bytes;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      ULONG got = 0;
      if (archive->ReadFile(buffer.data(), static_cast<ULONG>(buffer.size()), &got) != S_OK || got == 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    archive->AbandonOperation();
    return bytes;
  }

  // A read of a cold-stored version (archive type 6) as the client sees it.
  HRESULT readCold(int32_t fileId, int32_t version, Bytes* got) {
    FileClient client(options());
    cvclient::FileRequest r = request(fileId, kArchiveTypeColdStored);
    r.revision = version;
    const std::string out = outPath();
    const HRESULT hr = client.GetFile(r, LocalSink{-1, out});
    *got = hr == S_OK ? readBytes(out) : Bytes{};
    ::unlink(out.c_str());
    return hr;
  }

  // The media folders registered for vault T in this server's registry.
  static LONG registerMedia(const std::vector<std::string>& folders) {
    const std::vector<uint8_t> data = plat::toMultiString(folders);
    return plat::regSetValue(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kColdStorageMedia, 0, kVault),
                             settings::kColdStorageMedia.value, REG_MULTI_SZ, data);
  }

  // The attacks of a peer that holds the vault database's SQL account (as request 259
  // handed it out, or as any client has it): it rewrites the rows that say where a
  // cold-stored version lies and what it must be. None makes a read serve another file,
  // mark the record restored or delete a file; a record without a digest made before
  // the day the administrator set is restored, checked only by its size.
  void attacksOnTheRowsRestoreNothing();

  std::string database_, self_;
  std::string media_;
};

// The same on a vault whose database is SQLite (the embedded default), read and written
// with sqlite3.
class ColdRestoreSqlite : public ColdRestore {
 protected:
  std::string vaultInstallOptions() override { return {}; }
  std::string db(const std::string& statement) override {
    std::string out = sql(statement);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_P(ColdRestore, AReadBringsAColdVersionBackFromTheMediaUnlessTheMediaIsRefused) {
  struct Case {
    const char* name;
    int32_t fileId;
    // A change of the media before the read (the state root, the media folder, the copy).
    std::function<void(const std::string& root, const std::string& media, const std::string& copy)> change;
    HRESULT expected;
    const char* logged;  // in the server's log
  };
  using Change = std::function<void(const std::string&, const std::string&, const std::string&)>;
  const Change plantLink = [](const std::string& root, const std::string&, const std::string& copy) {
    // The link names a file outside the media with the very bytes of the copy: only
    // the link itself is wrong.
    const std::string outside = root + "/outside-" + plat::baseName(copy);
    ASSERT_EQ(::rename(copy.c_str(), outside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), copy.c_str()), 0);
  };
  const Change linkFolder = [](const std::string& root, const std::string&, const std::string& copy) {
    const std::string folder = plat::parentDirectory(copy), outside = root + "/outside-folder";
    ASSERT_EQ(::rename(folder.c_str(), outside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  };
  const Change offline = [](const std::string&, const std::string& media, const std::string&) {
    ASSERT_EQ(::rename(media.c_str(), (media + ".unmounted").c_str()), 0);
  };
  const Change damage = [](const std::string&, const std::string&, const std::string& copy) {
    std::string bytes = plat::testing::readWhole(copy);
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    ASSERT_EQ(plat::writeFileAtomic(copy, bytes, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  };
  const Case cases[] = {
      {"a plain copy", 0x51, nullptr, S_OK, "Restored version 1 of file 81 of vault 'T' from cold storage"},
      {"a symbolic link planted as the copy", 0x52, plantLink, E_ZLC_CS_FILE_NOT_FOUND,
       "a symbolic link is never followed there"},
      {"a symbolic link planted as the document's folder", 0x53, linkFolder, E_ZLC_CS_FILE_NOT_FOUND,
       "a symbolic link is never followed there"},
      {"the media offline", 0x54, offline, E_ZLC_CS_FILE_NOT_FOUND, "is the media offline?"},
      {"a copy that differs from the record", 0x55, damage, E_ZLC_IO_ERROR, "differs from what cold storage recorded"},
  };
  for (const Case& c : cases) addTwoVersions(c.fileId);
  runSchema();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run moved version 1 to the media, checked, and recorded it; version 2 stays.
    ASSERT_TRUE(archived(c.fileId, 1));
    EXPECT_FALSE(archived(c.fileId, 2));
    EXPECT_EQ(restoredFlag(c.fileId, 1), "0");
    EXPECT_EQ(readBytes(copyPath(c.fileId, 1)), content(c.fileId, 1));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = copyPath(c.fileId, 1);
    if (c.change) c.change(root_->path(), media_, copy);
    const int before = logged(c.logged);
    Bytes got;
    EXPECT_EQ(readCold(c.fileId, 1, &got), c.expected);
    EXPECT_EQ(logged(c.logged), before + 1);
    if (c.expected == S_OK) {
      EXPECT_EQ(got, content(c.fileId, 1));
      EXPECT_FALSE(archived(c.fileId, 1));
      EXPECT_EQ(restoredFlag(c.fileId, 1), "1");
      struct stat st {};
      EXPECT_NE(::lstat(copy.c_str(), &st), 0);  // the media copy is gone, its folder stays
      EXPECT_TRUE(plat::testing::pathExists(plat::parentDirectory(copy)));
      EXPECT_TRUE(plat::testing::pathExists(media_ + "/tape-1/media-description.xml"));
      // A read as a document afterwards is served from the archive.
      EXPECT_EQ(readCold(c.fileId, 1, &got), S_OK);
      EXPECT_EQ(got, content(c.fileId, 1));
      EXPECT_EQ(gRestored, 1);
    } else {
      // Nothing changed: the version is still cold, its record and its media entry
      // are as they were.
      EXPECT_TRUE(archived(c.fileId, 1));
      EXPECT_EQ(restoredFlag(c.fileId, 1), "0");
      if (std::string(c.name) == "the media offline") {
        ASSERT_EQ(::rename((media_ + ".unmounted").c_str(), media_.c_str()), 0);
        EXPECT_EQ(readBytes(copy), content(c.fileId, 1));
        // Mounted again, the media gives the version back.
        EXPECT_EQ(readCold(c.fileId, 1, &got), S_OK);
        EXPECT_EQ(got, content(c.fileId, 1));
        EXPECT_FALSE(archived(c.fileId, 1));
      } else {
        struct stat st {};
        EXPECT_EQ(::lstat(copy.c_str(), &st), 0);
      }
    }
  }
}

TEST_P(ColdRestore, TwoClientsAskingForTheSameColdVersionShareOneRestore) {
  addTwoVersions(0x61);
  runSchema();
  ASSERT_TRUE(archived(0x61, 1));
  plat::Event secondWaits(true);
  gSecondWaits = &secondWaits;
  HRESULT results[2] = {E_FAIL, E_FAIL};
  Bytes got[2];
  std::thread first([&] { results[0] = readCold(0x61, 1, &got[0]); });
  std::thread second([&] { results[1] = readCold(0x61, 1, &got[1]); });
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], S_OK) << i;
    EXPECT_EQ(got[i], content(0x61, 1)) << i;
  }
  EXPECT_EQ(gWaiting, 1);
  EXPECT_EQ(gRestored, 1);
  EXPECT_EQ(restoredFlag(0x61, 1), "1");
  EXPECT_FALSE(plat::testing::pathExists(copyPath(0x61, 1)));
}

// A schema that names the registered media folder through ".." or "." (as resolved
// paths they are the same folder, so it counts as registered) would have the copies'
// records keep that name, which the restore of a read refuses: the run refuses the
// schema with one error line that says why and moves nothing, and every version stays
// readable.
TEST_P(ColdRestoreSqlite, ASchemaNamingTheMediaThroughDotsMovesNothing) {
  ASSERT_TRUE(plat::makeDirs(root_->path() + "/x"));
  const struct {
    const char* name;
    int32_t fileId;
    std::string mediaPath;
    const char* why;
  } cases[] = {{"through '..'", 0x71, root_->path() + "/x/../media", "steps through '..'"},
               {"through '.'", 0x72, root_->path() + "/./media", "steps through '.'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addTwoVersions(c.fileId);
    db("DELETE FROM cv_cold_storage_schemas");
    const int refusals = logged("No version is moved there");
    runSchema(c.mediaPath);
    EXPECT_EQ(logged("The cold-storage media folder '" + c.mediaPath + "/tape-1' " + c.why), 1);
    EXPECT_EQ(logged("No version is moved there"), refusals + 1);
    EXPECT_FALSE(archived(c.fileId, 1));
    EXPECT_FALSE(plat::testing::pathExists(copyPath(c.fileId, 1)));
    EXPECT_EQ(db("SELECT count(*) FROM cv_cold_storage WHERE item_id = " + std::to_string(c.fileId)), "0");
    for (int32_t version : {1, 2}) {
      Bytes got;
      EXPECT_EQ(readCold(c.fileId, version, &got), S_OK) << version;
      EXPECT_EQ(got, content(c.fileId, version)) << version;
    }
  }
}

// A schema's run that falls between the restore's marking of the record and its
// deletion of the media copy moves the version out again: the copy that run wrote is
// its only copy then, and the restore leaves it on the media; the reading request
// restores the version from it once more and is served.
TEST_P(ColdRestore, ARunBetweenTheRestoreAndItsDeletionKeepsItsNewCopy) {
  addTwoVersions(0x65);
  runSchema();
  ASSERT_TRUE(archived(0x65, 1));
  gOnceCleared = [this] {
    gvRunColdStorageSchema(kVault, kSchema);
    // The run moved the version out again and wrote a new copy.
    EXPECT_TRUE(archived(0x65, 1));
    EXPECT_EQ(restoredFlag(0x65, 1), "0");
  };
  Bytes got;
  EXPECT_EQ(readCold(0x65, 1, &got), S_OK);
  EXPECT_EQ(got, content(0x65, 1));
  EXPECT_EQ(gOnceCleared, nullptr);  // the run was made
  EXPECT_EQ(gRestored, 2);
  EXPECT_FALSE(archived(0x65, 1));
  EXPECT_EQ(restoredFlag(0x65, 1), "1");
  EXPECT_FALSE(plat::testing::pathExists(copyPath(0x65, 1)));
}

// A restore killed after the archive took the version back and before the record was
// marked restored (a process restoring as a read does, killed at its step "restored")
// leaves a record that says "on the media" for a version the archive holds, and its
// copy. The next read of the version heals it (marked restored, copy deleted, served
// from the archive); so does the next run of the schema, which then takes the version to
// the media again. One information line each.
TEST_P(ColdRestore, ARestoreKilledBeforeItsRecordIsHealedByTheNextReadOrRun) {
  struct Case {
    const char* name;
    int32_t fileId;
    bool byRead;
  };
  const Case cases[] = {{"the next read", 0x81, true}, {"the next run", 0x82, false}};
  for (const Case& c : cases) addTwoVersions(c.fileId);
  runSchema();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(archived(c.fileId, 1));
    plat::testing::Child child;
    const std::string err = root_->path() + "/child.err";
    ASSERT_TRUE(child.Start(kBin + "/cold_storage_child",
                            {"restore", kVault, std::to_string(c.fileId), "1", "restored"},
                            {"CORVANE_ROOT=" + root_->path()}, root_->path() + "/child.out", err));
    ASSERT_EQ(child.Wait(60000), 128 + SIGKILL) << plat::testing::readWhole(err);
    // Half done: the archive holds the version, its record says it is on the media.
    EXPECT_FALSE(archived(c.fileId, 1));
    EXPECT_EQ(restoredFlag(c.fileId, 1), "0");
    EXPECT_EQ(readBytes(copyPath(c.fileId, 1)), content(c.fileId, 1));
    const std::string healed = "Healed version 1 of document " + std::to_string(c.fileId) + ":";
    const int before = logged(healed);
    Bytes got;
    if (c.byRead) {
      EXPECT_EQ(readCold(c.fileId, 1, &got), S_OK);
      EXPECT_EQ(got, content(c.fileId, 1));
      EXPECT_FALSE(archived(c.fileId, 1));
      EXPECT_EQ(restoredFlag(c.fileId, 1), "1");
      EXPECT_FALSE(plat::testing::pathExists(copyPath(c.fileId, 1)));
      EXPECT_EQ(gRestored, 0);  // served from the archive, not restored again
    } else {
      gvRunColdStorageSchema(kVault, kSchema);
      // Healed, and moved to the media again by the same run.
      EXPECT_TRUE(archived(c.fileId, 1));
      EXPECT_EQ(restoredFlag(c.fileId, 1), "0");
      EXPECT_EQ(readBytes(copyPath(c.fileId, 1)), content(c.fileId, 1));
      EXPECT_EQ(readCold(c.fileId, 1, &got), S_OK);
      EXPECT_EQ(got, content(c.fileId, 1));
    }
    EXPECT_EQ(logged(healed), before + 1);
  }
}

// A read that falls between a run's record of a copy and its removal of the version
// from the archive finds the state a killed restore leaves, but the run's operation
// lists the version: the read is served from the archive and heals nothing, and the
// run ends with the version on the media and its record.
TEST_P(ColdRestore, AReadDuringARunsCopyDoesNotHealTheVersionTheRunWorksOn) {
  addTwoVersions(0x85);
  static std::function<void()> onRecorded;
  Bytes got;
  HRESULT read = E_FAIL;
  onRecorded = [&] { read = readCold(0x85, 1, &got); };
  ColdStorage::gCopyStepHook = [](const char* step) {
    if (std::string(step) == "recorded" && onRecorded) std::exchange(onRecorded, nullptr)();
  };
  runSchema();
  ColdStorage::gCopyStepHook = nullptr;
  EXPECT_EQ(onRecorded, nullptr);  // the read was made
  EXPECT_EQ(read, S_OK);
  EXPECT_EQ(got, content(0x85, 1));
  EXPECT_EQ(logged("Healed version 1 of document 133:"), 0);
  EXPECT_TRUE(archived(0x85, 1));
  EXPECT_EQ(restoredFlag(0x85, 1), "0");
  EXPECT_EQ(readBytes(copyPath(0x85, 1)), content(0x85, 1));
}

// The kill campaign over the cold-storage run: a process that runs the vault's schema as
// the server's cold-storage service does (tests/transfer/ColdStorageChild.cpp) is killed
// with SIGKILL at a random step of a version's copy, again and again, with clients
// restoring cold versions in between. After each kill every version is in the archive
// or on the media, byte-equal; a last run finishes what the kills left, and then every
// version is read back through Op_GetFile. The seed is printed, to repeat a campaign.
TEST_P(ColdRestore, RunsKilledAtRandomStepsLoseNoVersion) {
  constexpr int32_t kFirst = 0x70, kDocuments = 5, kVersions = 4;
  for (int32_t d = kFirst; d < kFirst + kDocuments; ++d) {
    addTwoVersions(d);
    for (int32_t v = 3; v <= kVersions; ++v) {
      FileClient put(options());
      cvclient::FileRequest r = request(d);
      r.revision = v - 1;
      ASSERT_EQ(put.PutFile(r, LocalSource{-1, file(content(d, v)), -1}), S_OK) << put.last().text;
    }
    registerVersions(d, kVersions);
  }
  // Three versions an operation, so that a run's log holds several and kills fall in
  // the middle of operations as well as between them.
  db("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
     " keep_latest, max_items) VALUES (" +
     std::to_string(kSchema) + ", " + self_ + ", 'off', 0, 'tape-1', '" + media_ + "', 1, 3)");
  const auto expectEveryVersionReadable = [&] {
    for (int32_t d = kFirst; d < kFirst + kDocuments; ++d)
      for (int32_t v = 1; v <= kVersions; ++v) {
        SCOPED_TRACE("version " + std::to_string(v) + " of " + std::to_string(d));
        if (archived(d, v))
          EXPECT_EQ(readBytes(copyPath(d, v)), content(d, v));
        else
          EXPECT_EQ(archiveBytes(d, v), content(d, v));
      }
  };
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  std::printf("cold-storage kill campaign, seed %u\n", seed);
  const auto runChild = [&](int runs, long killAt) {
    plat::testing::Child child;
    const std::string out = root_->path() + "/child.out", err = root_->path() + "/child.err";
    EXPECT_TRUE(child.Start(kBin + "/cold_storage_child",
                            {kVault, std::to_string(kSchema), std::to_string(runs), std::to_string(killAt)},
                            {"CORVANE_ROOT=" + root_->path()}, out, err));
    const int status = child.Wait(60000);
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status << ": " << plat::testing::readWhole(err);
    // A child whose runs made fewer steps than the kill's (a run that first finishes
    // what the last kill left copies one version less) ends without the kill: it says
    // how many steps it made.
    if (status == 0 && killAt > 0) {
      long made = -1;
      int doneRuns = 0;
      if (std::sscanf(plat::testing::readWhole(out).c_str(), "%d runs, %ld steps", &doneRuns, &made) != 2 ||
          made >= killAt)
        ADD_FAILURE() << "the child was not killed at step " << killAt << ": " << plat::testing::readWhole(out);
    }
    return status;
  };
  const auto oldVersionsInArchive = [&] {
    int n = 0;
    for (int32_t d = kFirst; d < kFirst + kDocuments; ++d)
      for (int32_t v = 1; v < kVersions; ++v) n += !archived(d, v);
    return n;
  };
  int kills = 0, restores = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // Clients read cold versions back, so that every run has versions to move (and
    // meets restored ones).
    for (int32_t d = kFirst; d < kFirst + kDocuments && oldVersionsInArchive() < 3; ++d)
      for (int32_t v = 1; v < kVersions; ++v)
        if (archived(d, v)) {
          Bytes got;
          EXPECT_EQ(readCold(d, v, &got), S_OK);
          EXPECT_EQ(got, content(d, v));
          ++restores;
          break;
        }
    // A kill at one of the five steps of one of the versions that the three runs of
    // at most three versions each would copy.
    const long steps = 5L * std::min(9, oldVersionsInArchive());
    const long killAt = std::uniform_int_distribution<long>(1, steps)(random);
    kills += runChild(3, killAt) == 128 + SIGKILL;
    expectEveryVersionReadable();
    if (HasFailure()) return;
  }
  // Most kills fall within the steps the runs make (a miss is checked above).
  EXPECT_GE(kills, 8);
  EXPECT_GE(restores, 1);
  // A last run, not killed, finishes what the kills left.
  EXPECT_EQ(runChild(6, 0), 0);
  EXPECT_EQ(db("SELECT COUNT(*) FROM cv_cold_storage_items"), "0");
  for (int32_t d = kFirst; d < kFirst + kDocuments; ++d) {
    EXPECT_FALSE(archived(d, kVersions));
    for (int32_t v = 1; v < kVersions; ++v) {
      SCOPED_TRACE("version " + std::to_string(v) + " of " + std::to_string(d));
      EXPECT_TRUE(archived(d, v));
      EXPECT_EQ(restoredFlag(d, v), "0");
    }
  }
  // Every version through Op_GetFile: the cold ones come back from the media.
  for (int32_t d = kFirst; d < kFirst + kDocuments; ++d)
    for (int32_t v = 1; v <= kVersions; ++v) {
      SCOPED_TRACE("version " + std::to_string(v) + " of " + std::to_string(d));
      Bytes got;
      EXPECT_EQ(readCold(d, v, &got), S_OK);
      EXPECT_EQ(got, content(d, v));
    }
  // Nothing a killed run wrote is left on the media: every copy was restored and
  // deleted, and no temporary copy stays.
  EXPECT_EQ(plat::testing::outputOf("find " + shellQuoted(media_) + " -type f ! -name media-description.xml"), "");
}

void ColdRestore::attacksOnTheRowsRestoreNothing() {
  struct Case {
    const char* name;
    int32_t fileId;
    // Rewrites the rows of version 1 of the document (and plants files) before the read.
    std::function<void(int32_t fileId)> attack;
    const char* logged;  // in the server's log
  };
  const std::string planted = root_->path() + "/planted", second = root_->path() + "/second";
  const Bytes plantedBytes = pattern(5000, 99);
  // A file of the attacker's as the copy of version 1 below `mediaPath`/tape-1.
  const auto plant = [&](const std::string& mediaPath, int32_t fileId) {
    const std::string copy = ColdStorage::gzMediaCopyPath(mediaPath + "/tape-1", fileId, 1);
    ASSERT_TRUE(plat::makeDirs(plat::parentDirectory(copy)));
    ASSERT_EQ(plat::writeFileAtomic(copy, std::string(plantedBytes.begin(), plantedBytes.end()), 0644,
                                    plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
              0);
  };
  const auto recordAt = [&](const std::string& mediaPath, int32_t fileId) {
    db("UPDATE cv_cold_storage SET folder = '" + mediaPath +
       "/tape-1', sha256 = '', file_size = -1 WHERE item_id = " + std::to_string(fileId) + " AND version = 1");
  };
  const auto setDay = [](const char* day) {
    ASSERT_EQ(
        plat::regSetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kColdStorageUncheckedBefore, 0, kVault),
                           settings::kColdStorageUncheckedBefore.value, day),
        ERROR_SUCCESS);
  };
  const Case cases[] = {
      {"schema 5's media path changed to a folder of the attacker's", 0x91,
       [&](int32_t fileId) {
         plant(planted, fileId);
         db("UPDATE cv_cold_storage_schemas SET media_path = '" + planted +
            "' WHERE schema_id = " + std::to_string(kSchema));
         recordAt(planted, fileId);
       },
       "that this server's administrator registered"},
      {"a second schema with the same tag", 0x92,
       [&](int32_t fileId) {
         plant(second, fileId);
         db("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, "
            "media_path, keep_latest, max_items) VALUES (6, " +
            self_ + ", 'off', 0, 'tape-1', '" + second + "', 1, 100)");
         recordAt(second, fileId);
       },
       "that this server's administrator registered"},
      {"a second schema with the same tag, a day set before which records may lack a digest", 0x93,
       [&](int32_t fileId) {
         setDay("2999-12-31");
         plant(second, fileId);
         db("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, "
            "media_path, keep_latest, max_items) VALUES (6, " +
            self_ + ", 'off', 0, 'tape-1', '" + second + "', 1, 100)");
         recordAt(second, fileId);
       },
       "that this server's administrator registered"},
      {"the copy replaced and its record's digest emptied, no day set", 0x94,
       [&](int32_t fileId) {
         ASSERT_EQ(::unlink(copyPath(fileId, 1).c_str()), 0);
         plant(media_, fileId);
         recordAt(media_, fileId);
       },
       "has not set the day before which"},
      {"the copy replaced and its record's digest emptied, made after the day set", 0x95,
       [&](int32_t fileId) {
         ASSERT_EQ(::unlink(copyPath(fileId, 1).c_str()), 0);
         plant(media_, fileId);
         recordAt(media_, fileId);
         setDay("2001-01-01");
       },
       "not before the day this server's administrator set"},
  };
  for (const Case& c : cases) addTwoVersions(c.fileId);
  addTwoVersions(0x96);
  runSchema();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(archived(c.fileId, 1));
    c.attack(c.fileId);
    const std::string plantedCopy =
        db("SELECT folder FROM cv_cold_storage WHERE item_id = " + std::to_string(c.fileId) + " AND version = 1") +
        "/" + plat::baseName(plat::parentDirectory(copyPath(c.fileId, 1))) + "/" +
        plat::baseName(copyPath(c.fileId, 1));
    const int before = logged(c.logged);
    Bytes got;
    EXPECT_EQ(readCold(c.fileId, 1, &got), E_ZLC_CS_FILE_NOT_FOUND);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(logged(c.logged), before + 1);
    // Nothing served, nothing restored or marked, nothing deleted.
    EXPECT_TRUE(archived(c.fileId, 1));
    EXPECT_EQ(restoredFlag(c.fileId, 1), "0");
    EXPECT_EQ(readBytes(plantedCopy), plantedBytes);
    EXPECT_EQ(gRestored, 0);
    // Put back for the next case.
    db("DELETE FROM cv_cold_storage_schemas WHERE schema_id <> " + std::to_string(kSchema));
    db("UPDATE cv_cold_storage_schemas SET media_path = '" + media_ + "'");
    setDay("");  // no day
  }
  // A record made before the day the administrator set, without a digest and with the
  // size -1 (as the records made before digests are), is restored, checked by nothing
  // but the folder it must lie in.
  setDay("2999-12-31");
  db("UPDATE cv_cold_storage SET sha256 = '', file_size = -1 WHERE item_id = " + std::to_string(0x96) +
     " AND version = 1");
  const int before = logged("so it is restored unchecked");
  Bytes got;
  EXPECT_EQ(readCold(0x96, 1, &got), S_OK);
  EXPECT_EQ(got, content(0x96, 1));
  EXPECT_EQ(restoredFlag(0x96, 1), "1");
  EXPECT_FALSE(plat::testing::pathExists(copyPath(0x96, 1)));
  EXPECT_EQ(logged("so it is restored unchecked"), before + 1);
}

TEST_P(ColdRestore, AttacksOnTheRowsRestoreNothing) { attacksOnTheRowsRestoreNothing(); }
TEST_P(ColdRestoreSqlite, AttacksOnTheRowsRestoreNothing) { attacksOnTheRowsRestoreNothing(); }

INSTANTIATE_TEST_SUITE_P(Current, ColdRestore, ::testing::Values(Scheme{false, true}), schemeName);
INSTANTIATE_TEST_SUITE_P(Current, ColdRestoreSqlite, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
