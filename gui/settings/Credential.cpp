/*
 * Asks for the account that opens a network share and, depending on the mode, either leaves the
 * input to the caller or checks it against the share and stores it for the host. The texts and the
 * confirmation both take the host from the one path given at construction. The password stays in
 * the form until it is stored or the form is destroyed.
 */
#include "settings/Credential.h"

#include <pwd.h>
#include <unistd.h>

#include "platform/SecretStore.h"

namespace gui::settings {

CredentialForm::CredentialForm(Mode mode, std::string path, std::shared_ptr<IAccountCheck> check)
    : mode_(mode), path_(std::move(path)), check_(std::move(check)) {
  // Suggests the account the process runs as; without an entry for it the name is left alone.
  if (passwd* p = ::getpwuid(::geteuid())) username = p->pw_name;
}

CredentialForm::~CredentialForm() { mvForgetPassword(); }

void CredentialForm::mvForgetPassword() { plat::wipeSecret(password); }

QString CredentialForm::mzTitle() const {
  return mode_ == Mode::CheckAndStore ? QStringLiteral("Username and Password") : QStringLiteral("Share Login");
}

QString CredentialForm::mzExplanation() const {
  const QString path = QString::fromStdString(path_);
  const QString host = QString::fromStdString(gzHostOfPath(path_));
  if (mode_ == Mode::CheckAndStore)
    return QStringLiteral(
               "Velloran Corvane needs an account of \"%1\" to connect with the remote folder \"%2\" when nobody is "
               "logged in.\n\nThe account is checked by logging in to the share. Its password is kept in this "
               "computer's secret store, readable by the service and administrators only, and used for \"%1\" alone; "
               "the registry holds only the name it is stored under.")
        .arg(host, path);
  return QStringLiteral(
             "The service does not have access to the path \"%1\".\n\nPlease enter username and password for a user "
             "on \"%2\" that has file access to the share. The service checks the account and keeps its password in "
             "this computer's secret store, for \"%2\" alone.")
      .arg(path, host);
}

// Each failure shows one message and keeps the input, so the user can try again.
bool CredentialForm::mbOk(Prompter& prompter) {
  if (username.empty()) {
    prompter.warn(QStringLiteral("You must enter a username!"));
    return false;
  }
  // The password is not wiped here, since the caller still has to read it.
  if (mode_ == Mode::CollectOnly) return true;
  const std::string host = gzHostOfPath(path_);
  const std::string share = gzShareOfPath(path_);
  // A missing checker counts as a refusal, so nothing is stored unchecked.
  if (!check_ || check_->check(host, share, username, password) != IAccountCheck::Verdict::Accepted) {
    prompter.inform(QStringLiteral("Invalid Password!"));
    return false;
  }
  if (!gbStoreHostAccount(host, username, password)) {
    prompter.error(QStringLiteral("Failed accessing private data!"));
    return false;
  }
  // The store has the password now, so the form's copy is wiped without waiting for the
  // destructor.
  mvForgetPassword();
  return true;
}

}  // namespace gui::settings
