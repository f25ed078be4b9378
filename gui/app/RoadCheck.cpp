/*
 * Finds out, without changing anything, why this account could not change the server, and returns
 * the reason as text for the user, empty when nothing is found to stand in the way. roadProblem
 * goes from file tests to the polkit question and stops at the first failure, so the message names
 * one obstacle. It uses foreignStateRootProblem for the state root and asks polkit through
 * env.authority, which is pkcheckAuthority by default.
 */
#include "app/RoadCheck.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include "app/PrivilegedHelper.h"
#include "platform/FolderTree.h"

namespace gui::app {

namespace {

constexpr const char* kPkcheck = "/usr/bin/pkcheck";
constexpr int kPkcheckTimeoutMs = 20000;

const char* const kCannot = "This account may not change the Corvane server on this computer.\n\n";

}  // namespace

int pkcheckAuthority(const std::string& action) {
  if (::access(kPkcheck, X_OK) != 0) return -1;
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QString::fromUtf8(kPkcheck), {QStringLiteral("--action-id"), QString::fromStdString(action),
                                              QStringLiteral("--process"), QString::number(::getpid())});
  // waitForFinished gives false when pkcheck could not start as well as when 20 seconds pass; both
  // of these, and a crash, become -1, unknown.
  if (!process.waitForFinished(kPkcheckTimeoutMs) || process.exitStatus() != QProcess::NormalExit) return -1;
  // pkcheck: 0 authorized, 1 not authorized, 2 authorized after a challenge.
  switch (process.exitCode()) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return -1;
  }
}

std::string foreignStateRootProblem(const std::string& stateRoot, const std::string& installedStateRoot) {
  // Both sides are resolved, so a link to the installed root counts as that root.
  if (plat::resolvedPath(stateRoot) == plat::resolvedPath(installedStateRoot)) return {};
  struct stat st {};
  std::string owner = "another account";
  if (::stat((stateRoot + "/registry.db").c_str(), &st) == 0) {
    const passwd* pw = ::getpwuid(st.st_uid);
    // An account id without a passwd entry, such as 1234, is shown as the number; if registry.db
    // cannot be examined, the words "another account" stay.
    owner = pw ? pw->pw_name : std::to_string(st.st_uid);
  }
  return std::string(kCannot) + "The state root " + stateRoot + " belongs to " + owner +
         ". This program changes another account's server only through pkexec and its helper, which work on the "
         "installed state root " +
         installedStateRoot + " only. Run this program as " + owner +
         " to change that state root, or without CORVANE_ROOT for the installed server.";
}

std::string roadProblem(const PrivilegedHelper& helper, const RoadCheckEnvironment& env) {
  if (!helper.needsLauncher()) return {};
  if (::access(env.helperProgram.c_str(), X_OK) != 0)
    return std::string(kCannot) + "The program's helper " + env.helperProgram +
           " is missing. Reinstall the package corvane-config.";
  // These checks concern pkexec alone; another launcher skips them but still meets the authority
  // question below.
  if (env.defaultLauncher) {
    if (::access(helper.pkexec().c_str(), X_OK) != 0)
      return std::string(kCannot) + "The server's settings belong to its service account, and " + helper.pkexec() +
             " (polkit), through which an administrator changes them, is not installed. Install the package "
             "corvane-config with its dependencies (apt install corvane-config), or run this program as the "
             "service account.";
    if (::access(env.policyFile.c_str(), R_OK) != 0)
      return std::string(kCannot) + "The polkit policy " + env.policyFile +
             " is not installed. Reinstall the package corvane-config.";
    if (std::string problem = foreignStateRootProblem(helper.stateRoot(), env.installedStateRoot); !problem.empty())
      return problem;
  }
  // Only a plain refusal, 1, stops here. 0 and 2 pass, and so does -1, since an absent or silent
  // pkcheck proves nothing about the account's rights.
  if (env.authority && env.authority(kRoadRegistryAction) == 1)
    return std::string(kCannot) +
           "The server's settings belong to its service account, and polkit does not allow this account to change "
           "them (action " +
           kRoadRegistryAction +
           "). Log in as an administrator of this computer (a member of the group sudo or wheel), or ask one "
           "to allow this account with a polkit rule.";
  return {};
}

}  // namespace gui::app
