// The wizard's answers: page flags from the live settings, InstallSettings read and
// written, passwords under GUID names.
#include "wizard/WizardData.h"

#include <grp.h>

#include <dirent.h>

#include <cstring>

#include "AccountSids.h"
#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SettingsLight.h"
#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
const std::string kServer = kServerKey;
const std::string kInstall = kServer + "\\InstallSettings";

// The defaults of the account lists: this machine's administrators' group (see
// gzAdministratorsGroup). (Every local user and power user, as some setups propose,
// would let anyone create and remove vaults.) None when the machine has no such group:
// the access page then asks for an account.
std::vector<std::string> defaultAccountEntries() {
  std::vector<std::string> out;
  const std::string group = gzAdministratorsGroup();
  if (!group.empty()) out.push_back(std::string(1, kEntryLocalGroup) + ComputerName::gzGetName() + "\\" + group);
  return out;
}

bool openForReading(Registry& key, const std::string& path) {
  return key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
}

bool hasText(Registry& key, const char* name) {
  std::string text;
  return key.mbQueryString(name, text) && !text.empty();
}

bool anyListHasEntries(const std::string& path) {
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | KEY_SET_VALUE)) return false;
  gvMigrateAccountLists(key.hKey, ComputerName::gzGetName());
  for (const ::settings::Setting* setting :
       {&::settings::kUsersList, &::settings::kLocalGroupsList, &::settings::kGroupsList}) {
    std::vector<std::string> list;
    if (::settings::glReadList(key.hKey, *setting, list) == ERROR_SUCCESS && !list.empty()) return true;
  }
  return false;
}

// The live checks: true when the live settings have what the page asks.
bool rootFolderConfigured() {
  Registry vaults;
  vaults.mbCreate(HKEY_LOCAL_MACHINE, kVaultsKey, kReadWrite);  // exists afterwards
  Registry computers;
  if (!openForReading(computers, kComputersKey)) return false;
  std::string computer;
  for (DWORD i = 0; computers.mbEnumKey(i, &computer); ++i) {
    Registry computerKey;
    if (!computerKey.mbOpen(computers.hKey, computer.c_str(), KEY_READ)) continue;
    std::string folder;
    for (DWORD j = 0; computerKey.mbEnumKey(j, &folder); ++j) {
      Registry folderKey;
      if (!folderKey.mbOpen(computerKey.hKey, folder.c_str(), KEY_READ)) continue;
      if (hasText(folderKey, "")) return true;
    }
  }
  return false;
}

bool readList(Registry& key, const char* name, std::vector<std::string>& list) {
  std::vector<std::string> read;
  if (!key.mbReadMultiString(name, read)) return false;
  list = std::move(read);
  return true;
}

void readDword(Registry& key, const char* name, DWORD& value) {
  DWORD read = 0;
  if (key.mbQueryDword(name, read)) value = read;
}

void readString(Registry& key, const char* name, std::string& text) {
  std::string read;
  if (key.mbQueryString(name, read)) text = std::move(read);
}

}  // namespace

DWORD gulConnectTypeOfLoginType(DWORD loginType) {
  switch (loginType) {
    case 1:
      return ::settings::kConnectTypeSystem | ::settings::kConnectAutomatic;
    case 2:
      return ::settings::kConnectTypeDirectory;
    default:
      return ::settings::kConnectTypeOwnUsers;
  }
}

const char* gzWizardPageName(WizardPage page) {
  static const char* const kNames[kWizardPageCount] = {"RootFolder", "AdminPwd",     "CVAccess",
                                                       "LoginType",  "WinSettings",  "LdapServer",
                                                       "LdapUser",   "LdapContexts", "SqlUser"};
  const int i = static_cast<int>(page);
  return i >= 0 && i < kWizardPageCount ? kNames[i] : "";
}

WizardData::WizardData() { pageFlags_.fill(true); }

WizardData::~WizardData() {
  plat::wipeSecret(sharePassword);
  plat::wipeSecret(adminPassword);
  plat::wipeSecret(ldapPassword);
  plat::wipeSecret(sqlPassword);
}

// ---- passwords ----

std::string gzGetPasswordGuid(Registry& key, const char* valueName) {
  Registry again;
  if (!again.mbCreate(key.hKey, nullptr, kReadWrite)) return {};
  std::string guid;
  if (again.mbQueryString(valueName, guid) && !guid.empty()) return guid;
  guid = plat::guidToString(plat::newGuid(), false, false);
  if (!again.mbSetString(valueName, guid)) return {};
  return guid;
}

bool gbStorePassword(const std::string& guid, const std::string& password) {
  try {
    gvStorePrivateData(guid, password);
    return true;
  } catch (const plat::ComError&) {
    return false;
  }
}

void gvReadPassword(const std::string& guid, std::string& password) {
  plat::wipeSecret(password);
  try {
    password = gzRetrievePrivateData(guid);
  } catch (const plat::ComError&) {
    password.clear();
  }
}

bool gbDatabaseServerNamed() {
  Registry vaults;
  if (!openForReading(vaults, kVaultsKey)) return false;
  std::string name;
  for (DWORD i = 0; vaults.mbEnumKey(i, &name); ++i) {
    Registry vault;
    std::string server;
    if (openForReading(vault, std::string(kVaultsKey) + "\\" + name) && vault.mbQueryString("Server", server) &&
        !server.empty() && !plat::asciiIEquals(server, "(local)"))
      return true;
  }
  return false;
}

std::string gzAdministratorsGroup() {
  for (const char* name : {"sudo", "wheel", "admin"})
    if (::getgrnam(name)) return name;
  return {};
}

std::string gzAccountNameFromSid(const std::string& sid) {
  if (!gbIsSidText(sid)) return {};
  return gzAccountOfSidText(sid, ComputerName::gzGetName());
}

bool gbIsVaultFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const size_t n = std::strlen(entry->d_name);
    if (n > 7 && std::strcmp(entry->d_name + n - 7, ".keshdb") == 0 && entry->d_type != DT_DIR) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// ---- loading ----

void WizardData::mvLoad() {
  // The live checks, in page order.
  mvSetPageNeeded(WizardPage::RootFolder, !rootFolderConfigured());
  {
    Registry users;
    mvSetPageNeeded(WizardPage::AdminPwd, !(openForReading(users, kServer + "\\VelloranUsers") &&
                                            hasText(users, ::settings::kAdministrator.value)));
  }
  mvSetPageNeeded(WizardPage::CVAccess,
                  !(anyListHasEntries(kServer + "\\CanAttachTo") && anyListHasEntries(kServer + "\\CanCreate")));
  {
    Registry server;
    DWORD connectType = 0;
    mvSetPageNeeded(WizardPage::LoginType, !(openForReading(server, kServer) &&
                                             ::settings::glReadDword(server.hKey, ::settings::kDefaultConnectType,
                                                                     connectType) == ERROR_SUCCESS));
  }
  mvSetPageNeeded(WizardPage::WinSettings, !anyListHasEntries(kServer + "\\WinUsers"));
  const bool loginTypeNeeded = mbPageNeeded(WizardPage::LoginType);
  {
    Registry ldap;
    const bool opened = openForReading(ldap, kServer + "\\LdapUsers");
    mvSetPageNeeded(WizardPage::LdapServer,
                    loginTypeNeeded && !(opened && hasText(ldap, ::settings::kDirectoryServer.value)));
    bool userNeeded = false;
    if (loginTypeNeeded) {
      userNeeded = true;
      if (!mbPageNeeded(WizardPage::LdapServer) && opened)
        userNeeded = !(hasText(ldap, ::settings::kDirectoryUserContext.value) &&
                       hasText(ldap, ::settings::kDirectoryUsername.value) &&
                       hasText(ldap, ::settings::kDirectoryPasswordName.value));
      if (userNeeded) mvSetPageNeeded(WizardPage::LdapServer, true);
    }
    mvSetPageNeeded(WizardPage::LdapUser, userNeeded);
    bool contextsNeeded = false;
    if (loginTypeNeeded) {
      contextsNeeded = true;
      std::vector<std::string> contexts;
      if (!mbPageNeeded(WizardPage::LdapServer) && opened)
        contextsNeeded = !(ldap.mbReadMultiString(::settings::kDirectoryContexts.value, contexts) && !contexts.empty());
      if (contextsNeeded) {
        mvSetPageNeeded(WizardPage::LdapServer, true);
        mvSetPageNeeded(WizardPage::LdapUser, true);
      }
    }
    mvSetPageNeeded(WizardPage::LdapContexts, contextsNeeded);
  }
  {
    // A SQL login serves only vaults on a database server; a vault in a SQLite file
    // needs none. So the page is asked where no login is stored and a database server
    // is named: by a registered vault, or by a login kept in InstallSettings (the silent
    // installation's /sqllogin).
    Registry server;
    const bool stored =
        openForReading(server, kServer) && hasText(server, "SQLUsername") && hasText(server, "SQLPWGuid");
    Registry kept;
    const bool keptLogin = openForReading(kept, kInstall + "\\SQL") && hasText(kept, "SQLUsername");
    mvSetPageNeeded(WizardPage::SqlUser, !stored && (gbDatabaseServerNamed() || keptLogin));
  }

  // The readers of InstallSettings, for the needed pages.
  if (mbPageNeeded(WizardPage::RootFolder)) {
    Registry key;
    if (openForReading(key, kInstall + "\\RootFolder")) {
      readString(key, "", rootFolder);
      readString(key, "CompName", compName);
      readString(key, "CreatePath", createPath);
      readString(key, "RealRootPath", realRootPath);
      DWORD set = 0;
      if (key.mbQueryDword("SetSystem", set)) setSystem = set != 0;
      readString(key, "ShareUser", shareUser);
      std::string guid;
      if (key.mbQueryString("SharePWGuid", guid) && !guid.empty()) gvReadPassword(guid, sharePassword);
    } else if (rootFolder.empty()) {
      // No folder from the caller: the installation folder's Data.
      SettingsLight settings;
      const std::string install = settings.mvReadPaths(SettingsLight::kInstallFolder);
      rootFolder = install.empty() ? std::string() : install + "Data";
    }
    if (compName.empty()) compName = "<local>";
  }
  if (mbPageNeeded(WizardPage::AdminPwd)) {
    plat::wipeSecret(adminPassword);
    Registry key;
    if (openForReading(key, kInstall + "\\Admin")) {
      const std::string guid = gzGetPasswordGuid(key, "PWGuid");
      if (!guid.empty()) gvReadPassword(guid, adminPassword);
      readDword(key, "BlankPwd", blankPassword);
    }
  }
  if (mbPageNeeded(WizardPage::CVAccess)) {
    Registry key;
    const bool opened = openForReading(key, kInstall + "\\CVAccess");
    if (!opened || !readList(key, "CanAttach", canAttach)) canAttach = defaultAccountEntries();
    if (!opened || !readList(key, "CanCreate", canCreate)) canCreate = defaultAccountEntries();
  }
  if (mbPageNeeded(WizardPage::LoginType)) {
    loginType = 0;
    DWORD v = 4;
    Registry key;
    if (openForReading(key, kInstall + "\\LoginType"))
      readDword(key, "LoginType", v);
    else if (openForReading(key, kServer))
      ::settings::glReadDword(key.hKey, ::settings::kDefaultConnectType, v);
    switch (v & ::settings::kConnectKindMask) {
      case ::settings::kConnectWindows:
        loginType = 1;
        break;
      case ::settings::kConnectLdap:
        loginType = 2;
        break;
      default:
        loginType = 0;
        break;
    }
  }
  if (mbPageNeeded(WizardPage::WinSettings)) {
    Registry key;
    const bool opened = openForReading(key, kInstall + "\\WinSettings");
    if (opened) readDword(key, "NoUsers", noUsers);
    if (!opened || !readList(key, "WinUsers", winUsers)) winUsers = defaultAccountEntries();
  }
  const std::string ldapPath = kInstall + "\\LdapSettings";
  if (mbPageNeeded(WizardPage::LdapServer)) {
    ldapServer.clear();
    ldapPort = 389;
    ldapStartTls = 1;
    ldapAllowPlainBind = 0;
    // The encryption the live settings hold, unless the answers kept another.
    Registry live;
    if (openForReading(live, kServer + "\\LdapUsers")) {
      readDword(live, ::settings::kDirectoryStartTls.value, ldapStartTls);
      readDword(live, ::settings::kDirectoryAllowPlainBind.value, ldapAllowPlainBind);
    }
    Registry key;
    if (openForReading(key, ldapPath)) {
      readString(key, "Server", ldapServer);
      readDword(key, "Port", ldapPort);
      readDword(key, "StartTls", ldapStartTls);
      readDword(key, "AllowPlainBind", ldapAllowPlainBind);
    }
    if (ldapPort == 0) ldapPort = 389;
  }
  if (mbPageNeeded(WizardPage::LdapUser)) {
    ldapUserContext.clear();
    ldapUsername.clear();
    plat::wipeSecret(ldapPassword);
    Registry key;
    if (openForReading(key, ldapPath)) {
      readString(key, "UserContext", ldapUserContext);
      readString(key, "Username", ldapUsername);
      const std::string guid = gzGetPasswordGuid(key, "PWGuid");
      if (!guid.empty()) gvReadPassword(guid, ldapPassword);
    }
  }
  if (mbPageNeeded(WizardPage::LdapContexts)) {
    ldapContexts.clear();
    Registry key;
    if (openForReading(key, ldapPath)) readList(key, "Contexts", ldapContexts);
  }
  if (mbPageNeeded(WizardPage::SqlUser)) {
    sqlUsername.clear();
    plat::wipeSecret(sqlPassword);
    Registry key;
    if (openForReading(key, kInstall + "\\SQL")) {
      readString(key, "SQLUsername", sqlUsername);
      const std::string guid = gzGetPasswordGuid(key, "SQLPWGuid");
      if (!guid.empty()) gvReadPassword(guid, sqlPassword);
    }
  }
}

// ---- saving ----

namespace {

bool createInstallKey(Registry& key, const char* sub) {
  return key.mbCreate(HKEY_LOCAL_MACHINE, (kInstall + "\\" + sub).c_str(), KEY_ALL_ACCESS);
}

bool storeUnder(Registry& key, const char* valueName, const std::string& password) {
  const std::string guid = gzGetPasswordGuid(key, valueName);
  return !guid.empty() && gbStorePassword(guid, password);
}

}  // namespace

bool WizardData::mbSaveInstallSettings() {
  Registry key;
  // 1. The root folder, and the share account of a remote one (carried across the
  //    hand-off like the other passwords, so that applying it can store it).
  if (!createInstallKey(key, "RootFolder")) return false;
  if (!(key.mbSetString("", rootFolder) && key.mbSetString("CompName", compName) &&
        key.mbSetString("CreatePath", createPath) && key.mbSetString("RealRootPath", realRootPath) &&
        key.mbSetDword("SetSystem", setSystem ? 1 : 0) && key.mbSetString("ShareUser", shareUser) &&
        storeUnder(key, "SharePWGuid", sharePassword)))
    return false;
  // 2. The Admin password.
  if (!createInstallKey(key, "Admin")) return false;
  if (!(storeUnder(key, "PWGuid", adminPassword) && key.mbSetDword("BlankPwd", blankPassword))) return false;
  // 3. Who may create and attach vaults.
  if (!createInstallKey(key, "CVAccess")) return false;
  if (!(key.mbWriteMultiString("CanAttach", canAttach) && key.mbWriteMultiString("CanCreate", canCreate))) return false;
  // 4. The log-in kind.
  if (!createInstallKey(key, "LoginType")) return false;
  if (!key.mbSetDword("LoginType", gulConnectTypeOfLoginType(loginType))) return false;
  // 5. The system accounts.
  if (!createInstallKey(key, "WinSettings")) return false;
  if (!(key.mbWriteMultiString("WinUsers", winUsers) && key.mbSetDword("NoUsers", noUsers))) return false;
  // 6.-8. The directory.
  if (!createInstallKey(key, "LdapSettings")) return false;
  if (!(key.mbSetString("Server", ldapServer) && key.mbSetDword("Port", ldapPort) &&
        key.mbSetDword("StartTls", ldapStartTls) && key.mbSetDword("AllowPlainBind", ldapAllowPlainBind)))
    return false;
  if (!(key.mbSetString("UserContext", ldapUserContext) && key.mbSetString("Username", ldapUsername) &&
        storeUnder(key, "PWGuid", ldapPassword)))
    return false;
  if (!key.mbWriteMultiString("Contexts", ldapContexts)) return false;
  // 9. The default SQL login.
  if (!createInstallKey(key, "SQL")) return false;
  return key.mbSetString("SQLUsername", sqlUsername) && storeUnder(key, "SQLPWGuid", sqlPassword);
}
