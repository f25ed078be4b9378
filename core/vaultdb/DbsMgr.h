// The process's vault database sessions, one per vault (see VaultMap for how vault
// names compare).
//
// Sessions are made on first use and kept until mvClose (the vault removed) or
// mvCloseAll (server stop). They are handed out as counted references: a close drops
// the manager's, and a request still using a session keeps it alive until it is done,
// while every later call makes a new session from the vault's settings of that moment
// (so a vault installed again under the same name gets its own database, never the
// removed vault's). Connecting one vault holds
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
  // Drops the vault's session (the vault was removed): callers that hold it finish on
  // it; no later call gets it. A connection of the vault under way is waited for and
  // dropped too. Nothing happens when the vault has no session.
  void mvClose(const std::string& vaultName);
  // Drops every session.
  void mvCloseAll();

 private:
  struct VaultEntry {
    std::mutex lock;  // held while this vault connects
    std::shared_ptr<SpArchiveRef> session;
    bool closed = false;  // taken out of the table: a caller that still found it looks again
  };
  VaultMap<VaultEntry> vaults_;
};
