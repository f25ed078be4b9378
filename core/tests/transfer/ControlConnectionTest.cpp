// The control connection against a running server, spoken by python3 from the bytes
// alone (control_peer.py): the opening, the rights check before and after a log-in,
// the framing of arguments, results and replies, the vault commands, the event log, the
// database-server bridge between connections, and the analysis conversation.
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace transfertest {
namespace {

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An automation text (int32 character count, UTF-16LE) as hexadecimal.
std::string textArg(const std::string& text) {
  std::vector<uint8_t> b;
  const std::u16string units = plat::utf8ToUtf16(text);
  const uint32_t n = static_cast<uint32_t>(units.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char16_t u : units) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return hexOf(b);
}

// One step of a peer program (JSON): a command with its argument bytes (hexadecimal)
// and any further fields of the step ("\"extra\":1" ...).
std::string cmd(int code, const std::string& args = "", const std::string& more = "") {
  return "{\"cmd\":" + std::to_string(code) + ",\"args\":\"" + args + "\"" + (more.empty() ? "" : "," + more) + "}";
}
const std::string kExpectClosed = "{\"expect_closed\":true}";

std::string program(const std::vector<std::string>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
  return out + "]";
}

std::string word(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(hr));
  return text;
}

class ControlConnection : public TransferTest {
 protected:
  std::string peerScript() const {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/control_peer.py";
  }
  // Runs the program on one control connection; the printed lines.
  std::vector<std::string> run(const std::vector<std::string>& steps) {
    const std::string out = plat::testing::outputOf("echo " + shellQuoted(program(steps)) + " | python3 " +
                                                    shellQuoted(peerScript()) + " " + std::to_string(port_) + " 2>&1");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

TEST_P(ControlConnection, OpensWithAPlainThenAnEncryptedZeroAndClosesOnRequest) {
  const auto lines = run({cmd(138), kExpectClosed});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "open 0 0");
  EXPECT_EQ(lines[1], "138 0 0 -");  // accepted, result 0, empty reply (count 0)
  EXPECT_EQ(lines[2], "closed");
}

// Before a log-in: commands without a right run; commands with a right or that need a
// log-in are refused without their argument blob being read (the next header follows
// directly); unassigned codes are accepted and answered E_ZLC_INVALID_OPERATION.
TEST_P(ControlConnection, RightsAreCheckedBeforeTheArgumentsAreRead) {
  const std::string notLoggedIn = word(E_KESH_NOT_LOGGED_IN);
  const std::string invalid = word(E_ZLC_INVALID_OPERATION);
  std::vector<std::string> steps;
  for (int code : {130, 132, 131, 117, 154, 139, 137, 160, 161, 158}) steps.push_back(cmd(code));
  for (int code : {119, 145, 171, 115}) steps.push_back(cmd(code));
  steps.push_back(cmd(123, textArg(kVault)));
  steps.push_back(cmd(123, textArg("Missing")));
  steps.push_back(cmd(134));
  const auto lines = run(steps);
  ASSERT_EQ(lines.size(), 18u) << ::testing::PrintToString(lines);
  size_t i = 1;
  for (int code : {130, 132, 131, 117, 154, 139, 137, 160, 161, 158})
    EXPECT_EQ(lines[i++], std::to_string(code) + " " + notLoggedIn);
  for (int code : {119, 145, 171, 115}) EXPECT_EQ(lines[i++], std::to_string(code) + " 0 " + invalid);
  EXPECT_EQ(lines[i++], "123 0 0 -");
  EXPECT_EQ(lines[i++], "123 0 1 -");  // S_FALSE: not negative, so a reply follows
  EXPECT_EQ(lines[i].substr(0, 8), "134 0 0 ");  // the server's name as a text
}

// A blob read past its end answers E_ZLC_UNKNOWN_ERROR without a reply; the connection
// goes on.
TEST_P(ControlConnection, ShortArgumentsAnswerUnknownErrorAndTheConnectionGoesOn) {
  const auto lines = run({cmd(123, "0500"), cmd(123, textArg(kVault))});
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "123 0 " + word(E_ZLC_UNKNOWN_ERROR));
  EXPECT_EQ(lines[2], "123 0 0 -");
}

// A refused command whose client sends the arguments anyway desynchronises the
// conversation: the server takes them for the next header and ends the conversation.
TEST_P(ControlConnection, ArgumentsAfterARefusalEndTheConversation) {
  const auto lines = run({cmd(130, textArg(kVault), "\"send_anyway\":true"), kExpectClosed});
  EXPECT_EQ(lines, (std::vector<std::string>{"open 0 0", "closed"}));
}

INSTANTIATE_TEST_SUITE_P(Current, ControlConnection, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
