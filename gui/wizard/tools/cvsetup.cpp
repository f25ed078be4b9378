// cvsetup: the silent installation of the setup wizard, for scripts and first starts.
//
//   cvsetup [--root DIR] install --root-folder DIR [--admin-password-file FILE]
//           [--sql-user NAME --sql-password-file FILE] [--can-create ACCOUNT]...
//           [--can-attach ACCOUNT]...
//   cvsetup [--root DIR] answers ...   (the same options: keeps the answers only)
//   cvsetup [--root DIR] apply
//   cvsetup [--root DIR] cleanup
//
// install = answers, then apply: the wizard library's SilentInstall keeps the answers in
// InstallSettings, the account lists given here replace the default ones there, and
// SaveSettings applies what the live settings still lack, all or nothing, and removes
// InstallSettings. Passwords come from a file of mode 0600 (its first line) or from
// standard input ("-": one line each, the Admin password's before the SQL password's),
// never from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Registry.h"
#include "RegistryKeys.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"

namespace {

const plat::CommandHelp kHelp{
    "cvsetup",
    "cvsetup [--root DIR] install --root-folder DIR [--admin-password-file FILE]\n"
    "               [--sql-user NAME --sql-password-file FILE] [--can-create ACCOUNT]... [--can-attach ACCOUNT]...\n"
    "       cvsetup [--root DIR] answers (the options of install)\n"
    "       cvsetup [--root DIR] apply | cleanup",
    "Sets up a new server without any window, as the setup wizard's silent installation does:\n"
    "the archive root folder (made when missing; the account the service runs as, the owner\n"
    "of the state root, gets full access to it and everything below it, and the vault\n"
    "folders already in it are registered), the password of the own user Admin, who may\n"
    "create and attach vaults, and the default SQL login of new vaults. Only what the\n"
    "server's settings still lack is written, all or nothing: when a step fails the\n"
    "settings stay as they were and the message names the step.",
    {
        {"install", "--root-folder DIR [OPTIONS]", "keeps the answers and applies them (answers, then apply)"},
        {"answers", "--root-folder DIR [OPTIONS]", "keeps the answers in InstallSettings only"},
        {"apply", "", "applies the answers kept in InstallSettings, then removes them"},
        {"cleanup", "", "removes the answers kept in InstallSettings and the passwords they name"},
    },
    "An ACCOUNT is a system account's name, or group:NAME for a local group; without\n"
    "--can-create and --can-attach the local administrators' group may do both.\n"
    "Passwords come from a file of mode 0600 (its first line) or from standard input (-, one\n"
    "line each, the Admin password's before the SQL password's), never from the command\n"
    "line. Without --admin-password-file the Admin password is empty. No SQL login is made\n"
    "up: without --sql-user each vault keeps an account of its own.\n"
    "Exit status: 0 done, 1 failed, 2 usage error."};

struct Options {
  std::string rootFolder;
  std::string adminPasswordFile;
  std::string sqlUser;
  std::string sqlPasswordFile;
  std::vector<std::string> canCreate;
  std::vector<std::string> canAttach;
};

void usage() { std::fprintf(stderr, "usage: %s\nRun cvsetup --help for the options.\n", kHelp.usage); }

// A list entry of the answers: "1name" for an account, "2name" for a local group.
bool takeAccount(const std::string& value, std::vector<std::string>& list, std::string& problem) {
  const std::string groupPrefix = "group:";
  std::string entry;
  if (value.compare(0, groupPrefix.size(), groupPrefix) == 0)
    entry = std::string(1, kEntryLocalGroup) + value.substr(groupPrefix.size());
  else
    entry = std::string(1, kEntryUser) + value;
  if (entry.size() < 2) {
    problem = "an account needs a name";
    return false;
  }
  list.push_back(entry);
  return true;
}

// The first line of a password file of mode 0600 (or less), or of standard input.
bool readPassword(const std::string& file, std::string& password) {
  std::string problem;
  if (file == "-") {
    if (plat::readSecretLine(0, "", password, problem)) return true;
    std::fprintf(stderr, "cvsetup: cannot read a password from standard input: %s\n", problem.c_str());
    return false;
  }
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "cvsetup: cannot read the password file %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "cvsetup: the password file %s may be read by others (mode %03o); make it 0600\n",
                 file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return false;
  }
  std::string all;
  if (const int err = plat::readFile(file, all, 4096)) {
    std::fprintf(stderr, "cvsetup: cannot read the password file %s: %s\n", file.c_str(), std::strerror(err));
    return false;
  }
  password = all.substr(0, all.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  plat::wipeSecret(all);
  return true;
}

// The account lists given on the command line take the place of the default ones in
// the kept answers.
bool writeAccountLists(const Options& options) {
  if (options.canCreate.empty() && options.canAttach.empty()) return true;
  Registry key;
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, (std::string(kServerKey) + "\\InstallSettings\\CVAccess").c_str(),
                    KEY_ALL_ACCESS))
    return false;
  if (!options.canCreate.empty() && !key.mbWriteMultiString("CanCreate", options.canCreate)) return false;
  if (!options.canAttach.empty() && !key.mbWriteMultiString("CanAttach", options.canAttach)) return false;
  return true;
}

int answers(const Options& options) {
  if (options.rootFolder.empty() || options.rootFolder.front() != '/') {
    std::fprintf(stderr, "cvsetup: --root-folder wants an absolute path\n");
    return 2;
  }
  if (options.sqlUser.empty() != options.sqlPasswordFile.empty()) {
    std::fprintf(stderr, "cvsetup: --sql-user and --sql-password-file go together\n");
    return 2;
  }
  std::string adminPassword, sqlPassword;
  if (!options.adminPasswordFile.empty() && !readPassword(options.adminPasswordFile, adminPassword)) return 1;
  if (!options.sqlPasswordFile.empty() && !readPassword(options.sqlPasswordFile, sqlPassword)) {
    plat::wipeSecret(adminPassword);
    return 1;
  }
  const int rc = SilentInstall(options.rootFolder.c_str(), adminPassword.c_str(), options.sqlUser.c_str(),
                               sqlPassword.c_str());
  plat::wipeSecret(adminPassword);
  plat::wipeSecret(sqlPassword);
  if (rc != kSetupSuccess || !writeAccountLists(options)) {
    std::fprintf(stderr, "cvsetup: the answers could not be kept in InstallSettings\n");
    CleanupReg();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  auto text = [](std::string& to) {
    return [&to](const std::string& v, std::string&) {
      to = v;
      return true;
    };
  };
  const std::vector<plat::CommandOption> table = {
      plat::stateRootOption(),
      {"root-folder", 0, true, text(options.rootFolder), "DIR", "the archive root folder (an absolute path)"},
      {"admin-password-file", 0, true, text(options.adminPasswordFile), "FILE",
       "the password of the own user Admin: a file of mode 0600, or - for standard input"},
      {"sql-user", 0, true, text(options.sqlUser), "NAME", "the default SQL login of new vaults"},
      {"sql-password-file", 0, true, text(options.sqlPasswordFile), "FILE",
       "its password: a file of mode 0600, or - for standard input"},
      {"can-create", 0, true,
       [&](const std::string& v, std::string& problem) { return takeAccount(v, options.canCreate, problem); },
       "ACCOUNT", "an account (or group:NAME) that may create vaults; may be repeated"},
      {"can-attach", 0, true,
       [&](const std::string& v, std::string& problem) { return takeAccount(v, options.canAttach, problem); },
       "ACCOUNT", "an account (or group:NAME) that may attach vaults; may be repeated"},
  };
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, table, plat::OperandOrder::Anywhere, operands, problem, kHelp)) {
    std::fprintf(stderr, "cvsetup: %s\n", problem.c_str());
    usage();
    return 2;
  }
  if (operands.size() != 1) {
    usage();
    return 2;
  }
  const std::string& verb = operands[0];
  if (verb == "answers") return answers(options);
  if (verb == "install") {
    const int rc = answers(options);
    if (rc != 0) return rc;
    return SaveSettings() == kSetupSuccess ? 0 : 1;
  }
  if (verb == "apply") return SaveSettings() == kSetupSuccess ? 0 : 1;
  if (verb == "cleanup") {
    CleanupReg();
    return 0;
  }
  std::fprintf(stderr, "cvsetup: unknown verb '%s'\n", verb.c_str());
  usage();
  return 2;
}
