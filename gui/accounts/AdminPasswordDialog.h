// The dialog of the "Admin" password.
// Thin widgets that show a presenter's fields and forward the user's edits and buttons to
// it. Tests build them on the offscreen platform to look at them; the program opens them
// through accounts/SettingsDialogs.h.
#pragma once

#include <QDialog>

#include "accounts/AdminPassword.h"

class QLineEdit;

namespace gui::accounts {

class AdminPasswordDialog final : public QDialog {
 public:
  AdminPasswordDialog(AdminPasswordChange& change, QWidget* parent = nullptr);
  QLineEdit* oldEdit() const { return old_; }

 private:
  QLineEdit *old_, *new_, *confirm_;
};

}  // namespace gui::accounts
