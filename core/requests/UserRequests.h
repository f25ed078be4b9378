// The requests without a file that hold a log-in conversation: the connect type, the
// log-ins, the own users' changes, the user listings and checks, the system-account
// listings, the cancel of a users-exist check and the vault's SQL login. Each answers a
// plain status word 0 first (RequestConnection::mhHandleNonFileOp); the handler then
// holds a log-in conversation (its own key exchange on the control socket, the
// 1552-byte log-in record and data blocks encrypted) with the kind of user store the
// vault's connect type chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "requests/RequestHandler.h"

class LoginConnection;

// The process-wide lock of the requests that change what the server keeps (the own
// users, the notification registry); see UserRequests.cpp.
std::mutex& grRequestLock();

class UserRequests : public RequestHandler {
 public:
  explicit UserRequests(RequestConversation& conversation);

  // The connect type of the header's vault: 6 for a vault whose VaultType is "1", else
  // the vault's ConnectType, else the server's DefaultConnectType.
  HRESULT mhGetConnectType(int32_t& connectType);

  // Handlers (OperationTable.cpp).
  void mvHandleGetConnectType();
  // A wait the server imposes on a log-in (its turn, the delay after failed log-ins)
  // pauses the conversation when pauses are allowed (RequestConversation::mrPauses), and
  // so does its wait for the client's key and record after the server's key: ten
  // thousand log-ins at once whose clients take their time hold no thread.
  void mvHandleSimpleConnect();
  void mvHandleGetUsers();
  void mvHandleAddUser();
  void mvHandleRemoveUser();
  void mvHandleUserExists();
  void mvHandleGetSqlCredentials();
  void mvHandleGetUserFullName();
  void mvHandleUserType();
  void mvHandleGetSpecificUsers();
  void mvHandleGetGroups();
  void mvHandleWindowsListing();
  void mvHandleCancelOperation();

 private:
  // The log-in's state across its pauses and its answer, which runs after its check and
  // the delay after failures (LoginPauses::mvCheckPassword).
  struct SimpleConnect;
  // From the client's key on (`keySent`: the server's key went out already, else the
  // whole exchange runs here).
  void mvGoOnSimpleConnect(const std::shared_ptr<SimpleConnect>& login, bool keySent);
  void mvAnswerSimpleConnect(const std::shared_ptr<SimpleConnect>& login);
  // The log-in of the caller of a request that shows accounts' data (LoginKinds.h
  // callerLoginKind): the record's user name and password checked as
  // LoginPauses::mvCheckPassword does, then `then` with the outcome, on the thread that
  // ends the check. `base` (the caller's record) must live until `then` has run.
  void mvCheckCaller(const LoginConnection& base, int32_t connectType, std::function<void(bool passed)> then);
  void mvReadUserRequest(LoginConnection& base);
  bool mbCheckUserRequest(LoginConnection& base, int32_t& connectType);
};
