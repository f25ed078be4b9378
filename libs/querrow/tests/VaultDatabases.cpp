/*
 * Hands out vault databases under fresh names: on SQLite a path in a new folder, on PostgreSQL a
 * new role and database on the shared cluster.
 */
#include "VaultDatabases.h"

#include "platform/testing/ProgramPostgres.h"

#include <atomic>

namespace querrow::testing {

plat::testing::PostgresCluster& cluster() { return plat::testing::programCluster(); }

VaultDatabase freshDatabase(Backend backend, const std::string& password) {
  static std::atomic<int> counter{0};
  VaultDatabase db;
  db.backend = backend;
  db.dir = std::make_unique<plat::testing::TempDir>();
  db.folder = db.dir->path();
  int n = ++counter;
  if (backend == Backend::Sqlite) {
    db.database = "vault.db";
    // SQLite returns before cluster() is called, so its cases start no server.
    return db;
  }
  db.server = cluster().server();
  db.database = "vault_" + std::to_string(n);
  db.user = "vault_user_" + std::to_string(n);
  db.password = password;
  cluster().createUserAndDatabase(db.user, db.password, db.database);
  return db;
}

}  // namespace querrow::testing
