#include "CommandLine.h"

#include "platform/CommandLine.h"
#include "platform/Text.h"

CommandSwitch gseFindSwitch(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    std::string_view rest = line.substr(i + 1);
    if (plat::asciiIEquals(rest, "UnregServer")) return CommandSwitch::UnregServer;
    if (plat::asciiIEquals(rest, "RegServer")) return CommandSwitch::RegServer;
    if (plat::asciiIEquals(rest, "Service")) return CommandSwitch::Service;
    if (plat::asciiIEquals(rest, "help") || plat::asciiIEquals(rest, "h") || rest == "?") return CommandSwitch::Help;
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

void gvPrintHelpAndExit() {
  static const plat::CommandHelp help{
      "CorvaneService",
      "CorvaneService [-RegServer | -UnregServer | -Service | -h]",
      "The Corvane file store's service program: it runs the server, or registers it as the\n"
      "system's service (the systemd unit corvane.service). Without a switch it runs the\n"
      "server in the foreground with its messages on the console, until Ctrl-C or SIGTERM.\n"
      "A switch counts only as the last thing on the line; '/' may stand for '-', letter\n"
      "case is free.",
      {
          {"-RegServer", "", "register the program as the system's service (its systemd unit)"},
          {"-UnregServer", "", "remove that registration"},
          {"-Service", "", "run as the service (what the unit starts)"},
      },
      "Environment: CORVANE_ROOT (state root, default /var/lib/corvane), CORVANE_UNIT_DIR\n"
      "(where -RegServer writes the unit, default /etc/systemd/system), CORVANE_CONSOLE_LOG\n"
      "(1: a -Service run echoes its messages on standard error, 0: it does not; default:\n"
      "when that is a terminal), CORVANE_SERVICE_BACKEND (systemd or pidfile: how\n"
      "-UnregServer reaches the running service).\n"
      "Exit status: 0, or 1 after a failure (its code is in the event log, cvevents).",
      "switches"};
  plat::printHelpAndExit(help, {});
}
