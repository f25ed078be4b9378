// The server-wide settings sheet's dialog.
// Thin widgets that show a presenter's fields and forward the user's edits and buttons to
// it. Tests build them on the offscreen platform to look at them; the program opens them
// through accounts/SettingsDialogs.h.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "accounts/AccessRights.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "kit/Prompter.h"

class QCheckBox;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace gui::accounts {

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

}  // namespace gui::accounts
