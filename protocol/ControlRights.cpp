#include "ControlRights.h"

#include "Operations.h"

int32_t giControlCommandRights(int32_t code) {
  switch (code) {
    // Reading one vault's settings; running what a listed account may ask of this
    // server without changing it: its replication test (158, one bounded download from
    // another server), reading the replication settings again (167), bringing this
    // server's users to the vault's published users file (144), a call that the vault's
    // database-server component answers (160), and the questions the other servers of a
    // vault ask during directory synchronisation (169 whether accounts are known here,
    // which tells whether a local account exists; 170 a run started there).
    case Op_SCGetVaultInfo:
    case Op_SCGetProperties:
    case Op_SCUpdateReplicatedUsers:
    case Op_SCTestReplication:
    case Op_SCCallDbServerIgnoreRights:
    case Op_SCReloadReplicationSchedules:
    case Op_SCGetNonExistingGroups:
    case Op_SCADSyncStarted:
      return kControlAttachRight;
    // Changing vaults, archives, folders, settings, users or works, revealing a secret
    // or the event log, repairs, registering a database-server bridge; making a network
    // path usable with given credentials (121: the server opens SMB connections to any
    // host with them and remembers the account for that computer); starting a directory
    // synchronisation that rewrites the vault's users (168).
    case Op_SCGetKeshdbFilePath:
    case Op_SCMoveArchive:
    case Op_SCGetValidPath:
    case Op_SCGetArchivePaths:
    case Op_SCGetFolderPath:
    case Op_SCRemoveFolder:
    case Op_SCCreateFolder:
    case Op_SCRemoveVault:
    case Op_SCInstallVault:
    case Op_SCSetProperties:
    case Op_SCAnalyze:
    case Op_SCGetLogFile:
    case Op_SCGetDefaultCredentials:
    case Op_SCSetSQLCredentials:
    case Op_SCSetupReplicatedUsers:
    case Op_SCRemoveReplicatedUsers:
    case Op_SCUpgradeVault:
    case Op_SCGetWorkIDs:
    case Op_SCGetWorkData:
    case Op_SCCancelWork:
    case Op_SCDeleteWork:
    case Op_SCGetResolveData:
    case Op_SCSetResolveData:
    case Op_SCGetSqlInfo:
    case Op_SCCallDbServer:
    case Op_SCAddVaultListeners:
    case Op_SCArchiveTable1:
    case Op_SCArchiveTable2:
    case Op_SCArchiveTable3:
    case Op_SCArchiveTable4:
    case Op_SCArchiveTable5:
    case Op_SCArchiveTable6:
    case Op_SCDoADSync:
      return kControlCreateRight;
    default:
      return 0;
  }
}
