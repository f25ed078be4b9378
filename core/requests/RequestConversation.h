// What a request handler needs of its conversation, and no more: the request's header,
// the control and data sockets with their status words, the hand-over of the control
// socket to another reader, the pauses of a request without a file, and the
// conversation's log lines. RequestConnection is the conversation the server runs; the
// handlers of each kind of request (FileRequest, FileDataSteps, SingleStepRequests,
// UserRequests, NotificationRequests, through RequestHandler) see it only through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "CHeader.h"
#include "CWinSocket.h"
#include "base/Routine.h"
#include "login/LoginPauses.h"
#include "platform/Errors.h"

class CWinSocketException;

class RequestConversation {
 public:
  virtual ~RequestConversation() = default;

  // The current request's header (a file request's init step puts the encrypted copy in
  // its place, and a rename drops a mark it may not carry).
  virtual CHeader& mrHeader() = 0;
  virtual int32_t miGetTransferMode() const = 0;
  // The bound of a whole request header, in seconds (it bounds the key exchange too).
  virtual int miGetHeaderTimeout() const = 0;

  virtual CWinSocket& moGetControlSocket() = 0;
  virtual CWinSocket& moGetDataSocket() = 0;
  // Status words on the control socket (see Connection).
  virtual void mvSendClientStatus(int32_t status) = 0;
  virtual HRESULT mhSafeSendClientStatus(int32_t status) = 0;
  virtual int32_t mhGetClientStatus() = 0;
  virtual size_t muiDiscardUnaskedInput() = 0;
  // The paired data socket (see Connection::mbTakeDataSocket).
  virtual bool mbTakeDataSocket(DWORD milliseconds) = 0;
  virtual void mvCloseDataSocket() = 0;
  // The control socket's handle for another reader of the bare handle (a log-in, the
  // control commands, the notification registry). Those exchanges begin with the
  // server's turn, so no byte can have come after the header: one read ahead with it
  // (a client that did not wait its turn) would be lost to that reader, and the request
  // fails (CWinSocketException) instead.
  virtual SOCKET miControlForHandOver() = 0;

  // The waits of a log-in's password check in a request without a file (its turn, the
  // delay after failed log-ins): paused when the conversation may pause
  // (RequestConnection::mvAllowPauses), the handler then returning and the rest it named
  // running after the wait on a thread of the pool; else waited on the handler's thread.
  virtual LoginPauses& mrPauses() = 0;

  // A line of the event log about this conversation (its description is appended).
  virtual void mvLog(HRESULT code, const std::string& text, const std::string& source, uint32_t level) = 0;
  // A socket failure, named after the calling routine; failures of clients that went
  // away have a budget of lines.
  virtual void mvLogSocketError(const CWinSocketException& error,
                                const RoutineSite& where = RoutineSite::current()) = 0;
  virtual void mvLogInfo(const std::string& text, WORD category, uint32_t level,
                         const RoutineSite& where = RoutineSite::current()) = 0;

  // Lines about this conversation naming the calling routine (through mvLog).
  void mvLogText(const std::string& text, const RoutineSite& where = RoutineSite::current());
  void mvLogComError(const plat::ComError& error, const RoutineSite& where = RoutineSite::current());
  // The same with the error's description after the code's text (what failed and why:
  // the file, the step, the errno), for a failure no other part has logged.
  void mvLogComErrorAndWhy(const plat::ComError& error, const RoutineSite& where = RoutineSite::current());
};
