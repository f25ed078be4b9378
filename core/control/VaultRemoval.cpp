/*
 * Drops a removed vault's name-keyed state in four ordered steps, reporting a standard exception
 * to the log instead of to the caller.
 */
#include "control/VaultRemoval.h"

#include <exception>

#include "base/UserInterface.h"
#include "platform/Com.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/ArchiveGetLogger.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/GetLogDbPusher.h"
#include "vaultdb/VaultIds.h"

void gvLetGoOfVault(const std::string& vaultName) {
  // One try spans all the steps, so a throw skips the rest: if closing the retrieval log throws,
  // the cached id and the session stay.
  try {
    ReplicatorSet::mpoGetInstance()->mvClose(vaultName);
    // As at server stop: what is queued is written, within the same bound.
    gvCloseRetrievalLog(vaultName, GetLogSettings::mvCurrent().stopFlushMs);
    gvForgetVaultGuid(gpoGetVaultGuidCache(), vaultName);
    DbsMgr::mpoGetInstance()->mvClose(vaultName);
  } catch (const std::exception& e) {
    gpoGetUserInterface()->mvLogError(
        E_UNEXPECTED,
        "What the server kept of the removed vault '" + vaultName + "' could not all be let go of: " + e.what(),
        "gvLetGoOfVault", kCatServerControl);
  }
}
