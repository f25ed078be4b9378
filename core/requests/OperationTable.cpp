// Every operation this server serves, with its steps or its handler: one table in
// place of a switch per step.
#include <algorithm>
#include <array>

#include "Operations.h"
#include "requests/RequestConnection.h"

const RequestConnection::Operation* RequestConnection::findOperation(int32_t op) {
  using RC = RequestConnection;
  auto file = [](int32_t code, HRESULT (RC::*init)(), HRESULT (RC::*data)()) {
    return Operation{code, Served::File, init, data, nullptr};
  };
  auto user = [](int32_t code, void (RC::*handler)()) {
    return Operation{code, Served::User, nullptr, nullptr, handler};
  };
  auto other = [](int32_t code, Served served) { return Operation{code, served, nullptr, nullptr, nullptr}; };
  static const std::array operations = {
      // File requests: init step (prepares the archive object, answers a status word)
      // and data step (moves the bytes, or does the whole work of a single-step one).
      file(Op_AddFile, &RC::mhAddFile, &RC::mhWrite),
      file(Op_PutFile, &RC::mhPutFile, &RC::mhWrite),
      file(Op_Rollback, nullptr, &RC::mhRollback),
      file(Op_Delete, nullptr, &RC::mhDelete),
      file(Op_Nothing, nullptr, &RC::nothingStep),
      file(Op_ReplaceArch, &RC::mhReplaceArchive, &RC::mhWrite),
      file(Op_PutFileCopyTopVer, nullptr, &RC::mhPutFileCopyTopVer),
      file(Op_GetFile, &RC::mhGetFile, &RC::mhRead),
      file(Op_RenameArchive, nullptr, &RC::mhRenameArchive),
      file(Op_ReplaceVersion2, &RC::mhReplicateLatestVersion, &RC::mhWrite),
      file(Op_ReplaceVersion3, &RC::mhReplicateLatestVersionForVersionOverwrite, &RC::mhWrite),
      file(Op_MoveFile, &RC::mhMoveFile, &RC::mhMoveFile),
      file(Op_UpdateVersionsUIDs, &RC::noInitStep, &RC::mhUpdateVersionsUIDs),
      file(Op_PutFileBackup, &RC::mhPutFileBackup, &RC::mhWrite),
      file(Op_GetFileBackup, &RC::mhGetFileBackup, &RC::mhRead),
      // Requests without a file: log-in, users, listings, identification, notifications.
      user(Op_GetConnectType, &RC::mvHandleGetConnectType),
      user(Op_SinglePointConnect, &RC::mvHandleSimpleConnect),
      user(Op_SimpleConnect, &RC::mvHandleSimpleConnect),
      user(Op_GetUsers, &RC::mvHandleGetUsers),
      user(Op_AddUser, &RC::mvHandleAddUser),
      user(Op_RemoveUser, &RC::mvHandleRemoveUser),
      user(Op_UserExists, &RC::mvHandleUserExists),
      user(Op_SimpleConnect2, &RC::mvHandleSimpleConnect),
      user(Op_SinglePointConnect2, &RC::mvHandleSimpleConnect),
      other(Op_BNAddClient, Served::Notification),
      other(Op_BNRemoveClient, Served::Notification),
      other(Op_BNAddClientVault, Served::Notification),
      other(Op_BNRemoveClientVault, Served::Notification),
      other(Op_BNAddClientSub, Served::Notification),
      other(Op_BNRemoveClientSub, Served::Notification),
      other(Op_BNAddEvent, Served::Notification),
      other(Op_Identify, Served::Identify),
      user(Op_GetSqlCredentials, &RC::mvHandleGetSqlCredentials),
      user(Op_GetUserFullName, &RC::mvHandleGetUserFullName),
      user(Op_GetUserType, &RC::mvHandleUserType),
      user(Op_GetSpecificUsers, &RC::mvHandleGetSpecificUsers),
      user(Op_GetGroups, &RC::mvHandleGetGroups),
      user(Op_GetWinUsersEx, &RC::mvHandleWindowsListing),
      user(Op_GetUserGroups, &RC::mvHandleWindowsListing),
      user(Op_GetGroupDomain, &RC::mvHandleWindowsListing),
      user(Op_GetWinUsersEx2, &RC::mvHandleWindowsListing),
      user(Op_GenerateUsersThumbnailsFromAD, &RC::mvHandleWindowsListing),
      user(Op_GetWindowsUser, &RC::mvHandleWindowsListing),
      user(Op_CancelOperation, &RC::mvHandleCancelOperation),
      user(Op_GetUsersEx, &RC::mvHandleGetUsers),
      user(Op_UserExists2, &RC::mvHandleUserExists),
  };
  auto found =
      std::find_if(operations.begin(), operations.end(), [op](const Operation& entry) { return entry.op == op; });
  return found == operations.end() ? nullptr : &*found;
}
