#pragma once
// The command-line modes of the configuration program ("/start", "/setup",
// "/setupsilent", the help) and what the program's name and version are. The modes do
// not check for another instance; they run and end with an exit code: the wizard's
// result (0, 1602 cancelled, 1603 failed), 0 for "/start", 2 for a command line that
// cannot be used (a password on it, an unreadable password file).
//
// A mode that changes the server (the service's start, the settings) first asks whether
// this account can make that change here, as the window does before it opens: "/start"
// goes through the privileged road (app/PrivilegedHelper.h), the setup writes the
// state root itself. One that cannot says why on standard error (and in a message box
// for "/setup") and ends with kExitNotPermitted, changing nothing; a "/start" whose
// service does not start says why and ends with kExitNotStarted. Nothing fails without
// words.
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "app/StartupCommand.h"
#include "app/WizardLibrary.h"

namespace gui::app {

inline constexpr int kExitUsage = 2;
// This account cannot make the mode's change on this computer (why: standard error).
inline constexpr int kExitNotPermitted = 4;
// "/start": the service did not start (why: standard error).
inline constexpr int kExitNotStarted = 5;

struct StartupEnvironment {
  WizardLibrary& wizard;
  // Starts the service without progress and without message boxes ("/start"): empty
  // when it runs, else why it does not.
  std::function<std::string()> startServiceQuietly;
  // The message language for the wizard.
  std::function<std::string()> language;
  std::ostream& out;  // the help
  std::ostream& err;  // why a command line cannot be used, why a mode cannot act
  // Why this account cannot make the change of `mode` here; empty when it can (none:
  // not asked). commandLineModeProblem() below in the program.
  std::function<std::string(Mode mode)> whyNot = {};
  // Where "/setup" also shows it (the wizard's windows); none for the other modes.
  Prompter* prompter = nullptr;
};

// Why this account cannot make the change of `mode` on the server of `helper`'s state
// root: for "/start", the window's start-up checks (the server's settings readable,
// StartupRefusal.h, then the privileged road, roadProblem of RoadCheck.h); for "/setup"
// and "/setupsilent", which write the state root themselves (its registry, its secret
// store and the root folder the service owns), a state root this account may not
// write: its owner is named and how to run the setup as that account. The road carries
// the dialogs' settings only, never the setup's hand-off. Empty when it can, and for
// the other modes.
class PrivilegedHelper;
struct RoadCheckEnvironment;
std::string commandLineModeProblem(Mode mode, const PrivilegedHelper& helper, const RoadCheckEnvironment& env);
// The setup's half: empty when this account may write the registry of `stateRoot` (or,
// not made yet, make it).
std::string setupWriteProblem(const std::string& stateRoot);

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
