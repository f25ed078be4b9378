#pragma once
// The configuration program's command line: the tokenizer (blanks and tabs separate,
// double quotes keep blanks together) and the choice of mode.
//
//   CorvaneGUI                 the tray and the main window
//   CorvaneGUI /start          starts the service, shows nothing, ends
//   CorvaneGUI /setup          the setup wizard, then the live settings and a start
//   CorvaneGUI /setupsilent [/data DIR] [/sqllogin NAME] [/adminpwdfile FILE] [/sqlpwdfile FILE]
//                              the silent installation
//   CorvaneGUI --help          the help text
//
// Switches compare without regard to case; a value switch takes the next token whatever
// it is, and one at the very end keeps an empty value; other tokens are skipped.
// Passwords never come on the command line, where every local user reads them
// (/proc/<pid>/cmdline, ps): "/adminpwd TEXT" and "/sqlpwd TEXT" are refused with a
// message; an empty value (the switch at the very end) carries no secret and is taken.
// "/adminpwdfile FILE" and "/sqlpwdfile FILE" name a file of mode 0600 (or stricter)
// whose first line is the password, or "-" for a line of standard input (the Admin's
// before the SQL login's when both come from there).
#include <string>
#include <vector>

namespace gui::app {

// The next token of `text` from `pos` (moved past it); false at the end of the text.
bool nextToken(const std::string& text, size_t& pos, std::string& token);
// Every token of `text`.
std::vector<std::string> tokenize(const std::string& text);
// A token of an argument vector: double quotes at its two ends are removed, as the
// tokenizer removes them.
std::string argumentToken(const std::string& arg);

enum class Mode { Normal, Start, Setup, SetupSilent, Help, Refused };

struct StartupCommand {
  Mode mode = Mode::Normal;
  // SetupSilent: the values as given (empty: not given).
  std::string dataFolder;
  std::string sqlLogin;
  std::string adminPasswordFile;  // "-": standard input
  std::string sqlPasswordFile;
  // An empty password given on the command line ("/adminpwd" or "/sqlpwd" last).
  // Refused: why the line cannot be used (a password on it).
  std::string problem;
};

// The mode of a command line whose first token is the program.
StartupCommand parseStartupCommand(const std::vector<std::string>& tokens);

}  // namespace gui::app
