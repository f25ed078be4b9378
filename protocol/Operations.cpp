#include "Operations.h"

const char* gzGetOperationName(int32_t operation) {
  switch (operation) {
    // clang-format off
#define CV_OP(name) \
  case name:        \
    return #name;
    CV_OP(Op_AddFile) CV_OP(Op_PutFile) CV_OP(Op_Rollback) CV_OP(Op_Delete) CV_OP(Op_Nothing)
    CV_OP(Op_Data) CV_OP(Op_ReplaceArch) CV_OP(Op_ReplaceVersion) CV_OP(Op_PutFileCopyTopVer)
    CV_OP(Op_GetFile) CV_OP(Op_RenameArchive) CV_OP(Op_ReplaceVersion2) CV_OP(Op_ReplaceVersion3)
    CV_OP(Op_MoveFile) CV_OP(Op_UpdateVersionsUIDs) CV_OP(Op_PutFileBackup) CV_OP(Op_GetFileBackup)
    CV_OP(Op_GetConnectType) CV_OP(Op_SinglePointConnect) CV_OP(Op_SimpleConnect) CV_OP(Op_GetUsers)
    CV_OP(Op_AddUser) CV_OP(Op_RemoveUser) CV_OP(Op_UserExists) CV_OP(Op_SimpleConnect2)
    CV_OP(Op_SinglePointConnect2) CV_OP(Op_BNAddClient) CV_OP(Op_BNRemoveClient)
    CV_OP(Op_BNAddClientVault) CV_OP(Op_BNRemoveClientVault) CV_OP(Op_BNAddClientSub)
    CV_OP(Op_BNRemoveClientSub) CV_OP(Op_BNAddEvent) CV_OP(Op_SCOpen) CV_OP(Op_SCGetKeshdbFilePath)
    CV_OP(Op_SCGetOldVaultsInFolder) CV_OP(Op_SCMoveArchive) CV_OP(Op_SCGetValidPath)
    CV_OP(Op_SCGetArchivePaths) CV_OP(Op_SCDoesVaultExist) CV_OP(Op_SCGetFolderPath)
    CV_OP(Op_SCGetVaultsInFolder) CV_OP(Op_SCGetSubFolders) CV_OP(Op_SCRemoveFolder)
    CV_OP(Op_SCCreateFolder) CV_OP(Op_SCRemoveVault) CV_OP(Op_SCGetVaultInfo) CV_OP(Op_SCInstallVault)
    CV_OP(Op_SCGetProperties) CV_OP(Op_SCSetProperties) CV_OP(Op_SCGetServerName) CV_OP(Op_SCAnalyze)
    CV_OP(Op_SCLogin) CV_OP(Op_SCGetLogFile) CV_OP(Op_SCClose) CV_OP(Op_SCGetDefaultCredentials)
    CV_OP(Op_SCGetVaultFolder) CV_OP(Op_SCSetSQLCredentials) CV_OP(Op_SCSetupReplicatedUsers)
    CV_OP(Op_SCRemoveReplicatedUsers) CV_OP(Op_SCUpdateReplicatedUsers) CV_OP(Op_SCUpgradeVault)
    CV_OP(Op_SCGetWorkIDs) CV_OP(Op_SCGetWorkData) CV_OP(Op_SCCancelWork) CV_OP(Op_SCDeleteWork)
    CV_OP(Op_SCGetResolveData) CV_OP(Op_SCSetResolveData) CV_OP(Op_SCGetSqlInfo) CV_OP(Op_SCCallDbServer)
    CV_OP(Op_SCAddVaultListeners) CV_OP(Op_SCGetDbServerCmd) CV_OP(Op_SCReturnDbServerCmd)
    CV_OP(Op_SCTestReplication) CV_OP(Op_SCLoginIgnoreRights) CV_OP(Op_SCCallDbServerIgnoreRights)
    CV_OP(Op_SCArchiveTable1) CV_OP(Op_SCArchiveTable2) CV_OP(Op_SCArchiveTable3)
    CV_OP(Op_SCArchiveTable4) CV_OP(Op_SCArchiveTable5) CV_OP(Op_SCArchiveTable6)
    CV_OP(Op_SCReloadReplicationSchedules) CV_OP(Op_SCDoADSync) CV_OP(Op_SCGetNonExistingGroups)
    CV_OP(Op_SCADSyncStarted) CV_OP(Op_GetUsersEx) CV_OP(Op_GetUserFullName) CV_OP(Op_GetUserType)
    CV_OP(Op_GetSpecificUsers) CV_OP(Op_GetGroups) CV_OP(Op_GetWinUsersEx) CV_OP(Op_GetUserGroups)
    CV_OP(Op_GetGroupDomain) CV_OP(Op_GetWinUsersEx2) CV_OP(Op_GenerateUsersThumbnailsFromAD)
    CV_OP(Op_UserExists2) CV_OP(Op_GetWindowsUser) CV_OP(Op_CancelOperation)
    CV_OP(Op_GetSqlCredentials) CV_OP(Op_Identify)
#undef CV_OP
        // clang-format on
        default : return nullptr;
  }
}
