/*
 * Checks how a command line selects what the program does: gzJoinArguments leaves out argv[0] and
 * joins the rest with blanks, and gseFindSwitch looks in that text for a '-' or '/' whose whole
 * remainder, in either letter case, is a known switch.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, SwitchAtTheEndOfTheLineDecides) {
  EXPECT_EQ(gseFindSwitch("-Service"), CommandSwitch::Service);
  EXPECT_EQ(gseFindSwitch("/service"), CommandSwitch::Service);
  EXPECT_EQ(gseFindSwitch("-RegServer"), CommandSwitch::RegServer);
  EXPECT_EQ(gseFindSwitch("/REGSERVER"), CommandSwitch::RegServer);
  EXPECT_EQ(gseFindSwitch("-UnregServer"), CommandSwitch::UnregServer);
  EXPECT_EQ(gseFindSwitch("/unregserver"), CommandSwitch::UnregServer);
}

TEST(CommandLine, ABlankOrAFurtherArgumentAfterTheSwitchRunsTheProgram) {
  EXPECT_EQ(gseFindSwitch("-Service "), CommandSwitch::None);
  EXPECT_EQ(gseFindSwitch("-Service extra"), CommandSwitch::None);
  // The remainders tried are "RegServer -x" and "x"; neither is a switch as a whole.
  EXPECT_EQ(gseFindSwitch("-RegServer -x"), CommandSwitch::None);
  EXPECT_EQ(gseFindSwitch(""), CommandSwitch::None);
  EXPECT_EQ(gseFindSwitch("Service"), CommandSwitch::None);
}

TEST(CommandLine, HelpSwitchesAskForTheHelp) {
  // In "-Service --help" the first dash leaves "Service --help", which matches nothing, so the
  // later help switch wins.
  for (const char* line : {"-h", "--help", "-HELP", "/?", "-?", "/h", "-Service --help"})
    EXPECT_EQ(gseFindSwitch(line), CommandSwitch::Help) << line;
  for (const char* line : {"-h ", "--help x", "-hh", "help"})
    EXPECT_EQ(gseFindSwitch(line), CommandSwitch::None) << line;
}

// The result equals that of an empty line, so callers can't tell the two apart.
TEST(CommandLine, EmbeddingIsNoSwitch) { EXPECT_EQ(gseFindSwitch("-Embedding"), CommandSwitch::None); }

TEST(CommandLine, TheSearchGoesOnAfterEachNonMatchingPosition) {
  // "b/c -Service" and "c -Service" fail before "Service" matches.
  EXPECT_EQ(gseFindSwitch("a-b/c -Service"), CommandSwitch::Service);
  EXPECT_EQ(gseFindSwitch("--Service"), CommandSwitch::Service);
  EXPECT_EQ(gseFindSwitch("-x -UnregServer"), CommandSwitch::UnregServer);
  // "UnregServer" ends in "RegServer", but the first matching position decides.
  EXPECT_EQ(gseFindSwitch("-x /UnregServer"), CommandSwitch::UnregServer);
}

TEST(CommandLine, TheProgramPathIsNotSearched) {
  // The path ends in "/Service", which would match as a switch if argv[0] were joined in.
  char prog[] = "/opt/x/Service";
  char arg[] = "-Embedding";
  char* argv1[] = {prog, nullptr};
  EXPECT_EQ(gzJoinArguments(1, argv1), "");
  EXPECT_EQ(gseFindSwitch(gzJoinArguments(1, argv1)), CommandSwitch::None);
  char* argv2[] = {prog, arg, nullptr};
  EXPECT_EQ(gzJoinArguments(2, argv2), "-Embedding");
  char a[] = "-x";
  char b[] = "-Service";
  char* argv3[] = {prog, a, b, nullptr};
  EXPECT_EQ(gzJoinArguments(3, argv3), "-x -Service");
  EXPECT_EQ(gseFindSwitch(gzJoinArguments(3, argv3)), CommandSwitch::Service);
}
