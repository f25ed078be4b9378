// What the server keeps of a vault under its name, let go of when the vault is removed.
//
// The process keeps per-vault objects found by name: the database session (DbsMgr),
// the replication controller (ReplicatorSet), the retrieval log's queue and writer
// (ArchiveGetLogger, GetLogDbPusher) and the vault id (VaultGuidCache). A vault removed
// and installed again under the same name, perhaps in another folder with another
// database and id, must find none of the removed vault's: a kept session would write
// the new vault's records into the removed vault's database file (or into a deleted
// one). The server events of the removal (schedulers, the request side's cached roots
// and versions) go through ServerSignals; this is the rest, in the one order that is
// safe: the retrieval log writes what it holds while the session is still there, and
// the session goes last.
#pragma once

#include <string>

// Lets go of everything above that is kept under the vault's name (any letter case).
// Holders of a session or controller finish on it; every later use opens afresh from
// the settings of that moment. Never throws.
void gvLetGoOfVault(const std::string& vaultName);
