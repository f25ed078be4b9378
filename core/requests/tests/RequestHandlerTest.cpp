// The handlers' two wrappers (RequestHandler::inRoutine, RequestHandler::mhStepResult):
// what leaves a handler's body and what a step answers, and the routine its log line
// and its socket failure name, against the names written out here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "platform/ResultCodes.h"
#include "requests/RequestHandler.h"

namespace {

struct LogLine {
  HRESULT code;
  std::string text;
  std::string source;
};

// A conversation that only keeps its log lines: the wrappers use nothing else of it.
class LinesOnly : public RequestConversation {
 public:
  std::vector<LogLine> lines;

  CHeader& mrHeader() override { return header_; }
  int32_t miGetTransferMode() const override { return 0; }
  int miGetHeaderTimeout() const override { return 60; }
  CWinSocket& moGetControlSocket() override { return control_; }
  CWinSocket& moGetDataSocket() override { return data_; }
  void mvSendClientStatus(int32_t) override { std::abort(); }
  HRESULT mhSafeSendClientStatus(int32_t) override { std::abort(); }
  int32_t mhGetClientStatus() override { std::abort(); }
  size_t muiDiscardUnaskedInput() override { return 0; }
  bool mbTakeDataSocket(DWORD) override { std::abort(); }
  void mvCloseDataSocket() override {}
  SOCKET miControlForHandOver() override { std::abort(); }
  LoginPauses& mrPauses() override { std::abort(); }
  void mvLog(HRESULT code, const std::string& text, const std::string& source, uint32_t) override {
    lines.push_back({code, text, source});
  }
  void mvLogSocketError(const CWinSocketException&, const RoutineSite&) override { std::abort(); }
  void mvLogInfo(const std::string&, WORD, uint32_t, const RoutineSite&) override { std::abort(); }

 private:
  CHeader header_;
  CWinSocket control_;
  CWinSocket data_;
};

CWinSocketException socketGone() {
  return CWinSocketException(E_ZLC_SOCKET_CANT_SEND, "The peer went away.", "CWinSocket::miWrite", 0);
}

}  // namespace

// Outside the anonymous namespace, so that its routines have plain names.
class ProbeHandler : public RequestHandler {
 public:
  explicit ProbeHandler(RequestConversation& conversation) : RequestHandler(conversation) {}

  void mvBodyLosesItsSocket() {
    inRoutine([] { throw socketGone(); });
  }
  // A body that goes on later (as after a pause), in a callable of the routine.
  void mvLaterBodyLosesItsSocket() {
    auto later = [] { inRoutine([] { throw socketGone(); }); };
    later();
  }
  void mvBodyNamedAfterItsRequest() {
    inRoutine("ProbeHandler::mvTheRequest", [] { throw socketGone(); });
  }
  int mvBodyGivesItsValue() {
    return inRoutine([] { return 7; });
  }
  HRESULT mhStepThatFails(HRESULT code) {
    return mhStepResult([code] { throw plat::ComError(code, "The archive says no."); });
  }
  HRESULT mhStepThatGivesItsResult(HRESULT result) {
    return mhStepResult([result] { return result; });
  }
  HRESULT mhStepThatLosesItsSocket() {
    return mhStepResult([] { throw socketGone(); });
  }
  HRESULT mhStepWithItsOwnFailure(HRESULT code, HRESULT answer) {
    return mhStepResult([code] { throw plat::ComError(code); }, [answer](const plat::ComError&) { return answer; });
  }
  // Its own handling logs in a callable of the routine: the line names the routine.
  HRESULT mhStepLoggedByItsOwn(HRESULT code) {
    return mhStepResult([code] { throw plat::ComError(code, "The disk is full."); },
                        [this](const plat::ComError& e) {
                          mvLogComErrorAndWhy(e);
                          return E_ZLC_UNKNOWN_ERROR;
                        });
  }
  HRESULT mhStepNotedOnly(HRESULT code, HRESULT& noted) {
    return mhStepResult([code] { throw plat::ComError(code); },
                        [&noted](const plat::ComError& e) { noted = e.Error(); });
  }
};

// A socket failure leaves the body with the routine that ran it in front of its chain
// (also from a callable of that routine, or under a name given), and is not logged.
TEST(RequestHandlerWrappers, ASocketFailureLeavesTheBodyNamedAfterItsRoutine) {
  struct Case {
    const char* what;
    void (ProbeHandler::*body)();
    const char* routine;
  };
  const Case cases[] = {
      {"the body of a routine", &ProbeHandler::mvBodyLosesItsSocket, "ProbeHandler::mvBodyLosesItsSocket"},
      {"a body in a callable of the routine", &ProbeHandler::mvLaterBodyLosesItsSocket,
       "ProbeHandler::mvLaterBodyLosesItsSocket"},
      {"a body under a given name", &ProbeHandler::mvBodyNamedAfterItsRequest, "ProbeHandler::mvTheRequest"},
  };
  for (const Case& c : cases) {
    LinesOnly conversation;
    ProbeHandler handler(conversation);
    try {
      (handler.*c.body)();
      ADD_FAILURE() << c.what << ": nothing was thrown";
    } catch (const CWinSocketException& e) {
      EXPECT_EQ(e.mhGetCode(), E_ZLC_SOCKET_CANT_SEND) << c.what;
      EXPECT_EQ(e.mzGetFunction(), std::string(c.routine) + "<-CWinSocket::miWrite") << c.what;
    }
    EXPECT_TRUE(conversation.lines.empty()) << c.what;
  }
  LinesOnly conversation;
  EXPECT_EQ(ProbeHandler(conversation).mvBodyGivesItsValue(), 7);
}

// A step's result: its own value, or the code of its failure logged under the routine
// that ran it; a socket failure goes on to the caller, unlogged.
TEST(RequestHandlerWrappers, AStepAnswersItsResultOrItsFailuresCode) {
  {
    LinesOnly conversation;
    ProbeHandler handler(conversation);
    EXPECT_EQ(handler.mhStepThatGivesItsResult(S_OK), S_OK);
    EXPECT_EQ(handler.mhStepThatGivesItsResult(S_FALSE), S_FALSE);
    EXPECT_TRUE(conversation.lines.empty());
  }
  {
    LinesOnly conversation;
    ProbeHandler handler(conversation);
    EXPECT_EQ(handler.mhStepThatFails(E_ZLC_ARCHIVE_EXISTS), E_ZLC_ARCHIVE_EXISTS);
    ASSERT_EQ(conversation.lines.size(), 1u);
    EXPECT_EQ(conversation.lines[0].code, E_ZLC_ARCHIVE_EXISTS);
    EXPECT_EQ(conversation.lines[0].source, "ProbeHandler::mhStepThatFails");
  }
  {
    LinesOnly conversation;
    ProbeHandler handler(conversation);
    EXPECT_THROW(handler.mhStepThatLosesItsSocket(), CWinSocketException);
    EXPECT_TRUE(conversation.lines.empty());
  }
  {
    // A step with its own handling of a failure: what that makes of it, logged only by it.
    LinesOnly conversation;
    ProbeHandler handler(conversation);
    EXPECT_EQ(handler.mhStepWithItsOwnFailure(E_ZLC_ARCHIVE_EXISTS, E_ZLC_UNKNOWN_ERROR), E_ZLC_UNKNOWN_ERROR);
    HRESULT noted = S_OK;
    EXPECT_EQ(handler.mhStepNotedOnly(E_ZLC_ARCHIVE_EXISTS, noted), E_ZLC_ARCHIVE_EXISTS);
    EXPECT_EQ(noted, E_ZLC_ARCHIVE_EXISTS);
    EXPECT_TRUE(conversation.lines.empty());
    EXPECT_EQ(handler.mhStepLoggedByItsOwn(E_ZLC_ARCHIVE_EXISTS), E_ZLC_UNKNOWN_ERROR);
    ASSERT_EQ(conversation.lines.size(), 1u);
    EXPECT_EQ(conversation.lines[0].code, E_ZLC_ARCHIVE_EXISTS);
    EXPECT_EQ(conversation.lines[0].source, "ProbeHandler::mhStepLoggedByItsOwn");
    EXPECT_NE(conversation.lines[0].text.find("The disk is full."), std::string::npos) << conversation.lines[0].text;
  }
}
