// cvvault: installs, lists, analyses and removes the vaults of this server through the
// vault control object, as an administrator's configuration program does.
//
//   cvvault [--root DIR] install [options] <folder>\<vault>
//   cvvault [--root DIR] list
//   cvvault [--root DIR] analyze <vault>
//   cvvault [--root DIR] remove <vault>
//   cvvault [--root DIR] admin-password --password-file FILE
//   cvvault [--root DIR] remove-user <vault> <user>
//   cvvault [--root DIR] directory-groups <vault> [DOMAIN\group]...
//
// directory-groups names the directory groups that the vault's directory
// synchronisation keeps in line with the directory (vault groups that stand for a group
// of the directory; the vault's clients make them too): each given name becomes one,
// named after the part behind the backslash, unless a live vault group has that name
// already; then the vault's directory groups are listed with their members.
//
// remove-user removes one own user of a vault (the client protocol has no request that
// does): its entry in the users key that the vault's log-ins read, then its password.
// The built-in "Admin" stays. Exit status 1 with the reason when there is no such user.
//
// admin-password sets the password of the own user "Admin" of this server's vaults (the
// one a vault without an administrator of its own uses), read from a file or, with "-",
// from standard input; never from the command line.
//
// install creates the vault's folders and registry keys (ZLControl::InstallVault), its
// SQL account, its settings file "<vault>.keshdb" in the vault folder, and its database:
// the SQLite file "<vault>.sqlite" in the vault folder by default, or a PostgreSQL
// database with --database-server host[:port] --database-name NAME (which needs
// --sql-user). The database is opened once, which creates its tables, and this server is
// entered in it. A vault on SQLite without --sql-user gets an account of its own with a
// random password (its log-ins hand it out). A failing step removes the vault again. Exit status: 0 on success, 1 on
// a failure (the reason on standard error), 2 on a usage error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConvertPath.h"
#include "ErrorTexts.h"
#include "IZLControl.h"
#include "OwnUsers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultDatabaseSetup.h"
#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ProgressLine.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"
#include "querrow/SpMgr.h"
#include "querrow/SpUserMgr.h"
#include "querrow/SpUserRecords.h"

namespace {

const plat::CommandHelp kHelp{
    "cvvault",
    "cvvault [--root DIR] install [INSTALL OPTIONS] <folder>\\<vault>\n"
    "       cvvault [--root DIR] list | analyze <vault> | remove <vault>\n"
    "       cvvault [--root DIR] admin-password --password-file FILE\n"
    "       cvvault [--root DIR] remove-user <vault> <user>\n"
    "       cvvault [--root DIR] directory-groups <vault> [DOMAIN\\group]...",
    "Installs, lists, checks and removes the vaults of this server through the vault control\n"
    "component, as the configuration program does. A vault's database is a SQLite file in\n"
    "the vault folder unless a database server is named.",
    {
        {"install", "<folder>\\<vault>", "creates the vault's folders, settings, registry keys and database"},
        {"list", "", "the vaults of this server"},
        {"analyze", "<vault>", "checks the vault's archive folders (one progress line on a terminal)"},
        {"remove", "<vault>", "removes the vault's registration"},
        {"admin-password", "--password-file FILE",
         "sets the password of the own user Admin of the vaults without user lists of their own"},
        {"remove-user", "<vault> <user>", "removes an own user of the vault (not Admin) and its password"},
        {"directory-groups", "<vault> [DOMAIN\\group]...",
         "makes vault groups for the directory groups named, which the directory synchronisation fills; lists the "
         "vault's directory groups and their members"},
    },
    "Passwords come from a file's first line or standard input (-), never from the command\n"
    "line. A vault on a database server needs --sql-user. Exit status: 0 done, 1 failed, 2 usage error, 3 analyze "
    "found leftovers or\n"
    "mismatches."};

void usage(FILE* to) { std::fprintf(to, "usage: %s\nRun cvvault --help for the options.\n", kHelp.usage); }

std::string describe(HRESULT hr) {
  std::string text;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetDescription(text);
    info->Release();
  }
  // The vault codes' own texts first: the system's table does not know them.
  if (text.empty()) {
    try {
      text = gzVaultErrorText(hr);
    } catch (const std::exception&) {
      text.clear();
    }
  }
  if (text.empty()) plat::systemMessage(hr, text);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return text.empty() ? std::string(code) : std::string(code) + ": " + text;
}

bool failed(HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return false;
  std::fprintf(stderr, "cvvault: %s failed with %s\n", what.c_str(), describe(hr).c_str());
  // A class that is not registered is most often a state root other than the server's.
  if (hr == REGDB_E_CLASSNOTREG)
    std::fprintf(stderr, "cvvault: the state root looked in is %s\n", plat::stateRootDescription().c_str());
  // A root this account may not enter and write (the service account's, seen from an
  // administrator's own account) fails every step with whatever code the step met
  // first, a vault that "does not exist" among them: name the cause.
  const std::string root = plat::chooseStateRoot().path;
  if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0 && errno == EACCES)
    std::fprintf(stderr,
                 "cvvault: this account may not read and write the state root %s: run cvvault as the account "
                 "that owns it (the service's: runuser -u corvane -- cvvault ...) or as root; an administrator "
                 "installs a vault through the running server too (cvctl --user NAME install FOLDER\\VAULT)\n",
                 root.c_str());
  return true;
}

struct InstallOptions {
  std::string registerRoot;
  std::string description;
  std::string databaseServer;
  std::string databaseName;
  std::string sqlUser;
  std::string sqlPasswordFile;
  std::string adminPasswordFile;
};

// The password from its file (or standard input), without the final line break.
bool readPassword(const std::string& file, std::string& password) {
  int err = file == "-" ? plat::readAll(0, password, 4096) : plat::readFile(file, password, 4096);
  if (err) {
    std::fprintf(stderr, "cvvault: cannot read the password file: %s\n", std::strerror(err));
    return false;
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return true;
}

// Registers "<local>\<name>" on a folder, as the configuration program does for the
// roots an administrator chooses.
bool registerRoot(const std::string& spec) {
  size_t eq = spec.find('=');
  const bool network =
      eq != std::string::npos && (spec.compare(eq + 1, 2, "\\\\") == 0 || spec.compare(eq + 1, 2, "//") == 0);
  if (eq == std::string::npos || eq == 0 || eq + 1 >= spec.size() || (spec[eq + 1] != '/' && !network)) {
    std::fprintf(stderr, "cvvault: --register-root wants NAME=/absolute/path or NAME=\\\\host\\share\\path\n");
    return false;
  }
  const std::string name = spec.substr(0, eq), path = spec.substr(eq + 1);
  if (name.find_first_of("\\/") != std::string::npos) {
    std::fprintf(stderr, "cvvault: a root name holds no separator\n");
    return false;
  }
  // A network path is reached through the folder where its share is mounted: the root
  // keeps the network path (the vault folders below it are made through the mount).
  std::string reached = path;
  if (network) {
    ConvertPath convert(path);
    if (!convert.mhConnectPath(reached, "", "")) {
      std::fprintf(stderr,
                   "cvvault: the root folder %s cannot be reached from this computer: %s. The server reaches a "
                   "network path only through the folder where its share is mounted (a CIFS mount, or a mapping "
                   "in the registry's Shares key); mount the share first.\n",
                   path.c_str(), convert.mzLastError().c_str());
      return false;
    }
  }
  if (!plat::makeServiceDirs(reached)) {
    std::fprintf(stderr, "cvvault: cannot create %s: %s\n", reached.c_str(), std::strerror(errno));
    return false;
  }
  const std::string local = std::string(kComputersKey) + "\\" + settings::kLocalComputerKeyName;
  // The Folders list of the Computers key (index 0) or of this computer's key (index 1).
  auto addToList = [](size_t index, const std::string& entry) {
    std::vector<std::string> list =
        settings::goReadMachineList(settings::kFolders, index, settings::kLocalComputerKeyName)
            .value_or(std::vector<std::string>{});
    for (const std::string& e : list)
      if (plat::iequals(e, entry)) return true;
    list.push_back(entry);
    return plat::regSetValue(HKEY_LOCAL_MACHINE,
                             settings::gzSettingKey(settings::kFolders, index, settings::kLocalComputerKeyName),
                             settings::kFolders.value, REG_MULTI_SZ, plat::toMultiString(list)) == ERROR_SUCCESS;
  };
  if (plat::regSetString(HKEY_LOCAL_MACHINE, local + "\\" + name, settings::kFolderPath.value, path) != ERROR_SUCCESS ||
      !addToList(0, settings::kLocalComputerKeyName) || !addToList(1, name)) {
    std::fprintf(stderr, "cvvault: cannot register the root folder %s\n", name.c_str());
    return false;
  }
  return true;
}

int install(IZLControl* control, const std::string& target, const InstallOptions& options) {
  if (!options.registerRoot.empty() && !registerRoot(options.registerRoot)) return 1;
  const size_t cut = target.rfind('\\');
  if (cut == std::string::npos || cut == 0 || cut + 1 >= target.size()) {
    std::fprintf(stderr, "cvvault: install wants <folder>\\<vault>, for example \"<local>\\Archives\\Demo\"\n");
    return 2;
  }
  const std::string folderText = target.substr(0, cut), vault = target.substr(cut + 1);
  // A folder that is not a registered root (or below one) fails before anything is made:
  // the reason the vault control gives, and the registered roots.
  std::string probe;
  if (const HRESULT located = control->GetFolderPath(folderText, probe); FAILED(located)) {
    std::fprintf(stderr, "cvvault: %s\n", describe(located).c_str());
    std::string roots;
    if (FAILED(control->GetSubFolders(settings::kLocalComputerKeyName, roots))) roots.clear();
    std::string listed;
    for (size_t start = 0; start < roots.size();) {
      const size_t bs = std::min(roots.find('\\', start), roots.size());
      listed += std::string(listed.empty() ? "" : ", ") + settings::kLocalComputerKeyName + "\\" +
                roots.substr(start, bs - start);
      start = bs + 1;
    }
    std::fprintf(stderr,
                 "cvvault: the vault cannot go in \"%s\" (registered root folders: %s); name one of them, or "
                 "register the folder with --register-root NAME=/path\n",
                 folderText.c_str(), listed.empty() ? "none" : listed.c_str());
    return 2;
  }
  std::string sqlPassword;
  if (!options.sqlUser.empty() &&
      (options.sqlPasswordFile.empty() || !readPassword(options.sqlPasswordFile, sqlPassword))) {
    if (options.sqlPasswordFile.empty()) std::fprintf(stderr, "cvvault: --sql-user needs --sql-password-file\n");
    return 2;
  }
  if (!options.databaseServer.empty() && options.sqlUser.empty()) {
    std::fprintf(stderr,
                 "cvvault: a vault on the database server %s needs --sql-user and --sql-password-file (the account "
                 "of that server its users connect with)\n",
                 options.databaseServer.c_str());
    return 2;
  }
  const std::string vaultId = plat::guidToString(plat::newGuid(), false, true);
  std::string names = "VaultID\nVaultType", values = vaultId + "\n0";
  if (!options.description.empty()) {
    names += "\nDescription";
    values += "\n" + options.description;
  }
  if (failed(control->InstallVault(target, names, values), "installing the vault")) return 1;
  // From here a failure takes the vault away again: a vault without its database would
  // refuse every log-in.
  auto undo = [&] { control->RemoveVault(vault); };
  std::string folderPath;
  if (failed(control->GetFolderPath(folderText, folderPath), "finding the vault's folder")) {
    undo();
    return 1;
  }
  const std::string vaultFolder = folderPath + "/" + vault;

  // The database account (made for SQLite when none is given), the settings file and
  // the vault key's pointer to it.
  VaultDatabaseSetup setup{vault,           vaultFolder, vaultId, options.databaseServer, options.databaseName,
                           options.sqlUser, sqlPassword};
  std::string problem, setAside;
  const HRESULT made = ghSetUpVaultDatabase(setup, problem, &setAside);
  if (!setAside.empty()) std::fprintf(stderr, "cvvault: %s\n", setAside.c_str());
  plat::wipeSecret(setup.sqlPassword);
  plat::wipeSecret(sqlPassword);
  if (FAILED(made)) {
    std::fprintf(stderr, "cvvault: %s failed with %s\n", problem.c_str(), describe(made).c_str());
    undo();
    return 1;
  }

  // The database: opening it creates its tables; this server is entered in it.
  std::string server, name, user, password, serverName;
  if (failed(control->GetSqlInfo(vault, server, name, user, password), "reading the database connection data") ||
      failed(control->GetServerName(serverName), "reading the server name")) {
    undo();
    return 1;
  }
  SpMgrPtr session = SpMgrPtr::make();
  session->mvSetLocalFolder(vaultFolder);
  HRESULT hr = session->mhCreate(1, server, name, user, password, vault, "", -1);
  if (hr < 0) {
    std::fprintf(stderr, "cvvault: cannot open the vault's database: %s\n", session->moGetLastError().c_str());
    session = SpMgrPtr();
    undo();
    return 1;
  }
  int32_t id = 0;
  if (failed(session->mpoGetArchive()->mhGetCorvaneID(serverName, id), "entering this server in the database")) {
    session = SpMgrPtr();
    undo();
    return 1;
  }
  // What was made for the service is the service's, also when root runs this: the vault
  // folder and all in it (the database and its WAL files, the settings file, the
  // archive folders). The session is closed first, so no WAL file is made after.
  session = SpMgrPtr();
  if (const int err = plat::giveTreeToStateRootOwner(vaultFolder); err != 0) {
    std::fprintf(stderr, "cvvault: cannot give %s to the state root's owner: %s\n", vaultFolder.c_str(),
                 std::strerror(err));
    undo();
    return 1;
  }
  std::printf("cvvault: vault %s installed in %s (database %s%s%s, this server's id %d)\n", vault.c_str(),
              vaultFolder.c_str(), name.c_str(), server.empty() ? "" : " on ", server.c_str(), id);
  return 0;
}

int remove(IZLControl* control, const std::string& vault) {
  const HRESULT hr = control->RemoveVault(vault);
  if (failed(hr, "removing the vault")) return 1;
  std::printf("cvvault: vault %s removed\n", vault.c_str());
  if (hr == S_FALSE)
    std::fprintf(stderr, "cvvault: some of the vault's archive folders could not be deleted; they are left in place\n");
  return 0;
}

int list(IZLControl* control) {
  std::string vaults;
  if (failed(control->GetVaults(vaults), "listing the vaults")) return 1;
  std::fputs(vaults.c_str(), stdout);
  return 0;
}

// The analysis's steps as one rewritten progress line on a terminal; nothing elsewhere.
class PrintingCallback : public plat::ComObject<PrintingCallback, IZLAnalyzeCallback> {
 public:
  explicit PrintingCallback(plat::ProgressLine& line) : line_(line) {}
  HRESULT Progress(int32_t step, int32_t max) override {
    line_.steps(step, max);
    return S_OK;
  }
  HRESULT Abort() override { return S_FALSE; }

 private:
  plat::ProgressLine& line_;
};

int analyze(const std::string& vault) {
  plat::ComPtr<IZLAnalyze> analysis;
  if (failed(CoCreateInstance(CLSID_ZLAnalyze, analysis), "creating the analysis object")) return 1;
  plat::ProgressLine line("cvvault: analysing " + vault);
  auto* callback = new PrintingCallback(line);
  HRESULT hr = analysis->Analyze(vault, callback);
  callback->Release();
  line.finish();
  if (failed(hr, "analysing the vault")) return 1;
  ZLAnalyzeResult r{};
  analysis->get_Result(&r);
  std::printf("cvvault: %s: %d lock leftovers, %d replication leftovers, %d mismatches\n", vault.c_str(), r.lLockCount,
              r.lRplCount, r.lMismatchCount);
  return (r.lLockCount | r.lRplCount | r.lMismatchCount) == 0 ? 0 : 3;
}

// Opens the vault's database as its log-ins hand it out (SQLite in the vault folder).
bool openVaultDatabase(IZLControl* control, const std::string& vault, SpMgrPtr& session) {
  std::string server, name, user, password, settingsFile;
  if (failed(control->GetSqlInfo(vault, server, name, user, password), "reading the database connection data"))
    return false;
  settingsFile = settings::goReadMachineString(settings::kVaultFolder, 0, vault).value_or("");
  session = SpMgrPtr::make();
  const size_t slash = settingsFile.rfind('/');
  if (slash != std::string::npos) session->mvSetLocalFolder(settingsFile.substr(0, slash));
  const HRESULT hr = session->mhCreate(1, server, name, user, password, vault, "", -1);
  plat::wipeSecret(password);
  if (hr < 0) {
    std::fprintf(stderr, "cvvault: cannot open the database of vault %s: %s\n", vault.c_str(),
                 session->moGetLastError().c_str());
    session = SpMgrPtr();
    return false;
  }
  return true;
}

int directoryGroups(IZLControl* control, const std::string& vault, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    const size_t slash = n.find('\\');
    if (slash == std::string::npos || slash == 0 || slash + 1 == n.size() ||
        n.find('\\', slash + 1) != std::string::npos) {
      std::fprintf(stderr, "cvvault: a directory group is named DOMAIN\\group: %s\n", n.c_str());
      return 2;
    }
  }
  SpMgrPtr session;
  if (!openVaultDatabase(control, vault, session)) return 1;
  SpUserMgr users(*session.get());
  Lst<SpUmUserGroup> toSave;
  for (const std::string& n : names) {
    const std::string groupName = n.substr(n.find('\\') + 1);
    Lst<SpUmUserGroup> existing;
    if (failed(users.mhGetGroups(existing, 0, groupName, 0, 0), "reading the vault's groups")) return 1;
    bool live = false;
    for (LstPosition at = existing.GetHeadPosition(); at;) live = live || !existing.GetNext(at).mbIsDeleted();
    if (live) {
      std::fprintf(stderr, "cvvault: vault %s has a group %s already; it stays as it is\n", vault.c_str(),
                   groupName.c_str());
      continue;
    }
    SpUmUserGroup g;
    g.mvSetName(groupName);
    g.mvSetDirectoryName(n);
    g.mvSetGroupKind(1);
    toSave.AddTail(g);
  }
  if (!toSave.IsEmpty() && failed(users.mhSaveGroups(1, toSave, true, 0, 0), "saving the groups")) {
    std::fprintf(stderr, "cvvault: %s\n", session->moGetLastError().c_str());
    return 1;
  }
  Lst<SpUmUserGroup> groups;
  if (failed(users.mhGetGroups(groups, 0, "", 1, 0), "reading the vault's groups")) return 1;
  for (LstPosition at = groups.GetHeadPosition(); at;) {
    const SpUmUserGroup& g = groups.GetNext(at);
    if (g.mbIsDeleted()) continue;
    std::printf("%s\t%s\t", g.moGetName().c_str(), g.moGetDirectoryName().c_str());
    bool first = true;
    const auto& members = g.moGetMembers();
    for (LstPosition m = members.GetHeadPosition(); m;) {
      std::printf("%s%s", first ? "" : ",", members.GetNext(m).moMemberName.c_str());
      first = false;
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plat::useStateRootUmask();
  InstallOptions options;
  auto text = [](std::string& into) {
    return [&into](const std::string& v, std::string&) {
      into = v;
      return true;
    };
  };
  const std::vector<plat::CommandOption> known = {
      plat::stateRootOption(),
      {"register-root", 0, true, text(options.registerRoot), "NAME=PATH",
       "install: register the folder PATH as the root <local>\\NAME first"},
      {"description", 0, true, text(options.description), "TEXT", "install: the vault's description"},
      {"database-server", 0, true, text(options.databaseServer), "HOST[:PORT]",
       "install: PostgreSQL server (default: SQLite in the vault folder)"},
      {"database-name", 0, true, text(options.databaseName), "NAME",
       "install: database name (default <vault>.sqlite for SQLite)"},
      {"sql-user", 0, true, text(options.sqlUser), "NAME",
       "install: the vault's database account (password: --sql-password-file); made for SQLite when not given"},
      {"sql-password-file", 0, true, text(options.sqlPasswordFile), "FILE",
       "install: the file of the account's password (- reads standard input)"},
      {"password-file", 0, true, text(options.adminPasswordFile), "FILE",
       "admin-password: the file of the password of Admin (- reads standard input)"},
  };
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, known, plat::OperandOrder::Anywhere, operands, problem, kHelp)) {
    std::fprintf(stderr, "cvvault: %s\n", problem.c_str());
    usage(stderr);
    return 2;
  }
  if (operands.empty()) {
    usage(stderr);
    return 2;
  }
  const std::string& command = operands[0];
  const bool needsVault = command == "install" || command == "analyze" || command == "remove";
  const bool alone = command == "list" || command == "admin-password";
  const bool removeUser = command == "remove-user";
  const bool groups = command == "directory-groups";
  if ((needsVault && operands.size() != 2) || (alone && operands.size() != 1) || (removeUser && operands.size() != 3) ||
      (groups && operands.size() < 2) || (!needsVault && !alone && !removeUser && !groups)) {
    usage(stderr);
    return 2;
  }
  if (removeUser) {
    const std::string& vault = operands[1];
    const std::string& user = operands[2];
    OwnUsersKey from = OwnUsersKey::Server;
    const HRESULT hr = ghRemoveOwnUser(vault, user, from);
    if (hr == E_KESH_INVALID_USER_NAME) {
      std::fprintf(stderr, "cvvault: vault %s has no own user %s\n", vault.c_str(), user.c_str());
      return 1;
    }
    if (hr == E_INVALIDARG && plat::iequals(user, settings::kAdministrator.value)) {
      std::fprintf(stderr, "cvvault: the administrator Admin cannot be removed\n");
      return 1;
    }
    if (failed(hr, "removing the user")) return 1;
    std::printf("cvvault: own user %s removed from %s\n", user.c_str(),
                from == OwnUsersKey::Vault ? ("vault " + vault + "'s users").c_str()
                                           : "the server's own users (shared by every vault without users of its own)");
    return 0;
  }
  if (command == "admin-password") {
    std::string password;
    if (options.adminPasswordFile.empty() || !readPassword(options.adminPasswordFile, password)) {
      if (options.adminPasswordFile.empty()) std::fprintf(stderr, "cvvault: admin-password needs --password-file\n");
      return 2;
    }
    if (password.empty()) {
      std::fprintf(stderr, "cvvault: the password is empty\n");
      return 1;
    }
    const HRESULT hr = ghSetAdminPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    return failed(hr, "setting the password of Admin") ? 1 : 0;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 1;
  {
    plat::ComPtr<IZLControl> control;
    if (!failed(CoCreateInstance(CLSID_ZLControl, control),
                "creating the vault control object (is libZLControlService.so registered?)")) {
      if (command == "install")
        status = install(control.get(), operands[1], options);
      else if (command == "list")
        status = list(control.get());
      else if (command == "analyze")
        status = analyze(operands[1]);
      else if (command == "remove")
        status = remove(control.get(), operands[1]);
      else if (groups)
        status =
            directoryGroups(control.get(), operands[1], std::vector<std::string>(operands.begin() + 2, operands.end()));
    }
  }
  CoUninitialize();
  return status;
}
