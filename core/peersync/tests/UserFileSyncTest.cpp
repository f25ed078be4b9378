// The users-file replication of one vault on a vault set up as the vault tool leaves
// it, with its database on SQLite or on the test program's PostgreSQL cluster, the
// vault control module and the archive storage module registered. Another server of
// the vault is played by a second database connection under another server name; the
// file it "published" is made by python's struct and openssl(1), not by our writer,
// and handed to the sync by a fetcher of the test. The database is read back with its
// own client (sqlite3, psql).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IArchive.h"
#include "LsaPasswordStore.h"
#include "OwnUsers.h"
#include "RegistryKeys.h"
#include "SimpleArchive.h"
#include "UsersFileBytes.h"
#include "VaultDbFixture.h"
#include "peersync/UserFileMerge.h"
#include "peersync/UserFileSync.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

using vaultdb_testing::kBinDir;
using vaultdb_testing::shellQuoted;

constexpr const char* kVault = "Users";
const std::string kAdminSecret = "0b1c2d3e-0000-4000-8000-000000000001";
const std::string kBobSecret = "0b1c2d3e-0000-4000-8000-000000000002";
const std::string kCarolSecret = "0b1c2d3e-0000-4000-8000-000000000003";

// Hands the sync the file "another server" published: writes it as that generation of
// this server's users file, as a fetch stores it, and records the holding.
class TestFetcher : public UserFileFetcher {
 public:
  TestFetcher(SpArchiveRef& session, std::string path) : session_(session), path_(std::move(path)) {}
  void mvFetch(int32_t version, const std::vector<int32_t>& holders) override {
    ++calls;
    askedVersion = version;
    askedHolders = holders;
    if (duringFetch) {
      const HRESULT now = duringFetch();
      if (FAILED(now)) plat::throwComError(now);
    }
    if (FAILED(result)) plat::throwComError(result);
    for (uint32_t g : VersionStorage::mvListGenerations(path_))
      std::remove(VersionStorage::mzGenerationFileName(path_, g).c_str());
    ASSERT_EQ(plat::writeFileAtomic(VersionStorage::mzGenerationFileName(path_, static_cast<uint32_t>(version)), file,
                                    0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
              0);
    Lst<int64_t> held;
    held.AddTail(version);
    session_.mhSetFile(1, 3, held);
  }
  std::string file;
  HRESULT result = S_OK;
  // Runs as a fetch starts (another server's doing meanwhile); a failure fails the fetch.
  std::function<HRESULT()> duringFetch;
  int calls = 0;
  int32_t askedVersion = 0;
  std::vector<int32_t> askedHolders;

 private:
  SpArchiveRef& session_;
  std::string path_;
};

class UserFileSyncTest : public vaultdb_testing::VaultDbFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                                 shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null"),
              0);
    if (GetParam()) {
      addPostgresVault(kVault, "users-pw", &database_);
    } else {
      folder_ = addSqliteVault(kVault);
    }
    ASSERT_TRUE(plat::makeDirs(ArchivePath().mzGetArchiveRoot(kVault, 0)));
    const std::string key = vaultKey();
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "ConnectType", 4), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "UseDefaultUsers", 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key + "\\VelloranUsers", "Admin", kAdminSecret), ERROR_SUCCESS);
    gvStorePrivateData(kAdminSecret, "admin-pw");
    session_ = std::make_unique<SpArchiveRef>(kVault);
    path_ = ArchivePath().moGetLocalPath(kVault, 1, 3);
    fetcher_ = std::make_unique<TestFetcher>(*session_, path_);
    // Another server of the vault, on a database connection of its own.
    gvConnectVaultDb(kVault, other_);
    ASSERT_EQ(other_.session->mpoGetArchive()->mhGetCorvaneID("CV-OTHER-SERVER", otherId_), S_OK);
    ASSERT_NE(otherId_, session_->miGetServerId());
  }
  void TearDown() override {
    gvSetUserFileSyncHook({});
    fetcher_.reset();
    session_.reset();
    other_.session = SpMgrPtr();
    VaultDbFixture::TearDown();
  }

  static std::string vaultKey() { return std::string(kVaultsKey) + "\\" + kVault; }

  // Rows as the database's own client prints them.
  std::string query(const std::string& statement) {
    if (GetParam()) return plat::testing::programCluster().psql(database_, statement);
    return vaultdb_testing::sqlite(folder_ + "/" + kVault + ".sqlite", statement);
  }
  // The users file's latest version in the vault database.
  std::string latest() { return query("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"); }
  // The servers that hold a version of it, by name.
  std::string holders(int version) {
    return query(
        "SELECT s.name FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE h.item_id = 1 "
        "AND h.item_type = 4 AND h.version = " +
        std::to_string(version) + " ORDER BY s.name;");
  }
  // The file's generations in the archive, by number.
  std::vector<uint32_t> generations() { return VersionStorage::mvListGenerations(path_); }

  // The other server publishes version `version` in the database (its compare-and-set).
  bool otherPublishes(int32_t version) {
    return other_.session->mpoGetArchive()->mhSetVersionIfLatest(otherId_, 1, 4, version - 1, version) == S_OK;
  }

  // A users file of these own users as another encoder makes it (UsersFileBytes.h).
  std::string fileOf(const std::vector<coretest::FileUser>& users) {
    std::string id;
    EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey(), "VaultID", id), ERROR_SUCCESS);
    return coretest::usersFileOf(id, users);
  }

  // The secret a user's value names here, and the password under it.
  std::string passwordOf(const std::string& user) {
    std::string secret;
    if (plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey() + "\\VelloranUsers", user, secret) != ERROR_SUCCESS)
      return "<no user>";
    try {
      return gzRetrievePrivateData(secret);
    } catch (const plat::ComError&) {
      return "<no secret>";
    }
  }

  void addUser(const std::string& name, const std::string& secret, const std::string& password) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey() + "\\VelloranUsers", name, secret), ERROR_SUCCESS);
    gvStorePrivateData(secret, password);
  }

  HRESULT sync() {
    try {
      UserFileSync(kVault, *session_, *fetcher_).mvSync();
      return S_OK;
    } catch (const plat::ComError& e) {
      return e.Error();
    }
  }

  std::string database_, folder_, path_;
  std::unique_ptr<SpArchiveRef> session_;
  std::unique_ptr<TestFetcher> fetcher_;
  VaultDbInfo other_;
  int32_t otherId_ = 0;
};

// The comparison of the pending content with a stored generation: byte for byte, two
// empty files equal, a missing one never.
TEST(UserFileUnchanged, ComparesThePendingContentWithTheStoredGenerationBytewise) {
  plat::testing::TempDir dir;
  const std::string base = dir.path() + "/users.dat";
  const struct {
    const char* what;
    const char* stored;  // null: no file
    const char* pending;
    bool unchanged;
  } cases[] = {
      {"same bytes", "abcdefgh", "abcdefgh", true},        {"both empty", "", "", true},
      {"one byte differs", "abcdefgh", "abcdefgX", false}, {"other length", "abcdefgh", "abcdefg", false},
      {"stored empty, pending not", "", "a", false},       {"no stored generation", nullptr, "abc", false},
      {"no pending content", "abc", nullptr, false},
  };
  for (const auto& c : cases) {
    std::remove((base + ".0005.bin").c_str());
    std::remove((base + ".tmp").c_str());
    if (c.stored) {
      ASSERT_EQ(plat::writeFileAtomic(base + ".0005.bin", c.stored, 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure),
                0);
    }
    if (c.pending) {
      ASSERT_EQ(plat::writeFileAtomic(base + ".tmp", c.pending, 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure),
                0);
    }
    EXPECT_EQ(UserFileSync::gbUnchanged(base, 5), c.unchanged) << c.what;
  }
}

// The merge of a change made here into a newer file from another server, entry by entry.
TEST(UserFileMerge, CarriesTheChangesMadeHereIntoTheNewerFile) {
  const OwnUser admin{"Admin", "k0", "a"}, bob{"bob", "k1", "b1"}, bob2{"bob", "k2", "b2"}, carol{"carol", "k3", "c"},
      dave{"dave", "k4", "d"};
  auto users = [](std::vector<OwnUser> list) {
    UsersFileContent c;
    c.connectType = 4;
    c.ownUsers = std::move(list);
    return c;
  };
  const struct {
    const char* what;
    UsersFileContent base, local, remote, merged;
  } cases[] = {
      {"no change here: the remote file", users({admin, bob}), users({admin, bob}), users({admin, carol}),
       users({admin, carol})},
      {"added here, added there: both", users({admin}), users({admin, bob}), users({admin, carol}),
       users({admin, carol, bob})},
      {"removed here, kept there: removed", users({admin, bob}), users({admin}), users({admin, bob, carol}),
       users({admin, carol})},
      {"re-passworded here: this server's password", users({admin, bob}), users({admin, bob2}),
       users({admin, bob, dave}), users({admin, bob2, dave})},
      {"re-passworded there, untouched here: the other's", users({admin, bob}), users({admin, bob, carol}),
       users({admin, bob2}), users({admin, bob2, carol})},
      {"names compare in any letter case: no change here", users({admin, bob}),
       users({admin, OwnUser{"BOB", "k1", "b1"}}), users({admin, bob2}), users({admin, bob2})},
  };
  for (const auto& c : cases) {
    UsersFileContent merged;
    gvMergeUsers(c.base, c.local, c.remote, merged);
    EXPECT_EQ(merged, c.merged) << c.what;
  }
  UsersFileContent base, local, remote, merged;
  base.connectType = local.connectType = remote.connectType = 12;
  base.hasWindowsLists = local.hasWindowsLists = remote.hasWindowsLists = true;
  base.windowsLists.users = {"D\\x", "D\\y"};
  local.windowsLists.users = {"D\\x", "D\\z"};           // y removed, z added here
  remote.windowsLists.users = {"D\\x", "D\\y", "D\\w"};  // w added there
  gvMergeUsers(base, local, remote, merged);
  EXPECT_EQ(merged.windowsLists.users, (std::vector<std::string>{"D\\x", "D\\w", "D\\z"}));
}

// What one sync does in each situation, with the database and the archive read back.
TEST_P(UserFileSyncTest, SyncPublishesFetchesOrLeavesAlone) {
  // First publication: version 1, held here.
  ASSERT_EQ(sync(), S_OK);
  EXPECT_EQ(latest(), "1\n");
  EXPECT_EQ(holders(1), vaultdb_testing::kServerName + "\n");
  EXPECT_EQ(generations(), std::vector<uint32_t>{1});

  struct Step {
    const char* what;
    std::function<void()> before;
    HRESULT result;
    const char* latest;
    std::vector<uint32_t> generations;
    int fetches;
    bool claimed;  // this server tried to claim a version
  };
  Step steps[] = {
      {"unchanged users: nothing committed, no version claimed", [] {}, S_OK, "1\n", {1}, 0, false},
      {"a user added here: version 2 published",
       [&] { addUser("bob", kBobSecret, "bob-pw"); },
       S_OK,
       "2\n",
       {2},
       0,
       true},
      {"the other server published version 3 first: carol, added here, is added to its file as version 4",
       [&] {
         addUser("carol", kCarolSecret, "carol-pw");
         fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw"}, {"bob", kBobSecret, "bob-new-pw"}});
         ASSERT_TRUE(otherPublishes(3));
       },
       S_OK,
       "4\n",
       {4},
       1,
       true},
      {"bob removed here while the other server added frank (version 5): bob stays removed, frank comes",
       [&] {
         OwnUsersKey from = OwnUsersKey::Server;  // as the vault tool removes a user
         ASSERT_EQ(ghRemoveOwnUser(kVault, "bob", from), S_OK);
         ASSERT_EQ(from, OwnUsersKey::Vault);
         fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw"},
                                  {"bob", kBobSecret, "bob-new-pw"},
                                  {"carol", kCarolSecret, "carol-pw"},
                                  {"frank", "0b1c2d3e-0000-4000-8000-000000000006", "frank-pw"}});
         ASSERT_TRUE(otherPublishes(5));
       },
       S_OK,
       "6\n",
       {6},
       1,
       true},
      {"nothing changed here, the other server published version 7: fetched and applied, nothing claimed",
       [&] {
         fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw"},
                                  {"carol", kCarolSecret, "carol-pw-7"},
                                  {"frank", "0b1c2d3e-0000-4000-8000-000000000006", "frank-pw"}});
         ASSERT_TRUE(otherPublishes(7));
       },
       S_OK,
       "7\n",
       {7},
       1,
       false},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    int asked = 0;
    gvSetUserFileSyncHook([&](const std::string& point) {
      if (point == "publish") ++asked;
      return S_OK;
    });
    const int fetchesBefore = fetcher_->calls;
    s.before();
    EXPECT_EQ(sync(), s.result);
    EXPECT_EQ(latest(), s.latest);
    EXPECT_EQ(generations(), s.generations);
    EXPECT_EQ(fetcher_->calls - fetchesBefore, s.fetches);
    EXPECT_EQ(asked > 0, s.claimed);
  }
  // No change was lost on either side: bob stays removed (removed here), carol has the
  // other server's new password, frank came from the other server.
  EXPECT_EQ(passwordOf("bob"), "<no user>");
  EXPECT_EQ(passwordOf("carol"), "carol-pw-7");
  EXPECT_EQ(passwordOf("frank"), "frank-pw");
  EXPECT_EQ(passwordOf("Admin"), "admin-pw");
  EXPECT_EQ(fetcher_->askedVersion, 7);
  EXPECT_EQ(fetcher_->askedHolders, std::vector<int32_t>{otherId_});
  EXPECT_EQ(holders(3), "CV-OTHER-SERVER\n" + vaultdb_testing::kServerName + "\n");
  EXPECT_EQ(holders(4), vaultdb_testing::kServerName + "\n");
  EXPECT_EQ(holders(6), vaultdb_testing::kServerName + "\n");
}

// Two servers publish at once: the other server's compare-and-set lands between this
// server's look at the latest version and its own; exactly one wins. This server's
// claim is refused; it fetches the winner's file, adds its own change to it and
// publishes that as the next version: both changes are kept.
TEST_P(UserFileSyncTest, OfTwoServersPublishingAtOnceTheLoserAddsItsChangeToTheWinnersFile) {
  ASSERT_EQ(sync(), S_OK);  // version 1 from here
  addUser("bob", kBobSecret, "bob-pw");
  fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw"}, {"dave", kCarolSecret, "dave-pw"}});
  int raced = 0;
  gvSetUserFileSyncHook([&](const std::string& point) {
    if (point == "publish" && raced++ == 0) {
      EXPECT_TRUE(otherPublishes(2)) << "the other server's claim";
    }
    return S_OK;
  });
  EXPECT_EQ(sync(), S_OK);
  EXPECT_EQ(latest(), "3\n");
  EXPECT_EQ(holders(2), "CV-OTHER-SERVER\n" + vaultdb_testing::kServerName + "\n") << "fetched from the winner";
  EXPECT_EQ(holders(3), vaultdb_testing::kServerName + "\n");
  EXPECT_EQ(fetcher_->calls, 1);
  EXPECT_EQ(passwordOf("dave"), "dave-pw");
  EXPECT_EQ(passwordOf("bob"), "bob-pw");
  EXPECT_EQ(generations(), std::vector<uint32_t>{3});
}

// Failures leave the vault as it was: a commit that fails after the database accepted
// the new version sets the database back; a fetched file that is damaged or not sane is
// refused before it touches this server's users.
TEST_P(UserFileSyncTest, FailuresLeaveTheDatabaseAndTheUsersAsTheyWere) {
  ASSERT_EQ(sync(), S_OK);  // version 1 from here
  addUser("bob", kBobSecret, "bob-pw");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<HRESULT(const std::string&)> hook;
    HRESULT result;
    const char* latest;
  };
  const std::string noAdmin = fileOf({{"mallory", kCarolSecret, "m-pw"}});
  Case cases[] = {
      {"the commit fails", [] {}, [](const std::string& point) { return point == "commit" ? E_ZLC_IO_ERROR : S_OK; },
       E_ZLC_IO_ERROR, "1\n"},
      {"the other server's file does not decrypt",
       [&] {
         // Not whole cipher blocks, so refused under any key (whole blocks of noise would
         // pass the padding check under one key in 256 and fail later, with another code).
         fetcher_->file = std::string(15, '\x5a');
         ASSERT_TRUE(otherPublishes(2));
       },
       {},
       NTE_BAD_DATA,
       "2\n"},
      {"the other server's file names no administrator",
       [&] {
         fetcher_->file = noAdmin;
         ASSERT_TRUE(otherPublishes(3));
       },
       {},
       E_ZLC_IO_ERROR,
       "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    gvSetUserFileSyncHook(c.hook);
    EXPECT_EQ(sync(), c.result);
    gvSetUserFileSyncHook({});
    EXPECT_EQ(latest(), c.latest);
    EXPECT_EQ(query("SELECT count(*) FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id WHERE "
                    "h.item_id = 1 AND h.item_type = 4 AND h.version >= 2 AND s.name = '" +
                    vaultdb_testing::kServerName + "';"),
              "0\n")
        << "no record of a version this server did not store";
    EXPECT_NE(::access((path_ + ".tmp").c_str(), F_OK), 0) << "the pending content is abandoned";
    for (uint32_t g : generations()) EXPECT_LE(g, 1u) << "a refused file is not kept";
    EXPECT_EQ(passwordOf("bob"), "bob-pw");
    EXPECT_EQ(passwordOf("Admin"), "admin-pw");
    EXPECT_EQ(passwordOf("mallory"), "<no user>");
  }
}

// The fetch of the replication thread and of the control command: nothing when no
// server published or this server holds the latest; else the latest is fetched from
// its holders and applied.
TEST_P(UserFileSyncTest, ReplicateFetchesOnlyWhatIsNewer) {
  EXPECT_EQ(sync(), S_OK);
  EXPECT_EQ(fetcher_->calls, 0) << "no version published";
  ASSERT_EQ(sync(), S_OK);
  EXPECT_EQ(sync(), S_OK);
  EXPECT_EQ(fetcher_->calls, 0) << "the latest is held here";
  fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw-2"}, {"erin", kBobSecret, "erin-pw"}});
  ASSERT_TRUE(otherPublishes(2));
  EXPECT_EQ(sync(), S_OK);
  EXPECT_EQ(fetcher_->calls, 1);
  EXPECT_EQ(fetcher_->askedHolders, std::vector<int32_t>{otherId_});
  EXPECT_EQ(passwordOf("erin"), "erin-pw");
  EXPECT_EQ(passwordOf("Admin"), "admin-pw-2");
  fetcher_->result = E_ZLC_COULD_NOT_REPLICATE;
  ASSERT_TRUE(otherPublishes(3));
  EXPECT_EQ(sync(), E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_EQ(passwordOf("erin"), "erin-pw");
}

// A holder keeps only its newest generation: when it publishes again while this server
// fetches the version the database named, it answers E_ZLC_REVISION_MISMATCH, and the
// sync looks at the database again and takes the newer one instead of failing.
TEST_P(UserFileSyncTest, AFetchOvertakenByANewerVersionTakesThatOne) {
  ASSERT_EQ(sync(), S_OK);
  ASSERT_TRUE(otherPublishes(2));
  fetcher_->file = fileOf({{"Admin", kAdminSecret, "admin-pw-3"}, {"erin", kBobSecret, "erin-pw-3"}});
  std::vector<int32_t> asked;
  fetcher_->duringFetch = [&]() -> HRESULT {
    asked.push_back(fetcher_->askedVersion);
    if (asked.size() > 1) return S_OK;
    return otherPublishes(3) ? E_ZLC_REVISION_MISMATCH : E_FAIL;
  };
  EXPECT_EQ(sync(), S_OK);
  EXPECT_EQ(asked, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(passwordOf("erin"), "erin-pw-3");
  // Overtaken while the database still names the version asked for: the failure stands.
  fetcher_->duringFetch = nullptr;
  fetcher_->result = E_ZLC_REVISION_MISMATCH;
  ASSERT_TRUE(otherPublishes(4));
  EXPECT_EQ(sync(), E_ZLC_REVISION_MISMATCH);
}

INSTANTIATE_TEST_SUITE_P(Backends, UserFileSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
