// The dialogs of an account selection ("Add Users and Groups", "Advanced...") and the runner
// that shows them. Thin widgets that show a presenter's fields and forward the user's edits and buttons to
// it. Tests build them on the offscreen platform to look at them; the program opens them
// through accounts/SettingsDialogs.h.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

#include "settings/AccountSelection.h"

class QKeyEvent;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace gui::common {

// "Add Users and Groups" over an AccountSelection.
class AccountSelectionDialog final : public QDialog {
 public:
  AccountSelectionDialog(AccountSelection& selection, QWidget* parent = nullptr);
  QLineEdit* nameEdit() const { return name_; }
  QListWidget* list() const { return list_; }
  void add();

 protected:
  // Enter in the name field adds the name; it does not close the dialog.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fill(int select = -1);
  AccountSelection& selection_;
  QListWidget* list_;
  QLineEdit* name_;
  QPushButton *add_, *remove_;
};

// "Advanced...": this computer's accounts with a filter; several may be picked.
class AccountBrowserDialog final : public QDialog {
 public:
  AccountBrowserDialog(std::vector<AccountRow> accounts, QWidget* parent = nullptr);
  QLineEdit* filterEdit() const { return filter_; }
  QListWidget* list() const { return list_; }
  // The full names of the selected rows.
  std::vector<std::string> picked() const;

 private:
  void fill();
  std::vector<AccountRow> accounts_;
  QLineEdit* filter_;
  QListWidget* list_;
};

// The runner that shows AccountSelectionDialog modally.
class DialogSelectionRunner final : public AccountSelectionRunner {
 public:
  explicit DialogSelectionRunner(QWidget* parent) : parent_(parent) {}
  bool mbRun(AccountSelection& selection) override;

 private:
  QWidget* parent_;
};

}  // namespace gui::common
