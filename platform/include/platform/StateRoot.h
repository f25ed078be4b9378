// The machine's state root: where the registry, the secrets and the event log live.
#pragma once

#include <string>

namespace plat {

// $CORVANE_ROOT, default "/var/lib/corvane". Created (0755) on first use.
std::string stateRoot();
// Overrides the state root for this process (tests give each case its own root).
// An empty text returns to the environment's choice.
void setStateRoot(const std::string& path);

}  // namespace plat
