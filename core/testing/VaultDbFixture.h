// Test support: vaults set up on real folders and the real registry, as the vault tool
// leaves them, with the vault control object registered from its built module, and
// their databases on SQLite or on the test program's PostgreSQL cluster. Results are
// read back with each database's own command-line client.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/DbsMgr.h"

namespace vaultdb_testing {

using plat::testing::outputOf;
using plat::testing::shellQuoted;

inline const std::string kBinDir = CV_BIN_DIR;
inline const std::string kServerName = "CV-TEST-SERVER";

class VaultDbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                                 shellQuoted(kBinDir + "/libZLControlService.so") + " >/dev/null"),
              0);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", kServerName), ERROR_SUCCESS);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }

  void TearDown() override {
    ReplicatorSet::mpoGetInstance()->mvCloseAll();
    DbsMgr::mpoGetInstance()->mvCloseAll();
    CoUninitialize();
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
  }

  // A vault as the vault tool leaves it: its folder with the settings file, its key
  // with the settings file's path, its identifier and archive folders.
  std::string addVault(const std::string& name, const std::string& server, const std::string& database) {
    auto dir = std::make_unique<plat::testing::TempDir>();
    const std::string folder = dir->path();
    dirs_.push_back(std::move(dir));
    const std::string settings = folder + "/" + name + ".keshdb";
    EXPECT_EQ(plat::writeFileAtomic(settings,
                                    "[General]\nServer=" + server + "\nSQLDbName=" + database + "\nFileVersion=9.0\n",
                                    0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
              0);
    const std::string key = std::string(kVaultsKey) + "\\" + name;
    EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "", settings), ERROR_SUCCESS);
    EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "VaultID", plat::guidToString(plat::newGuid(), false)),
              ERROR_SUCCESS);
    EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "FileVersion", "9.0"), ERROR_SUCCESS);
    for (int digit = 0; digit < 16; ++digit) {
      char value[32], sub[4];
      std::snprintf(value, sizeof value, "ArchiveTable%x", digit);
      std::snprintf(sub, sizeof sub, "%X", digit);
      EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key + "\\ArchiveTable", value, folder + "/" + sub),
                ERROR_SUCCESS);
    }
    return folder;
  }

  std::string addSqliteVault(const std::string& name) { return addVault(name, "", name + ".sqlite"); }

  // A vault on the program's cluster with its own login role; the SQL account stands
  // under the vault's key, its password in the secret store.
  void addPostgresVault(const std::string& name, const std::string& password, std::string* database = nullptr,
                        std::string* login = nullptr) {
    static int counter = 0;
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    const std::string n = std::to_string(++counter), db = "sessions_" + n, user = "sessions_user_" + n;
    cluster.createUserAndDatabase(user, password, db);
    addVault(name, cluster.server(), db);
    setSqlAccount(name, user, password);
    if (database) *database = db;
    if (login) *login = user;
  }

  void setSqlAccount(const std::string& vault, const std::string& user, const std::string& password) {
    const std::string key = std::string(kVaultsKey) + "\\" + vault;
    const std::string secretName = plat::guidToString(plat::newGuid(), false, false);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "SqlUsername", user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "SqlPWGuid", secretName), ERROR_SUCCESS);
    gvStorePrivateData(secretName, password);
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  std::vector<std::unique_ptr<plat::testing::TempDir>> dirs_;
};

// The database's own client; it waits up to 5 s for a lock the server holds at that
// moment instead of failing at once.
inline std::string sqlite(const std::string& file, const std::string& sql) {
  return outputOf("sqlite3 -batch -cmd '.timeout 5000' " + shellQuoted(file) + " " + shellQuoted(sql));
}

}  // namespace vaultdb_testing
