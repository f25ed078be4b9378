// The dialog of the "Admin" password: it shows and forwards; the rules are in AdminPassword.
#include "accounts/AdminPasswordDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "accounts/SettingsDialogs.h"
#include "platform/SecretStore.h"
#include "settings/DialogParts.h"

namespace gui::accounts {

// The dialog keeps a reference to `change` in its OK handler, so `change` must outlive the dialog.
AdminPasswordDialog::AdminPasswordDialog(AdminPasswordChange& change, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Change \"Admin\" Password"));
  setObjectName(QStringLiteral("AdminPwd"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  old_ = common::passwordEdit(this);
  new_ = common::passwordEdit(this);
  confirm_ = common::passwordEdit(this);
  form->addRow(QStringLiteral("&Old password:"), old_);
  form->addRow(QStringLiteral("&New password:"), new_);
  form->addRow(QStringLiteral("&Confirm password:"), confirm_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // OK is not tied to accept() directly: the dialog closes only when mbOk reports that the
  // password was stored. After a refusal it stays open with the edits still filled, so the user
  // can correct them.
  connect(buttons, &QDialogButtonBox::accepted, this, [this, &change] {
    change.oldPassword = old_->text().toStdString();
    change.newPassword = new_->text().toStdString();
    change.confirmation = confirm_->text().toStdString();
    const bool done = change.mbOk();
    // mbOk wipes these fields only on success, so they are wiped here for the refused case as
    // well.
    plat::wipeSecret(change.oldPassword);
    plat::wipeSecret(change.newPassword);
    plat::wipeSecret(change.confirmation);
    if (done) {
      old_->clear();
      new_->clear();
      confirm_->clear();
      accept();
    }
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(380);
}

bool gbShowAdminPasswordDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter) {
  // Declared before the dialog, so it is destroyed after it. The stored state is loaded before the
  // dialog can call mbOk, and Cancel gives false.
  AdminPasswordChange change(ownerKey, prompter);
  change.mvLoad();
  AdminPasswordDialog dialog(change, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace gui::accounts
