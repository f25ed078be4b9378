// Every operation this server serves, with its steps or its handler: one table in
// place of a switch per step. What an operation is beyond its steps (its data socket,
// keep-alive, transfer mode) is its row of the protocol's table (OperationFacts.h),
// which each entry points to.
#include <algorithm>
#include <array>

#include "OperationFacts.h"
#include "Operations.h"
#include "requests/RequestConnection.h"

std::span<const RequestConnection::Operation> RequestConnection::operations() {
  using RC = RequestConnection;
  auto file = [](int32_t code, HRESULT (RC::*init)(), HRESULT (RC::*data)(), void (RC::*finish)()) {
    return Operation{code, Served::File, init, data, finish, nullptr, gpoFindOperationFacts(code)};
  };
  auto user = [](int32_t code, void (RC::*handler)()) {
    return Operation{code, Served::User, nullptr, nullptr, nullptr, handler, gpoFindOperationFacts(code)};
  };
  auto other = [](int32_t code, Served served) {
    return Operation{code, served, nullptr, nullptr, nullptr, nullptr, gpoFindOperationFacts(code)};
  };
  // The finish step of most file operations: the archive object's operation is closed.
  constexpr auto close = &RC::mvCloseOperation;
  static const std::array operations = {
      // File requests: init step (prepares the archive object, answers a status word),
      // data step (moves the bytes, or does the whole work of a single-step one) and
      // finish step (commits: the archive object's operation is closed, and more).
      file(Op_AddFile, &RC::mhAddFile, &RC::mhWrite, &RC::mvFinishAddOperation),
      file(Op_PutFile, &RC::mhPutFile, &RC::mhWrite, close),
      file(Op_Rollback, nullptr, &RC::mhRollback, close),
      file(Op_Delete, nullptr, &RC::mhDelete, close),
      file(Op_Nothing, nullptr, &RC::nothingStep, close),
      file(Op_ReplaceArch, &RC::mhReplaceArchive, &RC::mhWrite, &RC::mvFinishReplaceArchive),
      file(Op_PutFileCopyTopVer, nullptr, &RC::mhPutFileCopyTopVer, close),
      file(Op_GetFile, &RC::mhGetFile, &RC::mhRead, &RC::mvFinishGetFile),
      file(Op_RenameArchive, nullptr, &RC::mhRenameArchive, close),
      file(Op_ReplaceVersion2, &RC::mhReplicateLatestVersion, &RC::mhWrite, &RC::mvFinishReplaceVersion2),
      file(Op_ReplaceVersion3, &RC::mhReplicateLatestVersionForVersionOverwrite, &RC::mhWrite,
           &RC::mvFinishReplaceVersion3),
      file(Op_MoveFile, &RC::mhMoveFile, &RC::mhMoveFile, close),
      file(Op_UpdateVersionsUIDs, &RC::noInitStep, &RC::mhUpdateVersionsUIDs, close),
      file(Op_PutFileBackup, &RC::mhPutFileBackup, &RC::mhWrite, close),
      file(Op_GetFileBackup, &RC::mhGetFileBackup, &RC::mhRead, close),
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
  return operations;
}

const RequestConnection::Operation* RequestConnection::findOperation(int32_t op) {
  const std::span<const Operation> all = operations();
  auto found = std::find_if(all.begin(), all.end(), [op](const Operation& entry) { return entry.op == op; });
  return found == all.end() ? nullptr : &*found;
}
