// The dialog of an account for a folder on another computer: the explanation, the user
// name and the password (never shown). Thin: CredentialForm (Credential.h) checks and
// stores; a refused OK keeps the dialog open.
#pragma once

#include <QDialog>

#include "kit/Prompter.h"
#include "locations/Credential.h"

class QLineEdit;

namespace gui::locations {

class CredentialDialog : public QDialog {
  Q_OBJECT
 public:
  CredentialDialog(CredentialForm& form, Prompter& prompter, QWidget* parent = nullptr);
  void accept() override;

 private:
  CredentialForm& form_;
  Prompter& prompter_;
  QLineEdit* user_;
  QLineEdit* password_;
};

// Runs the dialog for the form; false when cancelled.
bool gbAskCredential(CredentialForm& form, Prompter& prompter, QWidget* parent);

}  // namespace gui::locations
