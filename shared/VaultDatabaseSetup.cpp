#include "VaultDatabaseSetup.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "ProfileFile.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// 64 hexadecimal digits from two random (version 4) GUIDs: 244 random bits.
std::string randomPassword() {
  std::string text;
  for (int i = 0; i < 2; ++i)
    for (char c : plat::guidToString(plat::newGuid(), false, false))
      if (c != '-') text += c;
  return text;
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A plain file (not a folder, link or device): only such a file can be a database a
// removal left; anything else standing at the database's path is left for the open to
// refuse.
bool plainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files of a SQLite database: the file itself and its journals.
constexpr const char* kDatabaseFileEndings[] = {"", "-wal", "-shm", "-journal"};

// Sets aside a database that the folder holds and that is not this vault's (see the
// header); 0, or the errno of the rename that failed (with `failed` naming it).
int setAsideLeftDatabase(const VaultDatabaseSetup& setup, const std::string& databasePath,
                         const std::string& settingsPath, std::string& note, std::string& failed) {
  bool there = false;
  for (const char* ending : kDatabaseFileEndings) there = there || plainFile(databasePath + ending);
  if (!there) return 0;
  if (!setup.newInstall) {
    ProfileFile settings;
    if (settings.mhLoad(settingsPath) == 0) {
      const std::optional<std::string> id = settings.moFind("General", settings::kVaultID.value);
      if (id && plat::asciiIEquals(*id, setup.vaultId)) return 0;  // its own, made before the stop
    }
  }
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = databasePath + ".removed-" + stamp;
  for (int n = 2; present(aside) && n < 1000; ++n) aside = databasePath + ".removed-" + stamp + "-" + std::to_string(n);
  for (const char* ending : kDatabaseFileEndings) {
    const std::string from = databasePath + ending;
    if (!plainFile(from)) continue;
    if (::rename(from.c_str(), (aside + ending).c_str()) != 0) {
      failed = from;
      return errno;
    }
  }
  plat::syncParent(databasePath);
  note = "The folder " + plat::parentDirectory(databasePath) + " held the database " + databasePath +
         " of a vault removed before (the removal keeps a vault's folder and database; its archive files are "
         "gone): it was set aside as " +
         aside + ", and vault '" + setup.vault + "' got a database of its own.";
  return 0;
}

}  // namespace

HRESULT ghSetUpVaultDatabase(const VaultDatabaseSetup& setup, std::string& problem, std::string* setAside) {
  const bool sqlite = setup.server.empty() || plat::asciiIEquals(setup.server, "(local)");
  if (!sqlite && setup.sqlUser.empty()) {
    problem = "a vault on the database server " + setup.server +
              " needs its SQL account (the account of that server its users connect with)";
    return E_INVALIDARG;
  }
  const std::string database = setup.database.empty() ? setup.vault + ".sqlite" : setup.database;
  if (sqlite && database.find('/') != std::string::npos) {
    problem = "the database name of a vault on SQLite is a file name in the vault folder";
    return E_INVALIDARG;
  }
  std::string user = setup.sqlUser, password = setup.sqlPassword;
  if (user.empty()) {
    user = "corvane-" + plat::toLower(setup.vault);
    password = randomPassword();
  }
  HRESULT hr = ghSetSqlCredentials(setup.vault, user, password);
  plat::wipeSecret(password);
  if (FAILED(hr)) {
    problem = "storing the vault's SQL account";
    return hr;
  }
  const std::string settingsPath = setup.vaultFolder + "/" + setup.vault + ".keshdb";
  if (sqlite) {
    std::string note, failed;
    if (const int err = setAsideLeftDatabase(setup, setup.vaultFolder + "/" + database, settingsPath, note, failed)) {
      problem = "setting aside the database file " + failed +
                " that a removed vault left in the folder: " + std::strerror(err);
      return plat::hresultFromErrno(err);
    }
    if (setAside) *setAside = note;
  }
  const std::string settings = "[General]\nServer=" + setup.server + "\nSQLDbName=" + database +
                               "\nFileVersion=9.0\nVaultID=" + setup.vaultId + "\n";
  if (int err = plat::writeFileAtomic(settingsPath, settings, 0644, plat::kTempBesideTarget,
                                      plat::FolderSync::kIgnoreFailure)) {
    problem = "writing " + settingsPath + ": " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  if (plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + setup.vault, settings::kVaultFolder.value,
                         settingsPath) != ERROR_SUCCESS) {
    problem = "writing the settings file's path to the vault key";
    return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  return S_OK;
}
