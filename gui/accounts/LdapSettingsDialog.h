// The directory log-in settings' dialog.
// Thin widgets that show a presenter's fields and forward the user's edits and buttons to
// it. Tests build them on the offscreen platform to look at them; the program opens them
// through accounts/SettingsDialogs.h.
#pragma once

#include <QDialog>

#include "accounts/LdapSettings.h"

class QComboBox;
class QLineEdit;
class QListWidget;

namespace gui::accounts {

class LdapSettingsDialog final : public QDialog {
 public:
  LdapSettingsDialog(LdapSettingsEditor& editor, QWidget* parent = nullptr);

 private:
  void showFields();
  LdapSettingsEditor& editor_;
  QLineEdit *server_, *port_, *userName_, *password_, *userContext_, *prefix_, *contextToAdd_;
  QComboBox* encryption_ = nullptr;
  QListWidget* contexts_;
};

}  // namespace gui::accounts
