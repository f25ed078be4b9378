/*
 * Connects the vault's log-in choices to the dialogs that edit them. The system account and
 * directory editors turn the vault into its settings key and open the shared dialog on it, unless
 * a replacement function is set, which then answers instead. The administrator password and the
 * SQL account share one form, askPassword(), and are handed back to the caller rather than stored
 * here.
 */
#include "vault/VaultLoginEditorsDialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

#include "accounts/LdapSettings.h"
#include "accounts/SettingsDialogs.h"
#include "platform/SecretStore.h"
#include "settings/AccountLists.h"

namespace gui::vault {

namespace {

// A name (optional) and a password typed twice; OK only when both copies agree and the
// password is not empty.
bool askPassword(QWidget* parent, const QString& title, QString* name, std::string& password) {
  QDialog dialog(parent);
  dialog.setWindowTitle(title);
  auto* form = new QFormLayout(&dialog);
  QLineEdit* nameField = nullptr;
  // A null name means that only a password is asked for; nameField then stays null, and every
  // later use tests for that.
  if (name) {
    nameField = new QLineEdit(*name, &dialog);
    form->addRow(QStringLiteral("&User name:"), nameField);
  }
  auto* first = new QLineEdit(&dialog);
  auto* second = new QLineEdit(&dialog);
  first->setEchoMode(QLineEdit::Password);
  second->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("&New password:"), first);
  form->addRow(QStringLiteral("&Confirm password:"), second);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  // The lambda captures locals by reference, which holds because exec() blocks until the dialog
  // closes and the connections end with the dialog. The name is compared trimmed but the passwords
  // exactly, so "abc" and "abc " do not match.
  auto check = [&] {
    ok->setEnabled(!first->text().isEmpty() && first->text() == second->text() &&
                   (!nameField || !nameField->text().trimmed().isEmpty()));
  };
  // Run once by hand, because no textChanged signal has arrived yet and OK must start disabled
  // while the password fields are empty.
  check();
  QObject::connect(first, &QLineEdit::textChanged, &dialog, check);
  QObject::connect(second, &QLineEdit::textChanged, &dialog, check);
  if (nameField) QObject::connect(nameField, &QLineEdit::textChanged, &dialog, check);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  const bool taken = dialog.exec() == QDialog::Accepted;
  // The caller's name and password are written only on OK, so Cancel leaves both as they were.
  if (taken) {
    password = first->text().toStdString();
    if (name) *name = nameField->text().trimmed();
  }
  first->clear();
  second->clear();
  return taken;
}

}  // namespace

bool VaultLoginEditorsDialogs::editSystemAccounts(const std::string& vault) {
  // A set function replaces the dialog completely, and its answer is returned unchanged.
  if (systemAccountsEditor) return systemAccountsEditor(vault);
  return accounts::gbShowSystemAccountsDialog(parent_, common::gzVaultWinUsersKey(vault), prompter_);
}

bool VaultLoginEditorsDialogs::editDirectorySettings(const std::string& vault) {
  if (directoryEditor) return directoryEditor(vault);
  return accounts::gbShowLdapSettingsDialog(parent_, accounts::gzVaultLdapUsersKey(vault), prompter_);
}

bool VaultLoginEditorsDialogs::askAdminPassword(const std::string& vault, std::string& password) {
  return askPassword(parent_, QStringLiteral("Admin Password - %1").arg(QString::fromStdString(vault)), nullptr,
                     password);
}

bool VaultLoginEditorsDialogs::askSqlAccount(const std::string& vault, std::string& user, std::string& password) {
  // askPassword() works on a QString copy of the name, which is converted back into user only
  // after OK.
  QString name = QString::fromStdString(user);
  if (!askPassword(parent_, QStringLiteral("SQL Login - %1").arg(QString::fromStdString(vault)), &name, password))
    return false;
  user = name.toStdString();
  return true;
}

}  // namespace gui::vault
