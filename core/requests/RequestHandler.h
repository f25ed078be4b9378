// The base of the handlers of one kind of request: their conversation
// (RequestConversation), with its header and control socket at hand, and its status
// words and log lines under the names every handler uses. Log lines name the handler's
// routine that asked for them.
#pragma once

#include <cstdint>
#include <string>

#include "requests/RequestConversation.h"

class RequestHandler {
 public:
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

 protected:
  explicit RequestHandler(RequestConversation& conversation)
      : conversation_(conversation), header_(conversation.mrHeader()), control_(conversation.moGetControlSocket()) {}
  ~RequestHandler() = default;

  void mvSendClientStatus(int32_t status) { conversation_.mvSendClientStatus(status); }
  HRESULT mhSafeSendClientStatus(int32_t status) { return conversation_.mhSafeSendClientStatus(status); }
  int32_t mhGetClientStatus() { return conversation_.mhGetClientStatus(); }
  // The status word of a step's result; a failure is the step's result, else the send's.
  HRESULT mhSendResult(HRESULT result) {
    HRESULT sent = mhSafeSendClientStatus(result);
    return result < 0 ? result : sent;
  }
  int32_t miGetTransferMode() const { return conversation_.miGetTransferMode(); }
  SOCKET miControlForHandOver() { return conversation_.miControlForHandOver(); }

  void mvLog(HRESULT code, const std::string& text, const std::string& source, uint32_t level) {
    conversation_.mvLog(code, text, source, level);
  }
  void mvLogText(const std::string& text, const RoutineSite& where = RoutineSite::current()) {
    conversation_.mvLogText(text, where);
  }
  void mvLogComError(const plat::ComError& error, const RoutineSite& where = RoutineSite::current()) {
    conversation_.mvLogComError(error, where);
  }
  void mvLogComErrorAndWhy(const plat::ComError& error, const RoutineSite& where = RoutineSite::current()) {
    conversation_.mvLogComErrorAndWhy(error, where);
  }
  void mvLogSocketError(const CWinSocketException& error, const RoutineSite& where = RoutineSite::current()) {
    conversation_.mvLogSocketError(error, where);
  }
  void mvLogInfo(const std::string& text, WORD category, uint32_t level,
                 const RoutineSite& where = RoutineSite::current()) {
    conversation_.mvLogInfo(text, category, level, where);
  }

  RequestConversation& conversation_;
  // The conversation's header and control socket.
  CHeader& header_;
  CWinSocket& control_;
};
