#pragma once
// The log-in to a server whose control connection asks for one (used by
// RemoteServerManager). First a silent check: when the connection lacks the right, a
// log-in with empty credentials (the caller's own Kerberos ticket) is tried. When that is
// refused, the log-in dialog asks for a user name, password and domain and hands each
// attempt back to verifyAttempt(), which checks it on the server, until one is taken or
// the user cancels.
//
// Results of verify():
//   the right is held already            S_OK, no log-in made;
//   a log-in is needed (S_FALSE)         the log-in's result; when it succeeded and the
//                                        right is still missing, E_KESH_PERMISSION_DENIED;
//   any other answer of the rights check that answer.
// Results of runDialog(): accepted S_OK; cancelled E_KESH_CANCELLED_BY_USER; closed
// after refused attempts the last refusal (E_KESH_LOGIN_FAILED or
// E_KESH_PERMISSION_DENIED); closed without an attempt E_FAIL.
// verifyAttempt() answers the dialog 1 (taken), 8 (refused: wrong name or password, or
// no right) or 0 (failed: the error has been shown through the prompter). A user name
// "name@domain" logs in as name in that domain, whatever the domain field holds.
//
// The typed password is kept only for the attempt and wiped afterwards.
#include <QString>

#include <string>
#include <vector>

#include "kit/Prompter.h"
#include "platform/Types.h"
#include "vault/RemoteServer.h"

namespace gui::vault {

// What the log-in dialog asks of its caller.
class VaultLoginCallback {
 public:
  virtual ~VaultLoginCallback() = default;
  virtual QString userName() const = 0;
  virtual QString resourceName() const = 0;
  // The line the dialog shows above its fields.
  virtual QString prompt() const = 0;
  // The domains the dialog offers, the one to preselect first.
  virtual std::vector<QString> domains() const = 0;
  virtual int verifyAttempt(const QString& user, const QString& password, const QString& domain) = 0;
};

// Shows the log-in dialog (VaultLoginDialog.h on screen; a script in tests). Answers 1
// when an attempt was taken, 2 when the user cancelled, 0 otherwise.
class VaultLoginDialogRunner {
 public:
  virtual ~VaultLoginDialogRunner() = default;
  virtual int run(VaultLoginCallback& callback) = 0;
};

class VaultLogin final : public VaultLoginCallback {
 public:
  // `prompter` shows the error of a failed attempt (may be null: nothing shown).
  VaultLogin(RemoteServer& remote, int rightsKind, std::string vault, Prompter* prompter);
  ~VaultLogin() override;
  VaultLogin(const VaultLogin&) = delete;
  VaultLogin& operator=(const VaultLogin&) = delete;

  void setCredentials(const std::string& user, const std::string& password, const std::string& domain);
  const std::string& user() const { return user_; }
  const std::string& domain() const { return domain_; }

  HRESULT verify(bool useTyped);
  HRESULT runDialog(VaultLoginDialogRunner& dialog);

  QString userName() const override;
  QString resourceName() const override;
  QString prompt() const override;
  std::vector<QString> domains() const override;
  int verifyAttempt(const QString& user, const QString& password, const QString& domain) override;

  // Answers of verifyAttempt().
  static constexpr int kTaken = 1;
  static constexpr int kRefused = 8;
  static constexpr int kFailed = 0;

 private:
  RemoteServer& remote_;
  int rightsKind_;
  std::string vault_;
  Prompter* prompter_;
  std::string user_, password_, domain_;
  std::string resource_;
  HRESULT lastResult_ = S_OK;
};

}  // namespace gui::vault
