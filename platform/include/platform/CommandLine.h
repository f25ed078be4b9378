// Command lines of the administrators' tools, parsed with getopt_long: "--name VALUE",
// "--name=VALUE" and "-x VALUE" alike, so every tool takes its options the same way.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat {

struct CommandOption {
  const char* name;  // the long name, without "--"
  char shortName;    // 0 when the option has no one-letter form
  bool hasValue;
  // Takes the value (empty for an option without one); false refuses it, with the
  // reason in `problem`.
  std::function<bool(const std::string& value, std::string& problem)> take;
  // For the help text: the value's placeholder ("FILE"; "VALUE" when none is given)
  // and what the option does, one line. Every option of a tool with help has a text.
  const char* valueName = nullptr;
  const char* help = nullptr;
};

// The takers most options want: a switch that sets `target` to `value`, and a value kept as
// it is given.
std::function<bool(const std::string&, std::string&)> setsFlag(bool& target, bool value = true);
std::function<bool(const std::string&, std::string&)> keepsText(std::string& target);

// A verb (command) of a tool, for its help text: its name, what follows it, what it
// does.
struct CommandVerb {
  const char* name;
  const char* operands;
  const char* help;
};

// What a tool's --help prints besides its options.
struct CommandHelp {
  const char* program;
  const char* usage;    // the usage lines after "usage: " (line feeds allowed)
  const char* summary;  // what the program does, a paragraph
  std::vector<CommandVerb> verbs;
  const char* notes = nullptr;         // further paragraphs: where passwords come from, exit status
  const char* verbsHeading = "verbs";  // what the verbs are called ("switches")
};

// The help text: usage, summary, the verbs, every option of `options` in table order
// followed by "-h, --help", then the notes.
std::string helpText(const CommandHelp& help, const std::vector<CommandOption>& options);

// Prints the help of a tool on standard output and ends the process with status 0.
// With the environment variable CORVANE_HELP_LIST set it prints, in place of the text,
// one line per option ("--name", then "-x" for its one-letter form) and per verb
// ("verb NAME"): the list the tests hold the help text and the manual page against.
[[noreturn]] void printHelpAndExit(const CommandHelp& help, const std::vector<CommandOption>& options);

// "--root DIR": the machine state root for this process (default: the rule of
// platform/StateRoot.h). An empty folder name is refused.
CommandOption stateRootOption();

enum class OperandOrder {
  Anywhere,      // options and operands may be mixed
  OptionsFirst,  // everything from the first operand on is left to the tool's own syntax
};

// Parses argv[1..]. The operands go to `operands`; false with a one-line reason in
// `problem` on an unknown option, a missing value or a value an option refuses.
bool parseCommandLine(int argc, char** argv, const std::vector<CommandOption>& options, OperandOrder order,
                      std::vector<std::string>& operands, std::string& problem);

// The same with "--help" and "-h" added: either one, anywhere before the operands that
// OptionsFirst leaves alone, prints the help and ends the process with status 0 (see
// printHelpAndExit) once the rest of the line has parsed; a line that does not parse is
// refused as without them. `options` must not use either name.
bool parseCommandLine(int argc, char** argv, const std::vector<CommandOption>& options, OperandOrder order,
                      std::vector<std::string>& operands, std::string& problem, const CommandHelp& help);

// A secret (a password) for a tool, never from its command line: the first line of the
// open descriptor `fd` (read up to the line feed and no further), or, when fd is
// negative, one line typed on the controlling terminal with echo off after `prompt`.
// The line end is removed. False with a one-line reason in `problem` (which never
// holds the secret) when nothing can be read or the line is longer than 4096 bytes.
bool readSecretLine(int fd, const std::string& prompt, std::string& secret, std::string& problem);

// A secret from a file that only its owner reads: the first line of `path` (a regular
// file of this user's with no rights for group or others, opened without following a
// symbolic link), or of standard input when `path` is "-". False with a one-line reason
// in `problem` (never the secret) otherwise.
bool readPrivateSecretFile(const std::string& path, std::string& secret, std::string& problem);

}  // namespace plat
