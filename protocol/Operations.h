// Operation codes of the request header (CHeader).
// File operations (0-19) run in the transfer steps; 6 is the data socket of a waiting
// request; 100-115 and 200-260 are non-file requests; 116 opens a control connection
// and 117-170 are its commands. Codes 20-99 are never valid; 2, 8, 9, 119 and 145 are
// unassigned.
#pragma once

#include <cstdint>

enum Operation : int32_t {
  // File operations.
  Op_AddFile = 0,
  Op_PutFile = 1,
  Op_Rollback = 3,
  Op_Delete = 4,
  Op_Nothing = 5,
  Op_Data = 6,
  Op_ReplaceArch = 7,
  Op_ReplaceVersion = 10,
  Op_PutFileCopyTopVer = 11,
  Op_GetFile = 12,
  Op_RenameArchive = 13,
  Op_ReplaceVersion2 = 14,
  Op_ReplaceVersion3 = 15,
  Op_MoveFile = 16,
  Op_UpdateVersionsUIDs = 17,
  Op_PutFileBackup = 18,
  Op_GetFileBackup = 19,

  // Non-file requests.
  Op_GetConnectType = 100,
  Op_SinglePointConnect = 101,
  Op_SimpleConnect = 102,
  Op_GetUsers = 103,
  Op_AddUser = 104,
  Op_RemoveUser = 105,
  Op_UserExists = 106,
  Op_SimpleConnect2 = 107,
  Op_SinglePointConnect2 = 108,
  Op_BNAddClient = 109,
  Op_BNRemoveClient = 110,
  Op_BNAddClientVault = 111,
  Op_BNRemoveClientVault = 112,
  Op_BNAddClientSub = 113,
  Op_BNRemoveClientSub = 114,
  Op_BNAddEvent = 115,

  // Control connection.
  Op_SCOpen = 116,
  Op_SCGetKeshdbFilePath = 117,
  Op_SCGetOldVaultsInFolder = 118,
  Op_SCMoveArchive = 120,
  Op_SCGetValidPath = 121,
  Op_SCGetArchivePaths = 122,
  Op_SCDoesVaultExist = 123,
  Op_SCGetFolderPath = 124,
  Op_SCGetVaultsInFolder = 125,
  Op_SCGetSubFolders = 126,
  Op_SCRemoveFolder = 127,
  Op_SCCreateFolder = 128,
  Op_SCRemoveVault = 129,
  Op_SCGetVaultInfo = 130,
  Op_SCInstallVault = 131,
  Op_SCGetProperties = 132,
  Op_SCSetProperties = 133,
  Op_SCGetServerName = 134,
  Op_SCAnalyze = 135,
  Op_SCLogin = 136,
  Op_SCGetLogFile = 137,
  Op_SCClose = 138,
  Op_SCGetDefaultCredentials = 139,
  Op_SCGetVaultFolder = 140,
  Op_SCSetSQLCredentials = 141,
  Op_SCSetupReplicatedUsers = 142,
  Op_SCRemoveReplicatedUsers = 143,
  Op_SCUpdateReplicatedUsers = 144,
  Op_SCUpgradeVault = 146,
  Op_SCGetWorkIDs = 147,
  Op_SCGetWorkData = 148,
  Op_SCCancelWork = 149,
  Op_SCDeleteWork = 150,
  Op_SCGetResolveData = 151,
  Op_SCSetResolveData = 152,
  Op_SCGetSqlInfo = 153,
  Op_SCCallDbServer = 154,
  Op_SCAddVaultListeners = 155,
  Op_SCGetDbServerCmd = 156,
  Op_SCReturnDbServerCmd = 157,
  Op_SCTestReplication = 158,
  Op_SCLoginIgnoreRights = 159,
  Op_SCCallDbServerIgnoreRights = 160,
  Op_SCArchiveTable1 = 161,
  Op_SCArchiveTable2 = 162,
  Op_SCArchiveTable3 = 163,
  Op_SCArchiveTable4 = 164,
  Op_SCArchiveTable5 = 165,
  Op_SCArchiveTable6 = 166,
  Op_SCReloadReplicationSchedules = 167,
  Op_SCDoADSync = 168,
  Op_SCGetNonExistingGroups = 169,
  Op_SCADSyncStarted = 170,

  // Non-file requests, second range.
  Op_GetUsersEx = 200,
  Op_GetUserFullName = 201,
  Op_GetUserType = 202,
  Op_GetSpecificUsers = 203,
  Op_GetGroups = 250,
  Op_GetWinUsersEx = 251,
  Op_GetUserGroups = 252,
  Op_GetGroupDomain = 253,
  Op_GetWinUsersEx2 = 254,
  Op_GenerateUsersThumbnailsFromAD = 255,
  Op_UserExists2 = 256,
  Op_GetWindowsUser = 257,
  Op_CancelOperation = 258,
  Op_GetSqlCredentials = 259,
  Op_Identify = 260,
};

// The name of an operation code ("Op_GetFile"), or null for an unassigned code.
const char* gzGetOperationName(int32_t operation);

// True for the operations whose header body carries the payload fields (14, 15, 17).
constexpr bool gbHasPayloadFields(int32_t operation) {
  return operation == Op_ReplaceVersion2 || operation == Op_ReplaceVersion3 || operation == Op_UpdateVersionsUIDs;
}
