#pragma once
// The start-up check of the configuration program: may this user change the server,
// directly or through the privileged road (PrivilegedHelper.h)? Asked before the main
// window opens, so a user who can change nothing is told once, plainly, what to do,
// instead of meeting one failing dialog after another.
//
// The road is usable when the helper program is there and, with the default launcher,
// pkexec is installed, the polkit policy is installed and polkit does not refuse this
// user the registry action (pkcheck without interaction: "yes" or "after a password"
// both count). Reading the settings is not enough: an account that may only read them
// gets the same answer as one that may not read them. Through pkexec the helper works on
// the installed state root only, so another account's state root elsewhere (a root of
// ./scripts/run.sh's kind given to a service account) is told as such: the program
// changes it only when run as that account.
#include <functional>
#include <string>

#include "platform/Installation.h"

namespace gui::app {

class PrivilegedHelper;

// The polkit action the check asks about and the policy file that declares the actions
// (installed with the package, see packaging/).
inline constexpr const char* kRoadRegistryAction = "org.corvane.config.registry";
inline constexpr const char* kRoadPolicyFile = "/usr/share/polkit-1/actions/org.corvane.config.policy";

// Polkit's answer for this process and `action`: 0 allowed, 1 refused, 2 allowed after
// authentication, -1 unknown (no pkcheck). The default runs pkcheck; tests name another
// (a hook).
using RoadAuthority = std::function<int(const std::string& action)>;
int pkcheckAuthority(const std::string& action);

struct RoadCheckEnvironment {
  std::string helperProgram;  // cvguihelper's path
  std::string policyFile = kRoadPolicyFile;
  bool defaultLauncher = true;  // pkexec; false when a test names a launcher
  // The one state root the helper serves when pkexec runs it (platform/Installation.h).
  std::string installedStateRoot = plat::kInstalledStateRoot;
  RoadAuthority authority = pkcheckAuthority;
};

// Through pkexec the helper serves `installedStateRoot` alone: empty when `stateRoot` is
// that folder (links resolved), else why the program cannot change it and what to do
// (the owner of its registry named).
std::string foreignStateRootProblem(const std::string& stateRoot, const std::string& installedStateRoot);

// Empty when this user may change the server; else the message to show (why, and what
// to do), in one text.
std::string roadProblem(const PrivilegedHelper& helper, const RoadCheckEnvironment& env);

}  // namespace gui::app
