// One control connection: the encrypted conversation through which administration
// tools, the database-server component and other servers of a vault run control
// commands (vault installation and inspection, log-in, works, the event log, the
// database-server bridge) against this server. The connection keeps the socket, the
// framing, the log-in, the rights and the audit; each command runs in its handler
// (ControlHandlers.h), which sees the connection through ControlConversation only.
//
// Opening: the plain status word 0, the server side of the key exchange, the encrypted
// status word 0. Then one command after another, each as:
//   header (plain frame, each field one encrypted message) -> status word 0 (accepted),
//   or E_KESH_NOT_LOGGED_IN / E_KESH_PERMISSION_DENIED (refused; nothing more is read)
//   <- argument blob (int32 count, then the bytes unless 0)
//   -> result word (not for E_ZLC_SOCKET_CANT_SEND), then the reply blob when the result
//      is not negative.
//
// Rights: a log-in adds the attach right (bit 1) for an account on the `CanAttachTo`
// lists and both rights (3) for one on the `CanCreate` lists; they only ever grow.
// A log-in (136) that gives no right fails and leaves the connection as it was; the
// log-in that ignores the rights (159) lets a proven account without a right count as
// logged in, but only rights open commands (protocol/ControlCommandTable.h is the one table):
// such a log-in runs what a connection without one may. Passwords never reach a log
// line. Every log-in (granted or refused), every command refused to a logged-in account
// for a missing right, and every command that changes something, reveals a secret or
// repairs leaves one line in the event log with the account and the peer address, so
// that an administrator's actions can be traced.
//
// Arguments: the count is checked before anything is reserved. Before a log-in, and
// after one that gave no right, an argument holds at most kSmallArgument bytes; with a
// right at most kMaxArgument, and those above kSmallArgument are held against one
// budget of every control connection of the process, of which the connections of one
// account hold at most a quarter and those from one peer address at most a half: one
// log-in holding arguments on many connections cannot keep another account's command
// from running. A count above kMaxArgument (or negative) ends the conversation; an
// argument refused for its size is read off the stream in bounded pieces and dropped,
// and its command answers E_KESH_NOT_LOGGED_IN (before a log-in),
// E_KESH_PERMISSION_DENIED (no right) or E_OUTOFMEMORY (budget or share spent), with
// one line in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Blob.h"
#include "ControlCommandTable.h"
#include "CryptSocket.h"
#include "IZLControl.h"
#include "control/ControlConversation.h"
#include "control/DbServerBridge.h"
#include "login/LoginPauses.h"
#include "platform/Com.h"
#include "platform/Types.h"

class SCConnection final : private ControlConversation {
 public:
  // Rights bits (protocol/ControlRights.h; which command needs which: ControlCommandTable.h).
  static constexpr int32_t kAttachRight = kControlAttachRight;
  static constexpr int32_t kCreateRight = kControlCreateRight;

  static constexpr int32_t kSmallArgument = 64 << 10;
  static constexpr int32_t kMaxArgument = 64 << 20;
  static constexpr size_t kArgumentBudget = size_t{256} << 20;
  // The bytes of large arguments held now by all control connections; the budget's
  // size (0 restores kArgumentBudget). For tests.
  static size_t guiArgumentBytesHeld();
  static void gvSetArgumentBudgetForTests(size_t bytes);

  // On the accepted socket handle, which stays its owner's (this object never closes it).
  // With `pauses` whose pauses are allowed (the request connection's, see
  // RequestConnection::mvAllowPauses), the waits a log-in's password check is made to
  // take (its turn, the delay after failed log-ins) hold no thread: mvRun returns with
  // the wait named there (LoginPauses::mbPaused), and the rest named with it ends the
  // log-in and goes on with the conversation (and may pause again). Without, every wait
  // is waited on the conversation's thread.
  explicit SCConnection(SOCKET handle, LoginPauses* pauses = nullptr);
  ~SCConnection();
  SCConnection(const SCConnection&) = delete;
  SCConnection& operator=(const SCConnection&) = delete;

  // The whole conversation; returns when it ends, or when it pauses (see the
  // constructor).
  void mvRun();

  CryptSocket& mrGetSocket() { return *socket_; }

 private:
  // What the handlers see (ControlConversation.h).
  IZLControl& mrControl() override { return *control_.get(); }
  CryptSocket& mrSocket() override { return *socket_; }
  std::shared_ptr<CryptSocket> mpSharedSocket() override { return socket_; }
  std::string mzPeerText() override;
  void mvSendResult(int32_t result) override;
  void mvSendBlob(const Blob& blob) override;
  void mvAudit(const std::string& what, HRESULT result) override;
  HRESULT mhLogin(int32_t code, Blob& reply) override;
  std::shared_ptr<DbServerBridge>& mrBridge() override { return bridge_; }
  void mvEndQuietly() override { logErrors_ = false; }
  void mvReplyOnFailure() override { replyOnFailure_ = true; }

  bool mbOpen();
  // The command loop, after `first` (when given) ran; returns at the conversation's end
  // or when a command paused (the rest named then runs mvGoOn).
  void mvServe(const std::function<void()>& first);
  void mvGoOn(const std::function<void()>& rest);
  // A failure on the session's socket, in the event log as a vault conversation's is
  // (gbTakeSocketFailureLine: none for a session closed to make room, few for clients
  // gone).
  void mvLogSocketFailure(const CWinSocketException& e);
  void mvHandle(int32_t code);
  // A command's answer: its audit line (`audited` not null), the result word and, when
  // the result is not negative (or the handler asked for it, mvReplyOnFailure), the reply.
  void mvAnswer(HRESULT result, const Blob& reply, const char* audited, const std::string& subject);
  // The log-in's state across its pauses.
  struct LogIn;
  // The log-in's password checks (the attach right, then the create right), run again
  // after a pause for a turn.
  void mvCheckLogIn(LogIn& login);
  // The outcome: rights, the log line, and the answer when the log-in paused.
  void mvEndLogIn(LogIn& login);
  // The line of a command refused to a logged-in account for a right it lacks.
  void mvAuditRefusal(int32_t code, int32_t needed);
  // Reads the argument blob; S_OK, or the code that refuses it for its size (the bytes
  // are then off the stream). `held` gets the budget's bytes taken for it, which the
  // caller gives back (ArgumentShare in the source).
  HRESULT mhRecvArguments(Blob& blob, size_t& held, const std::string& account, const std::string& address);
  void mvRemoveBridges();

  SOCKET handle_;
  LoginPauses* pauses_;
  std::shared_ptr<CryptSocket> socket_;
  plat::ComPtr<IZLControl> control_;
  int32_t rights_ = 0;
  bool loggedIn_ = false;
  bool replyOnFailure_ = false;  // the command running now: mvReplyOnFailure
  std::string account_;          // the account of the last successful log-in
  bool logErrors_ = true;
  std::shared_ptr<DbServerBridge> bridge_;
  bool comEntered_ = false;
};
