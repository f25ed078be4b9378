/*
 * Keeps the state of one vault's log-in page and turns it into registry values and stored secrets.
 * load() fills state_ from the vault's keys, the user's actions change state_ and hold newly typed
 * passwords in members, and save() passes the result to write(), which puts the values into one
 * registry transaction. A typed password reaches the secret store only at the save, while the
 * system-accounts and directory editors are opened at once and are not part of that transaction.
 * Where an action changes what the buttons depend on, updateEnables() runs before changed(), so
 * that the listener finds state_ complete.
 */
#include "vault/VaultLoginSettings.h"

#include <vector>

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "accounts/LdapSettings.h"
#include "kit/Strings.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "settings/AccountLists.h"
#include "settings/SystemAccountsEditor.h"
#include "vault/VaultSettings.h"

namespace gui::vault {

using strings::text;

namespace {

// Bit sets that connectTypeValue() joins with |: own users 6 and system accounts 9 give 15 when
// both are allowed.
constexpr DWORD kOwnUsers = settings::kConnectTypeOwnUsers;
constexpr DWORD kSystemAccounts = settings::kConnectTypeSystem;
constexpr DWORD kDirectory = settings::kConnectTypeDirectory;
constexpr DWORD kAutomatic = settings::kConnectAutomatic;

// Any failure to open the key for reading counts as a missing key, not just its absence.
bool keyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

namespace cs = ::settings;

// A vault's key and its own users' key.
std::string vaultKeyOf(const std::string& vault) { return cs::gzSettingKey(cs::kConnectType, 0, vault); }
std::string ownUsersKeyOf(const std::string& vault) {
  return cs::gzSettingKey(cs::kAdministrator, cs::kOfVault, vault);
}

// A value that is present but empty is still a success here; callers that need content use
// nonEmptyText().
bool readText(const std::string& key, const cs::Setting& setting, std::string& text) {
  Registry open;
  return open.mbOpen(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) &&
         cs::glReadString(open.hKey, setting, text) == ERROR_SUCCESS;
}

bool nonEmptyText(const std::string& key, const cs::Setting& setting) {
  std::string text;
  return readText(key, setting, text) && !text.empty();
}

// True when at least one entry has content: a REG_MULTI_SZ of empty entries and a REG_SZ of blanks
// both count as empty, and so does a value of another type.
bool nonEmptyList(const std::string& key, const cs::Setting& setting) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, setting.value, type, data) != ERROR_SUCCESS) return false;
  if (type == REG_MULTI_SZ) {
    for (const std::string& entry : plat::fromMultiString(data))
      if (!entry.empty()) return true;
    return false;
  }
  // The lists of older installations: SID texts separated by blanks in a REG_SZ.
  return (type == REG_SZ || type == REG_EXPAND_SZ) &&
         plat::fromUtf16leToNul(data).find_first_not_of(' ') != std::string::npos;
}

// ConnectType as a DWORD: REG_DWORD, or REG_DWORD_BIG_ENDIAN; anything else is missing.
bool readConnectType(const std::string& key, DWORD& value) {
  Registry open;
  return open.mbOpen(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) &&
         cs::glReadDword(open.hKey, cs::kConnectType, value) == ERROR_SUCCESS;
}

// A missing key or value counts as deleted, so going back to a default that was never overridden
// does not fail the save.
LONG deleteValue(const std::string& key, const cs::Setting& setting) {
  HKEY handle = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &handle);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteValue(handle, setting.value);
  RegCloseKey(handle);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Typed writes into the key `key` (made when missing): the Win32 result.
LONG writeText(const std::string& key, const cs::Setting& setting, const std::string& text) {
  Registry open;
  if (!open.mbCreate(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_SET_VALUE)) return open.lastResult;
  return cs::glWriteString(open.hKey, setting, text);
}

LONG writeDword(const std::string& key, const cs::Setting& setting, DWORD value) {
  Registry open;
  if (!open.mbCreate(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_SET_VALUE)) return open.lastResult;
  return cs::glWriteDword(open.hKey, setting, value);
}

}  // namespace

QString registryFailureText() { return text(19, QStringLiteral("TS"), QStringLiteral("Failed accessing registry!")); }

// Reads nothing from the registry: until load() runs, only the default-type flag is set from the
// vault's type.
VaultLoginSettings::VaultLoginSettings(std::string vault, int vaultType, Prompter& prompter, VaultLoginEditors& editors)
    : vault_(std::move(vault)), vaultType_(vaultType), prompter_(prompter), editors_(editors) {
  state_.useDefaultType = vaultType_ != 0;
  // write() expects a refusal as false, so the store's ComError is turned into one here; other
  // exceptions pass through.
  storePassword = [](const std::string& name, const std::string& password) {
    try {
      gvStorePrivateData(name, password);
      return true;
    } catch (const plat::ComError&) {
      return false;
    }
  };
}

// Passwords that were typed but never saved are still held here when the page goes away.
VaultLoginSettings::~VaultLoginSettings() {
  plat::wipeSecret(newAdminPassword_);
  plat::wipeSecret(newSqlPassword_);
}

void VaultLoginSettings::load() {
  state_ = State();
  state_.useDefaultType = vaultType_ != 0;
  // Automatic log-in counts as on until a stored ConnectType without its bit says otherwise.
  rememberedAutomatic_ = true;
  const std::string vaultKey = vaultKeyOf(vault_);
  // Without the Vaults key every part uses its default. When Vaults exists but this vault's key
  // does not, the reset state stays: for a vault of type 0 that is no type and no defaults, which
  // write() refuses until a type or the default is chosen.
  if (!keyExists(kVaultsKey)) {
    state_.useDefaultType = state_.useDefaultSql = state_.useDefaultAdmin = true;
  } else if (keyExists(vaultKey)) {
    DWORD connectType = 0;
    if (!readConnectType(vaultKey, connectType)) {
      state_.useDefaultType = true;
    } else {
      // The bit is remembered for the other types too. With a stored 6 the automatic box starts
      // cleared if the user later switches to system accounts; with 0x26 it starts set.
      if (!(connectType & kAutomatic)) rememberedAutomatic_ = false;
      switch (settings::geConnectKind(connectType)) {
        case settings::ConnectKind::kOwnAndWindows:
          state_.type = VaultLoginType::SystemAccounts;
          state_.allowOwnUsers = true;
          state_.automaticLogin = rememberedAutomatic_;
          break;
        case settings::ConnectKind::kOwn:
          state_.type = VaultLoginType::OwnUsers;
          break;
        case settings::ConnectKind::kWindows:
          state_.type = VaultLoginType::SystemAccounts;
          state_.automaticLogin = rememberedAutomatic_;
          break;
        case settings::ConnectKind::kDirectory:
          state_.type = VaultLoginType::Directory;
          break;
        case settings::ConnectKind::kNone:
          state_.type = VaultLoginType::None;
          break;
      }
    }
    std::string user, guid;
    // The vault has its own SQL account only when both values can be read; one alone counts as the
    // default.
    state_.useDefaultSql =
        !(readText(vaultKey, cs::kSqlUsername, user) && readText(vaultKey, cs::kSqlPasswordName, guid));
    const std::string own = ownUsersKeyOf(vault_);
    state_.useDefaultAdmin = !keyExists(own) || !nonEmptyText(own, cs::kAdministrator);
  }
  state_.standardLabelShown = false;
  // Runs last so that it overrides whatever type was read above. useDefaultType is already true
  // for such a vault, so updateEnables() also disables the type controls.
  if (vaultType_ != 0) {
    state_.typeControlsShown = false;
    state_.standardLabelShown = true;
    state_.type = VaultLoginType::OwnUsers;
  }
  updateEnables();
  changed();
}

// Derives the enabled flags from the type and the three default flags. It must run after each
// change to one of these and before changed().
void VaultLoginSettings::updateEnables() {
  if (state_.useDefaultType) {
    state_.typeChoices = state_.systemOptions = state_.settingsButton = false;
  } else {
    state_.typeChoices = true;
    state_.systemOptions = state_.type == VaultLoginType::SystemAccounts;
    state_.settingsButton = state_.type == VaultLoginType::SystemAccounts || state_.type == VaultLoginType::Directory;
  }
  state_.changeSqlButton = !state_.useDefaultSql;
  state_.passwordButton = !state_.useDefaultAdmin;
}

// The flag is set before the callback, so a listener that asks modified() gets true.
void VaultLoginSettings::markModified() {
  modified_ = true;
  if (onModified) onModified();
}

void VaultLoginSettings::changed() {
  if (onStateChanged) onStateChanged();
}

bool VaultLoginSettings::systemAccountsConfigured() const {
  // The lists of older installations are converted on this first read.
  return !common::gbNoSystemAccounts(common::gzVaultWinUsersKey(vault_));
}

// Complete means a server or a URI, and also the account, the name of its password's secret, the
// users' context and at least one context to search. Only the secret's name is checked, not that
// the secret exists.
bool VaultLoginSettings::directoryConfigured() const {
  const std::string key = accounts::gzVaultLdapUsersKey(vault_);
  if (!keyExists(key)) return false;
  const bool server = nonEmptyText(key, cs::kDirectoryServer) || nonEmptyText(key, cs::kDirectoryUri);
  return server && nonEmptyText(key, cs::kDirectoryUsername) && nonEmptyText(key, cs::kDirectoryPasswordName) &&
         nonEmptyText(key, cs::kDirectoryUserContext) && nonEmptyList(key, cs::kDirectoryContexts);
}

// The editors' answers are not used. For the directory the registry is read again after the editor
// closes; system accounts are accepted even when their editor was cancelled.
void VaultLoginSettings::chooseType(VaultLoginType type) {
  const VaultLoginType previous = state_.type;
  // A log-in type whose settings are missing needs its editor. The directory log-in
  // without complete settings refuses every user, so when its editor was cancelled (or
  // left them incomplete) the vault keeps its log-in type.
  bool missing = false;
  if (type == VaultLoginType::SystemAccounts && !systemAccountsConfigured()) editors_.editSystemAccounts(vault_);
  if (type == VaultLoginType::Directory && !directoryConfigured()) {
    editors_.editDirectorySettings(vault_);
    missing = !directoryConfigured();
  }
  // Only a switch to the directory is turned back here. If it was already the type, the next
  // branch keeps it, and save() refuses it while its settings are incomplete.
  if (missing && type != previous) {
    updateEnables();
    changed();  // the controls show the kept type again
    return;
  }
  // Choosing the current type again changes no value, so the page is not marked modified; the
  // controls are only refreshed.
  if (type == previous) {
    updateEnables();
    changed();
    return;
  }
  if (type == VaultLoginType::SystemAccounts) {
    state_.automaticLogin = rememberedAutomatic_;
  } else {
    // Only system accounts have a meaningful box to remember: for the other types automaticLogin
    // is false, and copying that would lose the choice. With the box set, going to own users and
    // back sets it again, whereas allowOwnUsers comes back cleared.
    if (previous == VaultLoginType::SystemAccounts) rememberedAutomatic_ = state_.automaticLogin;
    state_.automaticLogin = state_.allowOwnUsers = false;
  }
  state_.type = type;
  updateEnables();
  markModified();
  changed();
}

void VaultLoginSettings::setUseDefaultType(bool on) {
  state_.useDefaultType = on;
  // After a load without ConnectType the type is None, which cannot be saved, so leaving the
  // default selects own users.
  if (!on && state_.type != VaultLoginType::SystemAccounts && state_.type != VaultLoginType::Directory)
    state_.type = VaultLoginType::OwnUsers;
  updateEnables();
  markModified();
  changed();
}

// Turning the default off needs a password. One typed earlier or still named in the registry is
// enough, so switching the default on and off again before a save asks nothing; otherwise the
// dialog is opened.
void VaultLoginSettings::setUseDefaultAdmin(bool on) {
  state_.useDefaultAdmin = on;
  if (on) {
    markModified();
  } else if (adminChanged_ || nonEmptyText(ownUsersKeyOf(vault_), cs::kAdministrator)) {
    markModified();
  } else {
    std::string password;
    if (editors_.askAdminPassword(vault_, password)) {
      // The earlier typed password is wiped before the assignment, which could otherwise release
      // its buffer with the text still in it.
      plat::wipeSecret(newAdminPassword_);
      newAdminPassword_ = std::move(password);
      adminChanged_ = true;
      markModified();
    } else {
      // Cancelled: without a password the vault falls back to the default, and the page is not
      // marked modified.
      state_.useDefaultAdmin = true;
    }
    plat::wipeSecret(password);
  }
  updateEnables();
  changed();
}

// Works like setUseDefaultAdmin(), but the stored account counts only when both the user name and
// the password's secret name are non-empty; with just one of them the dialog asks for both again.
void VaultLoginSettings::setUseDefaultSql(bool on) {
  state_.useDefaultSql = on;
  const std::string vaultKey = vaultKeyOf(vault_);
  if (on) {
    markModified();
  } else if (sqlChanged_ ||
             (nonEmptyText(vaultKey, cs::kSqlUsername) && nonEmptyText(vaultKey, cs::kSqlPasswordName))) {
    markModified();
  } else {
    std::string user, password;
    if (editors_.askSqlAccount(vault_, user, password)) {
      newSqlUser_ = user;
      plat::wipeSecret(newSqlPassword_);
      newSqlPassword_ = std::move(password);
      sqlChanged_ = true;
      markModified();
    } else {
      state_.useDefaultSql = true;
    }
    plat::wipeSecret(password);
  }
  updateEnables();
  changed();
}

// Changes the box only. rememberedAutomatic_ follows when chooseType() leaves system accounts, and
// connectTypeValue() reads the box directly until then.
void VaultLoginSettings::setAutomaticLogin(bool on) {
  state_.automaticLogin = on;
  markModified();
  changed();
}

void VaultLoginSettings::setAllowOwnUsers(bool on) {
  state_.allowOwnUsers = on;
  markModified();
  changed();
}

// The editors write their own keys, so neither state_ nor the modified mark changes here; for the
// other types nothing happens.
void VaultLoginSettings::openSettings() {
  if (state_.type == VaultLoginType::SystemAccounts)
    editors_.editSystemAccounts(vault_);
  else if (state_.type == VaultLoginType::Directory)
    editors_.editDirectorySettings(vault_);
}

// Cancelling keeps the stored password and any typed earlier; a second confirmed password replaces
// the first before either is stored.
void VaultLoginSettings::changeAdminPassword() {
  std::string password;
  if (editors_.askAdminPassword(vault_, password)) {
    plat::wipeSecret(newAdminPassword_);
    newAdminPassword_ = std::move(password);
    adminChanged_ = true;
    markModified();
  }
  plat::wipeSecret(password);
}

void VaultLoginSettings::changeSqlAccount() {
  std::string user, password;
  if (editors_.askSqlAccount(vault_, user, password)) {
    newSqlUser_ = user;
    plat::wipeSecret(newSqlPassword_);
    newSqlPassword_ = std::move(password);
    sqlChanged_ = true;
    markModified();
  }
  plat::wipeSecret(password);
}

// Example with the header's values: system accounts with the box set and own users allowed give 9
// | 0x20 | 6 = 0x2F.
DWORD VaultLoginSettings::connectTypeValue() const {
  DWORD value = 0;
  switch (state_.type) {
    case VaultLoginType::OwnUsers:
      value = kOwnUsers;
      break;
    case VaultLoginType::SystemAccounts:
      value = kSystemAccounts;
      break;
    case VaultLoginType::Directory:
      value = kDirectory;
      break;
    case VaultLoginType::None:
      value = 0;
      break;
  }
  const bool system = state_.type == VaultLoginType::SystemAccounts;
  // The other types carry the remembered choice, so that it survives a save and load: directory
  // with it on gives 16 | 0x20 = 0x30.
  if ((rememberedAutomatic_ && !system) || (state_.automaticLogin && system)) value |= kAutomatic;
  if (state_.allowOwnUsers) value |= kOwnUsers;
  return value;
}

// On false the modified mark and the typed passwords are kept, so the user can correct the cause
// and save again.
bool VaultLoginSettings::save() {
  if (!modified_) return true;
  // Checked again at the save because the directory type can also come from load(), which does not
  // test its settings.
  if (!state_.useDefaultType && state_.type == VaultLoginType::Directory && !directoryConfigured()) {
    prompter_.ask({Tone::Warning,
                   {},
                   QStringLiteral("The directory (LDAP) log-in of this vault has no complete settings: a server, "
                                  "an account with its password, the users' context and a context to search are "
                                  "needed, or every user would be refused.\n\nChoose Settings... to enter them, "
                                  "or choose another log-in type."),
                   {Answer::Ok},
                   Answer::Ok});
    return false;
  }
  if (sqlChanged_ && VaultSettings::isReplicated(vault_)) {
    prompter_.ask({Tone::Information,
                   {},
                   text(112, QStringLiteral("TS"),
                        QStringLiteral("You have changed the SQL login for a replicated vault.\nMake sure you "
                                       "change the SQL login on all corvanes\nreplicating the vault '%s'."))
                       .replace(QStringLiteral("%s"), QString::fromStdString(vault_)),
                   {Answer::Ok},
                   Answer::Ok});
  }
  // The reason is not shown to the user, who gets the same registry text for each failure.
  std::string failure;
  if (!write(failure)) {
    prompter_.ask({Tone::Warning,
                   text(0, QStringLiteral("CorvaneGUI"), QStringLiteral("Velloran Corvane")),
                   registryFailureText(),
                   {Answer::Ok},
                   Answer::Ok});
    return false;
  }
  modified_ = false;
  adminChanged_ = sqlChanged_ = false;
  plat::wipeSecret(newAdminPassword_);
  plat::wipeSecret(newSqlPassword_);
  newSqlUser_.clear();
  return true;
}

// Returns true only after the commit. On failure `failure` holds the first reason, and the secrets
// stored by this call are removed again.
bool VaultLoginSettings::write(std::string& failure) {
  const bool defaultType = state_.useDefaultType || vaultType_ != 0;
  if (!defaultType && state_.type == VaultLoginType::None) {
    failure = "no log-in type is selected";
    return false;
  }
  const std::string vaultKey = vaultKeyOf(vault_);
  const std::string ownUsers = ownUsersKeyOf(vault_);
  // staged holds the secret names made by this call, superseded those that the old values held.
  // Exactly one of the two lists is removed at the end, depending on the outcome.
  std::vector<std::string> staged, superseded;
  bool ok = true;
  {
    // The inner block ends the transaction before any secret is removed, so that the clean-up runs
    // when the registry's outcome is settled.
    plat::RegistryTransaction transaction;
    if (transaction.result() != ERROR_SUCCESS) {
      failure = "the registry cannot be written";
      return false;
    }
    // Keeps the first failure only. The calls passed to it still run after a failure, but ok stays
    // false and the commit is skipped.
    auto check = [&](LONG rc, const char* what) {
      if (ok && rc != ERROR_SUCCESS) {
        ok = false;
        failure = what;
      }
    };
    // A password goes under a new secret name, so that a failure leaves the old one.
    auto stage = [&](const std::string& key, const cs::Setting& name, const std::string& password) {
      if (!ok) return;
      std::string old;
      readText(key, name, old);
      const std::string guid = plat::guidToString(plat::newGuid(), false, false);
      // Listed before it is stored, so that the clean-up also covers a store that fails part of
      // the way.
      staged.push_back(guid);
      if (!storePassword || !storePassword(guid, password)) {
        ok = false;
        failure = "the secret store refused the password";
        return;
      }
      check(writeText(key, name, guid), "cannot write a secret's name");
      // Only a text with the form of a secret name is queued, so other content in the value never
      // reaches secretRemove().
      if (plat::isSecretName(old)) superseded.push_back(old);
    };
    // The old name has to be read before the value is deleted, or its secret could no longer be
    // found and removed.
    auto drop = [&](const std::string& key, const cs::Setting& name) {
      std::string old;
      if (readText(key, name, old) && plat::isSecretName(old)) superseded.push_back(old);
      check(deleteValue(key, name), "cannot delete a value");
    };

    HKEY created = nullptr;
    // Makes the vault's key when it is missing. The handle is closed at once because the helpers
    // open the key again by its path.
    check(RegCreateKeyEx(HKEY_LOCAL_MACHINE, vaultKey, 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         &created, nullptr),
          "cannot create the vault's key");
    if (created) RegCloseKey(created);

    // The default wins over a typed password, which is then not stored. With neither the default
    // nor a new password, the stored value stays untouched.
    if (state_.useDefaultAdmin)
      drop(ownUsers, cs::kAdministrator);
    else if (adminChanged_)
      stage(ownUsers, cs::kAdministrator, newAdminPassword_);

    if (state_.useDefaultSql) {
      // The user name is plain text and is simply deleted; the password value names a secret, so
      // it goes through drop().
      check(deleteValue(vaultKey, cs::kSqlUsername), "cannot delete the SQL user name");
      drop(vaultKey, cs::kSqlPasswordName);
    } else if (sqlChanged_) {
      check(writeText(vaultKey, cs::kSqlUsername, newSqlUser_), "cannot write the SQL user name");
      stage(vaultKey, cs::kSqlPasswordName, newSqlPassword_);
    }

    if (defaultType) {
      check(deleteValue(vaultKey, cs::kConnectType), "cannot delete the log-in type");
      check(writeDword(vaultKey, cs::kUseDefaultUsers, 1), "cannot write the use of the server's users");
    } else {
      check(writeDword(vaultKey, cs::kConnectType, connectTypeValue()), "cannot write the log-in type");
      check(writeDword(vaultKey, cs::kUseDefaultUsers, 0), "cannot write the use of the server's users");
    }
    // A failed commit goes through check() as well and so ends in the same clean-up as a failed
    // write.
    if (ok) check(transaction.commit(), "the registry's transaction did not commit");
  }
  if (!ok) {
    for (const std::string& guid : staged) plat::secretRemove(guid);
    return false;
  }
  // The old secrets go only now, since the registry named them until the commit. The results are
  // not checked: a secret that stays behind does not fail the save.
  for (const std::string& guid : superseded) plat::secretRemove(guid);
  return true;
}

}  // namespace gui::vault
