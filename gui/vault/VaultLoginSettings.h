#pragma once
// The rules of a vault's log-in page (the "Login" tab of the vault settings dialog):
// how the vault's users log in, and the vault's own Admin password and SQL account, each
// with "use default" (the vault keeps no value of its own and the server's default
// applies). QtCore only; VaultSettingsDialog.h shows it.
//
// Values, in the vault key below the server key's Vaults:
//   ConnectType      DWORD  own users 6; system accounts 9, 15 with own users allowed
//                           beside them; directory 16; 0x20 added for automatic log-in
//                           (with system accounts: the box; otherwise the remembered
//                           choice, on until cleared with system accounts); deleted
//                           with the default log-in type
//   UseDefaultUsers  DWORD  1 with the default log-in type, else 0
//   SqlUsername, SqlPWGuid  the vault's SQL account and the name of the secret holding
//                           its password; deleted with the default SQL user
//   VelloranUsers\Admin     the name of the secret holding the vault's Admin password;
//                           deleted with the default Admin user
// A vault of another type than 0 (a standard vault) offers only its own users: the
// type controls are hidden and its save deletes ConnectType and writes UseDefaultUsers 1.
//
// Loading reads ConnectType as a DWORD (REG_DWORD, or REG_DWORD_BIG_ENDIAN read
// big-endian; anything else counts as missing: the default log-in type).
//
// Saving happens only when the page is marked modified (Apply or OK of the dialog), and
// writes all of the page's values or none: one registry transaction, and passwords
// under new secret names, staged first; a failure rolls the transaction back, removes
// the staged secrets and tells "Failed accessing registry!". After the commit, the
// secrets that deleted or replaced values named are removed. With no log-in type
// selected (and the default not used) nothing is written and the same text is told.
// A changed SQL account of a replicated vault (Replicate "1") is reminded with text
// 112 at the save.
//
// The system-accounts editor, the directory settings, the Admin password and the SQL
// account dialogs are opened through VaultLoginEditors; the first two write their own
// keys (WinUsers, LdapUsers) when confirmed.
#include <QString>

#include <functional>
#include <string>

#include "kit/Prompter.h"
#include "platform/Types.h"

namespace gui::vault {

enum class VaultLoginType { None = -1, OwnUsers = 0, SystemAccounts = 1, Directory = 2 };

// The dialogs the page opens. Passwords handed back are wiped by the page once stored.
class VaultLoginEditors {
 public:
  virtual ~VaultLoginEditors() = default;
  // The vault's system accounts (its WinUsers lists); true when confirmed.
  virtual bool editSystemAccounts(const std::string& vault) = 0;
  // The vault's directory settings (its LdapUsers key); true when confirmed.
  virtual bool editDirectorySettings(const std::string& vault) = 0;
  // A new password of the vault's own Admin user; false when cancelled.
  virtual bool askAdminPassword(const std::string& vault, std::string& password) = 0;
  // A new SQL account of the vault; false when cancelled.
  virtual bool askSqlAccount(const std::string& vault, std::string& user, std::string& password) = 0;
};

class VaultLoginSettings {
 public:
  VaultLoginSettings(std::string vault, int vaultType, Prompter& prompter, VaultLoginEditors& editors);
  ~VaultLoginSettings();
  VaultLoginSettings(const VaultLoginSettings&) = delete;
  VaultLoginSettings& operator=(const VaultLoginSettings&) = delete;

  // Reads the vault key (again: every load starts from the construction state).
  void load();

  // The controls' values and states.
  struct State {
    VaultLoginType type = VaultLoginType::None;
    bool useDefaultType = false, useDefaultSql = false, useDefaultAdmin = false;
    bool automaticLogin = false, allowOwnUsers = false;
    // enabled
    bool typeChoices = false;      // the three type buttons
    bool systemOptions = false;    // automatic log-in and own users allowed
    bool settingsButton = false;   // "Settings..."
    bool changeSqlButton = false;  // "Change..."
    bool passwordButton = false;   // "Password..."
    // shown
    bool typeControlsShown = true;    // type buttons, their options, "Settings...", use default type
    bool standardLabelShown = false;  // "QUILLMONT Tavrell Tarq Login"
  };
  const State& state() const { return state_; }

  // The user's actions.
  void chooseType(VaultLoginType type);
  void setUseDefaultType(bool on);
  void setUseDefaultAdmin(bool on);
  void setUseDefaultSql(bool on);
  void setAutomaticLogin(bool on);
  void setAllowOwnUsers(bool on);
  void openSettings();
  void changeAdminPassword();
  void changeSqlAccount();

  bool modified() const { return modified_; }
  // Called when the page marks itself modified (the dialog enables Apply).
  std::function<void()> onModified;
  // Called when the controls are to be shown again from state().
  std::function<void()> onStateChanged;

  // Writes when marked modified (see above); true when written or nothing to write.
  bool save();

  // The ConnectType value the page would write (without the default type).
  DWORD connectTypeValue() const;

  // Stores a password under a secret name; false when the store refuses. The secret
  // store by default; tests put a failing store here.
  std::function<bool(const std::string& name, const std::string& password)> storePassword;

 private:
  void markModified();
  void changed();
  void updateEnables();
  bool systemAccountsConfigured() const;
  bool directoryConfigured() const;
  bool write(std::string& failure);

  std::string vault_;
  int vaultType_;
  Prompter& prompter_;
  VaultLoginEditors& editors_;
  State state_;
  bool modified_ = false;
  bool rememberedAutomatic_ = true;
  bool adminChanged_ = false, sqlChanged_ = false;
  std::string newAdminPassword_, newSqlUser_, newSqlPassword_;
};

QString registryFailureText();

}  // namespace gui::vault
