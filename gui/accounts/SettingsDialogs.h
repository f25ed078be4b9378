// The settings' dialogs, thin widgets over the presenters of this folder. Each function
// shows one dialog modally over `parent`, runs its presenter and answers whether it
// wrote anything. Messages go through `prompter`.
#pragma once

#include <string>

#include "kit/Prompter.h"
#include "kit/ServiceControl.h"

class QWidget;

namespace gui::accounts {

// The system accounts allowed to log in (a WinUsers key: gzWinUsersKey(), or
// gzVaultWinUsersKey(vault)). True when the lists were written.
bool gbShowSystemAccountsDialog(QWidget* parent, const std::string& winUsersKey, Prompter& prompter);

// The directory log-in settings (an LdapUsers key: gzLdapUsersKey(), or
// gzVaultLdapUsersKey(vault)). True when the settings were saved.
bool gbShowLdapSettingsDialog(QWidget* parent, const std::string& ldapUsersKey, Prompter& prompter);

// The password of the own user "Admin" of the key `ownerKey` (kServerKey or a vault's
// key). True when a new password was stored.
bool gbShowAdminPasswordDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter);

// The SQL account of the key `ownerKey` (kServerKey or a vault's key). True when saved.
bool gbShowSqlAccountDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter);

// The server-wide settings sheet (Login, Security, Notifications). `service` sends the
// settings-changed notice after a save.
void gvShowSettingsSheet(QWidget* parent, Prompter& prompter, ServiceControl& service);

}  // namespace gui::accounts
