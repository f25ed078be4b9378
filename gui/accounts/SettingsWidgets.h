// The dialogs of the settings: thin widgets that show a presenter's fields and forward
// the user's edits and buttons to it. Tests build them on the offscreen platform to look
// at them; the program opens them through SettingsDialogs.h.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "accounts/AccessRights.h"
#include "accounts/AdminPassword.h"
#include "accounts/LdapSettings.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "accounts/SqlAccount.h"
#include "kit/Prompter.h"
#include "settings/AccountSelection.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace gui::settings {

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

class AdminPasswordDialog final : public QDialog {
 public:
  AdminPasswordDialog(AdminPasswordChange& change, QWidget* parent = nullptr);
  QLineEdit* oldEdit() const { return old_; }

 private:
  QLineEdit *old_, *new_, *confirm_;
};

class SqlAccountDialog final : public QDialog {
 public:
  SqlAccountDialog(SqlAccountChange& change, QWidget* parent = nullptr);

 private:
  QLineEdit *user_, *password_, *confirm_;
};

// The server-wide settings sheet: Login, Security and Notifications, OK, Cancel, Apply.
class SettingsSheetDialog final : public QDialog {
 public:
  // `notify` sends the settings-changed notice.
  SettingsSheetDialog(Prompter& prompter, std::function<void()> notify, QWidget* parent = nullptr);
  ~SettingsSheetDialog() override;
  QTabWidget* tabs() const { return tabs_; }
  QPushButton* applyButton() const { return apply_; }
  SettingsSheet& sheet() { return sheet_; }
  NotificationsPage& notifications() { return notifications_; }
  LoginSettingsPage& login() { return *login_; }

 private:
  QWidget* makeLoginPage();
  QWidget* makeSecurityPage();
  QWidget* makeNotificationsPage();
  void showLogin();
  Prompter& prompter_;
  SettingsSheet sheet_;
  std::unique_ptr<LoginSettingsPage> login_;
  AccessRightsPage rights_;
  NotificationsPage notifications_;
  QTabWidget* tabs_;
  QPushButton* apply_;
  QRadioButton *own_, *system_, *directory_;
  QCheckBox *automatic_, *allowOwn_;
  QPushButton* loginSettings_;
  QListWidget *createList_, *attachList_;
  std::function<void()> refreshRights_;
};

}  // namespace gui::settings
