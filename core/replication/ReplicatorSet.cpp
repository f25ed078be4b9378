/*
 * Keeps a table from vault name to replication controller and drives those controllers as a group.
 * mpoGetReplicator is the one place that makes them, under the lock of the vault's own entry; the
 * loading and users-file passes go through it name by name. The timing pair, mulGetReplicationWait
 * and mvRunDueReplications, works on a snapshot from replicators() instead, so it creates nothing
 * and sees only controllers made earlier.
 */
#include "replication/ReplicatorSet.h"

#include <algorithm>
#include <vector>

#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Time.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

// Current time in FILETIME units of 100 ns, shifted to local time because the next run times are
// compared with it directly. If the shift fails, the UTC value is used.
uint64_t localNowAsFileTime() {
  FILETIME utc{}, local{};
  GetSystemTimeAsFileTime(&utc);
  if (!FileTimeToLocalFileTime(&utc, &local)) return plat::fileTimeToU64(utc);
  return plat::fileTimeToU64(local);
}

}  // namespace

// Made on first use, which C++ guarantees to be thread-safe, and never deleted, so no destructor
// runs at process exit.
ReplicatorSet* ReplicatorSet::mpoGetInstance() {
  static ReplicatorSet* instance = new ReplicatorSet();
  return instance;
}

std::shared_ptr<Replicator> ReplicatorSet::mpoGetReplicator(const std::string& vaultName, bool reload) {
  std::shared_ptr<VaultEntry> entry;
  std::unique_lock<std::mutex> hold;
  for (;;) {
    entry = vaults_.get(vaultName);
    hold = std::unique_lock<std::mutex>(entry->lock);
    // mvClose takes an entry out of the table before marking it closed, so a controller stored in
    // a closed entry would be out of reach of later calls.
    if (!entry->closed) break;
  }
  if (!gbReplicateVault(vaultName)) {
    entry->replicator.reset();
    return nullptr;
  }
  if (!entry->replicator) {
    entry->replicator = std::make_shared<Replicator>(vaultName);
    reload = true;
  }
  std::shared_ptr<Replicator> replicator = entry->replicator;
  if (reload) {
    replicator->mvLoadSchedules();
    replicator->mvRefreshServers();
  }
  return replicator;
}

void ReplicatorSet::mvLoadReplicationSchedules() {
  const std::string source = routineName();
  plat::ComScope com;
  std::vector<std::string> names;
  gvGetVaultNames(names);
  for (const std::string& name : names) {
    try {
      mpoGetReplicator(name, true);
    } catch (const plat::ComError& e) {
      // Success codes such as S_FALSE (1) are not negative and pass without a log line.
      if (e.Error() < 0) {
        std::string details = e.Description();
        if (details.empty()) details = "No additional information available.";
        gpoGetUserInterface()->mvLogError(
            e.Error(), "Could not load replication schedule for vault '" + name + "'. Technical details:\n" + details,
            source, kCatReplication);
      }
    } catch (const std::exception&) {
      gpoGetUserInterface()->mvLogError(E_UNEXPECTED,
                                        "Could not load replication schedule for vault '" + name +
                                            "'. Technical details:\nUnhandled exception caught.",
                                        source, kCatReplication);
    }
  }
}

void ReplicatorSet::mvReplicateAllUserDat() {
  const std::string source = routineName();
  plat::ComScope com;
  std::vector<std::string> names;
  gvGetVaultNames(names);
  for (const std::string& name : names) {
    try {
      // An existing controller keeps its loaded schedules here; a null result means the vault is
      // not replicated and is skipped.
      if (std::shared_ptr<Replicator> replicator = mpoGetReplicator(name, false)) replicator->mvReplicateUserFile();
    } catch (const plat::ComError& e) {
      gpoGetUserInterface()->mvLogError(e.Error(), "Could not replicate settings for vault '" + name + "'.", source,
                                        kCatReplication);
    } catch (const std::exception&) {
      gpoGetUserInterface()->mvLogError(
          E_UNEXPECTED, "Could not replicate settings for vault '" + name + "'. Unhandled exception caught.", source,
          kCatReplication);
    }
  }
}

// Waits for an entry whose controller is being made. The returned pointers keep their controllers
// alive even if mvClose runs meanwhile.
std::vector<std::shared_ptr<Replicator>> ReplicatorSet::replicators() {
  std::vector<std::shared_ptr<Replicator>> out;
  for (auto& entry : vaults_.values()) {
    std::lock_guard hold(entry->lock);
    if (entry->replicator) out.push_back(entry->replicator);
  }
  return out;
}

DWORD ReplicatorSet::mulGetReplicationWait() {
  // All ones stands for no run: it survives std::min when there are no controllers.
  uint64_t next = ~uint64_t{0};
  for (auto& replicator : replicators()) next = std::min(next, replicator->mullGetNextRunTime());
  if (next == ~uint64_t{0}) return INFINITE;
  const uint64_t now = localNowAsFileTime();
  // Must precede the subtraction, which is unsigned and would wrap for an overdue run.
  if (next <= now) return 0;
  // 10000 units make a millisecond, rounded down: 25,009,999 units give 2500.
  const uint64_t ms = (next - now) / 10000;
  // INFINITE means "never": a run that far away waits one step less.
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

void ReplicatorSet::mvRunDueReplications() {
  const uint64_t now = localNowAsFileTime();
  for (auto& replicator : replicators())
    if (replicator->mullGetNextRunTime() <= now) replicator->mvStartFullReplication();
}

void ReplicatorSet::mvClose(const std::string& vaultName) {
  std::shared_ptr<VaultEntry> entry = vaults_.take(vaultName);
  if (!entry) return;
  std::shared_ptr<Replicator> replicator;
  {
    std::lock_guard hold(entry->lock);
    // Set under the lock: a caller already inside mpoGetReplicator finishes first and its
    // controller is dropped here, while one that locks later sees the flag and retries.
    entry->closed = true;
    replicator = std::move(entry->replicator);
  }
  // The controller ends outside the entry's lock (its queues' stops are bounded).
  replicator.reset();
}

void ReplicatorSet::mvCloseAll() {
  // Only the set's share is dropped; a controller someone still holds lives on until released.
  for (auto& [name, entry] : vaults_.takeAll()) {
    std::lock_guard hold(entry->lock);
    entry->replicator.reset();
  }
}
