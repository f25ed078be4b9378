#pragma once
// The command-line modes of the configuration program ("/start", "/setup",
// "/setupsilent", the help) and what the program's name and version are. The modes do
// not check for another instance or the user's rights; they run and end with an exit
// code: the wizard's result (0, 1602 cancelled, 1603 failed), 0 for "/start", 2 for a
// command line that cannot be used (a password on it, an unreadable password file).
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "app/StartupCommand.h"
#include "app/WizardLibrary.h"

namespace gui::app {

inline constexpr int kExitUsage = 2;

struct StartupEnvironment {
  WizardLibrary& wizard;
  // Starts the service without progress and without messages ("/start").
  std::function<void()> startServiceQuietly;
  // The message language for the wizard.
  std::function<std::string()> language;
  std::ostream& out;  // the help
  std::ostream& err;  // why a command line cannot be used
};

// The exit code of a command-line mode; nothing for the normal start.
std::optional<int> runCommandLineMode(const StartupCommand& command, StartupEnvironment& env);

// The process's exit status for a mode's result. A status holds 8 bits on this system,
// so the wizard's 1602 (cancelled) and 1603 (failed) end the process as 66 and 67, their
// low byte, which is what the shell shows anyway; every other result is kept when it fits
// and is 1 otherwise.
int exitStatusOf(int result);

// The help text of "--help".
std::string helpText();

// The product's display name: the product key's default value of the local machine,
// else of the current user, else `fallback`.
std::string productName(const std::string& fallback = "QUILLMONT TARQ");
// The data folder the setup wizard proposes for the archives: "Data" in the product
// key's "Location" when an installation set one, else the state root's "vaults" (the
// folder the service account owns, where ./scripts/run.sh puts the archives too).
std::string defaultDataFolder();

// "34.2", the version the About box shows.
std::string versionText();

}  // namespace gui::app
