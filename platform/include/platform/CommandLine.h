// Command lines of the administrators' tools, parsed with getopt_long: "--name VALUE",
// "--name=VALUE" and "-x VALUE" alike, so every tool takes its options the same way.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat {

struct CommandOption {
  const char* name;        // the long name, without "--"
  char shortName;          // 0 when the option has no one-letter form
  bool hasValue;
  // Takes the value (empty for an option without one); false refuses it, with the
  // reason in `problem`.
  std::function<bool(const std::string& value, std::string& problem)> take;
};

// "--root DIR": the machine state root for this process (default: the rule of
// platform/StateRoot.h). An empty folder name is refused.
CommandOption stateRootOption();

enum class OperandOrder {
  Anywhere,       // options and operands may be mixed
  OptionsFirst,   // everything from the first operand on is left to the tool's own syntax
};

// Parses argv[1..]. The operands go to `operands`; false with a one-line reason in
// `problem` on an unknown option, a missing value or a value an option refuses.
bool parseCommandLine(int argc, char** argv, const std::vector<CommandOption>& options, OperandOrder order,
                      std::vector<std::string>& operands, std::string& problem);

// A secret (a password) for a tool, never from its command line: the first line of the
// open descriptor `fd` (read up to the line feed and no further), or, when fd is
// negative, one line typed on the controlling terminal with echo off after `prompt`.
// The line end is removed. False with a one-line reason in `problem` (which never
// holds the secret) when nothing can be read or the line is longer than 4096 bytes.
bool readSecretLine(int fd, const std::string& prompt, std::string& secret, std::string& problem);

}  // namespace plat
