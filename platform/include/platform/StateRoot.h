// The machine's state root: where the registry, the secrets and the event log live.
#pragma once

#include <string>

namespace plat {

// Where the state root of a process comes from, first match wins:
//   Override     setStateRoot() (a tool's --root, a test's own root);
//   Environment  $CORVANE_ROOT;
//   Checkout     <checkout>/state, for a program that runs from a build folder of a
//                checkout (its own file is <checkout>/build*/bin/<name> and
//                <checkout>/scripts/run.sh is there): the root ./scripts/run.sh gives
//                the server of that checkout, so its tools find that server's settings;
//   Default      /var/lib/corvane (an installed server's root).
enum class StateRootSource { Override, Environment, Checkout, Default };

struct StateRootChoice {
  std::string path;  // without a trailing "/"
  StateRootSource source = StateRootSource::Default;
};

// The rule above, applied; creates nothing.
StateRootChoice chooseStateRoot();
// The Checkout rule alone for a program in `programDirectory`: <checkout>/state, or empty
// when that folder is no build folder's bin/ of a checkout.
std::string checkoutStateRoot(const std::string& programDirectory);
// The chosen root and, in brackets, why it was chosen, for a tool's message when the
// root holds nothing it needs, e.g. "/srv/x/state (this checkout's state folder)".
std::string stateRootDescription();
// One line for the tools' --help texts: how the root is chosen.
extern const char* const kStateRootRule;

// The chosen root, created (0755) when it is not there yet: for writers.
std::string stateRoot();
// For a file or folder a store makes in the state root: when this process runs as the
// superuser and the state root belongs to another account (the service's), gives `path`
// that account and group, so the service can still open what an administrator's tool
// made as root (the store's files are private to their owner). Nothing otherwise. 0 or
// the errno of the change.
int giveToStateRootOwner(const std::string& path);
// Overrides the state root for this process (tests give each case its own root).
// An empty text returns to the rule's choice.
void setStateRoot(const std::string& path);

}  // namespace plat
