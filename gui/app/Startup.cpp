/*
 * Runs a parsed command-line mode to its end and yields an exit code, or nothing when the normal
 * start should go on. For the modes that change the server, runCommandLineMode first asks
 * env.whyNot through refused; only then does it start the service, run the wizard or read password
 * files. commandLineModeProblem can give that answer, from the window's checks for /start and from
 * write access to the state root for the setups. The remaining functions supply texts, names and
 * default paths.
 */
#include "app/Startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include "app/PrivilegedHelper.h"
#include "app/RoadCheck.h"
#include "app/StartupRefusal.h"

#include "SettingsCatalogue.h"
#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"

namespace gui::app {

namespace {

// No file named counts as success and leaves `secret` as it was; false means the reason is already
// on `err`, so the caller has only to choose the exit code.
bool readPassword(const std::string& file, const char* what, std::string& secret, std::ostream& err) {
  if (file.empty()) return true;
  std::string problem;
  if (plat::readPrivateSecretFile(file, secret, problem)) return true;
  err << "CorvaneGUI: the " << what << " password: " << problem << "\n";
  return false;
}

// A failed read and a stored empty text both come back empty, which lets productName and
// defaultDataFolder fall back with a single test.
std::string productKeyText(HKEY root, const settings::Setting& setting) {
  std::string text;
  if (plat::regGetString(root, settings::gzSettingKey(setting), setting.value, text) != ERROR_SUCCESS) return {};
  return text;
}

// Asks env.whyNot; tells a reason on standard error (and for "/setup" in a message box).
bool refused(Mode mode, StartupEnvironment& env) {
  // Without a whyNot hook no mode is refused here.
  if (!env.whyNot) return false;
  const std::string why = env.whyNot(mode);
  if (why.empty()) return false;
  env.err << "CorvaneGUI: " << why << "\n";
  if (mode == Mode::Setup && env.prompter)
    env.prompter->ask({Tone::Warning, {}, QString::fromStdString(why), {Answer::Ok}, Answer::Ok});
  return true;
}

// Falls back in two steps: a path that cannot be examined gives "another account", an owner
// without a passwd entry gives the bare number.
std::string ownerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "another account";
  if (const passwd* pw = ::getpwuid(st.st_uid)) return pw->pw_name;
  return std::to_string(st.st_uid);
}

}  // namespace

// Tests access without writing. The registry decides if it exists; otherwise the nearest existing
// folder above it does, since the absent folders would have to be made there. With /srv/a/b as
// state root and only /srv present, probe goes /srv/a/b, /srv/a, /srv, and /srv is the folder
// judged and whose owner is named.
std::string setupWriteProblem(const std::string& stateRoot) {
  // The registry when it is there; else the nearest folder that is, where it is made.
  std::string probe = stateRoot + "/registry.db";
  struct stat st {};
  if (::stat(probe.c_str(), &st) == 0) {
    if (::access(probe.c_str(), W_OK) == 0) return {};
  } else {
    probe = stateRoot;
    while (::stat(probe.c_str(), &st) != 0) {
      const size_t slash = probe.find_last_of('/');
      if (slash == std::string::npos) return {};  // a relative root: nothing to judge by
      // A slash at position 0 means the parent is the root folder; substr would give an empty path
      // there, which stat does not find, and the next round would take it for a relative root.
      probe = slash == 0 ? std::string("/") : probe.substr(0, slash);
    }
    // Making an entry in a folder takes both write and search permission on it.
    if (::access(probe.c_str(), W_OK | X_OK) == 0) return {};
  }
  const std::string owner = ownerOf(probe);
  return "The setup writes the server's settings in its state root " + stateRoot + ", which belongs to " + owner +
         "; this account may not write it, so nothing was changed. Run the setup as " + owner + " (sudo -u " + owner +
         " CorvaneGUI /setup, or /setupsilent, or cvsetup install; see cvsetup(1)) or as root. Once the "
         "server is set up, change its settings in this program's window, which asks polkit for an "
         "administrator's password.";
}

std::string commandLineModeProblem(Mode mode, const PrivilegedHelper& helper, const RoadCheckEnvironment& env) {
  switch (mode) {
    case Mode::Start:
      // The window's two checks, in its order: the settings readable, then the road.
      if (const ServerKeyState state = serverKeyState(); state != ServerKeyState::Readable)
        return startupRefusalText(state, helper.stateRoot()).toStdString();
      return roadProblem(helper, env);
    case Mode::Setup:
    case Mode::SetupSilent:
      return setupWriteProblem(helper.stateRoot());
    default:
      return {};
  }
}

std::optional<int> runCommandLineMode(const StartupCommand& command, StartupEnvironment& env) {
  switch (command.mode) {
    case Mode::Normal:
      return std::nullopt;
    case Mode::Help:
      env.out << helpText();
      return 0;
    case Mode::Refused:
      env.err << "CorvaneGUI: " << command.problem << "\n";
      return kExitUsage;
    case Mode::Start:
      if (refused(command.mode, env)) return kExitNotPermitted;
      if (env.startServiceQuietly)
        if (const std::string why = env.startServiceQuietly(); !why.empty()) {
          env.err << "CorvaneGUI: the service did not start: " << why << "\n";
          return kExitNotStarted;
        }
      return 0;
    case Mode::Setup:
      if (refused(command.mode, env)) return kExitNotPermitted;
      return env.wizard.runSetupWizard(env.language ? env.language() : std::string("GB"));
    case Mode::SetupSilent: {
      if (refused(command.mode, env)) return kExitNotPermitted;
      // The values go by position, so they must keep the order in which SilentAnswers declares its
      // members; the passwords are read afterwards. The two flags record that a password file was
      // named, apart from what it holds.
      SilentAnswers answers{command.dataFolder,
                            {},
                            command.sqlLogin,
                            {},
                            !command.adminPasswordFile.empty(),
                            !command.sqlPasswordFile.empty()};
      // Admin comes first and || stops at its failure, so one bad file gives one message and the
      // SQL file is not read.
      if (!readPassword(command.adminPasswordFile, "Admin", answers.adminPassword, env.err) ||
          !readPassword(command.sqlPasswordFile, "SQL", answers.sqlPassword, env.err))
        return kExitUsage;
      return env.wizard.runSilentInstall(std::move(answers), env.err);
    }
  }
  return std::nullopt;
}

// A result outside 0 to 255, other than those two, becomes 1: passed on as it is, 256 would be cut
// to its low byte, 0, and look like success.
int exitStatusOf(int result) {
  if (result == 1602 || result == 1603) return result & 0xFF;
  return result >= 0 && result <= 255 ? result : 1;
}

// Numbers and option names are typed out by hand: 2, 4 and 5 are the kExit constants, 66 and 67
// come from exitStatusOf, the options from parseStartupCommand. A change there needs one here too.
std::string helpText() {
  return "usage: CorvaneGUI [/start | /setup | /setupsilent [OPTIONS] | --help]\n"
         "\n"
         "The configuration program of the Corvane file store. Without arguments it shows\n"
         "its icon in the tray and opens the main window: the computers, their archive\n"
         "root folders and vaults; its menus start, stop and restart the service. A second\n"
         "start hands its command line to the running one, which comes forward.\n"
         "\n"
         "modes\n"
         "  /start                 start the service and end, showing nothing\n"
         "  /setup                 run the setup wizard, apply its answers, start the service\n"
         "  /setupsilent           the installation without pages, from these options:\n"
         "     /data DIR           the data folder (default: the installation's Data folder)\n"
         "     /sqllogin NAME      the database login (default: none is stored; each vault\n"
         "                         keeps its own database account)\n"
         "     /adminpwdfile FILE  the password of the own user Admin: the first line of\n"
         "                         FILE (mode 0600), or of standard input with -\n"
         "     /sqlpwdfile FILE    the database login's password, the same way\n"
         "  --help                 this text\n"
         "\n"
         "Passwords are never taken from the command line (/adminpwd TEXT and /sqlpwd TEXT\n"
         "are refused): every user of the computer can read a command line.\n"
         "\n"
         "/setupsilent never applies an answer for a setting the server has already: a\n"
         "/data or /sqllogin other than the stored one is named on standard error with what\n"
         "the setting holds, and nothing is written (exit status 3); the same answers as\n"
         "stored (a script run twice) succeed.\n"
         "\n"
         "A mode that changes the server asks first whether this account may: /start goes\n"
         "through the privileged road as the window does (pkexec and polkit, where the\n"
         "service is another account's); /setup and /setupsilent write the state root and\n"
         "run as the account that owns it (or root). What stops a mode is said on standard\n"
         "error.\n"
         "\n"
         "exit status: 0 done; 66 the wizard was cancelled (its result 1602); 67 it failed\n"
         "(1603); 2 a command line that cannot be used; 3 a given answer differs from a\n"
         "stored setting; 4 this account may not make the change here; 5 the service did\n"
         "not start.\n";
}

// An empty name in the machine's key counts as none, so the user's key is asked next.
std::string productName(const std::string& fallback) {
  if (std::string name = productKeyText(HKEY_LOCAL_MACHINE, settings::kProductName); !name.empty()) return name;
  if (std::string name = productKeyText(HKEY_CURRENT_USER, settings::kProductName); !name.empty()) return name;
  return fallback;
}

// Trailing slashes are dropped before the folder name is added: /opt/x// becomes /opt/x/Data. The
// state root is chosen only when no location was read.
std::string defaultDataFolder() {
  std::string location = productKeyText(HKEY_LOCAL_MACHINE, settings::kLocation);
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  return location.empty() ? plat::chooseStateRoot().path + "/vaults" : location + "/Data";
}

std::string versionText() { return "34.2"; }

}  // namespace gui::app
