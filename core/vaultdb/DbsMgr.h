// The process's vault database sessions and the replication controllers of the
// replicated vaults, one of each per vault. Vault names are compared in lower case,
// so names that differ only in letter case share one session and one controller.
//
// Sessions are made on first use and kept until mvCloseAll (server stop). They are
// handed out as counted references: mvCloseAll drops the manager's, and a request
// still using a session keeps it alive until it is done. Connecting one vault holds
// only that vault's entry, never a lock that other vaults need; a failed connection
// leaves nothing behind and the next call tries again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CSRestorer.h"
#include "Replicator.h"
#include "SpArchiveRef.h"
#include "platform/Sync.h"
#include "platform/Types.h"

struct IArchive;

class DbsMgr {
 public:
  static DbsMgr* mpoGetInstance();

  // The vault's session, connected on first use. Throws the connection's ComError.
  std::shared_ptr<SpArchiveRef> mpoGetSpArchive(const std::string& vaultName);
  // The vault's replication controller; none when the vault is not replicated (a
  // controller it had is dropped). A new controller loads its schedules and servers;
  // an existing one reloads them when `reload` is set.
  std::shared_ptr<Replicator> mpoGetReplicator(const std::string& vaultName, bool reload);
  // A new restorer of cold-stored versions for the request's archive.
  std::shared_ptr<CSRestorer> mpoCreateCSRestorer(const std::string& vaultName, IArchive* archive,
                                                  const std::string& localPath);

  // Visits every vault: replicated ones get a controller with fresh schedules, the
  // others lose theirs. A failure of one vault is logged and the next one follows.
  void mvLoadReplicationSchedules();
  // Brings the users file of every replicated vault into step; failures are logged.
  void mvReplicateAllUserDat();
  // Milliseconds until the next scheduled full replication; INFINITE when none.
  DWORD mulGetReplicationWait();
  // Starts the full replications that are due.
  void mvRunDueReplications();
  // Opens the session of every vault, logging each one opened or refused, so that an
  // administrator sees at start-up which vaults are usable. Throws when the vaults
  // cannot be listed.
  void mvOpenAll();
  // Drops every controller and session.
  void mvCloseAll();

 private:
  struct VaultEntry {
    std::mutex lock;  // held while this vault connects or its controller is made
    std::shared_ptr<SpArchiveRef> session;
    std::shared_ptr<Replicator> replicator;
  };
  std::shared_ptr<VaultEntry> entryOf(const std::string& vaultName);
  // The controllers of the moment, gathered without holding the table while an entry
  // is busy.
  std::vector<std::shared_ptr<Replicator>> replicators();

  plat::CriticalSection lock_;  // guards the table only
  std::map<std::string, std::shared_ptr<VaultEntry>> vaults_;
};
