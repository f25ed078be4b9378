// The handlers through the narrow interface they see of their connection
// (control/ControlConversation.h): a conversation of the test's own, without a socket,
// stands for the connection, and each case checks what the handler answered and what it
// asked of the conversation.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ControlCommandTable.h"
#include "Operations.h"
#include "control/ControlHandlers.h"
#include "platform/ResultCodes.h"

namespace {

// Members that only take note leave the handler undisturbed, while the two that would need a real
// vault or socket throw, so a handler that reaches past this interface fails its case instead of
// passing unnoticed.
class RecordedConversation : public ControlConversation {
 public:
  IZLControl& mrControl() override { throw std::logic_error("the case gives no vault-control object"); }
  CryptSocket& mrSocket() override { throw std::logic_error("the case gives no socket"); }
  std::shared_ptr<CryptSocket> mpSharedSocket() override { return nullptr; }
  std::string mzPeerText() override {
    ++peerAsked;
    return "192.0.2.7";
  }
  void mvSendResult(int32_t result) override { sentResults.push_back(result); }
  void mvSendBlob(const Blob&) override { ++sentBlobs; }
  void mvAudit(const std::string& what, HRESULT) override { audited.push_back(what); }
  // Stands in for the log-in with the result and rights the case set beforehand. The rights are
  // written before the result is returned, so a refused log-in leaves them in the reply too: with
  // rights 1 and E_KESH_LOGIN_FAILED the reply still holds the word 1.
  HRESULT mhLogin(int32_t code, Blob& reply) override {
    loginIgnoredRights = code == Op_SCLoginIgnoreRights;
    reply << static_cast<uint32_t>(rightsAfterLogin);
    return loginResult;
  }
  std::shared_ptr<DbServerBridge>& mrBridge() override { return bridge; }
  void mvEndQuietly() override { quiet = true; }
  void mvReplyOnFailure() override { replyOnFailure = true; }

  int32_t rightsAfterLogin = 0;
  HRESULT loginResult = S_OK;
  int peerAsked = 0;
  int sentBlobs = 0;
  bool quiet = false;
  bool replyOnFailure = false;
  // Has three states: -1 until a log-in is asked for, then 0 for the plain log-in or 1 for the one
  // that ignores the rights. A bool could not tell "not asked" from "rights respected".
  int loginIgnoredRights = -1;
  std::vector<int32_t> sentResults;
  std::vector<std::string> audited;
  std::shared_ptr<DbServerBridge> bridge;
};

struct Case {
  const char* name;
  int32_t code;
  int32_t rightsAfterLogin;
  HRESULT loginResult;
  HRESULT expected;
  int expectedIgnoredRights;  // -1: no log-in asked for
  // Wider than the 32-bit word it is compared with, so that -1 stays apart from every value a
  // reply can carry.
  int64_t expectedReplyWord;  // -1: an empty reply
};

const Case kCases[] = {
    {"log-in gives its rights", Op_SCLogin, 3, S_OK, S_OK, 0, 3},
    {"log-in that ignores the rights", Op_SCLoginIgnoreRights, 0, S_OK, S_OK, 1, 0},
    {"refused log-in answers with the rights as they stay", Op_SCLogin, 1, E_KESH_LOGIN_FAILED, E_KESH_LOGIN_FAILED, 0,
     1},
    {"close", Op_SCClose, 0, S_OK, S_OK, -1, -1},
    {"bridge command before a registration", Op_SCGetDbServerCmd, 0, S_OK, E_ZLC_INVALID_OPERATION, -1, -1},
    {"bridge reply before a registration", Op_SCReturnDbServerCmd, 0, S_OK, E_ZLC_INVALID_OPERATION, -1, -1},
    {"code of no command", 300, 0, S_OK, E_ZLC_INVALID_OPERATION, -1, -1},
};

TEST(HandlerConversation, HandlersAnswerThroughTheConversationAlone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, since the counters and the -1 of loginIgnoredRights must not carry
    // over from the row before.
    RecordedConversation conversation;
    conversation.rightsAfterLogin = c.rightsAfterLogin;
    conversation.loginResult = c.loginResult;
    Blob args, reply;
    EXPECT_EQ(ControlHandlers::ghDispatch(conversation, c.code, args, reply), c.expected);
    EXPECT_EQ(conversation.loginIgnoredRights, c.expectedIgnoredRights);
    if (c.expectedReplyWord < 0) {
      EXPECT_EQ(reply.miGetLength(), 0u);
    } else {
      // The handler's writing moved the position on, so reading starts again from the front.
      reply.mvSetPosition(0);
      uint32_t word = 0;
      reply >> word;
      EXPECT_EQ(word, static_cast<uint32_t>(c.expectedReplyWord));
      // Nothing may follow the rights: the reply is exactly one 32-bit word.
      EXPECT_EQ(reply.miGetRemaining(), 0u);
    }
    // The answer's framing is the connection's: a handler of these sends nothing itself.
    EXPECT_TRUE(conversation.sentResults.empty());
    EXPECT_EQ(conversation.sentBlobs, 0);
    EXPECT_FALSE(conversation.quiet);
  }
}

// A row whose handler is withheld is refused, and the refusal names the peer.
TEST(HandlerConversation, AWithheldRowIsRefusedWithThePeerNamed) {
  RecordedConversation conversation;
  ControlHandlers::gvWithholdHandlerForTests(Op_SCClose, true);
  Blob args, reply;
  const HRESULT result = ControlHandlers::ghDispatch(conversation, Op_SCClose, args, reply);
  // The hook is static and outlives this conversation, so the handler is given back at once;
  // otherwise the last check here and later cases that dispatch Op_SCClose would be refused.
  ControlHandlers::gvWithholdHandlerForTests(Op_SCClose, false);
  EXPECT_EQ(result, E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(conversation.peerAsked, 1);
  // The same code on the same conversation now succeeds, which shows that the refusal came from
  // the withheld handler alone.
  EXPECT_EQ(ControlHandlers::ghDispatch(conversation, Op_SCClose, args, reply), S_OK);
}

}  // namespace
