// The base of the handlers of one kind of request: their conversation
// (RequestConversation), with its header and control socket at hand, and its status
// words and log lines under the names every handler uses. Log lines name the handler's
// routine that asked for them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "CWinSocketException.h"
#include "platform/Errors.h"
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

  // Runs a handler's body (a callable, its value returned). A socket failure that leaves
  // it goes on to the caller with the routine that calls this (or `routine`) put in
  // front of its chain, for its log line.
  template <typename Body>
  static decltype(auto) inRoutine(Body&& body, const RoutineSite& where = RoutineSite::current()) {
    try {
      return std::forward<Body>(body)();
    } catch (CWinSocketException& e) {
      e.mvSetFunction(routineName(where));
      throw;
    }
  }
  template <typename Body>
  static decltype(auto) inRoutine(const char* routine, Body&& body) {
    try {
      return std::forward<Body>(body)();
    } catch (CWinSocketException& e) {
      e.mvSetFunction(routine);
      throw;
    }
  }

  // The result of a step (a callable): what it returns (0 when it returns nothing), or
  // for a plat::ComError it throws what `failed` makes of it (called in the catch, with
  // the error: it logs, notes and gives the code; one that gives nothing leaves the
  // error's code). A socket failure is not the step's: it goes on to the caller.
  template <typename Step, typename Failed>
  static HRESULT mhStepResult(Step&& step, Failed&& failed) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
        step();
        return 0;
      } else {
        return step();
      }
    } catch (const CWinSocketException&) {
      throw;
    } catch (const plat::ComError& e) {
      if constexpr (std::is_void_v<std::invoke_result_t<Failed&, const plat::ComError&>>) {
        failed(e);
        return e.Error();
      } else {
        return failed(e);
      }
    }
  }
  // The same with a failure logged under the calling routine, its code the result.
  template <typename Step>
  HRESULT mhStepResult(Step&& step, const RoutineSite& where = RoutineSite::current()) {
    return mhStepResult(std::forward<Step>(step), [this, &where](const plat::ComError& e) {
      mvLogComError(e, where);
      return e.Error();
    });
  }

  RequestConversation& conversation_;
  // The conversation's header and control socket.
  CHeader& header_;
  CWinSocket& control_;
};
