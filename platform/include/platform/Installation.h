// The installed layout's folders, and what a program run for another account trusts.
//
// The folders are compiled in (cmake/InstalledLayout.cmake: the packages' prefix, /usr):
// they are the one home of an installed program's paths. A program that runs from a
// build folder finds the others beside itself instead.
//
// A program run for another account. The configuration program's helper (cvguihelper)
// and cvbackup run as the service account through pkexec, for an administrator or for
// an account polkit allows one action. Their caller must not choose what they work on:
// started through pkexec (PKEXEC_UID set) or set-user- or set-group-ID (real and
// effective ids differ), such a program calls confineWhenRunForAnotherAccount() first
// thing, and from then on
//   - the state root is the installed one (plat::fixStateRoot): CORVANE_ROOT is ignored
//     (with a note on standard error) and --root refused unless it names that root;
//   - in-process components load only from the installed library folder
//     (plat::setComponentFolder), whatever a registry names.
// A program the caller starts directly, as its own account, keeps the ordinary rule
// (StateRoot.h): the tests run the helper that way on roots of their own.
#pragma once

#include <string>

namespace plat {

// The installed server's state root (/var/lib/corvane), the private folder of the
// service program, its libraries and components and the configuration program
// (/usr/lib/corvane), and the folder of the administrators' tools (/usr/bin).
extern const char* const kInstalledStateRoot;
extern const char* const kInstalledLibraryFolder;
extern const char* const kInstalledToolFolder;

// The administrators' tool `name` (cvbackup, cvreg, ...) for a program in
// `programDirectory` (default: this program's): in the installed tool folder for a
// program in the installed library folder (the configuration program; the polkit policy
// names the tools there), else beside the program (a build folder's bin/ holds every
// program).
std::string toolPath(const std::string& name, const std::string& programDirectory);
std::string toolPath(const std::string& name);

// Whether this process runs for an account other than its own: PKEXEC_UID is set, or
// the real and effective user or group ids differ.
bool runsForAnotherAccount();

// The account this process works for, for the event log's "who": the caller's account
// when run through pkexec (PKEXEC_UID), else the real user's; "uid N" for an id the
// account database does not know.
std::string callingAccount();

// When runsForAnotherAccount(): confineToInstallation() with the installed folders, a
// note on standard error when CORVANE_ROOT names another root; true when confined.
// Call it before the command line is read.
bool confineWhenRunForAnotherAccount();
// The confinement itself: the state root fixed to `stateRoot`, components only from
// `libraryFolder`. (Tests name folders of their own.)
void confineToInstallation(const std::string& stateRoot, const std::string& libraryFolder);

}  // namespace plat
