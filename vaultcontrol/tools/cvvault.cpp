// cvvault: installs, lists, analyses and removes the vaults of this server through the
// vault control object, as an administrator's configuration program does.
//
//   cvvault [--root DIR] install [options] <folder>\<vault>
//   cvvault [--root DIR] list
//   cvvault [--root DIR] analyze <vault>
//   cvvault [--root DIR] remove <vault>
//   cvvault [--root DIR] admin-password --password-file FILE
//
// admin-password sets the password of the own user "Admin" of this server's vaults (the
// one a vault without an administrator of its own uses), read from a file or, with "-",
// from standard input; never from the command line.
//
// install creates the vault's folders and registry keys (ZLControl::InstallVault), its
// settings file "<vault>.keshdb" in the vault folder, and its database: the SQLite file
// "<vault>.sqlite" in the vault folder by default, or a PostgreSQL database with
// --database-server host[:port] --database-name NAME. The database is opened once, which
// creates its tables, and this server is entered in it. Exit status: 0 on success, 1 on
// a failure (the reason on standard error), 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IZLControl.h"
#include "RegistryKeys.h"
#include "SqlCredentials.h"
#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/StateRoot.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"
#include "querrow/SpMgr.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: cvvault [--root DIR] install [options] <folder>\\<vault>\n"
               "       cvvault [--root DIR] list | analyze <vault> | remove <vault>\n"
               "       cvvault [--root DIR] admin-password --password-file FILE\n"
               "install options:\n"
               "  --register-root NAME=PATH  register the folder PATH as the root <local>\\NAME first\n"
               "  --description TEXT         the vault's description\n"
               "  --database-server HOST     PostgreSQL server (host, host:port); default: SQLite in the vault folder\n"
               "  --database-name NAME       database name (default: <vault>.sqlite for SQLite)\n"
               "  --sql-user NAME            the vault's database account (its password: --sql-password-file)\n"
               "  --sql-password-file FILE   file holding the account's password (- reads standard input)\n"
               "admin-password options:\n"
               "  --password-file FILE       file holding the password of the own user Admin (- reads standard input)\n"
               "  --root DIR                 machine state root (default: %s)\n",
               plat::kStateRootRule);
}

std::string describe(HRESULT hr) {
  std::string text;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetDescription(text);
    info->Release();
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
  if (eq == std::string::npos || eq == 0 || eq + 1 >= spec.size() || spec[eq + 1] != '/') {
    std::fprintf(stderr, "cvvault: --register-root wants NAME=/absolute/path\n");
    return false;
  }
  const std::string name = spec.substr(0, eq), path = spec.substr(eq + 1);
  if (name.find_first_of("\\/") != std::string::npos) {
    std::fprintf(stderr, "cvvault: a root name holds no separator\n");
    return false;
  }
  if (!plat::makeDirs(path)) {
    std::fprintf(stderr, "cvvault: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::string computers = kComputersKey, local = computers + "\\<local>";
  auto addToList = [](const std::string& key, const std::string& entry) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    std::vector<std::string> list;
    if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, "Folders", type, data) == ERROR_SUCCESS && type == REG_MULTI_SZ)
      list = plat::fromMultiString(data);
    for (const std::string& e : list)
      if (plat::iequals(e, entry)) return true;
    list.push_back(entry);
    return plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Folders", REG_MULTI_SZ, plat::toMultiString(list)) ==
           ERROR_SUCCESS;
  };
  if (plat::regSetString(HKEY_LOCAL_MACHINE, local + "\\" + name, "", path) != ERROR_SUCCESS ||
      !addToList(computers, "<local>") || !addToList(local, name)) {
    std::fprintf(stderr, "cvvault: cannot register the root folder %s\n", name.c_str());
    return false;
  }
  return true;
}

int install(IZLControl* control, const std::string& target, const InstallOptions& options) {
  if (!options.registerRoot.empty() && !registerRoot(options.registerRoot)) return 1;
  const size_t cut = target.rfind('\\');
  if (cut == std::string::npos || cut == 0 || cut + 1 >= target.size()) {
    std::fprintf(stderr, "cvvault: install wants <folder>\\<vault>, for example \"<local>\\Vaults\\Demo\"\n");
    return 2;
  }
  const std::string folderText = target.substr(0, cut), vault = target.substr(cut + 1);
  std::string sqlPassword;
  if (!options.sqlUser.empty() && (options.sqlPasswordFile.empty() || !readPassword(options.sqlPasswordFile, sqlPassword))) {
    if (options.sqlPasswordFile.empty()) std::fprintf(stderr, "cvvault: --sql-user needs --sql-password-file\n");
    return 2;
  }
  const std::string vaultId = plat::guidToString(plat::newGuid(), false, true);
  std::string names = "VaultID\nVaultType", values = vaultId + "\n0";
  if (!options.description.empty()) {
    names += "\nDescription";
    values += "\n" + options.description;
  }
  if (failed(control->InstallVault(target, names, values), "installing the vault"))
    return 1;
  std::string folderPath;
  if (failed(control->GetFolderPath(folderText, folderPath), "finding the vault's folder")) return 1;
  const std::string vaultFolder = folderPath + "/" + vault;
  const std::string database = options.databaseName.empty() ? vault + ".sqlite" : options.databaseName;

  // The database account: its name in the vault's key, its password in the secret store.
  if (!options.sqlUser.empty() &&
      failed(ghSetSqlCredentials(vault, options.sqlUser, sqlPassword), "storing the database account"))
    return 1;
  sqlPassword.assign(sqlPassword.size(), '\0');

  // The settings file, and the vault key's pointer to it.
  const std::string settingsPath = vaultFolder + "/" + vault + ".keshdb";
  const std::string settings = "[General]\nServer=" + options.databaseServer + "\nSQLDbName=" + database +
                               "\nFileVersion=9.0\nVaultID=" + vaultId + "\n";
  if (int err = plat::writeFileAtomic(settingsPath, settings)) {
    std::fprintf(stderr, "cvvault: cannot write %s: %s\n", settingsPath.c_str(), std::strerror(err));
    return 1;
  }
  if (plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + vault, "", settingsPath) !=
      ERROR_SUCCESS) {
    std::fprintf(stderr, "cvvault: cannot write the vault's settings-file path to the registry\n");
    return 1;
  }

  // The database: opening it creates its tables; this server is entered in it.
  std::string server, name, user, password, serverName;
  if (failed(control->GetSqlInfo(vault, server, name, user, password), "reading the database connection data") ||
      failed(control->GetServerName(serverName), "reading the server name"))
    return 1;
  SpMgrPtr session = SpMgrPtr::make();
  session->mvSetLocalFolder(vaultFolder);
  HRESULT hr = session->mhCreate(1, server, name, user, password, vault, "", -1);
  if (hr < 0) {
    std::fprintf(stderr, "cvvault: cannot open the vault's database: %s\n", session->moGetLastError().c_str());
    return 1;
  }
  int32_t id = 0;
  if (failed(session->mpoGetArchive()->mhGetCorvaneID(serverName, id), "entering this server in the database"))
    return 1;
  std::printf("cvvault: vault %s installed in %s (database %s%s%s, this server's id %d)\n", vault.c_str(),
              vaultFolder.c_str(), name.c_str(), server.empty() ? "" : " on ", server.c_str(), id);
  return 0;
}

int list(IZLControl* control) {
  std::string vaults;
  if (failed(control->GetVaults(vaults), "listing the vaults")) return 1;
  std::fputs(vaults.c_str(), stdout);
  return 0;
}

class PrintingCallback : public plat::ComObject<PrintingCallback, IZLAnalyzeCallback> {
 public:
  HRESULT Progress(int32_t step, int32_t max) override {
    std::printf("cvvault: analysing, step %d of %d\n", step, max);
    return S_OK;
  }
  HRESULT Abort() override { return S_FALSE; }
};

int analyze(const std::string& vault) {
  plat::ComPtr<IZLAnalyze> analysis;
  if (failed(CoCreateInstance(CLSID_ZLAnalyze, analysis), "creating the analysis object")) return 1;
  auto* callback = new PrintingCallback();
  HRESULT hr = analysis->Analyze(vault, callback);
  callback->Release();
  if (failed(hr, "analysing the vault")) return 1;
  ZLAnalyzeResult r{};
  analysis->get_Result(&r);
  std::printf("cvvault: %s: %d lock leftovers, %d replication leftovers, %d mismatches\n", vault.c_str(),
              r.lLockCount, r.lRplCount, r.lMismatchCount);
  return (r.lLockCount | r.lRplCount | r.lMismatchCount) == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  InstallOptions options;
  auto text = [](std::string& into) {
    return [&into](const std::string& v, std::string&) {
      into = v;
      return true;
    };
  };
  const std::vector<plat::CommandOption> known = {
      plat::stateRootOption(),
      {"register-root", 0, true, text(options.registerRoot)},
      {"description", 0, true, text(options.description)},
      {"database-server", 0, true, text(options.databaseServer)},
      {"database-name", 0, true, text(options.databaseName)},
      {"sql-user", 0, true, text(options.sqlUser)},
      {"sql-password-file", 0, true, text(options.sqlPasswordFile)},
      {"password-file", 0, true, text(options.adminPasswordFile)},
      {"help", 'h', false, [](const std::string&, std::string&) {
         usage(stdout);
         std::exit(0);
         return true;
       }},
  };
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, known, plat::OperandOrder::Anywhere, operands, problem)) {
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
  if ((needsVault && operands.size() != 2) || (alone && operands.size() != 1) || (!needsVault && !alone)) {
    usage(stderr);
    return 2;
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
    if (!failed(CoCreateInstance(CLSID_ZLControl, control), "creating the vault control object (is libZLControlService.so registered?)")) {
      if (command == "install") status = install(control.get(), operands[1], options);
      else if (command == "list") status = list(control.get());
      else if (command == "analyze") status = analyze(operands[1]);
      else if (command == "remove") status = failed(control->RemoveVault(operands[1]), "removing the vault") ? 1 : 0;
    }
  }
  CoUninitialize();
  return status;
}
