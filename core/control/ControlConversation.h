// What a control command's handler may use of the control connection it runs on
// (SCConnection, which keeps the socket, the log-in and the rights): the connection's
// vault-control object, its socket for commands that talk past their one reply, the
// words and blobs of the framing, its audit line and its log-in. The handlers
// themselves are found by code (ControlHandlers.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Blob.h"
#include "CryptSocket.h"
#include "IZLControl.h"
#include "platform/Types.h"

class DbServerBridge;

class ControlConversation {
 public:
  // The connection's vault-control object.
  virtual IZLControl& mrControl() = 0;
  // The connection's socket: for the commands that send more than their one reply
  // (progress words, records) or read the peer's answers.
  virtual CryptSocket& mrSocket() = 0;
  // The same socket shared, for a registration that outlives the command (the bridge's
  // test whether its peer is gone).
  virtual std::shared_ptr<CryptSocket> mpSharedSocket() = 0;
  // The peer's address as text ("<not connected>" when there is none).
  virtual std::string mzPeerText() = 0;
  // One result word, one blob (int32 count, then the bytes), as the command's answer is
  // framed.
  virtual void mvSendResult(int32_t result) = 0;
  virtual void mvSendBlob(const Blob& blob) = 0;
  // One event-log line of an administrative action: what, the account, the peer, the
  // result.
  virtual void mvAudit(const std::string& what, HRESULT result) = 0;
  // The log-in command `code` (136, or 159 ignoring the rights): its checks, the rights
  // it gives and its event-log line; `reply` gets the connection's rights after it. Its
  // checks may pause (LoginPauses): the command is then answered after the pause, and
  // `reply` is not used.
  virtual HRESULT mhLogin(int32_t code, Blob& reply) = 0;
  // The connection's registration as the database-server connection of vaults (null
  // when none); it is withdrawn when the connection ends.
  virtual std::shared_ptr<DbServerBridge>& mrBridge() = 0;
  // The conversation's end that follows is no error to log (its peer is known gone).
  virtual void mvEndQuietly() = 0;
  // The command's reply follows its result word even when the result is a failure, for
  // a client that asked to hear the failure's cause (the reply then holds its text).
  virtual void mvReplyOnFailure() = 0;

 protected:
  ~ControlConversation() = default;
};

// One command's handler: runs the command `code` on the conversation with its arguments
// and fills the reply; its result is the command's result word.
using ControlHandler = HRESULT (*)(ControlConversation& conversation, int32_t code, Blob& args, Blob& reply);

// The next text of a command's arguments (controlargs::gaEncodeTexts).
std::string gzNextControlText(Blob& args);
