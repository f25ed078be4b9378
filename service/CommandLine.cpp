#include "CommandLine.h"

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

CommandSwitch gseFindSwitch(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    std::string_view rest = line.substr(i + 1);
    if (equalsNoCase(rest, "UnregServer")) return CommandSwitch::UnregServer;
    if (equalsNoCase(rest, "RegServer")) return CommandSwitch::RegServer;
    if (equalsNoCase(rest, "Service")) return CommandSwitch::Service;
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
