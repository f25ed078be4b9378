// The replication controllers of the replicated vaults, one per vault (see VaultMap for
// how vault names compare), and what the replication thread does with all of them.
//
// A controller is made on first use for a vault that is replicated and dropped when the
// vault no longer is; mvClose (the vault removed, before its session closes) drops one
// vault's, mvCloseAll (server stop, before the sessions close) drops them all. Making
// one vault's controller holds only that vault's entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "replication/Replicator.h"
#include "vaultdb/VaultMap.h"

class ReplicatorSet {
 public:
  static ReplicatorSet* mpoGetInstance();

  // The vault's replication controller; none when the vault is not replicated (a
  // controller it had is dropped). A new controller loads its schedules and servers;
  // an existing one reloads them when `reload` is set.
  std::shared_ptr<Replicator> mpoGetReplicator(const std::string& vaultName, bool reload);

  // Visits every vault: replicated ones get a controller with fresh schedules, the
  // others lose theirs. A failure of one vault is logged and the next one follows.
  void mvLoadReplicationSchedules();
  // The users-file sync of every replicated vault (the replication thread, at its start
  // and on every settings-changed notice): what changed here is published, else the
  // newest file is fetched (UserFileSync.h). Failures are logged.
  void mvReplicateAllUserDat();
  // Milliseconds until the next scheduled full replication; INFINITE when none.
  DWORD mulGetReplicationWait();
  // Starts the full replications that are due.
  void mvRunDueReplications();
  // Drops the vault's controller and its entry (the vault was removed): its stop is set
  // and its queues end when the last holder lets go; a later call makes a new one from
  // the settings of that moment.
  void mvClose(const std::string& vaultName);
  // Drops every controller.
  void mvCloseAll();

 private:
  struct VaultEntry {
    std::mutex lock;  // held while this vault's controller is made or dropped
    std::shared_ptr<Replicator> replicator;
    bool closed = false;  // taken out by mvClose: a caller that still found it looks again
  };
  // The controllers of the moment, gathered without holding the table while an entry
  // is busy.
  std::vector<std::shared_ptr<Replicator>> replicators();

  VaultMap<VaultEntry> vaults_;
};
