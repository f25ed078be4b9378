/*
 * Puts a CredentialForm on screen and copies the typed fields into it on OK. The form decides
 * whether the dialog may close, and the result stays in the form after the dialog is gone.
 */
#include "locations/CredentialDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "platform/SecretStore.h"

namespace gui::locations {

CredentialDialog::CredentialDialog(CredentialForm& form, Prompter& prompter, QWidget* parent)
    : QDialog(parent), form_(form), prompter_(prompter) {
  setWindowTitle(form.mzTitle());
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(form.mzExplanation(), this);
  text->setWordWrap(true);
  text->setMinimumWidth(380);
  layout->addWidget(text);
  auto* fields = new QFormLayout;
  user_ = new QLineEdit(QString::fromStdString(form.username), this);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  fields->addRow(QStringLiteral("&Username:"), user_);
  fields->addRow(QStringLiteral("&Password:"), password_);
  layout->addLayout(fields);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // accept is virtual, so this connection reaches the override below and the form's check runs
  // before the dialog closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  password_->setFocus();
}

void CredentialDialog::accept() {
  form_.username = user_->text().toStdString();
  // Wipe the password of an earlier refused try before assigning, as the assignment may leave
  // parts of the old text in memory.
  form_.mvForgetPassword();
  form_.password = password_->text().toStdString();
  // Returning without QDialog::accept keeps exec running, with both fields as typed for another
  // try.
  if (!form_.mbOk(prompter_)) {
    password_->setFocus();
    return;
  }
  password_->clear();
  QDialog::accept();
}

bool gbAskCredential(CredentialForm& form, Prompter& prompter, QWidget* parent) {
  CredentialDialog dialog(form, prompter, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace gui::locations
