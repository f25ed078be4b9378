// Test support of the vault database library: every case runs on both back ends.
// A case asks for a fresh vault database; on SQLite that is a new file in a new
// folder, on PostgreSQL a new database owned by a new login role with a password, on
// one cluster that the test program starts on first use and stops at its end. What a
// case wrote is read back with the back end's own command-line client (sqlite3, psql),
// not through the library under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Com.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PostgresCluster.h"
#include "platform/testing/TempDir.h"
#include "querrow/SpArchive.h"
#include "querrow/SpMgr.h"

namespace querrow::testing {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// The test program's one cluster, started by the first case that needs it.
plat::testing::PostgresCluster& cluster();

// Connection data of one vault database.
struct VaultDatabase {
  Backend backend = Backend::Sqlite;
  std::string server, database, user, password, folder;
  std::unique_ptr<plat::testing::TempDir> dir;

  // A new session on it; null (with the failure added to the test) when it fails.
  SpMgrPtr connect(const std::string& vault = "Vault") const {
    SpMgrPtr mgr = SpMgrPtr::make();
    mgr->mvSetLocalFolder(folder);
    HRESULT hr = mgr->mhCreate(1, server, database, user, password, vault, "", -1);
    if (hr < 0) {
      ADD_FAILURE() << "connect failed: " << mgr->moGetLastError();
      return {};
    }
    return mgr;
  }

  // Runs a file of SQL statements with the back end's own client, as the vault's
  // login role (so the tables are the role's own); true when every statement ran.
  bool load(const std::string& sqlFile) const {
    if (backend == Backend::Sqlite)
      return plat::testing::run("sqlite3 -batch -bail " + plat::testing::shellQuoted(folder + "/" + database) + " < " +
                                plat::testing::shellQuoted(sqlFile)) == 0;
    std::string out =
        cluster().psql(database, "SET ROLE :\"user\";\n\\i " + sqlFile + "\nSELECT 'loaded';", {{"user", user}});
    return out.find("loaded") != std::string::npos;
  }

  // Rows of a query as the back end's own client prints them: one line a row, columns
  // joined by "|".
  std::string reference(const std::string& sql) const {
    if (backend == Backend::Sqlite)
      return plat::testing::outputOf("sqlite3 -batch " + plat::testing::shellQuoted(folder + "/" + database) + " " +
                                     plat::testing::shellQuoted(sql));
    return cluster().psql(database, sql);
  }
};

// The description of the calling thread's error information, taken (and cleared);
// "(none)" when there is none.
inline std::string takeErrorDescription() {
  plat::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "(none)";
  std::string text;
  info->GetDescription(text);
  return text;
}

// A fresh, empty vault database on the back end; `password` for the PostgreSQL role.
VaultDatabase freshDatabase(Backend backend, const std::string& password = "pw");

}  // namespace querrow::testing
