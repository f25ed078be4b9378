// The vault database sessions: vaults set up on real folders and the real registry,
// the vault control object created by class identifier from its registered module,
// databases on SQLite and on a throwaway PostgreSQL cluster, read back with their own
// command-line clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IZLControl.h"
#include "LsaPasswordStore.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "VaultDbFixture.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestMount.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

using plat::testing::outputOf;
using plat::testing::shellQuoted;

using namespace vaultdb_testing;
class VaultSessions : public VaultDbFixture {
 protected:
  // A vault on the program's PostgreSQL cluster (VaultDbFixture::addPostgresVault) and
  // the server's session object of it; null when it could not be opened.
  std::shared_ptr<SpArchiveRef> openPostgresVault(const std::string& name, const std::string& password,
                                                  std::string& database, std::string* login = nullptr) {
    addPostgresVault(name, password, &database, login);
    return DbsMgr::mpoGetInstance()->mpoGetSpArchive(name);
  }
  // What the session object reads of a document version (item `item`, type 0) by its UID.
  struct VersionRead {
    bool held = true;  // the call's answer: whether this server holds the version
    int32_t version = 0;
    int64_t uid = 0, size = 0;
    std::vector<int32_t> holders;
  };
  static VersionRead readVersionStatus(SpArchiveRef& ref, int32_t item, int64_t uid) {
    VersionRead r;
    Lst<int32_t> holders;
    DATE date = 0;
    r.held = ref.mhGetVersionStatus(item, 0, uid, r.version, r.uid, r.size, holders, date);
    for (LstPosition p = holders.GetHeadPosition(); p;) r.holders.push_back(holders.GetNext(p));
    return r;
  }
};

}  // namespace

TEST_F(VaultSessions, SqliteVaultOpensInItsFolderAndNamesInAnyCaseShareOneSession) {
  const std::string folder = addSqliteVault("Demo");
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  std::shared_ptr<SpArchiveRef> first = dbs->mpoGetSpArchive("Demo");
  std::shared_ptr<SpArchiveRef> second = dbs->mpoGetSpArchive("DEMO");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->mzGetVaultName(), "demo");
  // The server is entered under its name, and the id given is the one stored.
  EXPECT_EQ(sqlite(folder + "/Demo.sqlite", "SELECT server_id FROM cv_servers WHERE name = '" + kServerName + "';"),
            std::to_string(first->miGetServerId()) + "\n");

  VaultDbInfo info;
  gvConnectVaultDb("Demo", info);
  EXPECT_EQ(info.serverName, kServerName);
  EXPECT_EQ(info.serverId, first->miGetServerId());
  EXPECT_NE(info.session.get(), first->mpoGetSession().get()) << "a caller's own session is its own";
}

TEST_F(VaultSessions, ArchiveCallsActForThisServerAndNumberTypesAsTheDatabaseDoes) {
  const std::string folder = addSqliteVault("Parts");
  std::shared_ptr<SpArchiveRef> ref = DbsMgr::mpoGetInstance()->mpoGetSpArchive("Parts");
  const std::string file = folder + "/Parts.sqlite";
  const std::string me = std::to_string(ref->miGetServerId());

  // A document (type 0) is no system file: nothing is recorded.
  ref->mhAddSysFile(7, 0);
  EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM cv_holdings;"), "0\n");
  // A simple archive (type 3) is type 4 in the database.
  ref->mhAddSysFile(1, 3);
  EXPECT_EQ(sqlite(file, "SELECT server_id, item_id, item_type FROM cv_holdings;"), me + "|1|4\n");

  EXPECT_TRUE(ref->mhSetVersionIfLatest(9, 0, 0, 1));
  EXPECT_FALSE(ref->mhSetVersionIfLatest(9, 0, 0, 1)) << "version 1 is already the latest";
  int32_t version = 0;
  int64_t uid = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  EXPECT_TRUE(ref->mhGetFileStatusForBackupFile(false, 9, 0, 0, version, uid, holders, date));
  EXPECT_EQ(version, 1);
  EXPECT_TRUE(holders.IsEmpty()) << "this server's own entry is taken out";
  holders.RemoveAll();
  EXPECT_FALSE(ref->mhGetFileStatusForBackupFile(true, 9, 0, 0, version, uid, holders, date)) << "no backup file";
  ref->mhSetBackupFile(9, 0);
  EXPECT_TRUE(ref->mhGetFileStatusForBackupFile(true, 9, 0, 0, version, uid, holders, date));
}

TEST_F(VaultSessions, ObsoleteVersionsHeldByTwoServersComeAsOneEntryWithBoth) {
  addSqliteVault("Shared");
  std::shared_ptr<SpArchiveRef> ref = DbsMgr::mpoGetInstance()->mpoGetSpArchive("Shared");
  SpArchive* archive = ref->mpoGetSession()->mpoGetArchive();
  int32_t a = 0, b = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("OTHER-A", a), S_OK);
  ASSERT_EQ(archive->mhGetCorvaneID("OTHER-B", b), S_OK);
  Lst<int64_t> versions;
  versions.AddTail(1);
  for (int32_t server : {a, b}) {
    ASSERT_EQ(archive->mhSetFile(server, 5, 1, versions), S_OK);  // document 5, version 1
    ASSERT_EQ(archive->mhSetFile(server, 2, 4, versions), S_OK);  // simple archive 2
  }
  std::vector<SpArchiveRef::ObsoleteFile> files = ref->mhGetObsoleteFiles(0, 0, 0, 0);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.servers, (std::vector<int32_t>{a, b})) << f.itemId;
    EXPECT_TRUE(f.archiveType == 0 || f.archiveType == 3) << "types come back as the server numbers them";
  }
}

TEST_F(VaultSessions, EightThreadsShareOneSessionWithoutLosingAnUpdate) {
  addSqliteVault("Busy");
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      std::shared_ptr<SpArchiveRef> ref = dbs->mpoGetSpArchive(t % 2 ? "busy" : "Busy");
      for (int i = 0; i < 25; ++i) {
        // Each thread raises the latest version by one from what it reads.
        for (;;) {
          int32_t version = 0;
          int64_t uid = 0;
          DATE date = 0;
          Lst<int32_t> holders;
          ref->mhGetFileStatusForBackupFile(false, 3, 0, 0, version, uid, holders, date);
          if (ref->mhSetVersionIfLatest(3, 0, version, version + 1)) break;
        }
        ++raised;
      }
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  int32_t version = 0;
  int64_t uid = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  dbs->mpoGetSpArchive("Busy")->mhGetFileStatusForBackupFile(false, 3, 0, 0, version, uid, holders, date);
  EXPECT_EQ(version, raised.load());
  EXPECT_EQ(version, 200);
}

TEST_F(VaultSessions, PostgresVaultOpensThroughTheManagerAndGivesThisServersId) {
  std::string database;
  addPostgresVault("Central", "pw with spaces ' \" \\ =", &database);
  std::shared_ptr<SpArchiveRef> ref = DbsMgr::mpoGetInstance()->mpoGetSpArchive("Central");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->mpoGetSession()->meGetBackend(), SpMgr::Backend::Postgres);
  EXPECT_EQ(plat::testing::programCluster().psql(
                database, "SELECT server_id FROM cv_servers WHERE name = '" + kServerName + "';"),
            std::to_string(ref->miGetServerId()) + "\n");
}

TEST_F(VaultSessions, VaultsInstalledWithTheVaultToolOpenOnBothBackEnds) {
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  cluster.createUserAndDatabase("tool_user", "tool pw ' \\ =", "tool_db");
  plat::testing::TempDir disk;
  ASSERT_TRUE(plat::testing::writeWhole(disk.file("pw"), "tool pw ' \\ =\n"));
  const std::string tool = shellQuoted(kBinDir + "/cvvault") + " --root " + shellQuoted(root_->path()) + " ";
  std::string out;
  ASSERT_EQ(plat::testing::run(tool + "install --register-root " + shellQuoted("Vaults=" + disk.path() + "/vaults") +
                                   " " + shellQuoted("<local>\\Vaults\\Local"),
                               &out),
            0)
      << out;
  ASSERT_EQ(plat::testing::run(tool + "install --database-server " + shellQuoted(cluster.server()) +
                                   " --database-name tool_db --sql-user tool_user --sql-password-file " +
                                   shellQuoted(disk.file("pw")) + " " + shellQuoted("<local>\\Vaults\\Central"),
                               &out),
            0)
      << out;
  EXPECT_EQ(out.find("tool pw"), std::string::npos) << "the password shows: " << out;
  plat::resetRegistryForTests();

  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  std::shared_ptr<SpArchiveRef> local = dbs->mpoGetSpArchive("Local");
  std::shared_ptr<SpArchiveRef> central = dbs->mpoGetSpArchive("Central");
  EXPECT_EQ(local->mpoGetSession()->meGetBackend(), SpMgr::Backend::Sqlite);
  EXPECT_EQ(central->mpoGetSession()->meGetBackend(), SpMgr::Backend::Postgres);
  EXPECT_EQ(sqlite(disk.path() + "/vaults/Local/Local.sqlite",
                   "SELECT server_id FROM cv_servers WHERE name = '" + kServerName + "';"),
            std::to_string(local->miGetServerId()) + "\n");
  EXPECT_EQ(cluster.psql("tool_db", "SELECT server_id FROM cv_servers WHERE name = '" + kServerName + "';"),
            std::to_string(central->miGetServerId()) + "\n");
}

TEST_F(VaultSessions, RefusedConnectionNamesServerDatabaseAndUserButNeverThePassword) {
  std::string login;
  addPostgresVault("Locked", "rightpw1", nullptr, &login);
  setSqlAccount("Locked", "nobody_here", "secret88");
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  try {
    dbs->mpoGetSpArchive("Locked");
    FAIL() << "a wrong account connects";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ZLC_WRONG_REPLICATED_SQL_INFORMATION);
    const std::string text = e.Description();
    EXPECT_NE(text.find("Server: " + plat::testing::programCluster().server()), std::string::npos) << text;
    EXPECT_NE(text.find("User name: nobody_here"), std::string::npos) << text;
    EXPECT_NE(text.find("Password: (not shown)"), std::string::npos) << text;
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos) << "the length shows";
    EXPECT_EQ(text.find("secret88"), std::string::npos) << text;
  }
  // Nothing was kept: once the account is right, the next call connects.
  setSqlAccount("Locked", login, "rightpw1");
  EXPECT_TRUE(dbs->mpoGetSpArchive("Locked"));
}

// A SQLite vault whose folder is gone (its disk not mounted) or cannot be written (a
// read-only mount: SQLite keeps its journal there) is refused with the file, the folder
// and the reason, never as a failed connection to a database server or a wrong SQL
// account. The read-only case runs where the test may bind-mount.
TEST_F(VaultSessions, ASqliteVaultOnAMissingOrReadOnlyFolderNamesTheFileAndTheReason) {
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  auto refusal = [&](const std::string& vault, HRESULT& code) {
    try {
      dbs->mpoGetSpArchive(vault);
    } catch (const plat::ComError& e) {
      code = e.Error();
      return e.Description();
    }
    code = S_OK;
    return std::string();
  };
  const std::string gone = addSqliteVault("Gone");
  ASSERT_EQ(std::rename(gone.c_str(), (gone + ".away").c_str()), 0);
  HRESULT code = S_OK;
  std::string text = refusal("Gone", code);
  EXPECT_EQ(code, E_KESH_CANT_OPEN_DATABASE);
  EXPECT_NE(text.find("The settings file " + gone +
                      "/Gone.keshdb of vault 'gone', which names its database, is "
                      "missing"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("its folder " + gone + " does not exist (is the disk that holds the vault mounted?)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("database server"), std::string::npos) << text;
  ASSERT_EQ(std::rename((gone + ".away").c_str(), gone.c_str()), 0);

  const std::string locked = addSqliteVault("Locked");
  EXPECT_TRUE(dbs->mpoGetSpArchive("Locked"));
  dbs->mvClose("Locked");
  plat::testing::TestMount readOnly = plat::testing::TestMount::readOnlyBind(locked);
  if (!readOnly.mounted()) {
    std::cout << "skipped: the read-only folder (no bind mount here)\n";
    return;
  }
  text = refusal("Locked", code);
  readOnly.detach();
  EXPECT_EQ(code, E_KESH_CANT_OPEN_DATABASE);
  EXPECT_NE(
      text.find("The vault's database file " + locked + "/Locked.sqlite cannot be opened for writing: its folder " +
                locked + " is not writable for this account (Read-only file system)"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("SQL-server"), std::string::npos) << text;
  EXPECT_EQ(text.find("account information"), std::string::npos) << text;
}

TEST_F(VaultSessions, SessionsOutliveCloseAllWhileAHolderStillUsesThem) {
  addSqliteVault("Held");
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  std::shared_ptr<SpArchiveRef> held = dbs->mpoGetSpArchive("Held");
  dbs->mvCloseAll();
  EXPECT_TRUE(held->mhSetVersionIfLatest(1, 0, 0, 1)) << "the holder's session still works";
  std::shared_ptr<SpArchiveRef> fresh = dbs->mpoGetSpArchive("Held");
  EXPECT_NE(fresh.get(), held.get()) << "after closing, a new session is made";
}

// A vault removed and set up again under its name in another folder: once the manager
// closes it (in any letter case), the next session is the new vault's database, while a
// holder of the old session finishes on the old file.
TEST_F(VaultSessions, AClosedVaultsNextSessionOpensItsNewDatabase) {
  const std::string first = addSqliteVault("Moved");
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  std::shared_ptr<SpArchiveRef> held = dbs->mpoGetSpArchive("Moved");
  held->mhAddSysFile(1, 3);
  addSqliteVault("Stays");
  std::shared_ptr<SpArchiveRef> other = dbs->mpoGetSpArchive("Stays");
  const std::string second = addSqliteVault("Moved");
  ASSERT_NE(first, second);
  dbs->mvClose("MOVED");
  dbs->mvClose("Never opened");  // nothing kept: nothing happens
  std::shared_ptr<SpArchiveRef> fresh = dbs->mpoGetSpArchive("Moved");
  EXPECT_NE(fresh.get(), held.get());
  fresh->mhAddSysFile(2, 3);
  held->mhAddSysFile(3, 3);
  EXPECT_EQ(sqlite(second + "/Moved.sqlite", "SELECT item_id FROM cv_holdings ORDER BY item_id;"), "2\n");
  EXPECT_EQ(sqlite(first + "/Moved.sqlite", "SELECT item_id FROM cv_holdings ORDER BY item_id;"), "1\n3\n");
  EXPECT_EQ(dbs->mpoGetSpArchive("Stays").get(), other.get()) << "another vault keeps its session";
}

TEST_F(VaultSessions, AMissingVaultFailsAndLeavesNoEntry) {
  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  EXPECT_THROW(dbs->mpoGetSpArchive("Nowhere"), plat::ComError);
  addSqliteVault("Nowhere");
  EXPECT_TRUE(dbs->mpoGetSpArchive("Nowhere"));
}

// A vault whose key still holds the mark of an install under way (written here by the
// registry tool, as another process's install leaves it) is left out of the server's
// listing and of the opening of every database at start: no error for it, one line that
// says why, and its database is not made. A vault without the mark (the vault tool's,
// an older install) is listed and opened.
TEST_F(VaultSessions, AVaultWhoseInstallHasNotEndedIsNeitherListedNorOpenedAtStart) {
  const std::string done = addSqliteVault("Done");
  const std::string half = addSqliteVault("Half");
  std::string out;
  ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvreg") + " --root " + shellQuoted(root_->path()) + " add " +
                                   shellQuoted("HKEY_LOCAL_MACHINE\\" + std::string(kVaultsKey) + "\\Half") +
                                   " /v InstallPending /d 1 /f 2>&1",
                               &out),
            0)
      << out;
  plat::resetRegistryForTests();
  std::vector<std::string> names, pending;
  gvGetVaultNames(names, &pending);
  EXPECT_EQ(names, std::vector<std::string>{"Done"});
  EXPECT_EQ(pending, std::vector<std::string>{"Half"});
  EXPECT_TRUE(gbVaultInstallPending("Half"));
  EXPECT_FALSE(gbVaultInstallPending("Done"));

  RecordingHost* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  DbsMgr::mpoGetInstance()->mvOpenAll();
  gpoGetUserInterface()->mvSetHost(nullptr);
  int opened = 0, told = 0;
  for (const RecordingHost::Entry& e : host->entries()) {
    EXPECT_EQ(e.kind, 'I') << e.message;
    opened += e.message.find("Opened the database of vault 'Done'") != std::string::npos;
    told += e.message.find("vault 'Half' is not opened: the vault's install has not ended") != std::string::npos;
  }
  host->Release();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(plat::testing::pathExists(done + "/Done.sqlite"));
  EXPECT_FALSE(plat::testing::pathExists(half + "/Half.sqlite")) << "the database of a vault half installed was made";
}

struct ReplicateCase {
  const char* name;
  DWORD type;
  std::vector<uint8_t> data;
  bool expected;
};

TEST_F(VaultSessions, ReplicateFlagReadsNumbersAndLeadingDecimalTexts) {
  auto text = [](const char* t) { return plat::toUtf16le(std::string(t), true); };
  const std::vector<ReplicateCase> cases = {
      {"dword one", REG_DWORD, {1, 0, 0, 0}, true}, {"dword zero", REG_DWORD, {0, 0, 0, 0}, false},
      {"text 1", REG_SZ, text("1"), true},          {"text 12abc", REG_SZ, text("12abc"), true},
      {"text 0", REG_SZ, text("0"), false},         {"text abc", REG_SZ, text("abc"), false},
      {"binary", REG_BINARY, {1}, false},
  };
  const std::string key = std::string(kVaultsKey) + "\\Flagged";
  EXPECT_FALSE(gbReplicateVault("Flagged")) << "no key";
  for (const auto& c : cases) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Replicate", c.type, c.data), ERROR_SUCCESS);
    EXPECT_EQ(gbReplicateVault("Flagged"), c.expected) << c.name;
  }
  EXPECT_FALSE(gbReplicateVault("Flagged\\..\\Other"));
}

namespace {

// A vault control object that hands every call to the registered one, except that
// the connection data of the vault "Slow" waits until the test lets it go.
class GatedControl : public plat::ComObject<GatedControl, IZLControl> {
 public:
  explicit GatedControl(plat::ComPtr<IZLControl> real) : real_(std::move(real)) {}
  plat::Event gate{true, false};
  std::atomic<bool> slowArrived{false};

#define CV_FORWARD(Name, Params, Args) \
  HRESULT Name Params override { return real_->Name Args; }
  CV_FORWARD(InstallVault, (const std::string& a, const std::string& b, const std::string& c), (a, b, c))
  CV_FORWARD(GetVaultInfo, (const std::string& a, const std::string& b, std::string& c), (a, b, c))
  CV_FORWARD(RemoveVault, (const std::string& a), (a))
  CV_FORWARD(CreateFolder, (const std::string& a), (a))
  CV_FORWARD(RemoveFolder, (const std::string& a), (a))
  CV_FORWARD(GetSubFolders, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(GetVaultsInFolder, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(GetFolderPath, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(get_ServerPort, (int32_t * a), (a))
  CV_FORWARD(IsServerStarted, (), ())
  CV_FORWARD(DoesVaultExist, (const std::string& a), (a))
  CV_FORWARD(GetArchivePaths, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(GetValidPath, (const std::string& a, std::string& b, const std::string& c, const std::string& d),
             (a, b, c, d))
  CV_FORWARD(MoveArchive, (const std::string& a, int32_t b, const std::string& c), (a, b, c))
  CV_FORWARD(UpgradeVault, (const std::string& a), (a))
  CV_FORWARD(GetOldVaultsInFolder, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(GetKeshdbFilePath, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(GetProperties, (const std::string& a, const std::string& b, std::string& c), (a, b, c))
  CV_FORWARD(SetProperties, (const std::string& a, const std::string& b, const std::string& c), (a, b, c))
  CV_FORWARD(GetServerName, (std::string & a), (a))
  CV_FORWARD(GetVaults, (std::string & a), (a))
  CV_FORWARD(GetVaultFolder, (const std::string& a, std::string& b), (a, b))
  CV_FORWARD(SetupReplicatedUsers, (const std::string& a), (a))
  CV_FORWARD(RemoveReplicatedUsers, (const std::string& a, int32_t b), (a, b))
  CV_FORWARD(UpdateUserFileFromReg, (const std::string& a, ISimpleArchive** b), (a, b))
  CV_FORWARD(UpdateRegFromUserFile, (const std::string& a), (a))
  CV_FORWARD(UpgradeVaultEx, (const std::string& a, IProgressCallback* b), (a, b))
#undef CV_FORWARD

  HRESULT GetSqlInfo(const std::string& vault, std::string& server, std::string& db, std::string& user,
                     std::string& password) override {
    if (plat::iequals(vault, "Slow")) {
      slowArrived = true;
      gate.wait(INFINITE);
    }
    return real_->GetSqlInfo(vault, server, db, user, password);
  }

 private:
  plat::ComPtr<IZLControl> real_;
};

}  // namespace

TEST_F(VaultSessions, ConnectingOneVaultDoesNotHoldUpAnother) {
  addSqliteVault("Slow");
  addSqliteVault("Fast");
  plat::ComPtr<IZLControl> real;
  ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, real), S_OK);
  auto* gated = new GatedControl(real);
  // The class table hands out the one gated object.
  class OneObject : public plat::ComObject<OneObject, IClassFactory> {
   public:
    explicit OneObject(GatedControl* o) : o_(o) {}
    HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override { return o_->QueryInterface(iid, out); }
    HRESULT LockServer(BOOL) override { return S_OK; }

   private:
    plat::ComPtr<GatedControl> o_;
  };
  auto* one = new OneObject(gated);
  DWORD cookie = 0;
  ASSERT_EQ(plat::registerClassObject(CLSID_ZLControl, one, &cookie), S_OK);
  one->Release();

  DbsMgr* dbs = DbsMgr::mpoGetInstance();
  auto slow = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto ref = dbs->mpoGetSpArchive("Slow");
    CoUninitialize();
    return ref;
  });
  for (int i = 0; i < 500 && !gated->slowArrived; ++i) plat::sleepMs(10);
  ASSERT_TRUE(gated->slowArrived);
  auto fast = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto ref = dbs->mpoGetSpArchive("Fast");
    CoUninitialize();
    return ref;
  });
  EXPECT_EQ(fast.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the fast vault waited for the slow one";
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gated->gate.set();
  EXPECT_TRUE(slow.get());
  EXPECT_TRUE(fast.get());
  plat::revokeClassObject(cookie);
  gated->Release();
}

// On PostgreSQL a read needs no turn on the vault's session: with the session free it
// runs there at once and opens no connection; with the session's lock held by another
// thread (a long write, say), the status of a version is read on a pooled session of its
// own and agrees with what psql reads; the pooled sessions stay within their number
// whatever the reads.
TEST_F(VaultSessions, PostgresReadsDoNotWaitForTheSessionsLock) {
  std::string database;
  std::shared_ptr<SpArchiveRef> ref = openPostgresVault("Reads", "reads-pw", database);
  ASSERT_TRUE(ref);
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  cluster.psql(database,
               "INSERT INTO cv_servers (server_id, name, name_key) VALUES (90, 'other', 'other');"
               "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (7, 1, 2);"
               "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (7, 1, 2, 702, "
               "65536);"
               "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (7, 1, 2, 90, 0);");
  const auto connections = [&] {
    const std::string n =
        cluster.psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database + "';");
    return std::stoi(n);
  };
  const int alone = connections();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readVersionStatus(*ref, 7, 702).size, 65536) << i;
  EXPECT_EQ(connections(), alone) << "reads with the session free opened a connection";
  ref->mpoGetSession()->mvLock();
  std::vector<std::future<VersionRead>> reads;
  for (int t = 0; t < 6; ++t)
    reads.push_back(std::async(std::launch::async, [&] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      VersionRead r;
      for (int i = 0; i < 10; ++i) r = readVersionStatus(*ref, 7, 702);
      CoUninitialize();
      return r;
    }));
  // Six readers and three read sessions: the readers that find none free wait for the
  // session, so only some of them end while it is held.
  bool someEnded = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !someEnded && std::chrono::steady_clock::now() < until;) {
    for (auto& f : reads)
      someEnded = someEnded || f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(someEnded) << "every read waited for the session's lock";
  ref->mpoGetSession()->mvUnlock();
  for (auto& f : reads) {
    const VersionRead r = f.get();
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.uid, 702);
    EXPECT_EQ(r.size, 65536);
    EXPECT_EQ(r.holders, std::vector<int32_t>({90}));
  }
  EXPECT_EQ(cluster.psql(database, "SELECT file_size FROM cv_versions WHERE version_uid = 702;"), "65536\n");
  EXPECT_LE(connections(), 1 + SpArchiveRef::kPooledSessions) << "the session and its read sessions";
}

// The download jobs of a vault share one object: on PostgreSQL the record that this
// server now holds a fetched version runs on a pooled session, so records made side by
// side neither wait for the session's lock nor for each other. While another thread
// holds the lock, three records end, each in its own transaction as psql reads it; a
// UID the database does not know records nothing.
TEST_F(VaultSessions, PostgresRecordsOfFetchedVersionsDoNotWaitForTheSessionsLock) {
  std::string database;
  std::shared_ptr<SpArchiveRef> ref = openPostgresVault("Records", "records-pw", database);
  ASSERT_TRUE(ref);
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  cluster.psql(database,
               "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (11, 1, 1), (12, 1, 1), (13, 1, 1);"
               "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES "
               "(11, 1, 1, 1101, 5), (12, 1, 1, 1201, 5), (13, 1, 1, 1301, 5);");
  ref->mpoGetSession()->mvLock();
  std::vector<std::future<bool>> records;
  for (int32_t item : {11, 12, 13})
    records.push_back(std::async(std::launch::async, [&, item] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      Lst<int64_t> uids;
      uids.AddTail(item * 100 + 1);
      const bool recorded = ref->mhSetVersionsHeld(item, 0, uids);
      CoUninitialize();
      return recorded;
    }));
  for (auto& f : records)
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a record waited for the lock";
  Lst<int64_t> unknown;
  unknown.AddTail(1199);
  bool unknownRecorded = true;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    unknownRecorded = ref->mhSetVersionsHeld(11, 0, unknown);
    CoUninitialize();
  }).join();
  ref->mpoGetSession()->mvUnlock();
  for (auto& f : records) EXPECT_TRUE(f.get());
  EXPECT_FALSE(unknownRecorded);
  const std::string me = std::to_string(ref->miGetServerId());
  EXPECT_EQ(
      cluster.psql(database, "SELECT item_id, version FROM cv_holdings WHERE server_id = " + me + " ORDER BY item_id;"),
      "11|1\n12|1\n13|1\n");
}

// The kept neighbour list is the last one read until it is forgotten (the servers
// changed) or read anew; a fresh read keeps its answer.
TEST_F(VaultSessions, TheKeptNeighbourListIsReadAgainOnceForgotten) {
  std::string database;
  std::shared_ptr<SpArchiveRef> ref = openPostgresVault("Neighbours", "n-pw", database);
  ASSERT_TRUE(ref);
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  const std::string me = std::to_string(ref->miGetServerId());
  cluster.psql(database,
               "INSERT INTO cv_servers (server_id, name, name_key) VALUES (90, 'b', 'b'), (91, 'c', 'c');"
               "INSERT INTO cv_server_links (from_server, to_server) VALUES (" +
                   me + ", 90);");
  const auto ids = [](const Lst<SpCorvaneInfo>& list) {
    std::vector<int32_t> out;
    for (LstPosition p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p).miServerId);
    return out;
  };
  const auto kept = [&] {
    Lst<SpCorvaneInfo> list;
    ref->mhGetNeighboursKept(list);
    return ids(list);
  };
  EXPECT_EQ(kept(), std::vector<int32_t>({90}));
  cluster.psql(database, "INSERT INTO cv_server_links (from_server, to_server) VALUES (91, " + me + ");");
  EXPECT_EQ(kept(), std::vector<int32_t>({90})) << "read again before it was forgotten";
  ref->mvForgetNeighbours();
  EXPECT_EQ(kept(), std::vector<int32_t>({90, 91}));
  cluster.psql(database, "DELETE FROM cv_server_links WHERE to_server = 90;");
  Lst<SpCorvaneInfo> fresh;
  ref->mhGetNeighbours(fresh);
  EXPECT_EQ(ids(fresh), std::vector<int32_t>({91}));
  EXPECT_EQ(kept(), std::vector<int32_t>({91}));
}

// A database server that refuses the read session (the vault's login may hold one
// connection only, its session's) leaves the reads on the session: reads made while
// another thread holds the session's lock (the only ones that ask for a further
// session) answer as psql reads once it is let go, one warning says why, and no later
// read asks for a connection again.
TEST_F(VaultSessions, AReadSessionRefusedLeavesTheReadsOnTheSession) {
  RecordingHost* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  std::string database, login;
  std::shared_ptr<SpArchiveRef> ref = openPostgresVault("Limited", "limited-pw", database, &login);
  ASSERT_TRUE(ref);
  plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
  cluster.psql(database,
               "ALTER ROLE " + login +
                   " CONNECTION LIMIT 1;"
                   "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (7, 1, 1);"
                   "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (7, 1, 1, "
                   "701, 12);");
  const auto attempts = [&] {
    const std::string n =
        cluster.psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + login + "';");
    return std::stoi(n);
  };
  // The refusals, as the database server logs them.
  std::string dataDir = cluster.psql("postgres", "SHOW data_directory;");
  dataDir = dataDir.substr(0, dataDir.find('\n'));
  const std::string serverLog = dataDir.substr(0, dataDir.rfind('/')) + "/server.log";
  const auto refusals = [&] {
    std::string text;
    plat::readFile(serverLog, text);
    const std::string line = "too many connections for role \"" + login + "\"";
    int n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const int refusedBefore = refusals();
  ref->mpoGetSession()->mvLock();
  std::thread reads([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (int i = 0; i < 5; ++i) {
      const VersionRead r = readVersionStatus(*ref, 7, 701);
      EXPECT_EQ(r.version, 1) << i;
      EXPECT_EQ(r.size, 12) << i;
    }
    CoUninitialize();
  });
  // The first read asks for a session of its own and, refused, waits for the lock.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       refusals() == refusedBefore && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ref->mpoGetSession()->mvUnlock();
  reads.join();
  EXPECT_EQ(cluster.psql(database, "SELECT file_size FROM cv_versions WHERE version_uid = 701;"), "12\n");
  EXPECT_EQ(attempts(), 1) << "the session alone";
  EXPECT_EQ(refusals() - refusedBefore, 1) << "a read session asked for once";
  int warnings = 0;
  for (const RecordingHost::Entry& e : host->entries())
    warnings += e.kind == 'W' && e.message.find("Could not open a further session") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}
