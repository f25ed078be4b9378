// cvsetup: the silent installation of the setup wizard, for scripts and first starts.
//
//   cvsetup [--root DIR] install --root-folder DIR [--admin-password-file FILE]
//           [--sql-user NAME --sql-password-file FILE] [--can-create ACCOUNT]...
//           [--can-attach ACCOUNT]...
//   cvsetup [--root DIR] answers ...   (the same options: keeps the answers only)
//   cvsetup [--root DIR] apply
//   cvsetup [--root DIR] cleanup
//   cvsetup [--root DIR] directory [--uri URI] [--bind-name NAME] [--password-file FILE]
//           [--kerberos-bind] [--domain NETBIOS=CONTEXT]... [--start-tls MODE]
//           [--allow-plain-bind yes|no] [--timeout SECONDS] [--no-test]
//
// install = answers, then apply: the wizard library's SilentInstall keeps the answers in
// InstallSettings, the account lists given here replace the default ones there, and
// SaveSettings applies what the live settings still lack, all or nothing, and removes
// InstallSettings. A given answer for a setting the server has already (other accounts,
// another root folder, another SQL login) is not applied: before anything is kept, each
// such option is named on standard error with what the setting holds and how to change
// it, and the command ends with kSetupSettingsKept (3). A given password where one is
// stored stays unapplied too, but as a note only (a secret cannot be compared).
// Passwords come from a file of mode 0600 (its first line) or from standard input ("-":
// one line each, the Admin password's before the SQL password's), never from the
// command line.
//
// directory sets the global catalog that the directory listings and synchronisation
// ask (accounts/CatalogSettings.h: tested before it is saved, all or nothing); without
// any setting it shows the stored settings and tests them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Registry.h"
#include "SettingsCatalogue.h"
#include "accounts/CatalogSettings.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "wizard/KeptSettings.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"

namespace {

// This help restates rules that the functions below enforce: the 0600 mode and first-line rule of
// readPassword(), the exit statuses of answers(), directory() and main(), and the options in
// main()'s table. A change to one of them needs the matching sentence here changed too. usage()
// prints the usage text alone, while parseCommandLine() receives the whole structure.
const plat::CommandHelp kHelp{
    "cvsetup",
    "cvsetup [--root DIR] install --root-folder DIR [--admin-password-file FILE]\n"
    "               [--sql-user NAME --sql-password-file FILE] [--can-create ACCOUNT]... [--can-attach ACCOUNT]...\n"
    "       cvsetup [--root DIR] answers (the options of install)\n"
    "       cvsetup [--root DIR] apply | cleanup\n"
    "       cvsetup [--root DIR] directory [--uri URI] [--bind-name NAME] [--password-file FILE | --kerberos-bind]\n"
    "               [--domain NETBIOS=CONTEXT]... [--start-tls MODE] [--allow-plain-bind yes|no] [--timeout S] "
    "[--no-test]",
    "Sets up a new server without any window, as the setup wizard's silent installation does:\n"
    "the archive root folder (made when missing; the account the service runs as, the owner\n"
    "of the state root, gets full access to it and everything below it, and the vault\n"
    "folders already in it are registered), the system accounts who may create and attach\n"
    "vaults on the server (--can-create, --can-attach), the password of the own user Admin\n"
    "(the built-in administrator, a member of every vault: it logs in to vaults, not to the\n"
    "server, whose log-in is for the accounts named), and the default SQL login of new\n"
    "vaults. Only what the server's settings still lack is written, all or nothing: when a\n"
    "step fails the settings stay as they were and the message names the step. A setting\n"
    "the server has already is never replaced: when --root-folder, --can-create,\n"
    "--can-attach or --sql-user differ from what is stored, each is named on standard error\n"
    "with what the setting holds and how to change it, nothing is written and the exit\n"
    "status is 3; the same values as stored (a second run of one script) are no difference.",
    {
        {"install", "--root-folder DIR [OPTIONS]", "keeps the answers and applies them (answers, then apply)"},
        {"answers", "--root-folder DIR [OPTIONS]", "keeps the answers in InstallSettings only"},
        {"apply", "", "applies the answers kept in InstallSettings, then removes them"},
        {"cleanup", "", "removes the answers kept in InstallSettings and the passwords they name"},
        {"directory", "[OPTIONS]",
         "sets the directory (global catalog) the server asks for users and groups; without options shows and "
         "tests it"},
    },
    "An ACCOUNT is a system account's name, or group:NAME for a local group; without\n"
    "--can-create and --can-attach the local administrators' group may do both.\n"
    "Passwords come from a file of mode 0600 (its first line) or from standard input (-, one\n"
    "line each, the Admin password's before the SQL password's), never from the command\n"
    "line. Without --admin-password-file the Admin password is empty. No SQL login is made\n"
    "up: without --sql-user each vault keeps an account of its own.\n"
    "directory changes only the settings given, after a bind to the directory with the\n"
    "result as the server would bind (unless --no-test); a failed bind saves nothing. Its\n"
    "password comes from --password-file as above and goes to the state root's secret\n"
    "store; it is never shown. With --kerberos-bind the server binds with its own Kerberos\n"
    "identity instead (not tested here). A DOMAIN\\account name is looked for below the\n"
    "naming context --domain gives its domain; without --domain the domains are read from\n"
    "the directory's cross-references (Active Directory).\n"
    "A password given where one is stored (Admin's, the SQL login's) stays as stored: it\n"
    "cannot be compared, so a note on standard error says so and the rest is applied.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 a given setting differs from the\n"
    "stored one (install, answers: nothing written)."};

// What the command line gave, filled by the callbacks of main()'s option table. An empty string or
// list stands for an option not given, which is how main() tells which verb the options belong to
// and how answers() finds a missing one. The password members hold file names or "-"; the
// passwords themselves are read later, once the verb is known.
struct Options {
  std::string rootFolder;
  std::string adminPasswordFile;
  std::string sqlUser;
  std::string sqlPasswordFile;
  std::vector<std::string> canCreate;
  std::vector<std::string> canAttach;
  // directory
  gui::accounts::CatalogChange catalog;
  // Kept outside the catalog change until directory() reads the file into catalog.password, so
  // main() has to look at both when it asks whether a directory option was given.
  std::string catalogPasswordFile;
  bool noTest = false;
};

// Goes to standard error, so standard output carries no usage text. The callers in main() each
// return 2 afterwards.
void usage() { std::fprintf(stderr, "usage: %s\nRun cvsetup --help for the options.\n", kHelp.usage); }

// A list entry of the answers: "1name" for an account, "2name" for a local group.
bool takeAccount(const std::string& value, std::vector<std::string>& list, std::string& problem) {
  // compare() looks at the first six characters at most, so a name shorter than the prefix simply
  // does not match. "group:staff" becomes the local group entry for "staff", and "staff" alone
  // becomes an account entry. The match is case-sensitive: "Group:staff" is taken as an account of
  // that name.
  const std::string groupPrefix = "group:";
  std::string entry;
  if (value.compare(0, groupPrefix.size(), groupPrefix) == 0)
    entry = std::string(1, kEntryLocalGroup) + value.substr(groupPrefix.size());
  else
    entry = std::string(1, kEntryUser) + value;
  // The entry starts with its one kind character, so a size of 1 means that no name followed: both
  // "" and "group:" end here, and the list stays as it was.
  if (entry.size() < 2) {
    problem = "an account needs a name";
    return false;
  }
  list.push_back(entry);
  return true;
}

// The first line of a password file of mode 0600 (or less), or of standard input.
bool readPassword(const std::string& file, std::string& password) {
  // False means the reason has already been printed, so callers just return their status. An empty
  // first line is a valid result and gives an empty password.
  std::string problem;
  if (file == "-") {
    // Descriptor 0 is standard input. One call takes one line, so with "-" for both passwords the
    // order of the calls in answers() decides which line belongs to which: first Admin's, then the
    // SQL login's.
    if (plat::readSecretLine(0, "", password, problem)) return true;
    std::fprintf(stderr, "cvsetup: cannot read a password from standard input: %s\n", problem.c_str());
    return false;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::fprintf(stderr, "cvsetup: cannot read the password file %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  // Octal 077 covers every right of group and others, so any one of them refuses the file. Mode
  // 0640 leaves 040 and is refused with "mode 640"; 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "cvsetup: the password file %s may be read by others (mode %03o); make it 0600\n",
                 file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return false;
  }
  std::string all;
  // A result other than 0 is an error number, which strerror() turns into the message. 4096 is the
  // size limit handed to the read.
  if (const int err = plat::readFile(file, all, 4096)) {
    std::fprintf(stderr, "cvsetup: cannot read the password file %s: %s\n", file.c_str(), std::strerror(err));
    return false;
  }
  // Without a newline find() returns npos and substr() takes the whole text, so a file that lacks
  // the final newline works as well.
  password = all.substr(0, all.find('\n'));
  // A file with Windows line ends leaves a carriage return on the line: "abc\r\n" is cut to
  // "abc\r" here and then to "abc". One such character is removed, so a password cannot itself end
  // in a carriage return.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The buffer held the whole file, password included, so it is wiped before its memory is given
  // back.
  plat::wipeSecret(all);
  return true;
}

// The account lists given on the command line take the place of the default ones in
// the kept answers.
bool writeAccountLists(const Options& options) {
  // With neither list given nothing is opened or written, and the default lists stay in the
  // answers. That counts as success.
  if (options.canCreate.empty() && options.canAttach.empty()) return true;
  Registry key;
  // The key is derived from the can-create setting, yet its handle serves both lists, so the two
  // settings have to stay under the same key.
  if (!key.mbCreate(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kInstallCanCreate).c_str(), KEY_ALL_ACCESS))
    return false;
  // Each list is replaced on its own: with --can-create alone the attach list keeps its default.
  // When the second write fails the first is already done; answers() then clears the kept answers
  // as a whole.
  if (!options.canCreate.empty() &&
      settings::glWriteList(key.hKey, settings::kInstallCanCreate, options.canCreate) != ERROR_SUCCESS)
    return false;
  if (!options.canAttach.empty() &&
      settings::glWriteList(key.hKey, settings::kInstallCanAttach, options.canAttach) != ERROR_SUCCESS)
    return false;
  return true;
}

// The option that gives an answer.
const char* optionOf(SetupAnswer answer) {
  // Every answer that gvSettingsKept() can report needs its option here, because
  // tellSettingsKept() prints this name to the user. A value without a case falls through to "?".
  switch (answer) {
    case kAnswerRootFolder:
      return "--root-folder";
    case kAnswerAdminPassword:
      return "--admin-password-file";
    case kAnswerSqlLogin:
      return "--sql-user";
    case kAnswerSqlPassword:
      return "--sql-password-file";
    case kAnswerCanCreate:
      return "--can-create";
    case kAnswerCanAttach:
      return "--can-attach";
  }
  return "?";
}

// Names each given answer that the setup would not apply (KeptSettings.h) on standard
// error. False when one of them differs from the stored setting: then nothing is kept.
bool tellSettingsKept(const Options& options) {
  GivenAnswers given;
  given.rootFolder = options.rootFolder;
  // Only the fact that a password was given is passed on. The file is not opened yet, so this
  // check runs before any secret is in memory and before standard input is read.
  given.adminPassword = !options.adminPasswordFile.empty();
  given.sqlUser = options.sqlUser;
  given.canCreate = options.canCreate;
  given.canAttach = options.canAttach;
  bool differs = false;
  // The loop does not stop at the first difference, so one run names all the options concerned. An
  // entry whose differs is false, such as the note about a stored password, is printed but does
  // not hold up the installation.
  for (const KeptSetting& kept : gvSettingsKept(given)) {
    differs = differs || kept.differs;
    std::fputs(gzKeptAnswerLine("cvsetup", optionOf(kept.answer), goToldAnswer(kept)).c_str(), stderr);
  }
  if (differs) std::fputs(gzNothingWrittenLine("cvsetup").c_str(), stderr);
  return !differs;
}

// Returns an exit status: 0 when the answers are kept, 2 for a usage error, kSetupSettingsKept
// when a given setting differs, 1 for other failures. The order matters: options are checked
// first, then compared with the stored settings, then the passwords are read, and only after that
// is anything written.
int answers(const Options& options) {
  // The empty test comes first because front() must not be called on an empty string. A relative
  // path is refused, so the result does not depend on the directory the command was started in.
  if (options.rootFolder.empty() || options.rootFolder.front() != '/') {
    std::fprintf(stderr, "cvsetup: --root-folder wants an absolute path\n");
    return 2;
  }
  // True when exactly one of the two is missing. Both given or both left out passes, and with both
  // left out SilentInstall() gets an empty user and an empty password.
  if (options.sqlUser.empty() != options.sqlPasswordFile.empty()) {
    std::fprintf(stderr, "cvsetup: --sql-user and --sql-password-file go together\n");
    return 2;
  }
  if (!tellSettingsKept(options)) return kSetupSettingsKept;
  std::string adminPassword, sqlPassword;
  // Admin's password must be read before the SQL one, as both may come from standard input.
  // Without the option the string stays empty, which is the documented empty Admin password.
  if (!options.adminPasswordFile.empty() && !readPassword(options.adminPasswordFile, adminPassword)) return 1;
  if (!options.sqlPasswordFile.empty() && !readPassword(options.sqlPasswordFile, sqlPassword)) {
    // By now Admin's password is in memory, so this early return has to wipe it as the normal path
    // does.
    plat::wipeSecret(adminPassword);
    return 1;
  }
  const int rc =
      SilentInstall(options.rootFolder.c_str(), adminPassword.c_str(), options.sqlUser.c_str(), sqlPassword.c_str());
  // Both copies are wiped before the result is looked at, so success and failure alike leave none
  // behind in these strings.
  plat::wipeSecret(adminPassword);
  plat::wipeSecret(sqlPassword);
  // The lists are written after SilentInstall() because they replace the default ones it put
  // there; in the other order the defaults would win. If SilentInstall() failed, the lists are not
  // tried.
  if (rc != kSetupSuccess || !writeAccountLists(options)) {
    std::fprintf(stderr, "cvsetup: the answers could not be kept in InstallSettings\n");
    // Half-kept answers must not stay, or a later "cvsetup apply" would pick them up.
    CleanupReg();
    return 1;
  }
  return 0;
}

// Takes the words or the numbers 0 to 2, compared whole and in lower case: "required" and "2" mean
// the same, "Required" is refused. On a refusal the option stays as it was and problem holds the
// text for the user.
bool takeStartTls(const std::string& value, Options& options, std::string& problem) {
  if (value == "off" || value == "0")
    options.catalog.startTls = DirectorySettings::StartTls::Off;
  else if (value == "offered" || value == "1")
    options.catalog.startTls = DirectorySettings::StartTls::IfOffered;
  else if (value == "required" || value == "2")
    options.catalog.startTls = DirectorySettings::StartTls::Required;
  else {
    problem = "--start-tls takes off, offered or required";
    return false;
  }
  return true;
}

// The target is optional so that "not given" stays apart from "no": an absent value leaves the
// stored setting alone, while false is a change to be saved. On a refusal the target is untouched.
bool takeYesNo(const std::string& value, std::optional<bool>& to, std::string& problem) {
  if (value == "yes" || value == "1")
    to = true;
  else if (value == "no" || value == "0")
    to = false;
  else {
    problem = "takes yes or no";
    return false;
  }
  return true;
}

// The words are those takeStartTls() accepts, so what showDirectory() prints can be given back to
// --start-tls. Any mode other than Off and Required is shown as offered.
const char* startTlsName(DirectorySettings::StartTls mode) {
  switch (mode) {
    case DirectorySettings::StartTls::Off:
      return "off";
    case DirectorySettings::StartTls::Required:
      return "required";
    default:
      return "offered";
  }
}

// Shows the stored settings (never the password) and binds with them.
int showDirectory() {
  const gui::accounts::CatalogView view = gui::accounts::gvLoadCatalogView();
  // Without the key there is nothing to show or to bind with, so the command fails with 1 before
  // any contact with the directory.
  if (!view.keyExists) {
    std::printf("The directory (global catalog) is not set up; see cvsetup --help, directory.\n");
    return 1;
  }
  const GlobalCatalogSettings& s = view.settings;
  std::printf("Uri:            %s\n", s.directory.uri.c_str());
  std::printf("Username:       %s\n", s.bindName.c_str());
  std::printf("Password:       %s\n", view.passwordStored ? "stored" : "none stored");
  std::printf("KerberosBind:   %s\n", s.kerberos ? "yes" : "no");
  // The label is printed without a line end: the loop adds each entry after a space, and the
  // newline comes with the StartTls line below.
  std::printf("Domains:       ");
  if (view.domainEntries.empty()) std::printf(" (read from the directory)");
  for (const std::string& d : view.domainEntries) std::printf(" %s", d.c_str());
  std::printf("\nStartTls:       %s\n", startTlsName(s.directory.startTls));
  std::printf("AllowPlainBind: %s\n", s.directory.allowPlainBind ? "yes" : "no");
  std::printf("TimeoutSeconds: %d\n", s.directory.operationTimeoutSeconds);
  std::string message;
  // The exit status is that of the test bind, not of the display: settings that are stored and
  // shown but cannot be used to bind give 1, which lets a script use this as a check.
  const bool ok = gui::accounts::gbTestStoredCatalog(message);
  std::printf("%s\n", message.c_str());
  return ok ? 0 : 1;
}

// Changes the options it is given: the password is read into the catalog change and wiped there
// after the save. Returns the exit status.
int directory(Options& options) {
  if (options.catalog.kerberos && !options.catalogPasswordFile.empty()) {
    std::fprintf(stderr, "cvsetup: --kerberos-bind and --password-file exclude each other\n");
    return 2;
  }
  // Must come before the test for an empty change, because the password becomes part of the change
  // here. Otherwise "directory --password-file FILE" alone would look like a request to show the
  // settings.
  if (!options.catalogPasswordFile.empty()) {
    std::string password;
    if (!readPassword(options.catalogPasswordFile, password)) return 1;
    options.catalog.password = std::move(password);
    plat::wipeSecret(password);
  }
  // No setting given means show and test. --no-test contradicts that, so together with an empty
  // change it is a usage error rather than a display without the test.
  if (options.catalog.mbEmpty()) {
    if (options.noTest) {
      std::fprintf(stderr, "cvsetup: --no-test goes with a change of the directory settings\n");
      return 2;
    }
    return showDirectory();
  }
  std::string message;
  // The second argument asks for the test bind before saving. The message is filled for both
  // outcomes and printed below, to standard error on failure and to standard output on success.
  const auto outcome = gui::accounts::geSaveCatalogSettings(options.catalog, !options.noTest, message);
  // Done before the outcome is looked at, so a refused change has its password wiped too. The
  // password is present only when a file was read above.
  if (options.catalog.password) plat::wipeSecret(*options.catalog.password);
  if (outcome != gui::accounts::CatalogOutcome::Saved) {
    std::fprintf(stderr, "cvsetup: %s\n", message.c_str());
    // Values that are invalid count as a usage error (2); any other failure, such as a failed
    // bind, gives 1.
    return outcome == gui::accounts::CatalogOutcome::Invalid ? 2 : 1;
  }
  std::printf("Saved. %s\n", message.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to run before anything is created, since the mask applies to files and folders made after
  // it.
  plat::useStateRootUmask();  // what this tool makes in a state root is private
  // Declared before the table, whose callbacks keep references to its members and write through
  // them while parseCommandLine() runs.
  Options options;
  const std::vector<plat::CommandOption> table = {
      plat::stateRootOption(),
      {"root-folder", 0, true, plat::keepsText(options.rootFolder), "DIR",
       "the archive root folder (an absolute path)"},
      {"admin-password-file", 0, true, plat::keepsText(options.adminPasswordFile), "FILE",
       "the password of the own user Admin: a file of mode 0600, or - for standard input"},
      {"sql-user", 0, true, plat::keepsText(options.sqlUser), "NAME", "the default SQL login of new vaults"},
      {"sql-password-file", 0, true, plat::keepsText(options.sqlPasswordFile), "FILE",
       "its password: a file of mode 0600, or - for standard input"},
      {"can-create", 0, true,
       [&](const std::string& v, std::string& problem) { return takeAccount(v, options.canCreate, problem); },
       "ACCOUNT", "an account (or group:NAME) that may create vaults; may be repeated"},
      {"can-attach", 0, true,
       [&](const std::string& v, std::string& problem) { return takeAccount(v, options.canAttach, problem); },
       "ACCOUNT", "an account (or group:NAME) that may attach vaults; may be repeated"},
      {"uri", 0, true,
       [&](const std::string& v, std::string&) {
         options.catalog.uri = v;
         return true;
       },
       "URI", "directory: the catalog's address (ldap://gc.example.com:3268, ldaps://..., ldapi://...)"},
      {"bind-name", 0, true,
       [&](const std::string& v, std::string&) {
         options.catalog.bindName = v;
         return true;
       },
       "NAME", "directory: the account the server binds as (a DN, or a name the directory takes)"},
      {"password-file", 0, true, plat::keepsText(options.catalogPasswordFile), "FILE",
       "directory: that account's password: a file of mode 0600, or - for standard input"},
      {"kerberos-bind", 0, false,
       [&](const std::string&, std::string&) {
         options.catalog.kerberos = true;
         return true;
       },
       nullptr, "directory: bind with the server's own Kerberos identity instead of a password"},
      {"domain", 0, true,
       [&](const std::string& v, std::string&) {
         // The first --domain creates the list and later ones append to it, in the order given.
         // Without the option the list stays absent, which is different from an empty one.
         if (!options.catalog.domains) options.catalog.domains.emplace();
         options.catalog.domains->push_back(v);
         return true;
       },
       "NETBIOS=CONTEXT", "directory: a domain and its naming context (EXAMPLE=dc=example,dc=com); may be repeated"},
      {"start-tls", 0, true, [&](const std::string& v, std::string& p) { return takeStartTls(v, options, p); }, "MODE",
       "directory: off, offered (the default) or required"},
      {"allow-plain-bind", 0, true,
       [&](const std::string& v, std::string& p) { return takeYesNo(v, options.catalog.allowPlainBind, p); }, "yes|no",
       "directory: whether the password may travel unencrypted (default no)"},
      {"timeout", 0, true,
       [&](const std::string& v, std::string& p) {
         char* end = nullptr;
         const unsigned long n = std::strtoul(v.c_str(), &end, 10);
         // The whole text has to be a number: for "30s" the end pointer stops at "s" and the value
         // is refused. strtoul() turns "-5" into a huge number and an overflowing text into its
         // maximum, so the upper bound catches both, and the cast below always fits.
         if (v.empty() || *end != '\0' || n < 1 || n > 3600) {
           p = "--timeout takes 1 to 3600 seconds";
           return false;
         }
         options.catalog.timeoutSeconds = static_cast<unsigned>(n);
         return true;
       },
       "SECONDS", "directory: the bound of every directory call (default 30)"},
      {"no-test", 0, false, plat::setsFlag(options.noTest), nullptr,
       "directory: save without binding to the directory first"},
  };
  std::vector<std::string> operands;
  std::string problem;
  // Fills the options through the table and leaves the other words in operands. As operands may
  // stand anywhere, "install --root-folder /a" and "--root-folder /a install" mean the same.
  if (!plat::parseCommandLine(argc, argv, table, plat::OperandOrder::Anywhere, operands, problem, kHelp)) {
    std::fprintf(stderr, "cvsetup: %s\n", problem.c_str());
    usage();
    return 2;
  }
  // Exactly one word, the verb, is expected. Neither a missing verb nor a second word such as
  // "apply cleanup" gets as far as running anything.
  if (operands.size() != 1) {
    usage();
    return 2;
  }
  const std::string& verb = operands[0];
  // --no-test is looked at separately because it is a flag beside the catalog change, and the
  // password file because its content is not in the change yet.
  const bool directoryOptions = !options.catalog.mbEmpty() || !options.catalogPasswordFile.empty() || options.noTest;
  const bool installOptions = !options.rootFolder.empty() || !options.adminPasswordFile.empty() ||
                              !options.sqlUser.empty() || !options.sqlPasswordFile.empty() ||
                              !options.canCreate.empty() || !options.canAttach.empty();
  if ((verb == "directory" && installOptions) || (verb != "directory" && directoryOptions)) {
    std::fprintf(stderr, "cvsetup: an option given does not belong to %s\n", verb.c_str());
    usage();
    return 2;
  }
  if (verb == "answers") return answers(options);
  if (verb == "install") {
    const int rc = answers(options);
    // Any status from answers() is passed on unchanged, so a script sees 3 for a differing setting
    // and 2 for a usage error. SaveSettings() runs only when the answers were kept completely.
    if (rc != 0) return rc;
    return SaveSettings() == kSetupSuccess ? 0 : 1;
  }
  // Works on answers kept by an earlier "answers" run and reads no password itself.
  if (verb == "apply") return SaveSettings() == kSetupSuccess ? 0 : 1;
  if (verb == "directory") return directory(options);
  if (verb == "cleanup") {
    CleanupReg();
    return 0;
  }
  std::fprintf(stderr, "cvsetup: unknown verb '%s'\n", verb.c_str());
  usage();
  return 2;
}
