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
#include "settings/AccountLists.h"
#include "wizard/KeptSettings.h"

namespace {

namespace cs = ::settings;

// Moves the wizard's answers between the live settings, the hand-off tree and the fields of
// WizardData. mvLoad first decides from the live settings which pages are needed, then fills the
// fields of those pages from the hand-off tree, falling back to live values or defaults.
// mbSaveInstallSettings writes the fields back to the hand-off tree. Passwords go to the secret
// store under a GUID, and the registry holds just that GUID; gzGetPasswordGuid, gbStorePassword
// and gvReadPassword share this scheme.
constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
const std::string kServer = kServerKey;

// The defaults of the account lists: this machine's administrators' group (see
// gzAdministratorsGroup). (Every local user and power user, as some setups propose,
// would let anyone create and remove vaults.) None when the machine has no such group:
// the access page then asks for an account.
std::vector<std::string> defaultAccountEntries() {
  // An entry is the kind character, the computer's name, a backslash and the group: on "srv1" with
  // the group sudo it is kEntryLocalGroup followed by "srv1\sudo". writeSplitList in
  // WizardApply.cpp takes it apart again.
  std::vector<std::string> out;
  const std::string group = gzAdministratorsGroup();
  if (!group.empty()) out.push_back(std::string(1, kEntryLocalGroup) + ComputerName::gzGetName() + "\\" + group);
  return out;
}

// A list's default: the accounts it holds, else the administrators' group.
std::vector<std::string> listOrDefault(const std::string& keyPath) {
  std::vector<std::string> stored = gvStoredAccountEntries(keyPath);
  return stored.empty() ? defaultAccountEntries() : stored;
}

bool openForReading(Registry& key, const std::string& path) {
  return key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
}

// A value that is missing, unreadable or empty counts as not set, so its page is asked again.
bool hasText(Registry& key, const cs::Setting& setting) {
  std::string text;
  return cs::glReadString(key.hKey, setting, text) == ERROR_SUCCESS && !text.empty();
}

// The migration runs on the open key before the lists are read, so they are judged in their
// migrated form; the key is therefore opened with KEY_SET_VALUE as well. A key that cannot be
// opened this way counts as having no entries. One filled list of the three is enough.
bool anyListHasEntries(const std::string& path) {
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ | KEY_SET_VALUE)) return false;
  gvMigrateAccountLists(key.hKey, ComputerName::gzGetName());
  for (const settings::Setting* setting :
       {&settings::kUsersList, &settings::kLocalGroupsList, &settings::kGroupsList}) {
    std::vector<std::string> list;
    if (settings::glReadList(key.hKey, *setting, list) == ERROR_SUCCESS && !list.empty()) return true;
  }
  return false;
}

// The live checks (wizard/KeptSettings.h): true when the live settings have what the
// page asks. The server key's Vaults exists afterwards.
bool rootFolderConfigured() {
  Registry vaults;
  // The result is not checked: whether a root folder is configured is decided by
  // gvConfiguredRootFolders alone.
  vaults.mbCreate(HKEY_LOCAL_MACHINE, kVaultsKey, kReadWrite);
  return !gvConfiguredRootFolders().empty();
}

// Like readDword and readString, reads into a local first and touches the caller's variable on
// success only. mvLoad relies on this: it sets a default, then reads over it, and a missing value
// leaves the default. The result tells a list that was read, even an empty one, from one that was
// not.
bool readList(Registry& key, const cs::Setting& setting, std::vector<std::string>& list) {
  std::vector<std::string> read;
  if (cs::glReadList(key.hKey, setting, read) != ERROR_SUCCESS) return false;
  list = std::move(read);
  return true;
}

void readDword(Registry& key, const cs::Setting& setting, DWORD& value) {
  DWORD read = 0;
  if (cs::glReadDword(key.hKey, setting, read) == ERROR_SUCCESS) value = read;
}

void readString(Registry& key, const cs::Setting& setting, std::string& text) {
  std::string read;
  if (cs::glReadString(key.hKey, setting, read) == ERROR_SUCCESS) text = std::move(read);
}

// The key of a page's answers in the hand-off tree.
std::string installKeyOf(const cs::Setting& setting) { return cs::gzSettingKey(setting); }

}  // namespace

// Derives the tree's root by cutting the last part off the key of the log-in page, so the path is
// not spelled a second time. It holds as long as that page's key lies directly below the root.
std::string gzInstallSettingsKey() {
  const std::string page = cs::gzSettingKey(cs::kInstallLoginType);
  return page.substr(0, page.rfind('\\'));
}

// Turns the wizard's choice into the connect type the settings hold: 1 system accounts, 2
// directory, anything else own users. mvLoad goes the other way with geConnectKind, so a change
// here must keep the two in step.
DWORD gulConnectTypeOfLoginType(DWORD loginType) {
  switch (loginType) {
    case 1:
      return settings::kConnectTypeSystem | settings::kConnectAutomatic;
    case 2:
      return settings::kConnectTypeDirectory;
    default:
      return settings::kConnectTypeOwnUsers;
  }
}

// The table is indexed by the enum's value, so the names must stand in the order of WizardPage. A
// value outside the table gives an empty text, not null.
const char* gzWizardPageName(WizardPage page) {
  static const char* const kNames[kWizardPageCount] = {"RootFolder", "AdminPwd",     "CVAccess",
                                                       "LoginType",  "WinSettings",  "LdapServer",
                                                       "LdapUser",   "LdapContexts", "SqlUser"};
  const int i = static_cast<int>(page);
  return i >= 0 && i < kWizardPageCount ? kNames[i] : "";
}

// Until mvLoad has looked at the live settings, every page counts as needed.
WizardData::WizardData() { pageFlags_.fill(true); }

// Clears the four passwords held in memory before their strings are released.
WizardData::~WizardData() {
  plat::wipeSecret(sharePassword);
  plat::wipeSecret(adminPassword);
  plat::wipeSecret(ldapPassword);
  plat::wipeSecret(sqlPassword);
}

// ---- passwords ----

std::string gzGetPasswordGuid(Registry& key, const settings::Setting& value) {
  Registry again;
  // The caller's key may be open for reading only, as in mvLoad, but a missing name has to be
  // written. So the same key is opened a second time with write access.
  if (!again.mbCreate(key.hKey, nullptr, kReadWrite)) return {};
  std::string guid;
  // An existing name is reused, so saving the answers again replaces the secret under it and
  // leaves no orphan. An empty result means that no name could be read or written, and callers
  // must not store or read a password under it.
  if (cs::glReadString(again.hKey, value, guid) == ERROR_SUCCESS && !guid.empty()) return guid;
  guid = plat::guidToString(plat::newGuid(), false, false);
  if (cs::glWriteString(again.hKey, value, guid) != ERROR_SUCCESS) return {};
  return guid;
}

bool gbStorePassword(const std::string& guid, const std::string& password) {
  // Turns the store's ComError into false, so callers can chain it with registry writes. Other
  // exceptions pass through.
  try {
    gvStorePrivateData(guid, password);
    return true;
  } catch (const plat::ComError&) {
    return false;
  }
}

void gvReadPassword(const std::string& guid, std::string& password) {
  // The old text is wiped before the new one is fetched, so it does not linger when the retrieval
  // throws. After a failure the password is empty, which the caller cannot tell from a stored
  // blank one.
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
  // Looks through the registered vaults and stops at the first that names a database server. An
  // empty server and "(local)" in any letter case do not count.
  for (DWORD i = 0; vaults.mbEnumKey(i, &name); ++i) {
    Registry vault;
    std::string server;
    if (openForReading(vault, cs::gzSettingKey(cs::kVaultServer, 0, name)) &&
        cs::glReadString(vault.hKey, cs::kVaultServer, server) == ERROR_SUCCESS && !server.empty() &&
        !plat::asciiIEquals(server, "(local)"))
      return true;
  }
  return false;
}

std::string gzAdministratorsGroup() {
  // The order is a preference: a machine that has both sudo and wheel gets sudo.
  for (const char* name : {"sudo", "wheel", "admin"})
    if (::getgrnam(name)) return name;
  return {};
}

std::string gzAccountNameFromSid(const std::string& sid) {
  // Text that is not a SID gives an empty name without a lookup.
  if (!gbIsSidText(sid)) return {};
  return gzAccountOfSidText(sid, ComputerName::gzGetName());
}

bool gbIsVaultFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const size_t n = std::strlen(entry->d_name);
    // ".keshdb" has 7 characters, so n > 7 asks for a name in front of it: "a.keshdb" (8) is
    // compared from position 1, while a bare ".keshdb" is passed over. The comparison minds letter
    // case. Excluding DT_DIR, rather than asking for a regular file, also accepts links and file
    // systems that report no entry type.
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
  mvSetPageNeeded(WizardPage::AdminPwd, !gbAdminPasswordStored());
  // Both lists must have entries for the page to be dropped; one empty list brings it back.
  mvSetPageNeeded(WizardPage::CVAccess, !(anyListHasEntries(cs::gzSettingKey(cs::kUsersList, cs::kListsOfAttach)) &&
                                          anyListHasEntries(cs::gzSettingKey(cs::kUsersList, cs::kListsOfCreate))));
  {
    Registry server;
    DWORD connectType = 0;
    // Being readable is what counts here; the value in connectType is not looked at.
    mvSetPageNeeded(WizardPage::LoginType,
                    !(openForReading(server, kServer) &&
                      settings::glReadDword(server.hKey, settings::kDefaultConnectType, connectType) == ERROR_SUCCESS));
  }
  mvSetPageNeeded(WizardPage::WinSettings, !anyListHasEntries(cs::gzSettingKey(cs::kUsersList, cs::kListsOfLogIns)));
  // The directory pages depend on this flag: once a log-in kind is stored, none of the three is
  // asked.
  const bool loginTypeNeeded = mbPageNeeded(WizardPage::LoginType);
  {
    Registry ldap;
    const bool opened = openForReading(ldap, cs::gzSettingKey(cs::kDirectoryServer));
    // The three directory flags end up all set or all clear, as one missing part pulls in the
    // others. With the server and the account stored but no contexts, the first two checks pass,
    // then contextsNeeded turns both back on.
    mvSetPageNeeded(WizardPage::LdapServer, loginTypeNeeded && !(opened && hasText(ldap, cs::kDirectoryServer)));
    bool userNeeded = false;
    if (loginTypeNeeded) {
      userNeeded = true;
      if (!mbPageNeeded(WizardPage::LdapServer) && opened)
        userNeeded = !(hasText(ldap, cs::kDirectoryUserContext) && hasText(ldap, cs::kDirectoryUsername) &&
                       hasText(ldap, cs::kDirectoryPasswordName));
      // Must come before the check of the contexts, which reads this flag: with the account
      // missing, stored contexts are not consulted and that page is asked too.
      if (userNeeded) mvSetPageNeeded(WizardPage::LdapServer, true);
    }
    mvSetPageNeeded(WizardPage::LdapUser, userNeeded);
    bool contextsNeeded = false;
    if (loginTypeNeeded) {
      contextsNeeded = true;
      std::vector<std::string> contexts;
      if (!mbPageNeeded(WizardPage::LdapServer) && opened)
        contextsNeeded = !(readList(ldap, cs::kDirectoryContexts, contexts) && !contexts.empty());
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
    const bool stored = gbSqlLoginStored();
    Registry kept;
    const bool keptLogin =
        openForReading(kept, installKeyOf(cs::kInstallSqlUsername)) && hasText(kept, cs::kInstallSqlUsername);
    mvSetPageNeeded(WizardPage::SqlUser, !stored && (gbDatabaseServerNamed() || keptLogin));
  }

  // The readers of InstallSettings, for the needed pages.
  if (mbPageNeeded(WizardPage::RootFolder)) {
    Registry key;
    if (openForReading(key, installKeyOf(cs::kInstallRootFolder))) {
      // readString leaves rootFolder alone when the value is missing, so a folder proposed by the
      // caller survives unless an earlier answer replaces it.
      readString(key, cs::kInstallRootFolder, rootFolder);
      readString(key, cs::kInstallCompName, compName);
      readString(key, cs::kInstallCreatePath, createPath);
      readString(key, cs::kInstallRealRootPath, realRootPath);
      DWORD set = 0;
      // Read through a local, as setSystem is not a DWORD; without a stored value it keeps what it
      // had.
      if (cs::glReadDword(key.hKey, cs::kInstallSetSystem, set) == ERROR_SUCCESS) setSystem = set != 0;
      readString(key, cs::kInstallShareUser, shareUser);
      std::string guid;
      // The name is read directly and not with gzGetPasswordGuid, so that loading makes up no name
      // where no share password was kept.
      if (cs::glReadString(key.hKey, cs::kInstallSharePasswordName, guid) == ERROR_SUCCESS && !guid.empty())
        gvReadPassword(guid, sharePassword);
    } else if (rootFolder.empty()) {
      // No folder from the caller: the installation folder's Data.
      SettingsLight settings;
      const std::string install = settings.mvReadPaths(SettingsLight::kInstallFolder);
      rootFolder = install.empty() ? std::string() : install + "Data";
    }
    // mbApply compares compName with this text to tell a folder on this computer from one
    // elsewhere, so it must not stay empty.
    if (compName.empty()) compName = "<local>";
  }
  if (mbPageNeeded(WizardPage::AdminPwd)) {
    // Wiped before the key is tried, so without kept answers the page starts with a blank
    // password.
    plat::wipeSecret(adminPassword);
    Registry key;
    if (openForReading(key, installKeyOf(cs::kInstallAdminPasswordName))) {
      const std::string guid = gzGetPasswordGuid(key, cs::kInstallAdminPasswordName);
      if (!guid.empty()) gvReadPassword(guid, adminPassword);
      readDword(key, cs::kInstallBlankPwd, blankPassword);
      blankPassword = blankPassword != 0;  // a flag; written back within the entry's bounds
    }
  }
  if (mbPageNeeded(WizardPage::CVAccess)) {
    Registry key;
    // A kept list that can be read is taken as it is, even when empty; the default steps in when
    // the key or the value is not there.
    const bool opened = openForReading(key, installKeyOf(cs::kInstallCanAttach));
    // The page is needed while either list is empty; the other keeps its accounts.
    if (!opened || !readList(key, cs::kInstallCanAttach, canAttach))
      canAttach = listOrDefault(gui::common::gzCanAttachToKey());
    if (!opened || !readList(key, cs::kInstallCanCreate, canCreate))
      canCreate = listOrDefault(gui::common::gzCanCreateKey());
  }
  if (mbPageNeeded(WizardPage::LoginType)) {
    loginType = 0;
    // The starting value stands when no stored one can be read. The hand-off tree goes first, and
    // the server key is tried only when the tree's key cannot be opened.
    DWORD v = 4;
    Registry key;
    if (openForReading(key, installKeyOf(cs::kInstallLoginType)))
      readDword(key, cs::kInstallLoginType, v);
    else if (openForReading(key, kServer))
      readDword(key, cs::kDefaultConnectType, v);
    // The kept value is a connect type, not the page's choice, so it is turned back into 0, 1 or
    // 2. Kinds other than the system accounts and the directory become 0.
    switch (settings::geConnectKind(v)) {
      case settings::ConnectKind::kWindows:
        loginType = 1;
        break;
      case settings::ConnectKind::kDirectory:
        loginType = 2;
        break;
      default:
        loginType = 0;
        break;
    }
  }
  if (mbPageNeeded(WizardPage::WinSettings)) {
    Registry key;
    const bool opened = openForReading(key, installKeyOf(cs::kInstallWinUsers));
    if (opened) readDword(key, cs::kInstallNoUsers, noUsers);
    noUsers = noUsers != 0;
    // As with the access lists, the administrators' group is proposed when no list was kept, not
    // when the kept one is empty.
    if (!opened || !readList(key, cs::kInstallWinUsers, winUsers)) winUsers = defaultAccountEntries();
  }
  // The three directory pages keep their answers under one key, each reading its own values from
  // it.
  const std::string ldapPath = installKeyOf(cs::kInstallDirectoryServer);
  if (mbPageNeeded(WizardPage::LdapServer)) {
    // The values are laid over one another: the fixed defaults first, then the encryption settings
    // in use, then the kept answers. A value missing in a later layer leaves the earlier one
    // standing, so the order decides which wins.
    ldapServer.clear();
    ldapPort = 389;
    ldapStartTls = 1;
    ldapAllowPlainBind = 0;
    // The encryption the live settings hold, unless the answers kept another.
    Registry live;
    if (openForReading(live, cs::gzSettingKey(cs::kDirectoryServer))) {
      readDword(live, cs::kDirectoryStartTls, ldapStartTls);
      readDword(live, cs::kDirectoryAllowPlainBind, ldapAllowPlainBind);
    }
    Registry key;
    if (openForReading(key, ldapPath)) {
      readString(key, cs::kInstallDirectoryServer, ldapServer);
      readDword(key, cs::kInstallDirectoryPort, ldapPort);
      readDword(key, cs::kInstallDirectoryStartTls, ldapStartTls);
      readDword(key, cs::kInstallDirectoryAllowPlainBind, ldapAllowPlainBind);
    }
    // A port outside 1 to 65535 falls back to the default: 0 and 70000 become 389, while 636
    // stays.
    if (ldapPort == 0 || ldapPort > 65535) ldapPort = 389;
    // As the server reads them: StartTls other than 0 and 2 is "when offered", and any
    // AllowPlainBind but 0 allows; kept within the entries' bounds for the writes.
    if (ldapStartTls > 2) ldapStartTls = 1;
    ldapAllowPlainBind = ldapAllowPlainBind != 0;
  }
  if (mbPageNeeded(WizardPage::LdapUser)) {
    // Cleared first, so that a second load does not show answers that are no longer kept.
    ldapUserContext.clear();
    ldapUsername.clear();
    plat::wipeSecret(ldapPassword);
    Registry key;
    if (openForReading(key, ldapPath)) {
      readString(key, cs::kInstallDirectoryUserContext, ldapUserContext);
      readString(key, cs::kInstallDirectoryUsername, ldapUsername);
      // When the key holds no name yet, this writes a new one even though the page is only being
      // loaded; the password then stays empty, as nothing is stored under it.
      const std::string guid = gzGetPasswordGuid(key, cs::kInstallDirectoryPasswordName);
      if (!guid.empty()) gvReadPassword(guid, ldapPassword);
    }
  }
  if (mbPageNeeded(WizardPage::LdapContexts)) {
    ldapContexts.clear();
    Registry key;
    if (openForReading(key, ldapPath)) readList(key, cs::kInstallDirectoryContexts, ldapContexts);
  }
  if (mbPageNeeded(WizardPage::SqlUser)) {
    sqlUsername.clear();
    plat::wipeSecret(sqlPassword);
    Registry key;
    if (openForReading(key, installKeyOf(cs::kInstallSqlUsername))) {
      readString(key, cs::kInstallSqlUsername, sqlUsername);
      // The GUID is fetched even when sqlUsername is empty; whether a login is applied is decided
      // by the name, in applySqlUser.
      const std::string guid = gzGetPasswordGuid(key, cs::kInstallSqlPasswordName);
      if (!guid.empty()) gvReadPassword(guid, sqlPassword);
    }
  }
}

// ---- saving ----

namespace {

bool createInstallKey(Registry& key, const cs::Setting& page) {
  return key.mbCreate(HKEY_LOCAL_MACHINE, installKeyOf(page).c_str(), KEY_ALL_ACCESS);
}

// Takes the name first, then stores the password under it. An empty password is stored as well, so
// a name in the tree has an entry behind it after a successful save.
bool storeUnder(Registry& key, const cs::Setting& value, const std::string& password) {
  const std::string guid = gzGetPasswordGuid(key, value);
  return !guid.empty() && gbStorePassword(guid, password);
}

bool writeText(Registry& key, const cs::Setting& setting, const std::string& text) {
  return cs::glWriteString(key.hKey, setting, text) == ERROR_SUCCESS;
}

bool writeDword(Registry& key, const cs::Setting& setting, DWORD value) {
  return cs::glWriteDword(key.hKey, setting, value) == ERROR_SUCCESS;
}

bool writeList(Registry& key, const cs::Setting& setting, const std::vector<std::string>& list) {
  return cs::glWriteList(key.hKey, setting, list) == ERROR_SUCCESS;
}

}  // namespace

// Writes the fields of every page, needed or not, so the tree holds a full set of answers. It
// stops at the first failure and returns false; what was written before that is not taken back
// here. The one Registry object is pointed at a new key for each group, so a write must stay below
// the createInstallKey it belongs to.
bool WizardData::mbSaveInstallSettings() {
  Registry key;
  // 1. The root folder, and the share account of a remote one (carried across the
  //    hand-off like the other passwords, so that applying it can store it).
  if (!createInstallKey(key, cs::kInstallRootFolder)) return false;
  // setSystem is written as 1 or 0, matching the test against 0 in mvLoad. The share password is
  // stored for a local folder too, where it is normally empty.
  if (!(writeText(key, cs::kInstallRootFolder, rootFolder) && writeText(key, cs::kInstallCompName, compName) &&
        writeText(key, cs::kInstallCreatePath, createPath) && writeText(key, cs::kInstallRealRootPath, realRootPath) &&
        writeDword(key, cs::kInstallSetSystem, setSystem ? 1 : 0) && writeText(key, cs::kInstallShareUser, shareUser) &&
        storeUnder(key, cs::kInstallSharePasswordName, sharePassword)))
    return false;
  // 2. The Admin password.
  if (!createInstallKey(key, cs::kInstallAdminPasswordName)) return false;
  // The flag is kept beside the password because gvReadPassword gives an empty text both for a
  // blank password and for one it could not fetch.
  if (!(storeUnder(key, cs::kInstallAdminPasswordName, adminPassword) &&
        writeDword(key, cs::kInstallBlankPwd, blankPassword)))
    return false;
  // 3. Who may create and attach vaults.
  if (!createInstallKey(key, cs::kInstallCanAttach)) return false;
  if (!(writeList(key, cs::kInstallCanAttach, canAttach) && writeList(key, cs::kInstallCanCreate, canCreate)))
    return false;
  // 4. The log-in kind.
  if (!createInstallKey(key, cs::kInstallLoginType)) return false;
  // Stored as the connect type: loginType 2 goes in as kConnectTypeDirectory, and mvLoad turns
  // that back into 2.
  if (!writeDword(key, cs::kInstallLoginType, gulConnectTypeOfLoginType(loginType))) return false;
  // 5. The system accounts.
  if (!createInstallKey(key, cs::kInstallWinUsers)) return false;
  if (!(writeList(key, cs::kInstallWinUsers, winUsers) && writeDword(key, cs::kInstallNoUsers, noUsers))) return false;
  // 6.-8. The directory.
  if (!createInstallKey(key, cs::kInstallDirectoryServer)) return false;
  if (!(writeText(key, cs::kInstallDirectoryServer, ldapServer) &&
        writeDword(key, cs::kInstallDirectoryPort, ldapPort) &&
        writeDword(key, cs::kInstallDirectoryStartTls, ldapStartTls) &&
        writeDword(key, cs::kInstallDirectoryAllowPlainBind, ldapAllowPlainBind)))
    return false;
  // Still on the directory's key opened above; the account and the contexts have no key of their
  // own.
  if (!(writeText(key, cs::kInstallDirectoryUserContext, ldapUserContext) &&
        writeText(key, cs::kInstallDirectoryUsername, ldapUsername) &&
        storeUnder(key, cs::kInstallDirectoryPasswordName, ldapPassword)))
    return false;
  if (!writeList(key, cs::kInstallDirectoryContexts, ldapContexts)) return false;
  // 9. The default SQL login.
  if (!createInstallKey(key, cs::kInstallSqlUsername)) return false;
  // The user name is written even when empty. mvLoad then finds no text in it and does not take it
  // for a kept login when it decides whether to ask the SQL page.
  return writeText(key, cs::kInstallSqlUsername, sqlUsername) &&
         storeUnder(key, cs::kInstallSqlPasswordName, sqlPassword);
}
