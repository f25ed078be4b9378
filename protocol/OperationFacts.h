// What the server and its clients both rely on about each request operation outside
// the control connection: one row per operation code, read by the server's dispatch
// (its table of steps, core/requests/OperationTable.cpp, names the same codes), by the
// client library and by the header's body layout. A property of an operation is stated
// here once and nowhere else; a code without a row is not served.
//
// No row: Op_Data (6, the data socket of a waiting request, paired by the server's
// connection loop), Op_ReplaceVersion (10, named but served by no server: it is
// answered E_ZLC_INVALID_OPERATION) and the control connection (116 and its commands).
#pragma once

#include <array>
#include <cstdint>

#include "Operations.h"

// How the server serves a request: the steps of a file operation (init, data, finish),
// a user request (log-in, users, listings), a notification request, or identification.
enum class OperationKind : uint8_t { File, User, Notification, Identify };

// What the operation's data step moves on the data socket.
enum class DataFlow : uint8_t {
  None,      // no data socket: the operation is answered on the control socket alone
  ToServer,  // the client sends a file (int64 size, key exchange, pieces, digest)
  ToClient,  // the server sends a file
};

// Whether the server keeps the request's data socket for the next request of the
// conversation once the operation has succeeded (a failed data step always closes it).
enum class KeptDataSocket : uint8_t {
  No,
  Yes,
  DocumentsAndThumbnails,  // only for archive types 0 (documents) and 4 (thumbnails)
};

struct OperationFacts {
  int32_t op;
  OperationKind kind;
  // The transfer mode (header flags) clients send the file operation with: 0 and 1 run
  // the init, data and finish steps, 2 the data step alone (an operation without an
  // init step is served only so). 0 for requests without a file.
  int32_t transferMode;
  DataFlow data;
  KeptDataSocket keptData;
  // After a successful request the server waits this long for the next request on
  // the same conversation before it ends it; 0: it ends the conversation at once.
  int32_t keepAliveSeconds;
  // The header's body carries the payload fields (tag, second date, payload).
  bool payloadFields;
  // The request runs with the process's table of cancellable requests (a parallel
  // user check and the request that cancels one).
  bool cancellable;
};

namespace operation_facts_rows {
using K = OperationKind;
using D = DataFlow;
using Kept = KeptDataSocket;
constexpr OperationFacts file(int32_t op, int32_t mode, D data, Kept kept, int32_t keepAlive, bool payload = false) {
  return {op, K::File, mode, data, kept, keepAlive, payload, false};
}
constexpr OperationFacts other(int32_t op, K kind, int32_t keepAlive = 0, bool cancellable = false) {
  return {op, kind, 0, D::None, Kept::No, keepAlive, false, cancellable};
}
}  // namespace operation_facts_rows

// Every operation served outside the control connection, in code order.
inline constexpr auto kOperationFacts = [] {
  using namespace operation_facts_rows;
  return std::array{
      // File operations.
      file(Op_AddFile, 0, D::ToServer, Kept::Yes, 1),
      file(Op_PutFile, 1, D::ToServer, Kept::No, 0),
      file(Op_Rollback, 2, D::None, Kept::No, 0),
      file(Op_Delete, 2, D::None, Kept::No, 0),
      file(Op_Nothing, 2, D::None, Kept::No, 0),
      file(Op_ReplaceArch, 0, D::ToServer, Kept::Yes, 1),
      file(Op_PutFileCopyTopVer, 2, D::None, Kept::No, 0),
      file(Op_GetFile, 0, D::ToClient, Kept::DocumentsAndThumbnails, 1),
      file(Op_RenameArchive, 2, D::None, Kept::No, 1),
      file(Op_ReplaceVersion2, 1, D::ToServer, Kept::Yes, 10, true),
      file(Op_ReplaceVersion3, 1, D::ToServer, Kept::Yes, 10, true),
      file(Op_MoveFile, 2, D::None, Kept::No, 0),
      file(Op_UpdateVersionsUIDs, 2, D::None, Kept::No, 0, true),
      file(Op_PutFileBackup, 0, D::ToServer, Kept::Yes, 0),
      file(Op_GetFileBackup, 0, D::ToClient, Kept::No, 0),
      // Requests without a file.
      other(Op_GetConnectType, K::User),
      other(Op_SinglePointConnect, K::User),
      other(Op_SimpleConnect, K::User),
      other(Op_GetUsers, K::User),
      other(Op_AddUser, K::User),
      other(Op_RemoveUser, K::User),
      other(Op_UserExists, K::User),
      other(Op_SimpleConnect2, K::User),
      other(Op_SinglePointConnect2, K::User),
      other(Op_BNAddClient, K::Notification),
      other(Op_BNRemoveClient, K::Notification),
      other(Op_BNAddClientVault, K::Notification),
      other(Op_BNRemoveClientVault, K::Notification),
      other(Op_BNAddClientSub, K::Notification),
      other(Op_BNRemoveClientSub, K::Notification),
      other(Op_BNAddEvent, K::Notification, 1),
      other(Op_GetUsersEx, K::User),
      other(Op_GetUserFullName, K::User),
      other(Op_GetUserType, K::User),
      other(Op_GetSpecificUsers, K::User),
      other(Op_GetGroups, K::User),
      other(Op_GetWinUsersEx, K::User),
      other(Op_GetUserGroups, K::User),
      other(Op_GetGroupDomain, K::User),
      other(Op_GetWinUsersEx2, K::User),
      other(Op_GenerateUsersThumbnailsFromAD, K::User),
      other(Op_UserExists2, K::User, 0, true),
      other(Op_GetWindowsUser, K::User),
      other(Op_CancelOperation, K::User, 0, true),
      other(Op_GetSqlCredentials, K::User),
      other(Op_Identify, K::Identify),
  };
}();

// The operation's row; null for a code that has none.
constexpr const OperationFacts* gpoFindOperationFacts(int32_t operation) {
  for (const OperationFacts& row : kOperationFacts)
    if (row.op == operation) return &row;
  return nullptr;
}

// True for the operations whose header body carries the payload fields.
constexpr bool gbHasPayloadFields(int32_t operation) {
  const OperationFacts* row = gpoFindOperationFacts(operation);
  return row && row->payloadFields;
}

// Whether the server keeps the data socket after the successful operation on an item of
// `archiveType`.
bool gbKeepsDataSocket(const OperationFacts& facts, int32_t archiveType);
