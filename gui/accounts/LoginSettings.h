// The Login page of the server-wide settings, without a window: how users of new vaults
// log in by default (DefaultConnectType under the server key), and the way to the
// editors of what belongs to each kind of log-in.
//
// DefaultConnectType bits (named in SettingsCatalogue.h): 0x06 own users, 0x09 system accounts, 0x10 directory (LDAP),
// 0x20 automatic log-in. The page writes 6 (own users), 9 (system accounts) or 15 (system
// accounts with own users allowed beside them), 16 (directory), each with 0x20 when
// automatic log-in applies; 0 is never written. Automatic log-in is a choice of the
// system-account log-in; while another kind is chosen the page remembers it (and keeps
// writing it), and gives it back when system accounts are chosen again. A value of
// another type or size, or none, reads as 0; a server key that cannot be read selects
// nothing and remembers automatic log-in as on.
//
// Choosing system accounts opens the system-accounts editor when no account is allowed
// yet; choosing the directory opens the directory settings when they are not complete.
// The page's value waits for the sheet's Apply or OK; the editors write when they are
// confirmed. QtCore only.
#pragma once

#include <functional>

#include "accounts/SettingsSheet.h"
#include "kit/Prompter.h"
#include "platform/Types.h"

namespace gui::accounts {

enum class LoginType : int { None = -1, OwnUsers = 0, SystemAccounts = 1, Directory = 2 };

// The check box that allows the own users beside the system accounts, one text in the
// server-wide Login page and in a vault's.
inline constexpr const char* kAllowOwnUsersText = "Allow QUILLMONT Tarq login";

class LoginSettingsPage : public SettingsTab {
 public:
  // What opens the editors: the dialogs in the program, scripted ones in tests.
  struct Editors {
    std::function<void()> systemAccounts;  // the server's WinUsers
    std::function<void()> ldapSettings;    // the server's LdapUsers
  };
  LoginSettingsPage(Prompter& prompter, Editors editors);

  // Reads DefaultConnectType and sets the fields.
  void mvLoad();

  LoginType type() const { return type_; }
  bool automatic() const { return automatic_; }
  bool allowOwnUsers() const { return allowOwnUsers_; }
  // The two check boxes: enabled only while system accounts are chosen.
  bool checkBoxesEnabled() const { return type_ == LoginType::SystemAccounts; }
  // "Settings...": enabled for system accounts and the directory (and at opening).
  bool settingsEnabled() const { return settingsEnabled_; }

  // A radio button: a change of kind (see above) marks the page modified.
  void mvSelectType(LoginType type);
  void mvSetAutomatic(bool on);
  void mvSetAllowOwnUsers(bool on);
  // "Settings...": the editor of the chosen kind.
  void mvOpenSettings();

  // What the save writes (0: nothing).
  DWORD mulValue() const;
  // Writes DefaultConnectType when modified; a failed write is told and fails the save.
  bool mbSave() override;

 private:
  Prompter& prompter_;
  Editors editors_;
  LoginType type_ = LoginType::None;
  bool automatic_ = false;
  bool allowOwnUsers_ = false;
  bool rememberedAutomatic_ = true;
  bool settingsEnabled_ = true;
};

// A test hook: the server key reads as unreadable at the page's next loads; false restores.
void gvSetLoginKeyUnreadableForTests(bool unreadable);

}  // namespace gui::accounts
