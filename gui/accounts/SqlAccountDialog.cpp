// The SQL account's dialog: it shows and forwards; the rules are in SqlAccount.
#include "accounts/SqlAccountDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "accounts/SettingsDialogs.h"
#include "platform/SecretStore.h"
#include "settings/DialogParts.h"

namespace gui::accounts {

// Shows the user name and two password fields, and on OK copies all three into the
// SqlAccountChange and lets its mbOk decide. gbShowSqlAccountDialog loads the change before
// building the dialog, because the constructor copies userName into the edit once. The OK handler
// holds the change by reference, so the change must outlive the dialog; it is declared first there
// for that reason.
SqlAccountDialog::SqlAccountDialog(SqlAccountChange& change, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Change SQL Login"));
  setObjectName(QStringLiteral("ChangeSql"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  user_ = new QLineEdit(QString::fromStdString(change.userName), this);
  password_ = common::passwordEdit(this);
  confirm_ = common::passwordEdit(this);
  form->addRow(QStringLiteral("&Username:"), user_);
  form->addRow(QStringLiteral("&Password:"), password_);
  form->addRow(QStringLiteral("&Confirm password:"), confirm_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this, &change] {
    change.userName = user_->text().toStdString();
    change.password = password_->text().toStdString();
    change.confirmation = confirm_->text().toStdString();
    const bool done = change.mbOk();
    // mbOk wipes the passwords only when it saves, so a refusal would leave copies in the change.
    // The edits keep their text then, for the user to correct.
    plat::wipeSecret(change.password);
    plat::wipeSecret(change.confirmation);
    if (done) {
      password_->clear();
      confirm_->clear();
      accept();
    }
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(380);
}

bool gbShowSqlAccountDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter) {
  SqlAccountChange change(ownerKey, prompter);
  change.mvLoad();
  SqlAccountDialog dialog(change, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace gui::accounts
