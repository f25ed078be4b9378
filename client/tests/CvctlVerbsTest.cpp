// cvctl's verbs against the control command table (protocol/ControlCommandTable.h), by
// running the tool: its help lists every verb of the table in the table's order with
// the row's operands, and the operand counts it takes are the rows'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlCommandTable.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

namespace {

using plat::testing::shellQuoted;

const std::string kCvctl = std::string(CV_BIN_DIR) + "/cvctl";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(CvctlVerbs, HelpListsEveryVerbOfTheTableInItsOrder) {
  std::vector<std::string> expected;
  for (const ControlCommand& row : ControlCommandTable::rows())
    if (row.verb && (expected.empty() || expected.back() != "verb " + std::string(row.verb)))
      expected.push_back("verb " + std::string(row.verb));
  std::vector<std::string> listed;
  for (const std::string& line :
       linesOf(plat::testing::outputOf("CORVANE_HELP_LIST=1 " + shellQuoted(kCvctl) + " --help")))
    if (line.rfind("verb ", 0) == 0) listed.push_back(line);
  EXPECT_EQ(listed, expected);
  ASSERT_GE(expected.size(), 28u);

  // Each entry of the help text: the verb and its operands, then what it does.
  const std::string help = plat::testing::outputOf(shellQuoted(kCvctl) + " --help");
  for (const ControlVerbHelp& entry : ControlCommandTable::verbHelp()) {
    const std::string head = "  " + entry.verb + (entry.operands.empty() ? "" : " " + entry.operands);
    EXPECT_TRUE(help.find("\n" + head + " ") != std::string::npos || help.find("\n" + head + "\n") != std::string::npos)
        << head;
    EXPECT_NE(help.find(entry.help + "\n"), std::string::npos) << entry.help;
  }
}

// One operand too few and one too many are usage errors (exit 2) before any connection
// is tried; the port is one nobody listens on.
TEST(CvctlVerbs, OperandCountsAreTheRows) {
  for (const ControlCommand& row : ControlCommandTable::rows()) {
    if (!row.verb) continue;
    const std::string verb = std::string(row.verb) + (row.sub ? " " + std::string(row.sub) : "");
    std::vector<int> wrong;
    if (row.minOperands > 0) wrong.push_back(row.minOperands - 1);
    if (row.maxOperands != ControlCommand::kAnyCount) wrong.push_back(row.maxOperands + 1);
    for (int n : wrong) {
      std::string operands;
      for (int i = 0; i < n; ++i) operands += " X" + std::to_string(i);
      std::string out;
      EXPECT_EQ(plat::testing::run(
                    shellQuoted(kCvctl) + " --port 1 --timeout 1 " + verb + operands + " 2>&1 </dev/null", &out),
                2)
          << verb << operands << ": " << out;
      const bool hint = n == 0 && (verb == "vaults" || verb == "folders");
      EXPECT_NE(
          out.find(hint ? verb + " needs a FOLDER" : "unknown command or wrong operands: " + std::string(row.verb)),
          std::string::npos)
          << verb << operands << ": " << out;
    }
  }
}

}  // namespace
