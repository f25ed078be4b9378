/*
 * Decides where the installed program finds its tools and state, and which account it acts for. A
 * start through pkexec, or with real and effective ids that differ, counts as a run for another
 * account; confineWhenRunForAnotherAccount then fixes the state root and component folder to the
 * built-in paths, whatever CORVANE_ROOT says. callingAccount names the account behind such a start
 * for display.
 */
#include "platform/Installation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Accounts.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/StateRoot.h"

#ifndef CORVANE_INSTALLED_STATE_ROOT
#error "CORVANE_INSTALLED_STATE_ROOT comes from cmake/InstalledLayout.cmake"
#endif

namespace plat {

const char* const kInstalledStateRoot = CORVANE_INSTALLED_STATE_ROOT;
const char* const kInstalledLibraryFolder = CORVANE_INSTALLED_LIBRARY_FOLDER;
const char* const kInstalledToolFolder = CORVANE_INSTALLED_TOOL_FOLDER;

std::string toolPath(const std::string& name, const std::string& programDirectory) {
  std::string folder = programDirectory;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Compared as plain text, which is why trailing slashes are cut first: "<library folder>/" still
  // maps to the tool folder, while a program run from any other folder looks for its tools beside
  // itself.
  return (folder == kInstalledLibraryFolder ? std::string(kInstalledToolFolder) : folder) + "/" + name;
}

std::string toolPath(const std::string& name) { return toolPath(name, executableDirectory()); }

bool runsForAnotherAccount() {
  // Not secure_getenv: pkexec's environment is its own (it sets PKEXEC_UID and drops the
  // caller's), and a set-ID start is caught by the ids below.
  const char* pkexecUid = std::getenv("PKEXEC_UID");
  return (pkexecUid && *pkexecUid) || ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

std::string callingAccount() {
  uid_t uid = ::getuid();
  if (const char* pkexecUid = std::getenv("PKEXEC_UID"); pkexecUid && *pkexecUid) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(pkexecUid, &end, 10);
    // The number counts only when the whole text was read: "1000" replaces the real uid, "1000x"
    // stops at the x and leaves it.
    if (end && *end == '\0') uid = static_cast<uid_t>(value);
  }
  const std::string name = userNameOf(uid);
  return name.empty() ? "uid " + std::to_string(uid) : name;
}

void confineToInstallation(const std::string& stateRoot, const std::string& libraryFolder) {
  fixStateRoot(stateRoot);
  setComponentFolder(libraryFolder);
}

bool confineWhenRunForAnotherAccount() {
  if (!runsForAnotherAccount()) return false;
  if (const char* env = std::getenv("CORVANE_ROOT"); env && *env) {
    std::string named = env;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    // Only the message depends on this comparison; the confinement below happens either way.
    if (named != kInstalledStateRoot)
      std::fprintf(stderr, "%s: CORVANE_ROOT=%s is ignored: run for another account, the state root is %s\n",
                   baseName(executablePath()).c_str(), env, kInstalledStateRoot);
  }
  confineToInstallation(kInstalledStateRoot, kInstalledLibraryFolder);
  return true;
}

}  // namespace plat
