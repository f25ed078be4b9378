#include "CommandLine.h"

#include "platform/Text.h"

CommandSwitch gseFindSwitch(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    std::string_view rest = line.substr(i + 1);
    if (plat::asciiIEquals(rest, "UnregServer")) return CommandSwitch::UnregServer;
    if (plat::asciiIEquals(rest, "RegServer")) return CommandSwitch::RegServer;
    if (plat::asciiIEquals(rest, "Service")) return CommandSwitch::Service;
  }
  return CommandSwitch::None;
}

std::string gzJoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    if (argv[i]) line += argv[i];
  }
  return line;
}
