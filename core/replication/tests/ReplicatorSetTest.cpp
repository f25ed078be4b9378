// The replication controllers of the replicated vaults: vaults set up on real folders
// and the real registry, their sessions opened through the registered vault control
// module (SQLite).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "VaultDbFixture.h"
#include "base/UserInterface.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "platform/Registry.h"
#include "platform/Types.h"

namespace {

using namespace vaultdb_testing;
using VaultSessions = VaultDbFixture;

}  // namespace

TEST_F(VaultSessions, ClearingReplicateDropsTheControllerAndWaitIsInfiniteWithoutSchedules) {
  addSqliteVault("Mirror");
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  const std::string key = std::string(kVaultsKey) + "\\Mirror";
  EXPECT_FALSE(dbs->mpoGetReplicator("Mirror", false));
  EXPECT_EQ(dbs->mulGetReplicationWait(), INFINITE);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Replicate", 1), ERROR_SUCCESS);
  std::shared_ptr<Replicator> first = dbs->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(dbs->mpoGetReplicator("MIRROR", false).get(), first.get());
  EXPECT_EQ(dbs->mulGetReplicationWait(), INFINITE) << "a controller without a schedule never comes due";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Replicate", 0), ERROR_SUCCESS);
  EXPECT_FALSE(dbs->mpoGetReplicator("Mirror", false));
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Replicate", 1), ERROR_SUCCESS);
  EXPECT_NE(dbs->mpoGetReplicator("Mirror", false).get(), first.get());
}

TEST_F(VaultSessions, ScheduleLoadLogsAVaultItCannotReachAndGoesOn) {
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  addSqliteVault("Good");
  addVault("Broken", "", "../escape.sqlite");
  for (const char* v : {"Good", "Broken"})
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + v, "Replicate", 1),
              ERROR_SUCCESS);
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  dbs->mvLoadReplicationSchedules();
  EXPECT_TRUE(host->has("Could not load replication schedule for vault 'Broken'. Technical details:\n"));
  EXPECT_TRUE(dbs->mpoGetReplicator("Good", false));
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}
