/*
 * Builds the log-in form and turns its outcome into the runner's numbers. OK sends the fields to
 * the callback, and the dialog closes as accepted only when the callback answers kTaken; after any
 * other answer it stays open for another try. The runner keeps the dialog on its stack for the
 * modal run, so the callback has to live only until run() returns.
 */
#include "vault/VaultLoginDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace gui::vault {

VaultLoginDialog::VaultLoginDialog(VaultLoginCallback& callback, QWidget* parent)
    : QDialog(parent), callback_(callback) {
  setWindowTitle(QStringLiteral("Log in to %1").arg(callback.resourceName()));
  auto* layout = new QVBoxLayout(this);
  auto* prompt = new QLabel(callback.prompt(), this);
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  auto* form = new QFormLayout;
  auto* resource = new QLabel(callback.resourceName(), this);
  form->addRow(QStringLiteral("Server:"), resource);
  user_ = new QLineEdit(callback.userName(), this);
  user_->setObjectName(QStringLiteral("user"));
  form->addRow(QStringLiteral("&User name:"), user_);
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("&Password:"), password_);
  domain_ = new QComboBox(this);
  domain_->setObjectName(QStringLiteral("domain"));
  domain_->setEditable(true);
  // The first item added to an empty combo box becomes the current one, so the callback's first
  // domain is preselected; the box stays editable for a typed realm.
  for (const QString& d : callback.domains()) domain_->addItem(d);
  form->addRow(QStringLiteral("&Log on to:"), domain_);
  layout->addLayout(form);
  refused_ = new QLabel(this);
  refused_->setObjectName(QStringLiteral("refused"));
  refused_->setWordWrap(true);
  refused_->hide();
  layout->addWidget(refused_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // OK leads to attempt() rather than accept(), otherwise the dialog would close before the server
  // had answered.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { attempt(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(380);
  (user_->text().isEmpty() ? user_ : password_)->setFocus();
}

void VaultLoginDialog::attempt() {
  const int answer = callback_.verifyAttempt(user_->text(), password_->text(), domain_->currentText());
  // Cleared before the answer is looked at, so the field is emptied after a taken attempt too.
  password_->clear();
  if (answer == VaultLogin::kTaken) {
    accept();
    return;
  }
  if (answer == VaultLogin::kRefused) {
    refused_->setText(
        QStringLiteral("The user name or password is incorrect, or the account may not "
                       "administer this server."));
    // Once shown, the line stays up during later attempts. A failed attempt adds nothing here, as
    // the callback reports that itself.
    refused_->show();
  }
  password_->setFocus();
}

int VaultLoginDialogRunnerQt::run(VaultLoginCallback& callback) {
  VaultLoginDialog dialog(callback, parent_);
  // The zero timer fires only once exec() runs the event loop. With the dialog as its context
  // object, the call is dropped if the dialog is gone by then.
  if (onShown) QTimer::singleShot(0, &dialog, [this, &dialog] { onShown(dialog); });
  return dialog.exec() == QDialog::Accepted ? 1 : 2;
}

}  // namespace gui::vault
