// Requests for work that this server cannot do yet, seen by the client: reading what only
// another server of a replicated vault holds (replication) and reading a version that
// lies in cold storage on media that is not mounted (the restore). Each is refused with a
// failure code and a log line that names the vault, file and version; what needs none of
// it is served as before. A rename in a replicated vault is made and queued for the
// other servers. The vault
// database's records are written with its own command-line client.
#include <string>

#include "TransferFixture.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;

class NotAvailable : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    if (HasFatalFailure()) return;
    log();
    // This server registered itself in the vault database when it opened it.
    const std::string ids = sql("SELECT server_id FROM cv_servers;");
    ASSERT_FALSE(ids.empty());
    self_ = std::stoi(ids);
    selfName_ = sql("SELECT name FROM cv_servers WHERE server_id = " + ids.substr(0, ids.find('\n')) + ";");
    selfName_ = selfName_.substr(0, selfName_.find('\n'));
    other_ = self_ + 1;
    sql("INSERT INTO cv_servers (server_id, name, name_key) VALUES (" + std::to_string(other_) +
        ", 'Other', 'other');");
  }

  void replicate(bool on) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", on ? 1 : 0),
              ERROR_SUCCESS);
  }

  // Version 1 of a document, stored here.
  void add(int32_t fileId, const Bytes& content) {
    FileClient client(options());
    ASSERT_EQ(client.AddFile(request(fileId), LocalSource{-1, file(content), -1}), S_OK) << client.last().text;
  }

  // The vault database says that `server` holds version `version` (0 and `backup`: the
  // backup file) of a document.
  void held(int32_t fileId, int32_t version, int32_t server, bool backup = false) {
    const std::string id = std::to_string(fileId), v = std::to_string(version);
    if (!backup) {
      sql("INSERT OR REPLACE INTO cv_items (item_id, item_type, latest_version) VALUES (" + id + ", 1, " + v + ");");
      sql("INSERT OR IGNORE INTO cv_versions (item_id, item_type, version, version_uid) VALUES (" + id + ", 1, " + v +
          ", " + std::to_string(900 + version) + ");");
    }
    sql("INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (" + id + ", 1, " + v + ", " +
        std::to_string(server) + ", " + (backup ? "1" : "0") + ");");
  }

  // A read of a version (or of the backup file) as the client sees it.
  HRESULT read(int32_t fileId, int32_t revision, int32_t archiveType, bool backup, Bytes* content = nullptr,
               bool fileInformation = false) {
    FileClient client(options());
    cvclient::FileRequest r = request(fileId, archiveType);
    r.revision = revision;
    r.fileInformation = fileInformation;
    r.versionUid = 900 + revision;
    const std::string out = outPath();
    const HRESULT hr = backup ? client.GetFileBackup(r, LocalSink{-1, out}) : client.GetFile(r, LocalSink{-1, out});
    if (content) *content = hr == S_OK ? readBytes(out) : Bytes{};
    ::unlink(out.c_str());
    return hr;
  }

  int32_t self_ = 0, other_ = 0;
  std::string selfName_;
};

// A read in a replicated vault: only what another server holds and this one lacks would
// be fetched, and with no link of this server leading to that server it is refused as
// not replicated, with a line naming vault, file and version. What this server holds,
// and what no server holds, are answered as in a vault without replication (the same
// read with the vault's replication off is the reference).
TEST_P(NotAvailable, AReadOfWhatOnlyAnotherServerHoldsIsRefused) {
  struct Case {
    const char* name;
    int32_t fileId;
    int32_t revision;
    bool backup;
    bool fetchWanted;
  };
  const Bytes here = pattern(4000, 31);
  add(62, here);
  held(61, 2, other_);
  held(62, 1, other_);
  held(64, 0, other_, true);
  for (const Case& c :
       {Case{"only another server holds the version", 61, 2, false, true},
        Case{"this server holds it too", 62, 1, false, false}, Case{"no server holds it", 63, 1, false, false},
        Case{"only another server holds the backup file", 64, 0, true, true}}) {
    SCOPED_TRACE(c.name);
    replicate(false);
    Bytes plain;
    const HRESULT reference = read(c.fileId, c.revision, kArchiveTypeDocument, c.backup, &plain);
    replicate(true);
    Bytes replicated;
    const int before = logged("cannot be fetched");
    const HRESULT hr = read(c.fileId, c.revision, kArchiveTypeDocument, c.backup, &replicated);
    if (c.fetchWanted) {
      EXPECT_NE(reference, S_OK);
      EXPECT_EQ(hr, E_ZLC_COULD_NOT_REPLICATE);
      const std::string what = c.backup ? "the backup file of file " + std::to_string(c.fileId)
                                        : "version " + std::to_string(c.revision) + " of file " +
                                              std::to_string(c.fileId) + " (archive type 0)";
      EXPECT_EQ(logged(what + " of vault '" + kVault + "' is held by server " + std::to_string(other_) +
                       ", which no link of this server leads to; it cannot be fetched."),
                1);
    } else {
      EXPECT_EQ(hr, reference);
      EXPECT_EQ(replicated, plain);
      EXPECT_EQ(logged("cannot be fetched"), before);
    }
  }
  Bytes content;
  ASSERT_EQ(read(62, 1, kArchiveTypeDocument, false, &content), S_OK);
  EXPECT_EQ(content, here);
}

// A read of a cold-stored version (archive type 6) that the archive has moved out and
// the vault database lists as moved to cold storage by this server, whose media is not
// mounted: the restore is refused with the cold-storage code, also when the client asks
// for the file's information first, and the line says which version, where it went and
// that the media is not there. A version that
// is still in its folder is served, with or without a record and replication; one moved
// out without a record gets the archive's own refusal.
TEST_P(NotAvailable, AReadOfAColdStoredVersionIsRefused) {
  struct Case {
    const char* name;
    bool replicated;
    bool moved;     // out of the archive's folder
    bool recorded;  // in the vault database's cold-storage records
    bool fileInformation;
    HRESULT expected;
  };
  int32_t fileId = 70;
  // The schema of this server that names the media "Tape 7" and its (unmounted) folder:
  // a restore is taken only from the media folder a schema names.
  sql("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path)"
      " VALUES (7, " +
      std::to_string(self_) + ", 'off', 0, 'Tape 7', '" + root_->path() + "/offline-media');");
  for (const Case& c : {Case{"cold-stored", false, true, true, false, E_ZLC_CS_FILE_NOT_FOUND},
                        Case{"cold-stored, replicated vault", true, true, true, false, E_ZLC_CS_FILE_NOT_FOUND},
                        Case{"cold-stored, file information first", false, true, true, true, E_ZLC_CS_FILE_NOT_FOUND},
                        Case{"recorded but still in the folder", false, false, true, false, S_OK},
                        Case{"moved out without a record", false, true, false, false, E_KESH_FILE_IN_COLDSTORAGE},
                        Case{"not cold-stored", false, false, false, false, S_OK},
                        Case{"not cold-stored, replicated vault", true, false, false, false, S_OK}}) {
    SCOPED_TRACE(c.name);
    ++fileId;
    replicate(c.replicated);
    const Bytes content = pattern(3000, static_cast<uint32_t>(fileId));
    add(fileId, content);
    if (c.moved) {
      plat::ComPtr<IArchive> archive;
      ASSERT_EQ(CoCreateInstance(CLSID_Archive, archive), S_OK);
      ASSERT_EQ(archive->DoColdStorage(localPath(fileId), 1), S_OK);
    }
    if (c.recorded)
      sql("INSERT INTO cv_cold_storage (item_id, version, server_id, media_name, folder, restore_path, completed)"
          " VALUES (" +
          std::to_string(fileId) + ", 1, " + std::to_string(self_) + ", 'Tape 7', '" + root_->path() +
          "/offline-media/Tape 7', '/restore/here', 45500.5);");
    const int before = logged("from cold storage: ");
    Bytes got;
    const HRESULT hr = read(fileId, 1, kArchiveTypeColdStored, false, &got, c.fileInformation);
    EXPECT_EQ(hr, c.expected);
    if (c.expected == E_ZLC_CS_FILE_NOT_FOUND) {
      EXPECT_EQ(logged("Could not restore version 1 of file " + std::to_string(fileId) + " of vault '" + kVault +
                       "' from cold storage: the media folder '" + root_->path() +
                       "/offline-media' is not there (No such file or directory); is the media offline?"
                       "\nCold storage completed: 2024-07-27 12:00:00\nCorvane: " +
                       selfName_ + "\nMedia name: Tape 7\nCorvane restore path: /restore/here"),
                1);
    } else {
      EXPECT_EQ(logged("from cold storage: "), before);
      if (c.expected == S_OK) {
        EXPECT_EQ(got, content);
      }
    }
  }
}

// A rename in a replicated vault is made here and queued for the vault's other servers
// (ReflectedRenameTest.cpp follows it to the database server), and the log says so;
// without replication there is nothing to forward.
TEST_P(NotAvailable, ARenameInAReplicatedVaultIsQueuedForTheOtherServers) {
  struct Case {
    const char* name;
    bool replicated;
  };
  int32_t fileId = 80;
  for (const Case& c : {Case{"replicated vault", true}, Case{"vault without replication", false}}) {
    SCOPED_TRACE(c.name);
    ++fileId;
    replicate(false);
    add(fileId, pattern(1000, static_cast<uint32_t>(fileId)));
    replicate(c.replicated);
    const std::string newName = "renamed-" + std::to_string(fileId) + ".dat";
    FileClient client(options());
    cvclient::FileRequest r = request(fileId);
    r.fileName = newName;
    EXPECT_EQ(client.RenameArchive(r), S_OK);
    std::string index;
    ASSERT_EQ(plat::readFile(localPath(fileId) + "/index.xml", index), 0);
    EXPECT_NE(index.find(newName), std::string::npos) << index;
    EXPECT_EQ(logged("Queued for the vault's other servers: the rename of file " + std::to_string(fileId) +
                     " (archive type 0) of vault '" + kVault + "'"),
              c.replicated ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Current, NotAvailable, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
