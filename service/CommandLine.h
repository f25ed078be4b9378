// The switches of the service program's command line.
#pragma once

#include <string>
#include <string_view>

enum class CommandSwitch {
  None,         // run in the foreground with the messages on the console
  UnregServer,  // remove the registration
  RegServer,    // register the program as the system's service
  Service,      // run as the service (what the service manager starts)
  Help,         // print the help and end (-h, --help, -?, /?)
};

// Searches the text from left to right for "-" and "/"; the text after such a character,
// up to the end of the text, is compared without regard to letter case with
// "UnregServer", "RegServer", "Service", and "help", "h" or "?" for the help. The first
// match decides, so a switch counts only when nothing (not even a blank) follows it.
CommandSwitch gseFindSwitch(std::string_view commandLine);

// The arguments after the program name joined by single blanks. The program path is left
// out: a POSIX path is full of "/", and a folder named like a switch must not act as one.
std::string gzJoinArguments(int argc, char** argv);

// Prints the program's help (its switches, environment and exit status) on standard
// output and ends the process with status 0, before anything is started or checked.
[[noreturn]] void gvPrintHelpAndExit();
