// Every operation this server serves, with its steps or its handler: one table in
// place of a switch per step. Each step is a method of the handler class of its kind
// (FileRequest: init and finish steps; FileDataSteps: the data steps that move a file;
// SingleStepRequests: the operations done in one step; UserRequests: the requests with
// a log-in conversation), run on the conversation's object of that class. What an
// operation is beyond its steps (its data socket, keep-alive, transfer mode) is its row
// of the protocol's table (OperationFacts.h), which each entry points to.
#include <algorithm>
#include <array>
#include <type_traits>

#include "OperationFacts.h"
#include "Operations.h"
#include "requests/FileDataSteps.h"
#include "requests/FileRequest.h"
#include "requests/RequestConnection.h"
#include "requests/SingleStepRequests.h"
#include "requests/UserRequests.h"

namespace {

// The class and result of a handler method without arguments.
template <class Member>
struct HandlerMethod;
template <class Handler, class Result>
struct HandlerMethod<Result (Handler::*)()> {
  using Class = Handler;
};

}  // namespace

template <auto step>
auto RequestConnection::runStep(RequestConnection& connection) {
  using Class = typename HandlerMethod<decltype(step)>::Class;
  Class* handler = nullptr;
  if constexpr (std::is_same_v<Class, FileRequest>)
    handler = connection.file_.get();
  else if constexpr (std::is_same_v<Class, FileDataSteps>)
    handler = connection.dataSteps_.get();
  else if constexpr (std::is_same_v<Class, SingleStepRequests>)
    handler = connection.singleSteps_.get();
  else
    handler = connection.users_.get();  // UserRequests: another class does not convert
  return (handler->*step)();
}

std::span<const RequestConnection::Operation> RequestConnection::operations() {
  using RC = RequestConnection;
  // A file request: its init step (the status 0 and the key exchange, then the encrypted
  // header first when `encryptedHeader`), data step and finish step.
  auto file = [](int32_t code, Step init, Step data, Handler finish, bool encryptedHeader) {
    return Operation{code, Served::File, init, data, finish, nullptr, gpoFindOperationFacts(code), encryptedHeader};
  };
  auto user = [](int32_t code, Handler handler) {
    return Operation{code, Served::User, nullptr, nullptr, nullptr, handler, gpoFindOperationFacts(code), false};
  };
  auto other = [](int32_t code, Served served) {
    return Operation{code, served, nullptr, nullptr, nullptr, nullptr, gpoFindOperationFacts(code), false};
  };
  using File = FileRequest;
  using Data = FileDataSteps;
  using Single = SingleStepRequests;
  using Users = UserRequests;
  // The finish step of most file operations: the archive object's operation is closed.
  constexpr Handler close = &RC::runStep<&File::mvCloseOperation>;
  constexpr bool encrypted = true;
  static const std::array operations = {
      // File requests: init step (prepares the archive object, answers a status word),
      // data step (moves the bytes, or does the whole work of a single-step one) and
      // finish step (commits: the archive object's operation is closed, and more).
      file(Op_AddFile, &RC::runStep<&File::mhAddFile>, &RC::runStep<&Data::mhWrite>,
           &RC::runStep<&File::mvFinishAddOperation>, encrypted),
      file(Op_PutFile, &RC::runStep<&File::mhPutFile>, &RC::runStep<&Data::mhWrite>, close, encrypted),
      file(Op_Rollback, nullptr, &RC::runStep<&Single::mhRollback>, close, false),
      file(Op_Delete, nullptr, &RC::runStep<&Single::mhDelete>, close, false),
      file(Op_Nothing, nullptr, &RC::runStep<&Single::mhNothing>, close, false),
      file(Op_ReplaceArch, &RC::runStep<&File::mhReplaceArchive>, &RC::runStep<&Data::mhWrite>,
           &RC::runStep<&File::mvFinishReplaceArchive>, encrypted),
      file(Op_PutFileCopyTopVer, nullptr, &RC::runStep<&Single::mhPutFileCopyTopVer>, close, false),
      file(Op_GetFile, &RC::runStep<&File::mhGetFile>, &RC::runStep<&Data::mhRead>,
           &RC::runStep<&File::mvFinishGetFile>, encrypted),
      file(Op_RenameArchive, nullptr, &RC::runStep<&Single::mhRenameArchive>, close, false),
      file(Op_ReplaceVersion2, &RC::runStep<&File::mhReplicateLatestVersion>, &RC::runStep<&Data::mhWrite>,
           &RC::runStep<&File::mvFinishReplaceVersion2>, encrypted),
      file(Op_ReplaceVersion3, &RC::runStep<&File::mhReplicateLatestVersionForVersionOverwrite>,
           &RC::runStep<&Data::mhWrite>, &RC::runStep<&File::mvFinishReplaceVersion3>, encrypted),
      file(Op_MoveFile, &RC::runStep<&Single::mhMoveFile>, &RC::runStep<&Single::mhMoveFile>, close, false),
      file(Op_UpdateVersionsUIDs, &RC::runStep<&File::noInitStep>, &RC::runStep<&Single::mhUpdateVersionsUIDs>, close,
           false),
      file(Op_PutFileBackup, &RC::runStep<&File::mhPutFileBackup>, &RC::runStep<&Data::mhWrite>, close, encrypted),
      file(Op_GetFileBackup, &RC::runStep<&File::mhGetFileBackup>, &RC::runStep<&Data::mhRead>, close, encrypted),
      // Requests without a file: log-in, users, listings, identification, notifications.
      user(Op_GetConnectType, &RC::runStep<&Users::mvHandleGetConnectType>),
      user(Op_SinglePointConnect, &RC::runStep<&Users::mvHandleSimpleConnect>),
      user(Op_SimpleConnect, &RC::runStep<&Users::mvHandleSimpleConnect>),
      user(Op_GetUsers, &RC::runStep<&Users::mvHandleGetUsers>),
      user(Op_AddUser, &RC::runStep<&Users::mvHandleAddUser>),
      user(Op_RemoveUser, &RC::runStep<&Users::mvHandleRemoveUser>),
      user(Op_UserExists, &RC::runStep<&Users::mvHandleUserExists>),
      user(Op_SimpleConnect2, &RC::runStep<&Users::mvHandleSimpleConnect>),
      user(Op_SinglePointConnect2, &RC::runStep<&Users::mvHandleSimpleConnect>),
      other(Op_BNAddClient, Served::Notification),
      other(Op_BNRemoveClient, Served::Notification),
      other(Op_BNAddClientVault, Served::Notification),
      other(Op_BNRemoveClientVault, Served::Notification),
      other(Op_BNAddClientSub, Served::Notification),
      other(Op_BNRemoveClientSub, Served::Notification),
      other(Op_BNAddEvent, Served::Notification),
      other(Op_Identify, Served::Identify),
      user(Op_GetSqlCredentials, &RC::runStep<&Users::mvHandleGetSqlCredentials>),
      user(Op_GetUserFullName, &RC::runStep<&Users::mvHandleGetUserFullName>),
      user(Op_GetUserType, &RC::runStep<&Users::mvHandleUserType>),
      user(Op_GetSpecificUsers, &RC::runStep<&Users::mvHandleGetSpecificUsers>),
      user(Op_GetGroups, &RC::runStep<&Users::mvHandleGetGroups>),
      user(Op_GetWinUsersEx, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_GetUserGroups, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_GetGroupDomain, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_GetWinUsersEx2, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_GenerateUsersThumbnailsFromAD, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_GetWindowsUser, &RC::runStep<&Users::mvHandleWindowsListing>),
      user(Op_CancelOperation, &RC::runStep<&Users::mvHandleCancelOperation>),
      user(Op_GetUsersEx, &RC::runStep<&Users::mvHandleGetUsers>),
      user(Op_UserExists2, &RC::runStep<&Users::mvHandleUserExists>),
  };
  return operations;
}

const RequestConnection::Operation* RequestConnection::findOperation(int32_t op) {
  const std::span<const Operation> all = operations();
  auto found = std::find_if(all.begin(), all.end(), [op](const Operation& entry) { return entry.op == op; });
  return found == all.end() ? nullptr : &*found;
}
