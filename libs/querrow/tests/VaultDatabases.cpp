#include "VaultDatabases.h"

#include <atomic>

namespace querrow::testing {

namespace {

plat::testing::PostgresCluster* theCluster = nullptr;

// Stops the cluster when the test program ends.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete theCluster;
    theCluster = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

plat::testing::PostgresCluster& cluster() {
  if (!theCluster) {
    theCluster = new plat::testing::PostgresCluster;
    if (!theCluster->start()) ADD_FAILURE() << "PostgreSQL cluster: " << theCluster->log();
  }
  return *theCluster;
}

VaultDatabase freshDatabase(Backend backend, const std::string& password) {
  static std::atomic<int> counter{0};
  VaultDatabase db;
  db.backend = backend;
  db.dir = std::make_unique<plat::testing::TempDir>();
  db.folder = db.dir->path();
  int n = ++counter;
  if (backend == Backend::Sqlite) {
    db.database = "vault.db";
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
