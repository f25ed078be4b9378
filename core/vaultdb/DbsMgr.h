// The process's vault database sessions, one per vault (see VaultMap for how vault
// names compare).
//
// Sessions are made on first use and kept until mvCloseAll (server stop). They are
// handed out as counted references: mvCloseAll drops the manager's, and a request
// still using a session keeps it alive until it is done. Connecting one vault holds
// only that vault's entry, never a lock that other vaults need; a failed connection
// leaves nothing behind and the next call tries again.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultMap.h"

class DbsMgr {
 public:
  static DbsMgr* mpoGetInstance();

  // The vault's session, connected on first use. Throws the connection's ComError.
  std::shared_ptr<SpArchiveRef> mpoGetSpArchive(const std::string& vaultName);
  // Opens the session of every vault, logging each one opened or refused, so that an
  // administrator sees at start-up which vaults are usable. Throws when the vaults
  // cannot be listed.
  void mvOpenAll();
  // Drops every session.
  void mvCloseAll();

 private:
  struct VaultEntry {
    std::mutex lock;  // held while this vault connects
    std::shared_ptr<SpArchiveRef> session;
  };
  VaultMap<VaultEntry> vaults_;
};
