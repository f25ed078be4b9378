/*
 * Decides what happens when the administrator confirms an account for a remote folder. In the
 * collecting mode a non-empty user name is enough and the caller takes the fields; in the other
 * mode the account is checked against the share first and stored only when accepted. The password
 * stays in the form after a failure, and is wiped after a successful store or when the form is
 * destroyed.
 */
#include "locations/Credential.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/SecretStore.h"

namespace gui::locations {

// A null service asks for addresses alone. Any error counts as unresolved, a temporary name
// service failure included, while a numeric address resolves without a lookup.
bool gbHostNameResolves(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc == 0;
}

CredentialForm::CredentialForm(Mode mode, std::string path, std::shared_ptr<IAccountCheck> check)
    : mode_(mode), path_(std::move(path)), check_(std::move(check)) {
  // getpwuid gives null for a user id without an entry, and the user name then starts empty. Its
  // result lies in static storage, so the name is copied at once.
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
  // The path is %1 here and the host %2, the reverse of the text above. Passing both to one arg
  // call keeps a "%2" inside the path from being replaced.
  return QStringLiteral(
             "The service does not have access to the path \"%1\".\n\nPlease enter username and password for a user "
             "on \"%2\" that has file access to the share. The service checks the account and keeps its password in "
             "this computer's secret store, for \"%2\" alone.")
      .arg(path, host);
}

bool CredentialForm::mbOk(Prompter& prompter) {
  if (username.empty()) {
    prompter.warn(QStringLiteral("You must enter a username!"));
    return false;
  }
  // The password must stay in the form here, since the caller still has to read it.
  if (mode_ == Mode::CollectOnly) return true;
  const std::string host = gzHostOfPath(path_);
  const std::string share = gzShareOfPath(path_);
  // Without a checker the account counts as unreachable, so an unchecked account is not stored.
  const IAccountCheck::Verdict verdict =
      check_ ? check_->check(host, share, username, password) : IAccountCheck::Verdict::Unreachable;
  if (verdict == IAccountCheck::Verdict::Refused) {
    prompter.warn(
        QStringLiteral("\"%1\" did not accept this username and password.").arg(QString::fromStdString(host)));
    return false;
  }
  if (verdict != IAccountCheck::Verdict::Accepted) {
    // Not the password's fault: say what is.
    prompter.warn(gbHostNameResolves(host)
                      ? QStringLiteral("The computer \"%1\" does not answer for file sharing (SMB), so the account "
                                       "could not be checked. Check that it is on, shares \"%2\" and is not "
                                       "blocked by a firewall.")
                            .arg(QString::fromStdString(host), QString::fromStdString(share))
                      : QStringLiteral("The computer name \"%1\" is unknown: no name service knows it. Check the "
                                       "folder's path.")
                            .arg(QString::fromStdString(host)));
    return false;
  }
  // The wipe comes after this call because the store needs the password.
  if (!gbStoreHostAccount(host, username, password)) {
    prompter.error(QStringLiteral("Failed accessing private data!"));
    return false;
  }
  mvForgetPassword();
  return true;
}

}  // namespace gui::locations
