// The tools' command-line parser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/ProgressLine.h"
#include "platform/StateRoot.h"

namespace {

// Feeds fixed inputs to the command-line parser, to two readers of secrets and to the makers of
// help and progress texts, and compares what comes back. For the parser, parse() turns a list of
// words into an argv and an option table whose actions write into the Parsed it returns, so one
// row can check result, operands and values together. The secret readers get a pipe or real files
// with chosen modes, and a refusal must give a reason. The --root option changes state of the
// whole process, which its test clears again.
struct Parsed {
  bool ok = false;
  std::vector<std::string> operands;
  std::string problem;
  std::string log;
  bool follow = false;
};

// Takes the words by value because it puts a program name in front of them, as main() gets it, and
// gives out writable pointers into them. {"-lD"} becomes an argv of "tool", "-lD" and a closing
// null, with a count of 2.
Parsed parse(std::vector<std::string> args, plat::OperandOrder order) {
  Parsed p;
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  // The pointers are taken after the insert, since that may move the strings and leave earlier
  // pointers dangling.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<plat::CommandOption> options{
      plat::stateRootOption(),
      {"log", 'l', true, plat::keepsText(p.log)},
      {"follow", 'f', false, plat::setsFlag(p.follow)},
      {"still", 0, false, plat::setsFlag(p.follow, false)},
  };
  p.ok = plat::parseCommandLine(static_cast<int>(args.size()), argv.data(), options, order, p.operands, p.problem);
  return p;
}

TEST(ToolCommandLine, OptionsValuesAndOperands) {
  using plat::OperandOrder;
  // For a row with ok false only the result and a non-empty problem are checked. OptionsFirst ends
  // the options at the first operand: {"-f", "query", "--log", "E"} sets follow and leaves --log
  // and E as operands, where Anywhere would still read them as an option. After "--" even -f is an
  // operand.
  struct Case {
    std::vector<std::string> args;
    OperandOrder order;
    bool ok;
    std::vector<std::string> operands;
    std::string log;
    bool follow;
  } cases[] = {
      {{"--log", "A", "x"}, OperandOrder::Anywhere, true, {"x"}, "A", false},
      {{"--log=B", "-f", "x", "y"}, OperandOrder::Anywhere, true, {"x", "y"}, "B", true},
      {{"x", "-l", "C", "--follow"}, OperandOrder::Anywhere, true, {"x"}, "C", true},
      {{"-lD"}, OperandOrder::Anywhere, true, {}, "D", false},
      {{"query", "KEY", "-f", "/v"}, OperandOrder::OptionsFirst, true, {"query", "KEY", "-f", "/v"}, "", false},
      {{"-f", "query", "--log", "E"}, OperandOrder::OptionsFirst, true, {"query", "--log", "E"}, "", true},
      {{"--", "-f"}, OperandOrder::Anywhere, true, {"-f"}, "", false},
      {{"--bogus"}, OperandOrder::Anywhere, false, {}, "", false},
      {{"-z"}, OperandOrder::Anywhere, false, {}, "", false},
      {{"--log"}, OperandOrder::Anywhere, false, {}, "", false},
      {{"-l"}, OperandOrder::Anywhere, false, {}, "", false},
      {{"--follow=yes"}, OperandOrder::Anywhere, false, {}, "", false},
      // A switch that clears what an earlier one set: the last one given wins.
      {{"-f", "--still"}, OperandOrder::Anywhere, true, {}, "", false},
      {{"--still", "-f"}, OperandOrder::Anywhere, true, {}, "", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Parsed p = parse(c.args, c.order);
    EXPECT_EQ(p.ok, c.ok) << shown << p.problem;
    if (!c.ok) {
      EXPECT_FALSE(p.problem.empty()) << shown;
      continue;
    }
    EXPECT_EQ(p.operands, c.operands) << shown;
    EXPECT_EQ(p.log, c.log) << shown;
    EXPECT_EQ(p.follow, c.follow) << shown;
  }
}

TEST(ToolCommandLine, RootOptionSetsTheStateRootAndRefusesAnEmptyFolder) {
  Parsed p = parse({"--root", "/tmp/cv-root-option"}, plat::OperandOrder::Anywhere);
  EXPECT_TRUE(p.ok) << p.problem;
  EXPECT_EQ(plat::stateRoot(), "/tmp/cv-root-option");
  plat::setStateRoot({});
  ::rmdir("/tmp/cv-root-option");
  // An empty value after "=" is not the same as a missing one, as in a bare --log; the refusal
  // must name the option and speak of a folder.
  p = parse({"--root="}, plat::OperandOrder::Anywhere);
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.problem.find("--root"), std::string::npos) << p.problem;
  EXPECT_NE(p.problem.find("folder"), std::string::npos) << p.problem;
}

}  // namespace

// The reader must take no byte past the line feed, since a pipe cannot be rewound: from "pw
// 1\nnext line\n" the secret is "pw 1" and 10 bytes are left for the next read.
TEST(ToolCommandLine, SecretLineIsReadFromADescriptorUpToItsLineFeed) {
  struct Case {
    std::string input;
    bool ok;
    std::string secret;
    std::string rest;
  };
  // The end of the input closes a line as a line feed does, and a lone line feed is an empty
  // secret. No input at all is a failure, as is a line of 5000 characters.
  const Case cases[] = {
      {"pw 1\nnext line\n", true, "pw 1", "next line\n"},
      {"crlf\r\n", true, "crlf", ""},
      {"no line feed", true, "no line feed", ""},
      {"\n", true, "", ""},
      {"", false, "", ""},
      {std::string(5000, 'x') + "\n", false, "", ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    // Starts out filled, so that the check after a failure shows that the reader emptied it.
    std::string secret = "old", problem;
    EXPECT_EQ(plat::readSecretLine(fds[0], "unused: ", secret, problem), c.ok) << c.input.substr(0, 20);
    if (c.ok) {
      EXPECT_EQ(secret, c.secret);
      std::string rest(64, '\0');
      const ssize_t n = ::read(fds[0], rest.data(), rest.size());
      EXPECT_EQ(rest.substr(0, n < 0 ? 0 : static_cast<size_t>(n)), c.rest);
    } else {
      EXPECT_TRUE(secret.empty());
      EXPECT_FALSE(problem.empty());
      EXPECT_EQ(problem.find("xxx"), std::string::npos);
    }
    ::close(fds[0]);
  }
}

namespace {

// The help text is made from the table: every option with its value's name and text,
// then -h, --help; the verbs under their heading.
TEST(ToolCommandLine, HelpTextListsEveryOptionAndVerbOfTheTable) {
  const std::vector<plat::CommandOption> options = {
      {"port", 'p', true, nullptr, "PORT", "the server's port"},
      {"quiet", 0, false, nullptr, nullptr, "say less"},
      {"a-rather-long-option-name", 0, true, nullptr, "VALUE", "its text on the next line"},
  };
  plat::CommandHelp help{"tool", "tool [options] VERB", "Does things.", {{"go", "WHERE", "goes there"}}, "Exit 0."};
  help.verbsHeading = "commands";
  // The texts start 30 characters in; the long option with its value takes 39, so its text moves
  // to the next line.
  EXPECT_EQ(plat::helpText(help, options),
            "usage: tool [options] VERB\n"
            "\n"
            "Does things.\n"
            "\n"
            "commands:\n"
            "  go WHERE                    goes there\n"
            "\n"
            "options:\n"
            "  -p, --port PORT             the server's port\n"
            "      --quiet                 say less\n"
            "      --a-rather-long-option-name VALUE\n"
            "                              its text on the next line\n"
            "  -h, --help                  print this help and exit\n"
            "\n"
            "Exit 0.\n");
}

// The progress texts: bytes with size, share, rate and time left; steps likewise.
TEST(ToolCommandLine, ProgressTextsSayAmountRateAndTimeLeft) {
  // 512 MiB in 2 s is 256 MiB/s, and the 1536 MiB still to go take 6 s.
  EXPECT_EQ(plat::ProgressLine::bytesText("add", 512ll << 20, 2048ll << 20, 2.0),
            "add: 512.0 MiB of 2.0 GiB (25%), 256.0 MiB/s, 0:06 left");
  // Without a total (-1) there is no share, and with no time passed no rate, so only the amount is
  // left.
  EXPECT_EQ(plat::ProgressLine::bytesText("get", 1000, -1, 0), "get: 1000 B");
  EXPECT_EQ(plat::ProgressLine::stepsText("analysing", 4, 16, 8.0), "analysing: step 4 of 16 (25%), 0:24 left");
  EXPECT_EQ(plat::ProgressLine::bytesText("add", 3ll << 30, 3ll << 30, 3600.0),
            "add: 3.0 GiB of 3.0 GiB (100%), 0.9 MiB/s, 0:00 left");
}

}  // namespace

namespace {

// A secret file is read only when it is a file of this user that no one else may read;
// a link is not followed. The reason never holds the secret.
TEST(ToolCommandLine, PrivateSecretFileMustBeOnlyTheOwners) {
  char folder[] = "/tmp/cvsecret-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  // The mode is set by chmod() and not left to the creation of the file, where the umask would
  // take bits out of it.
  auto write = [&](const std::string& name, mode_t mode) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("hidden words\nsecond\n", f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string own = write("own", 0600), readOnly = write("readonly", 0400), group = write("group", 0640),
                    world = write("world", 0604);
  // The link's target is accepted under its own name, so only the link itself can be the cause of
  // the refusal.
  ASSERT_EQ(::symlink(own.c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{own, true},    {readOnly, true},       {group, false},
                        {world, false}, {dir + "/link", false}, {dir + "/none", false},
                        {dir, false}};
  for (const Case& c : cases) {
    std::string secret, problem;
    EXPECT_EQ(plat::readPrivateSecretFile(c.path, secret, problem), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(secret, "hidden words");
    } else {
      EXPECT_FALSE(problem.empty()) << c.path;
      EXPECT_EQ(problem.find("hidden"), std::string::npos);
    }
  }
  for (const char* name : {"own", "readonly", "group", "world", "link"}) ::unlink((dir + "/" + name).c_str());
  ::rmdir(folder);
}

}  // namespace
