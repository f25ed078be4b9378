#pragma once
// The log-in dialog of a connection to a server (thin: VaultLogin.h decides). It shows
// the server's name and the prompt, takes a user name, password and domain, and hands
// each attempt to the callback: taken closes it (1), refused says so and lets the user
// try again, Cancel closes it (2). The password field is cleared after every attempt.
#include <QDialog>

#include <functional>

#include "vault/VaultLogin.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace gui::vault {

class VaultLoginDialog final : public QDialog {
 public:
  VaultLoginDialog(VaultLoginCallback& callback, QWidget* parent = nullptr);

  QLineEdit* userField() const { return user_; }
  QLineEdit* passwordField() const { return password_; }
  QComboBox* domainField() const { return domain_; }
  QLabel* refusalLabel() const { return refused_; }
  // One attempt with what the fields hold (the OK button).
  void attempt();

 private:
  VaultLoginCallback& callback_;
  QLineEdit* user_;
  QLineEdit* password_;
  QComboBox* domain_;
  QLabel* refused_;
};

// Runs the dialog modally; `onShown` (tests) sees it once it is on screen.
class VaultLoginDialogRunnerQt final : public VaultLoginDialogRunner {
 public:
  explicit VaultLoginDialogRunnerQt(QWidget* parent = nullptr) : parent_(parent) {}
  int run(VaultLoginCallback& callback) override;
  std::function<void(VaultLoginDialog&)> onShown;

 private:
  QWidget* parent_;
};

}  // namespace gui::vault
