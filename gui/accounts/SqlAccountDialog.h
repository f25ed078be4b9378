// The SQL account's dialog.
// Thin widgets that show a presenter's fields and forward the user's edits and buttons to
// it. Tests build them on the offscreen platform to look at them; the program opens them
// through accounts/SettingsDialogs.h.
#pragma once

#include <QDialog>

#include "accounts/SqlAccount.h"

class QLineEdit;

namespace gui::accounts {

class SqlAccountDialog final : public QDialog {
 public:
  SqlAccountDialog(SqlAccountChange& change, QWidget* parent = nullptr);

 private:
  QLineEdit *user_, *password_, *confirm_;
};

}  // namespace gui::accounts
