// The answers of the setup wizard and, per page, whether the page is still needed.
//
// A page is needed only while the live server settings lack what it asks; loading the
// answers (mvLoad) decides that from the live settings and then reads the answers that
// an earlier run left in the hand-off tree InstallSettings below the server key.
// Passwords travel through the secret store under GUID names, never in the registry.
//
// The two stages of a setup:
//   1. the pages (or the silent installation) fill the answers and mbSaveInstallSettings
//      writes them to InstallSettings;
//   2. SaveSettings loads them again and mbApply writes them into the live settings the
//      server reads, all or nothing.
//
// Texts are UTF-8; folders are POSIX paths. Qt-free: the pages and the tests drive it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"

class Registry;
namespace settings {
struct Setting;
}

// The wizard's pages whose answers are kept, in page order.
enum class WizardPage : int {
  RootFolder = 0,
  AdminPwd,
  CVAccess,
  LoginType,
  WinSettings,
  LdapServer,
  LdapUser,
  LdapContexts,
  SqlUser,
};
inline constexpr int kWizardPageCount = 9;

// The page's name ("RootFolder", "AdminPwd", ...), as the apply step that failed is named.
const char* gzWizardPageName(WizardPage page);

// The connect type (settings::kDefaultConnectType) a login kind of the wizard stands for:
// 1 system accounts with automatic log-in, 2 directory, anything else own users.
DWORD gulConnectTypeOfLoginType(DWORD loginType);

// Account list entries (canCreate, canAttach, winUsers): one digit for the kind, then
// the account ("DOMAIN\name" or a plain name).
inline constexpr char kEntryUser = '1';
inline constexpr char kEntryLocalGroup = '2';
inline constexpr char kEntryGroup = '3';

// The name of the folder entry a new root folder gets on its computer key.
inline constexpr const char* kDefaultRootFolderName = "Archives";

// Results of the wizard's entry points.
inline constexpr int kSetupSuccess = 0;
inline constexpr int kSetupCancelled = 1602;
inline constexpr int kSetupFailed = 1603;
// SilentInstallChecked: a given answer differs from a setting the server has; nothing
// was kept. The commands that run a silent setup (cvsetup install, CorvaneGUI
// /setupsilent) end with it as their exit status.
inline constexpr int kSetupSettingsKept = 3;

class WizardData {
 public:
  WizardData();
  virtual ~WizardData();  // wipes the passwords
  WizardData(const WizardData&) = delete;
  WizardData& operator=(const WizardData&) = delete;

  // ---- the answers ----
  std::string rootFolder;              // archive root folder as the user gave it
  std::string compName = "<local>";    // computer that holds it; "<local>" for this one
  std::string shareUser;               // account for the share of a remote root folder
  std::string sharePassword;           // its password
  std::string createPath;              // the root folder path the page accepted (and made)
  std::string realRootPath;            // local path of the root folder on its computer
  bool setSystem = false;              // give the service account full access on realRootPath
  std::string adminPassword;           // password of the own user "Admin"
  DWORD blankPassword = 0;             // 1 once an empty Admin password was confirmed
  std::vector<std::string> canCreate;  // accounts that may create vaults (entries above)
  std::vector<std::string> canAttach;  // accounts that may attach vaults
  DWORD loginType = 0;                 // 0 own users, 1 system accounts, 2 LDAP
  std::vector<std::string> winUsers;   // system accounts that may log in
  DWORD noUsers = 0;                   // 1 once "no system account" was confirmed
  std::string ldapServer;
  DWORD ldapPort = 389;
  DWORD ldapStartTls = 1;        // the directory's encryption, as LdapUsers holds it for
  DWORD ldapAllowPlainBind = 0;  // the server: StartTls (0, 1, 2) and AllowPlainBind
  std::string ldapUsername;      // the directory account the server binds with
  std::string ldapPassword;
  std::string ldapUserContext;
  std::vector<std::string> ldapContexts;  // contexts searched for users
  std::string sqlUsername;                // default SQL login of new vaults (none when empty)
  std::string sqlPassword;
  bool setupFlag = false;   // the fourth argument of DoSetupSteps; read nowhere
  int windowsNextPage = 0;  // page after the log-in type page for system accounts
  int ldapNextPage = 0;     // page after the log-in type page for LDAP

  // The account that gets full access on the root folder tree (setSystem): empty means
  // the account the service runs as, the owner of the state root.
  std::string serviceAccount;

  // ---- page flags ----
  bool mbPageNeeded(WizardPage page) const { return pageFlags_[static_cast<int>(page)]; }
  void mvSetPageNeeded(WizardPage page, bool needed) { pageFlags_[static_cast<int>(page)] = needed; }

  // ---- the stages ----
  // Sets the page flags from the live settings, then reads the answers of the needed
  // pages from InstallSettings (defaults where it has none; a root folder the caller
  // set before, the data folder it was handed, is the default root folder). Creates the server key's
  // sub-key Vaults. Registry failures never fail the load.
  void mvLoad();
  // Writes every answer to InstallSettings (passwords to the secret store, their GUID
  // names to the registry). False at the first step that fails.
  bool mbSaveInstallSettings();
  // Writes the answers of the needed pages into the live settings, all or nothing: the
  // registry writes run in one transaction, new passwords are stored under new names
  // and the registry is switched to them only at the commit (the old secrets go after
  // it, the new ones when anything failed). On failure nothing has changed and
  // mzFailure() says which step failed and why.
  bool mbApply();
  // The page whose step made the last mbApply fail, and the reason ("" when it
  // succeeded).
  std::optional<WizardPage> moFailedStep() const { return failedStep_; }
  const std::string& mzFailure() const { return failure_; }
  // Vault names found in the root folder that were not registered because a vault of
  // that name is registered already (it keeps its path).
  const std::vector<std::string>& mvSkippedVaults() const { return skippedVaults_; }
  // Vault names found in the root folder that the last mbApply registered.
  const std::vector<std::string>& mvRegisteredVaults() const { return registeredVaults_; }

  // Registers the vaults that lie in `folder` (a folder below or at rootFolder, whose
  // folder key below the root folder's key gets the `Vaults` list): every sub-folder
  // that holds a "<name>.keshdb" file; an existing vault key is never re-pointed.
  // Runs inside mbApply's transaction; false with mzFailure() set on a registry failure.
  bool mbRegisterExistingVaults(const std::string& folder, const std::string& folderName);

 private:
  bool applyStep(WizardPage page);
  bool applyRootFolder();
  bool applyAdminPassword();
  bool applyAccessLists();
  bool applyLoginType();
  bool applyWinUsers();
  bool applyLdapServer();
  bool applyLdapUser();
  bool applyLdapContexts();
  bool applySqlUser();
  bool grantServiceAccount();
  bool rootFolderIsLocal() const;
  // Stores `password` under a new name and points the value at it (the switch happens
  // with the registry transaction's commit).
  bool stagePassword(Registry& key, const settings::Setting& value, const std::string& password);
  bool fail(std::string reason);

  std::array<bool, kWizardPageCount> pageFlags_;
  std::optional<WizardPage> failedStep_;
  std::string failure_;
  std::vector<std::string> skippedVaults_;
  std::vector<std::string> registeredVaults_;
  std::vector<std::string> stagedSecrets_;      // new names, removed when the apply fails
  std::vector<std::string> supersededSecrets_;  // old names, removed after the commit
};

// The hand-off tree below HKEY_LOCAL_MACHINE: the key above the keys of the pages'
// answers (the catalogue's kInstall* entries).
std::string gzInstallSettingsKey();

// ---- passwords under GUID names ----

// The GUID text held by the value `value` (a catalogue entry) of the key that `key`
// holds (reopened with read, create-sub-key and set-value access); when missing or empty
// a new GUID (36 lower-case characters, no braces) is made and written there. Empty on
// failure.
std::string gzGetPasswordGuid(Registry& key, const settings::Setting& value);
// Stores the password under the GUID name; false when the secret store refuses.
bool gbStorePassword(const std::string& guid, const std::string& password);
// The password stored under the GUID name; empty when it cannot be read.
void gvReadPassword(const std::string& guid, std::string& password);

// True when a registered vault names a database server (its key's "Server", not empty
// and not "(local)"): only then does a SQL login serve anything.
bool gbDatabaseServerNamed();

// The group of this machine's administrators, the counterpart of the built-in
// Administrators group: "sudo" (Debian, Ubuntu), else "wheel" (Fedora, Arch, SUSE), else
// "admin" (older Ubuntu), whichever the account database knows first; empty when none.
std::string gzAdministratorsGroup();

// The account a SID text names, "DOMAIN\name" ("BUILTIN\Administrators" for
// "S-1-5-32-544", "<computer>\name" for "S-1-22-1-<uid>"); empty when it names none.
std::string gzAccountNameFromSid(const std::string& sid);

// True when the folder holds a file "*.keshdb" (a vault's settings file).
bool gbIsVaultFolder(const std::string& folder);

// ---- hooks for tests ----

// Makes the apply step of `page` fail after its writes (as a registry or secret-store
// failure there would), so the tests see that nothing of the apply stays; nullopt
// switches it off.
void gvSetApplyFaultHook(std::optional<WizardPage> page);
