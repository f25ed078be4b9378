// The replication controllers of the replicated vaults: vaults set up on real folders
// and the real registry, their sessions opened through the registered vault control
// module (SQLite).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "VaultDbFixture.h"
#include "base/ScheduleSpec.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Time.h"
#include "platform/Types.h"
#include "platform/testing/FakeClock.h"
#include "replication/ReplicationItem.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/ArchivePath.h"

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

// A replicated vault removed and set up again, replicated, under its name: once its
// controller is closed (in any letter case), the next one is made afresh, while a holder
// of the old one keeps it.
TEST_F(VaultSessions, AClosedVaultGetsANewController) {
  addSqliteVault("Mirror");
  ReplicatorSet* set = ReplicatorSet::mpoGetInstance();
  const std::string key = std::string(kVaultsKey) + "\\Mirror";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Replicate", 1), ERROR_SUCCESS);
  std::shared_ptr<Replicator> first = set->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(first);
  addSqliteVault("Mirror");
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Replicate", 1), ERROR_SUCCESS);
  set->mvClose("MIRROR");
  set->mvClose("Never replicated");  // nothing kept: nothing happens
  std::shared_ptr<Replicator> second = set->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(set->mpoGetReplicator("mirror", false).get(), second.get());
}

TEST_F(VaultSessions, ScheduleLoadLogsAVaultItCannotReachAndGoesOn) {
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  addSqliteVault("Good");
  addVault("Broken", "", "../escape.sqlite");
  for (const char* v : {"Good", "Broken"})
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + v, "Replicate", 1), ERROR_SUCCESS);
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  dbs->mvLoadReplicationSchedules();
  EXPECT_TRUE(host->has("Could not load replication schedule for vault 'Broken'. Technical details:\n"));
  EXPECT_TRUE(dbs->mpoGetReplicator("Good", false));
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// The schedules come from the vault database's rows for this server, read at the load on
// the test clock: an unusable row is left out with a warning, and the vault's other
// schedule still comes round (its first allowed minute after the load), which the
// replication thread's wait says too.
TEST_F(VaultSessions, SchedulesLoadFromTheVaultDatabaseAndAnUnusableRowLeavesTheOthers) {
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2026, 12, 14, 13, 0, 0));
  plat::setClock(&clock);
  struct Restore {
    ~Restore() { plat::setClock(nullptr); }
  } restore;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  const std::string file = addSqliteVault("Mirror") + "/Mirror.sqlite";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Mirror", "Replicate", 1), ERROR_SUCCESS);
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  std::shared_ptr<Replicator> replicator = dbs->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(replicator);
  EXPECT_EQ(replicator->mullGetNextRunTime(), ~uint64_t{0}) << "no rows yet";
  sqlite(file,
         "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration)"
         " SELECT 1, server_id, 902, '0 2 *', 60 FROM cv_servers WHERE name = '" +
             kServerName +
             "';"
             "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration)"
             " SELECT 2, server_id, 902, 'nightly at two', 0 FROM cv_servers WHERE name = '" +
             kServerName +
             "';"
             "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration)"
             " VALUES (3, 9999, 902, '0 1 *', 0);");
  dbs->mvLoadReplicationSchedules();
  EXPECT_TRUE(host->has("Replication schedule 2 of vault 'Mirror' is left out: its schedule text 'nightly at two'"));
  EXPECT_FALSE(host->has("Could not load replication schedule for vault 'Mirror'"));
  const SYSTEMTIME due = plat::systemTimeOf(2026, 12, 15, 2, 0);
  EXPECT_EQ(replicator->mullGetNextRunTime(), gullLocalTimeToCount(due));
  EXPECT_EQ(dbs->mulGetReplicationWait(), 13u * 3600 * 1000);
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// A run lists what the schedule's source holds and this server lacks, only the kinds a
// download fetches (not the users file, which has a replication of its own, nor
// thumbnails), and a version that no link of this server leads to is named in the log
// and left, the run going on.
TEST_F(VaultSessions, AScheduledRunListsTheFetchedKindsAndLeavesWhatNoLinkReaches) {
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2026, 12, 14, 13, 0, 0));
  plat::setClock(&clock);
  struct Restore {
    ~Restore() { plat::setClock(nullptr); }
  } restore;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  const std::string file = addSqliteVault("Mirror") + "/Mirror.sqlite";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Mirror", "Replicate", 1), ERROR_SUCCESS);
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  std::shared_ptr<Replicator> replicator = dbs->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(replicator);
  // Server 902 holds version 1 of document 7, its thumbnails and the users file.
  sqlite(file,
         "INSERT INTO cv_servers (server_id, name, name_key) VALUES (902, 'beta', 'beta');"
         "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (7, 1, 1, 701, 10);"
         "INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (7, 1, 1, 902), (7, 5, 0, 902),"
         " (0, 4, 3, 902);"
         "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration)"
         " SELECT 1, server_id, 902, '0 2 *', 60 FROM cv_servers WHERE name = '" +
             kServerName + "';");
  dbs->mvLoadReplicationSchedules();
  replicator->mvStartFullReplication();
  EXPECT_TRUE(
      host->has("Starting replication of <Mirror> from server #902. There are 1 files that needs to be "
                "replicated."));
  EXPECT_TRUE(
      host->has("Version 1 of file 7 (archive type 0) of vault 'Mirror' is held only by servers that no "
                "link of this server leads to"));
  EXPECT_TRUE(host->has("Replication of vault \"Mirror\".\nJobs in queue: 0"));
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

namespace {

// A host that holds the line naming a new download until the test lets it go, as a
// slow event-log store would.
class HoldingHost : public plat::ComObject<HoldingHost, ICorvaneInterface> {
 public:
  HRESULT SetConnectedClients(int32_t) override { return 0; }
  HRESULT LogInformation(const std::string& message, const std::string&, HRESULT, WORD) override {
    if (message.rfind("Fetching ", 0) == 0) {
      entered.set();
      release.wait(20000);
    }
    return 0;
  }
  HRESULT LogError(HRESULT, const std::string&, const std::string&, WORD) override { return 0; }
  HRESULT LogWarning(HRESULT, const std::string&, const std::string&, WORD) override { return 0; }
  plat::Event entered{true};
  plat::Event release{true};
};

}  // namespace

// The line that names a new download goes to the event log once the controller's lock is
// let go: while its write is held, another client's request of the same item joins the
// download at once instead of waiting behind the write.
TEST_F(VaultSessions, ARequestNeverWaitsForAnotherRequestsLogLine) {
  // The archive module answers whether the version is held here.
  ASSERT_EQ(plat::testing::run(shellQuoted(kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                               shellQuoted(kBinDir + "/libCorvaneModule.so") + " >/dev/null"),
            0);
  plat::resetRegistryForTests();
  auto* host = new HoldingHost();
  gpoGetUserInterface()->mvSetHost(host);
  const std::string file = addSqliteVault("Mirror") + "/Mirror.sqlite";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Mirror", "Replicate", 1), ERROR_SUCCESS);
  ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
  std::shared_ptr<Replicator> replicator = dbs->mpoGetReplicator("Mirror", false);
  ASSERT_TRUE(replicator);
  // Server 902 holds version 1 of document 7, and a link of this server leads to it.
  sqlite(file,
         "INSERT INTO cv_servers (server_id, name, name_key) VALUES (902, 'beta', 'beta');"
         "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (7, 1, 1, 701, 10);"
         "INSERT INTO cv_holdings (item_id, item_type, version, server_id) VALUES (7, 1, 1, 902);"
         "INSERT INTO cv_server_links (from_server, to_server, cost) SELECT server_id, 902, 1 FROM cv_servers"
         " WHERE name = '" +
             kServerName + "';");
  ReplicatedItem request;
  request.kind = kItemNormalFile;
  request.fileId = 7;
  request.version = 1;
  request.versionUid = 701;
  request.localPath = ArchivePath().moGetLocalPath("Mirror", 7, kItemNormalFile);
  std::shared_ptr<ReplicatorJob> first, second;
  std::string failure;
  const auto ask = [&](std::shared_ptr<ReplicatorJob>& job) {
    try {
      job = replicator->mpoRequestDownload(request);
    } catch (const plat::ComError& e) {
      failure = e.Description();
    }
  };
  plat::Event asked{true};
  std::thread asking([&] {
    ask(first);
    asked.set();
  });
  if (plat::waitForAnyOnClock({&host->entered, &asked}, 20000) != WAIT_OBJECT_0 || !host->entered.isSet()) {
    asking.join();
    FAIL() << "no line named the download: " << failure << (first ? " (a job)" : " (no job)");
  }
  plat::Event joined{true};
  std::thread joining([&] {
    ask(second);
    joined.set();
  });
  EXPECT_EQ(joined.wait(5000), WAIT_OBJECT_0) << "the second request waited for the first one's log line";
  host->release.set();
  asking.join();
  joining.join();
  EXPECT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second) << "the second request joins the first one's download";
  replicator->mvAbortJobs(E_ZLC_SERVER_SHUTTING_DOWN);
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}
