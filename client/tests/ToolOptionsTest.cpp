// The connection options the three client tools share: what each line sets, and the
// values refused with the reason the tools print.
#include "ToolOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok = false;
  std::string problem;
  cvclient::ClientOptions options;
};

// Runs the words through the real parser with the shared connection options, which write into
// p.options. The words are taken by value because "tool" is inserted in front as argv[0], so
// parse({"--port", "1"}) passes an argc of 3.
Parsed parse(std::vector<std::string> words) {
  Parsed p;
  words.insert(words.begin(), "tool");
  std::vector<char*> argv;
  // These pointers go into the strings of `words`, so the insertion has to come first: changing
  // the vector afterwards could leave them dangling.
  for (std::string& w : words) argv.push_back(w.data());
  // As in main's argv, a null pointer follows the last word; argc is taken from words.size() and
  // does not count it.
  argv.push_back(nullptr);
  std::vector<std::string> operands;
  p.ok = plat::parseCommandLine(static_cast<int>(words.size()), argv.data(), cvclient::gaConnectionOptions(p.options),
                                plat::OperandOrder::Anywhere, operands, p.problem);
  return p;
}

TEST(ToolOptions, EachLineSetsItsOption) {
  const Parsed p = parse({"--host", "peer.example", "--port", "3131", "--timeout", "7", "--old-crypt", "--aes128"});
  ASSERT_TRUE(p.ok) << p.problem;
  EXPECT_EQ(p.options.host, "peer.example");
  EXPECT_EQ(p.options.port, 3131);
  EXPECT_EQ(p.options.timeoutSeconds, 7);
  EXPECT_TRUE(p.options.useOldCrypt);
  EXPECT_EQ(p.options.aesKeyBits, 128);
  const Parsed none = parse({});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.options.port, 0);  // the tool refuses a missing port
  // Compared with a default-constructed ClientOptions, so a changed default timeout does not break
  // this test.
  EXPECT_EQ(none.options.timeoutSeconds, cvclient::ClientOptions{}.timeoutSeconds);
  EXPECT_FALSE(none.options.useOldCrypt);
  EXPECT_EQ(none.options.aesKeyBits, 256);
}

TEST(ToolOptions, ValuesOutOfRangeAreRefused) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    const char* problem;
  };
  // Each range is tried at both ends and one step outside: ports 1 and 65535 pass, 0 and 65536 do
  // not. "30x" and "" cover trailing text and an empty value.
  const std::vector<Case> cases = {
      {{"--port", "1"}, true, ""},
      {{"--port", "65535"}, true, ""},
      {{"--port", "0"}, false, "--port needs a port number"},
      {{"--port", "65536"}, false, "--port needs a port number"},
      {{"--port", "30x"}, false, "--port needs a port number"},
      {{"--port", ""}, false, "--port needs a port number"},
      {{"--timeout", "86400"}, true, ""},
      {{"--timeout", "0"}, false, "--timeout needs seconds (1-86400)"},
      {{"--timeout", "-1"}, false, "--timeout needs seconds (1-86400)"},
      {{"--timeout", "86401"}, false, "--timeout needs seconds (1-86400)"},
  };
  for (const Case& c : cases) {
    // Names the failing row; every row therefore needs at least two words.
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.ok, c.ok) << p.problem;
    if (!c.ok) {
      // A substring match, so the parser may put more text around the reason.
      EXPECT_NE(p.problem.find(c.problem), std::string::npos) << p.problem;
    }
  }
}

}  // namespace
