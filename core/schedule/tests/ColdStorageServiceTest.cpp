// The cold-storage service on a vault set up as the vault tool leaves it, with its
// database on SQLite or PostgreSQL and the storage module's archives: the scheduler
// sets up one service per schema of this server, and a schema's run moves the old
// versions to the media and records them for the restore; a restore takes a copy only
// from the media folder that a schema of the server names and its administrator
// registered, and a copy without a digest only when its record predates the digest. On two servers (this process as A
// on 127.0.0.2, a server of ours as B on 127.0.0.3, one PostgreSQL vault database), the archive the plug-in is handed
// holds a version that only B held before: B is the independent side, whose bytes A must hold byte-equal afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "CHeader.h"
#include "ColdStorage.h"
#include "FileClient.h"
#include "IArchive.h"
#include "PeerServer.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "TestBytes.h"
#include "VaultDbFixture.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/ProgramPostgres.h"
#include "schedule/CSRestorer.h"
#include "schedule/ColdStorageService.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

using vaultdb_testing::kBinDir;
using vaultdb_testing::shellQuoted;

std::string content(int32_t documentId, int32_t version) {
  return "document " + std::to_string(documentId) + " version " + std::to_string(version) + "\n" +
         std::string(static_cast<size_t>(2000 * version), static_cast<char>('a' + version));
}

class ColdStorageService : public vaultdb_testing::VaultDbFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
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
    // The administrator registers the media folder for the vault's cold storage.
    const std::vector<uint8_t> registered = plat::toMultiString({media_.path()});
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kColdStorageMedia, 0, "Cold"),
                                settings::kColdStorageMedia.value, REG_MULTI_SZ, registered),
              ERROR_SUCCESS);
    session_ = std::make_unique<SpArchiveRef>("Cold");
    self_ = std::to_string(session_->miGetServerId());
    for (int v = 1; v <= 2; ++v) addVersion(0x40, v);
    addVersion(0x41, 1);
    exec("INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (64, 1, 2), (65, 1, 1)");
    exec(
        "INSERT INTO cv_versions (item_id, item_type, version, version_uid) VALUES (64, 1, 1, 0), (64, 1, 2, 0),"
        " (65, 1, 1, 0)");
    exec("INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (64, 1, 1, " + self_ +
         ", 0), (64, 1, 2, " + self_ + ", 0), (65, 1, 1, " + self_ + ", 0)");
  }
  void TearDown() override {
    session_.reset();
    VaultDbFixture::TearDown();
  }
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
      ASSERT_EQ(plat::writeFileAtomic(source, content(documentId, version), 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure),
                0);
      ASSERT_EQ(a->PutFile(path, version - 1, 0, 45000.5), S_OK);
      fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(a->Write(&fd), S_OK);
    }
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  // Restores the version through a restorer as a request makes it; its result code and
  // the text of a refusal.
  HRESULT restore(int32_t documentId, int32_t version, std::string* why) {
    plat::ComPtr<IArchive> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    CHeader header;
    header.mvSetFileID(documentId);
    header.mvSetRevision(version);
    try {
      CSRestorer(a.get(), ArchivePath().moGetLocalPath("Cold", documentId, 0), "Cold").mvRestore(header);
    } catch (const plat::ComError& e) {
      *why = e.Description();
      return e.Error();
    }
    return S_OK;
  }
  std::string archiveBytes(int32_t documentId, int32_t version) {
    plat::ComPtr<IArchive> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    int64_t size = 0;
    std::string bytes;
    if (a->GetFile(ArchivePath().moGetLocalPath("Cold", documentId, 0), version, 0, &size) != S_OK) return bytes;
    char buffer[4096];
    for (;;) {
      ULONG got = 0;
      if (a->ReadFile(buffer, sizeof buffer, &got) != S_OK || got == 0) break;
      bytes.append(buffer, got);
    }
    a->AbandonOperation();
    return bytes;
  }
  bool archiveHolds(int32_t documentId, int32_t version) {
    plat::ComPtr<IArchive> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    int64_t size = 0;
    const HRESULT hr = a->GetFile(ArchivePath().moGetLocalPath("Cold", documentId, 0), version, 0, &size);
    a->AbandonOperation();
    return hr == S_OK;
  }

  std::unique_ptr<SpArchiveRef> session_;
  std::string self_, database_, folder_;
  plat::testing::TempDir media_;
};

INSTANTIATE_TEST_SUITE_P(Databases, ColdStorageService, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Postgres" : "Sqlite");
                         });

TEST_P(ColdStorageService, ADueSchemaMovesTheOldVersionsToTheMedia) {
  exec(
      "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
      " keep_latest, max_items) VALUES (5, " +
      self_ + ", '* * *', 0, 'tape-1', '" + media_.path() + "', 1, 100), (6, " + self_ +
      ", 'no such text', 0, 't', '/m', 1, 1), (7, " + self_ +
      " + 1, '* * *', 0, 't',"
      " '/m', 1, 1)");
  ColdStorageScheduler scheduler("Cold");
  scheduler.mvReload();
  EXPECT_EQ(scheduler.miGetServiceCount(), 1u);  // 6 cannot be used; 7 is another server's

  gvRunColdStorageSchema("Cold", 5);
  const std::string folder = media_.path() + "/tape-1";
  EXPECT_EQ(query("SELECT item_id, version, media_name, folder, restored FROM cv_cold_storage"
                  " ORDER BY item_id, version"),
            "64|1|tape-1|" + folder + "|0\n");
  EXPECT_FALSE(archiveHolds(0x40, 1));
  EXPECT_TRUE(archiveHolds(0x40, 2));
  EXPECT_TRUE(archiveHolds(0x41, 1));
  EXPECT_EQ(plat::testing::readWhole(ColdStorage::gzMediaCopyPath(folder, 0x40, 1)), content(0x40, 1));
  // The transaction log lay in the vault's first archive root and is gone.
  EXPECT_FALSE(plat::testing::pathExists(ArchivePath().mzGetArchiveRoot("Cold", 0) + "ColdStorageTransaction.log"));
}

}  // namespace

// The vault database is written by other servers and by SQL accounts, so a record may
// name any folder: a restore refuses every record whose folder is not the media folder
// of a schema of this server (another folder named like the tag, a path through "..", a
// link to another folder as the media path or as the tag's folder) and a record without
// a digest that does not predate the digest. A refused restore changes nothing: the
// version stays cold, its copy and record stay, and the file outside stays as it was.
// A sound record restores, and so does one made before the digest.
TEST_P(ColdStorageService, ARestoreTakesOnlyACopyInTheSchemasMediaFolder) {
  exec(
      "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path,"
      " keep_latest, max_items) VALUES (5, " +
      self_ + ", 'off', 0, 'tape-1', '" + media_.path() + "', 1, 100)");
  gvRunColdStorageSchema("Cold", 5);
  ASSERT_FALSE(archiveHolds(0x40, 1));
  const std::string folder = media_.path() + "/tape-1";
  const std::string copy = ColdStorage::gzMediaCopyPath(folder, 0x40, 1);
  ASSERT_EQ(plat::testing::readWhole(copy), content(0x40, 1));
  const std::string record = query("SELECT folder, file_size, sha256 FROM cv_cold_storage WHERE item_id = 64");
  ASSERT_EQ(record.substr(0, folder.size() + 1), folder + "|");
  const auto field = [&](const char* column) {
    std::string v = query(std::string("SELECT ") + column + " FROM cv_cold_storage WHERE item_id = 64");
    return v.substr(0, v.find('\n'));
  };
  const std::string reset = "UPDATE cv_cold_storage SET folder = '" + folder + "', file_size = " + field("file_size") +
                            ", sha256 = '" + field("sha256") + "' WHERE item_id = 64";
  ASSERT_EQ(field("sha256").size(), 64u);
  // Another folder whose last part is the tag, holding a copy of other bytes.
  plat::testing::TempDir other, links;
  const std::string outside = other.path() + "/tape-1";
  const std::string outsideCopy = ColdStorage::gzMediaCopyPath(outside, 0x40, 1);
  ASSERT_TRUE(plat::makeDirs(plat::parentDirectory(outsideCopy)));
  ASSERT_EQ(plat::writeFileAtomic(outsideCopy, "bytes outside every media folder", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  ASSERT_EQ(::symlink(other.path().c_str(), (links.path() + "/media").c_str()), 0);

  struct Case {
    const char* name;
    std::string update;            // of the record (item 64, version 1)
    std::function<void()> change;  // of the media before the restore
    std::function<void()> undo;
    const char* why;  // in the refusal's text
  };
  const std::string tagFolderMoved = media_.path() + "/tape-1.moved";
  const Case cases[] = {
      {"another folder named like the tag, without digest or size",
       "UPDATE cv_cold_storage SET folder = '" + outside + "', sha256 = '', file_size = -1 WHERE item_id = 64", nullptr,
       nullptr, "is not the media folder of a cold-storage schema"},
      {"a path out of the media path through ..",
       "UPDATE cv_cold_storage SET folder = '" + media_.path() + "/../" + plat::baseName(other.path()) +
           "/tape-1' WHERE item_id = 64",
       nullptr, nullptr, "steps through '..'"},
      {"a link to another folder as the media path",
       "UPDATE cv_cold_storage SET folder = '" + links.path() + "/media/tape-1' WHERE item_id = 64", nullptr, nullptr,
       "is not the media folder of a cold-storage schema"},
      {"the tag's folder a link to another folder", "",
       [&] {
         ASSERT_EQ(::rename(folder.c_str(), tagFolderMoved.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(::unlink(folder.c_str()), 0);
         ASSERT_EQ(::rename(tagFolderMoved.c_str(), folder.c_str()), 0);
       },
       "a symbolic link is never followed there"},
      {"no digest but a size", "UPDATE cv_cold_storage SET sha256 = '' WHERE item_id = 64", nullptr, nullptr,
       "holds no digest of its copy but a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.update.empty()) exec(c.update);
    if (c.change) c.change();
    std::string why;
    EXPECT_EQ(restore(0x40, 1, &why), E_ZLC_CS_FILE_NOT_FOUND);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (c.undo) c.undo();
    exec(reset);
    EXPECT_FALSE(archiveHolds(0x40, 1));
    EXPECT_EQ(query("SELECT restored FROM cv_cold_storage WHERE item_id = 64"), "0\n");
    EXPECT_EQ(plat::testing::readWhole(copy), content(0x40, 1));
    EXPECT_EQ(plat::testing::readWhole(outsideCopy), "bytes outside every media folder");
  }
  EXPECT_EQ(query("SELECT folder, file_size, sha256 FROM cv_cold_storage WHERE item_id = 64"), record);

  // The sound record restores the version and deletes its copy.
  std::string why;
  ASSERT_EQ(restore(0x40, 1, &why), S_OK) << why;
  EXPECT_EQ(archiveBytes(0x40, 1), content(0x40, 1));
  EXPECT_FALSE(plat::testing::pathExists(copy));
  EXPECT_EQ(query("SELECT restored FROM cv_cold_storage WHERE item_id = 64"), "1\n");

  // A record made before the digest (size -1, no digest, completed before the day the
  // administrator set for the vault) restores unchecked.
  gvRunColdStorageSchema("Cold", 5);
  ASSERT_FALSE(archiveHolds(0x40, 1));
  exec("UPDATE cv_cold_storage SET sha256 = '', file_size = -1 WHERE item_id = 64");
  ASSERT_EQ(
      plat::regSetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kColdStorageUncheckedBefore, 0, "Cold"),
                         settings::kColdStorageUncheckedBefore.value, "2999-12-31"),
      ERROR_SUCCESS);
  ASSERT_EQ(restore(0x40, 1, &why), S_OK) << why;
  EXPECT_EQ(archiveBytes(0x40, 1), content(0x40, 1));
  EXPECT_FALSE(plat::testing::pathExists(copy));
  EXPECT_EQ(plat::testing::readWhole(outsideCopy), "bytes outside every media folder");
}

namespace {

// ---- two servers ----

constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";

class ColdStorageOnTwoServers : public vaultdb_testing::VaultDbFixture {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                                 shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null"),
              0);
    // This process is A, named as B reaches it; its peer requests leave from that address.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", kA), ERROR_SUCCESS);
    addPostgresVault("T", "cold-pass", &database_, &login_);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\T", "Replicate", 1), ERROR_SUCCESS);
    for (int root = 0; root < kArchiveRootCount; ++root)
      ASSERT_TRUE(plat::makeDirs(ArchivePath().mzGetArchiveRoot("T", root)));
    session_ = std::make_unique<SpArchiveRef>("T");  // enters A in the vault database
    const std::string passwordFile = media_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile, "cold-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    peertest::PeerSettings b;
    b.serverName = kB;
    b.databaseServer = "127.0.0.1:" + std::to_string(plat::testing::programCluster().port());
    b.databaseName = database_;
    b.sqlUser = login_;
    b.sqlPasswordFile = passwordFile;
    b.replicate = true;
    b_ = std::make_unique<peertest::PeerServer>(b);
    ASSERT_TRUE(b_->start()) << b_->failure();
    plat::testing::programCluster().psql(database_, peertest::portRow(kB, b_->port()) + peertest::linkRow(kA, kB, 1));
  }
  void TearDown() override {
    session_.reset();
    VaultDbFixture::TearDown();
    b_.reset();
  }
  cvclient::ClientOptions optionsOfB() {
    cvclient::ClientOptions o;
    o.host = kB;
    o.port = b_->port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  }
  // Version 1 of the document, added through B with the rows the client program writes
  // for it (B its only holder) and read once there, which records its UID.
  coretest::Bytes addOnB(int32_t fileId, int64_t uid, size_t size) {
    const coretest::Bytes content = coretest::pattern(size, static_cast<uint32_t>(fileId));
    const std::string in = media_.path() + "/in" + std::to_string(fileId);
    EXPECT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    cvclient::FileRequest r;
    r.vault = "T";
    r.fileId = fileId;
    r.fileName = "part.bin";
    r.dateStamp = 46000.5;
    cvclient::FileClient add(optionsOfB());
    EXPECT_EQ(add.AddFile(r, cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
    const std::string id = std::to_string(fileId);
    plat::testing::programCluster().psql(
        database_, "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + id +
                       ", 1, 1);\n"
                       "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (" +
                       id + ", 1, 1, " + std::to_string(uid) + ", " + std::to_string(content.size()) +
                       ");\n"
                       "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) SELECT " +
                       id + ", 1, 1, server_id, 0 FROM cv_servers WHERE name = '" + kB + "';");
    r.revision = 1;
    r.versionUid = uid;
    cvclient::FileClient read(optionsOfB());
    EXPECT_EQ(read.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
    return content;
  }
  // Version 1 of the document as this server's archive reads it; empty when it cannot.
  coretest::Bytes heldHere(int32_t fileId, int64_t uid) {
    plat::ComPtr<IArchive> a;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, a), S_OK);
    int64_t size = 0;
    coretest::Bytes bytes;
    if (a->GetFile(ArchivePath().moGetLocalPath("T", fileId, 0), 1, uid, &size) != S_OK) return bytes;
    uint8_t buffer[65536];
    for (;;) {
      ULONG got = 0;
      if (a->ReadFile(buffer, sizeof buffer, &got) != S_OK || got == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    a->AbandonOperation();
    return bytes;
  }

  std::unique_ptr<SpArchiveRef> session_;
  std::unique_ptr<peertest::PeerServer> b_;
  std::string database_, login_;
  plat::testing::TempDir media_;
};

// The archive the plug-in gets for a version that only B holds holds it: A fetched it
// from B through the vault's replication (as a client's read would) and recorded it.
TEST_F(ColdStorageOnTwoServers, TheArchiveOfAVersionHeldOnlyByAnotherServerHoldsIt) {
  const coretest::Bytes content = addOnB(81, 8101, 300000);
  ASSERT_TRUE(heldHere(81, 8101).empty());
  ColdStorageHost host("T");
  IArchive* archive = host.mpoGetArchive(81, 1, 8101, 0);
  ASSERT_NE(archive, nullptr);
  archive->Release();
  EXPECT_EQ(heldHere(81, 8101), content);
  EXPECT_EQ(plat::testing::programCluster().psql(
                database_, std::string("SELECT count(*) FROM cv_holdings h JOIN cv_servers s USING (server_id) "
                                       "WHERE h.item_id = 81 AND s.name = '") +
                               kA + "';"),
            "1\n");
}

}  // namespace
