// Applying the wizard's answers to the live settings the server reads, all or nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "kit/ServiceAccountAccess.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "wizard/WizardData.h"

namespace {

namespace cs = ::settings;

// Copies the wizard's answers into the live registry settings, one step for each needed page,
// inside one registry transaction. mbApply runs the steps in page order through applyStep; a step
// reports failure by returning false through fail, which keeps the reason in failure_. Secrets and
// the root folder lie outside the transaction, so the code tracks them by hand: stagePassword
// lists new and replaced secrets, and mbApply removes the new ones on failure or the replaced ones
// after the commit. The folder is made and the service account granted access last, before the
// commit, so that a failure there can still roll back the registry.
constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
const std::string kServer = kServerKey;

// Shared by every WizardData in the process, and a page set here stays set until
// gvSetApplyFaultHook is called with an empty optional.
std::optional<WizardPage> gFaultHook;

bool createKey(Registry& key, const std::string& path) {
  return key.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS);
}

// Writes an account list split by kind: 1 users, 2 local groups, 3 groups; other
// kinds are dropped. Each of the three values is written, empty or not.
bool writeSplitList(Registry& key, const std::vector<std::string>& entries) {
  // The first character of an entry is its kind and the rest is the name: kEntryLocalGroup
  // followed by "srv1\sudo" puts "srv1\sudo" into localGroups. An empty entry is skipped first,
  // because entry[0] and substr(1) need at least one character.
  std::vector<std::string> users, localGroups, groups;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    const std::string name = entry.substr(1);
    switch (entry[0]) {
      case kEntryUser:
        users.push_back(name);
        break;
      case kEntryLocalGroup:
        localGroups.push_back(name);
        break;
      case kEntryGroup:
        groups.push_back(name);
        break;
      default:
        break;
    }
  }
  return settings::glWriteList(key.hKey, settings::kUsersList, users) == ERROR_SUCCESS &&
         settings::glWriteList(key.hKey, settings::kLocalGroupsList, localGroups) == ERROR_SUCCESS &&
         settings::glWriteList(key.hKey, settings::kGroupsList, groups) == ERROR_SUCCESS;
}

// "/a/b/" becomes "a/b", and a text of slashes alone becomes empty. Slashes in the middle stay.
std::string withoutSlashes(std::string text) {
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void gvSetApplyFaultHook(std::optional<WizardPage> page) { gFaultHook = page; }

// Returns false in every case, so a step can write "return fail(...)" or "... || fail(...)". A
// later call replaces the earlier reason.
bool WizardData::fail(std::string reason) {
  failure_ = std::move(reason);
  return false;
}

// Puts the password under a new secret name and points the registry value at it. The secret under
// the old name is left as it is, because after a rollback the value names that one again.
bool WizardData::stagePassword(Registry& key, const cs::Setting& value, const std::string& password) {
  std::string old;
  cs::glReadString(key.hKey, value, old);
  const std::string guid = plat::guidToString(plat::newGuid(), false, false);
  if (!gbStorePassword(guid, password)) return fail("the secret store refused the password");
  // Listed before the registry write, so that undo in mbApply also removes the secret when that
  // write fails.
  stagedSecrets_.push_back(guid);
  if (cs::glWriteString(key.hKey, value, guid) != ERROR_SUCCESS)
    return fail(std::string("cannot write the value ") + value.value);
  // The old secret is only noted here and goes after the commit. The check of the old text keeps a
  // value that is no secret name from being taken for one, and the comparison keeps the new secret
  // off the list.
  if (plat::isSecretName(old) && plat::icompare(old, guid) != 0) supersededSecrets_.push_back(old);
  return true;
}

// Registers the vault folders found directly in `folder`, which must be rootFolder or lie below
// it, since the lengths alone decide what is cut off. With rootFolder "/srv/vaults" (11
// characters) and folder "/srv/vaults/a/b", the rest "/a/b" becomes "a/b" and the key part becomes
// folderName + "\a\b". For rootFolder itself the key part is just folderName.
bool WizardData::mbRegisterExistingVaults(const std::string& folder, const std::string& folderName) {
  const std::string relative =
      folder.size() > rootFolder.size() ? withoutSlashes(folder.substr(rootFolder.size())) : std::string();
  std::string keyPart = folderName;
  if (!relative.empty()) {
    std::string asKey = relative;
    std::replace(asKey.begin(), asKey.end(), '/', '\\');
    keyPart += "\\" + asKey;
  }
  std::vector<std::string> names;
  // A folder that cannot be opened yields no names and is no error. A root folder that mbApply has
  // yet to make passes through here that way.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      if (isFolder(path) && gbIsVaultFolder(path)) names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives no particular order; sorting makes the vault list and the order of registration
  // the same on every run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> registered;
  for (const std::string& name : names) {
    if (!gbIsValidVaultName(name)) continue;
    Registry existing;
    if (existing.mbOpen(HKEY_LOCAL_MACHINE, cs::gzSettingKey(cs::kVaultFolder, 0, name).c_str(), KEY_READ)) {
      // A vault of that name is registered already: it keeps its path.
      skippedVaults_.push_back(name);
      continue;
    }
    Registry vault;
    if (!createKey(vault, cs::gzSettingKey(cs::kVaultFolder, 0, name)))
      return fail("cannot create the key of vault " + name);
    // For folder "/srv/vaults" and name "Sales" the value is "/srv/vaults/Sales/Sales.keshdb".
    if (cs::glWriteString(vault.hKey, cs::kVaultFolder, folder + "/" + name + "/" + name + ".keshdb") != ERROR_SUCCESS)
      return fail("cannot write the settings path of vault " + name);
    registered.push_back(name);
    registeredVaults_.push_back(name);
  }
  // Without a newly registered vault the folder's key and its vault list are left untouched.
  if (registered.empty()) return true;
  Registry folderKey;
  if (!createKey(folderKey, std::string(kComputersKey) + "\\" + compName + "\\" + keyPart))
    return fail("cannot create the folder key " + keyPart);
  if (cs::glWriteList(folderKey.hKey, cs::kFolderVaults, registered) != ERROR_SUCCESS)
    return fail("cannot write the vault list of " + keyPart);
  return true;
}

bool WizardData::applyRootFolder() {
  // This one Registry object is moved down the tree: the Computers key, then the computer's key,
  // then the root folder's key. Each write depends on where it stands at that moment, so the
  // account and the folder list must be written before the second mbOpenKey and the path after it.
  Registry computers;
  if (!createKey(computers, kComputersKey)) return fail("cannot create the Computers key");
  if (!computers.mbOpenKey(compName.c_str(), kReadWrite, true)) return fail("cannot create the computer's key");
  // The share account is the account of the root folder's computer only, never the
  // default account that paths on any other computer would be tried with.
  bool accountStored = true;
  // A failure here is remembered and reported at the end of the step. stagePassword has then left
  // its own reason in failure_, while a failed user name write leaves none, which is why the last
  // check has a general text ready.
  if (plat::icompare(compName, "<local>") != 0 && !shareUser.empty())
    accountStored = cs::glWriteString(computers.hKey, cs::kComputerUsername, shareUser) == ERROR_SUCCESS &&
                    stagePassword(computers, cs::kComputerPasswordName, sharePassword);
  // The computer's other root folders stay listed; the new one joins them once.
  const std::string folderName = kDefaultRootFolderName;
  std::vector<std::string> folders;
  // A list that cannot be read counts as empty, as on a computer that has no root folder yet.
  if (cs::glReadList(computers.hKey, cs::kFolders, folders) != ERROR_SUCCESS) folders.clear();
  folders.erase(std::remove(folders.begin(), folders.end(), std::string()), folders.end());
  if (std::none_of(folders.begin(), folders.end(),
                   [&](const std::string& f) { return plat::icompare(f, folderName) == 0; }))
    folders.push_back(folderName);
  if (cs::glWriteList(computers.hKey, cs::kFolders, folders) != ERROR_SUCCESS)
    return fail("cannot write the computer's folder list");
  if (!computers.mbOpenKey(folderName.c_str(), kReadWrite, true)) return fail("cannot create the root folder's key");
  if (cs::glWriteString(computers.hKey, cs::kFolderPath, rootFolder) != ERROR_SUCCESS)
    return fail("cannot write the root folder's path");
  if (!mbRegisterExistingVaults(rootFolder, folderName)) return false;
  if (!accountStored) return fail(failure_.empty() ? "the share account could not be stored" : failure_);
  return true;
}

// A root folder on another computer is that computer's to grant: its path names a
// folder there, not here.
bool WizardData::rootFolderIsLocal() const {
  return plat::icompare(compName, "<local>") == 0 && !realRootPath.empty() && realRootPath.front() == '/';
}

// Does nothing, successfully, when setSystem is off or the folder is not local. An account set in
// serviceAccount wins over the one gzServiceAccountName finds. The folder must exist by now, so
// mbApply calls this after making it.
bool WizardData::grantServiceAccount() {
  if (!setSystem || !rootFolderIsLocal()) return true;
  const std::string account = serviceAccount.empty() ? gzServiceAccountName() : serviceAccount;
  if (account.empty()) return fail("the account the service runs as is unknown");
  const DWORD rc = guiGrantFullAccess(realRootPath, account);
  if (rc != 0)
    return fail("cannot give " + account + " full access to " + realRootPath + " (error " + std::to_string(rc) + ")");
  return true;
}

bool WizardData::applyAdminPassword() {
  Registry users;
  if (!createKey(users, cs::gzSettingKey(cs::kAdministrator))) return fail("cannot create the own users' key");
  return stagePassword(users, cs::kAdministrator, adminPassword);
}

bool WizardData::applyAccessLists() {
  Registry key;
  bool ok = createKey(key, cs::gzSettingKey(cs::kUsersList, cs::kListsOfAttach)) && writeSplitList(key, canAttach);
  // "&& ok" stands last so that the CanCreate lists are written even when CanAttachTo failed; the
  // step still fails, and mbApply then rolls back both.
  ok = createKey(key, cs::gzSettingKey(cs::kUsersList, cs::kListsOfCreate)) && writeSplitList(key, canCreate) && ok;
  return ok || fail("cannot write the CanAttachTo and CanCreate lists");
}

bool WizardData::applyLoginType() {
  Registry server;
  // fail runs when the key or the value could not be written, so the expression is either true or
  // false with a reason recorded.
  return (createKey(server, kServer) &&
          settings::glWriteDword(server.hKey, settings::kDefaultConnectType, gulConnectTypeOfLoginType(loginType)) ==
              ERROR_SUCCESS) ||
         fail(std::string("cannot write ") + settings::kDefaultConnectType.value);
}

bool WizardData::applyWinUsers() {
  Registry key;
  return (createKey(key, cs::gzSettingKey(cs::kUsersList, cs::kListsOfLogIns)) && writeSplitList(key, winUsers)) ||
         fail("cannot write the WinUsers lists");
}

bool WizardData::applyLdapServer() {
  Registry key;
  return (createKey(key, cs::gzSettingKey(cs::kDirectoryServer)) &&
          cs::glWriteString(key.hKey, cs::kDirectoryServer, ldapServer) == ERROR_SUCCESS &&
          cs::glWriteDword(key.hKey, cs::kDirectoryPort, ldapPort) == ERROR_SUCCESS &&
          cs::glWriteDword(key.hKey, cs::kDirectoryStartTls, ldapStartTls) == ERROR_SUCCESS &&
          cs::glWriteDword(key.hKey, cs::kDirectoryAllowPlainBind, ldapAllowPlainBind) == ERROR_SUCCESS) ||
         fail("cannot write the directory server");
}

bool WizardData::applyLdapUser() {
  Registry key;
  // Uses the same key as applyLdapServer and creates it too, so this step does not depend on the
  // server step having run.
  if (!(createKey(key, cs::gzSettingKey(cs::kDirectoryServer)) &&
        cs::glWriteString(key.hKey, cs::kDirectoryUserContext, ldapUserContext) == ERROR_SUCCESS &&
        cs::glWriteString(key.hKey, cs::kDirectoryUsername, ldapUsername) == ERROR_SUCCESS))
    return fail("cannot write the directory account");
  return stagePassword(key, cs::kDirectoryPasswordName, ldapPassword);
}

bool WizardData::applyLdapContexts() {
  Registry key;
  return (createKey(key, cs::gzSettingKey(cs::kDirectoryServer)) &&
          cs::glWriteList(key.hKey, cs::kDirectoryContexts, ldapContexts) == ERROR_SUCCESS) ||
         fail("cannot write the directory contexts");
}

bool WizardData::applySqlUser() {
  // No login is made up: without a name the vaults keep accounts of their own.
  if (sqlUsername.empty()) return true;
  Registry server;
  if (!(createKey(server, kServer) && cs::glWriteString(server.hKey, cs::kSqlUsername, sqlUsername) == ERROR_SUCCESS))
    return fail(std::string("cannot write ") + cs::kSqlUsername.value);
  return stagePassword(server, cs::kSqlPasswordName, sqlPassword);
}

// Maps a page to its step. mbApply makes the page from a loop counter, so a page added to the
// count without a case here ends in "no such step" and fails the apply instead of being passed
// over.
bool WizardData::applyStep(WizardPage page) {
  switch (page) {
    case WizardPage::RootFolder:
      return applyRootFolder();
    case WizardPage::AdminPwd:
      return applyAdminPassword();
    case WizardPage::CVAccess:
      return applyAccessLists();
    case WizardPage::LoginType:
      return applyLoginType();
    case WizardPage::WinSettings:
      return applyWinUsers();
    case WizardPage::LdapServer:
      return applyLdapServer();
    case WizardPage::LdapUser:
      return applyLdapUser();
    case WizardPage::LdapContexts:
      return applyLdapContexts();
    case WizardPage::SqlUser:
      return applySqlUser();
  }
  return fail("no such step");
}

// Applies the needed pages and returns true once the transaction is committed. The state of an
// earlier run is cleared first, because failure_, failedStep_ and the vault lists describe this
// run, and a stale secret list would make undo or the final clean-up remove the wrong secrets.
bool WizardData::mbApply() {
  failedStep_.reset();
  failure_.clear();
  skippedVaults_.clear();
  registeredVaults_.clear();
  stagedSecrets_.clear();
  supersededSecrets_.clear();

  // A root folder on this computer that does not exist yet is made for it (and taken
  // away again when the apply fails).
  bool madeRoot = false;
  // Takes back what the transaction does not cover. rmdir removes just an empty folder, and
  // madeRoot limits it to one made in this run. It returns false so that a failing path can end
  // with "return undo()".
  auto undo = [&] {
    for (const std::string& name : stagedSecrets_) plat::secretRemove(name);
    stagedSecrets_.clear();
    if (madeRoot) ::rmdir(realRootPath.c_str());
    return false;
  };

  // Must begin before the first step, so that the steps' writes belong to it. When it cannot
  // begin, nothing is staged yet and a plain fail is enough.
  plat::RegistryTransaction transaction;
  if (transaction.result() != ERROR_SUCCESS) {
    failedStep_ = WizardPage::RootFolder;
    return fail("cannot begin a registry transaction (error " + std::to_string(transaction.result()) + ")");
  }
  for (int i = 0; i < kWizardPageCount; ++i) {
    const auto page = static_cast<WizardPage>(i);
    if (!mbPageNeeded(page)) continue;
    // The directory's pages belong to the LDAP log-in: where the log-in kind is chosen
    // now and is another one, their answers (an empty server, an empty password) are
    // not written, and no secret is stored for them.
    const bool directoryPage =
        page == WizardPage::LdapServer || page == WizardPage::LdapUser || page == WizardPage::LdapContexts;
    // With the log-in kind still to be chosen, loginType 0 or 1 skips the three directory steps
    // and 2 runs them.
    if (directoryPage && mbPageNeeded(WizardPage::LoginType) && loginType != 2) continue;
    bool ok = applyStep(page);
    // The fault strikes after the step has done its writes, so the rollback has something to take
    // back. An empty hook equals no page.
    if (ok && gFaultHook == page) ok = fail("a fault was injected");
    if (!ok) {
      failedStep_ = page;
      transaction.rollback();
      return undo();
    }
  }
  // Comes after the registry steps, so a failed step leaves no folder behind. mkdir makes one
  // level: the parent folder must exist, or the apply fails here.
  if (mbPageNeeded(WizardPage::RootFolder) && setSystem && rootFolderIsLocal() && !isFolder(realRootPath)) {
    if (::mkdir(realRootPath.c_str(), plat::kPrivateFolderMode) != 0) {
      failedStep_ = WizardPage::RootFolder;
      transaction.rollback();
      fail("cannot make the root folder " + realRootPath);
      return undo();
    }
    madeRoot = true;
    plat::giveToStateRootOwner(realRootPath);  // the service's, also when root runs cvsetup
  }
  if (mbPageNeeded(WizardPage::RootFolder) && !grantServiceAccount()) {
    failedStep_ = WizardPage::RootFolder;
    transaction.rollback();
    return undo();
  }
  // The last point at which the apply can fail. A refused commit belongs to no page, so
  // failedStep_ stays empty and the reason alone tells what happened.
  const LONG committed = transaction.commit();
  if (committed != ERROR_SUCCESS) {
    fail("the registry refused the commit (error " + std::to_string(committed) + ")");
    return undo();
  }
  // Not before the commit: until then the live settings still name these secrets. From here on the
  // staged ones belong to the live settings, so their list is emptied without removing them.
  for (const std::string& name : supersededSecrets_) plat::secretRemove(name);
  supersededSecrets_.clear();
  stagedSecrets_.clear();
  return true;
}
