// The account for a folder on another computer, asked in a small dialog. Without a
// window: the dialog (CredentialDialog) shows these texts and hands back the fields.
//
// Two uses:
// - CheckAndStore: an account for a host that holds a new archive root folder. OK checks
//   it by logging in to the share (never by changing the password) and stores it for
//   that host only (Computers\<host>: Username, PWGuid; the password in the secret
//   store). It is never made the default account of other hosts.
// - CollectOnly: the account the vault-control component asks for when it cannot reach a
//   share (it checks and stores it itself, GetValidPath); OK only hands the two texts on.
// The password is wiped from memory when the form is done with it, and the dialog's text
// says where a stored password goes.
#pragma once

#include <QString>

#include <memory>
#include <string>

#include "kit/Prompter.h"
#include "locations/ArchiveLocation.h"

namespace gui::locations {

// Whether the name service knows the host (getaddrinfo): a check that cannot reach a
// host is told as an unknown name or as a computer that does not answer, never as a
// wrong password.
bool gbHostNameResolves(const std::string& host);

class CredentialForm {
 public:
  enum class Mode { CheckAndStore, CollectOnly };
  CredentialForm(Mode mode, std::string path, std::shared_ptr<IAccountCheck> check = gpoSmbAccountCheck());
  ~CredentialForm();
  CredentialForm(const CredentialForm&) = delete;
  CredentialForm& operator=(const CredentialForm&) = delete;

  QString mzTitle() const;
  QString mzExplanation() const;
  Mode meMode() const { return mode_; }
  const std::string& mzPath() const { return path_; }

  std::string username;  // starts as the account running the program
  std::string password;

  // OK: false (with the reason told: the account refused, the name unknown, or the
  // computer not answering) keeps the dialog open.
  bool mbOk(Prompter& prompter);
  // Wipes the password (the caller took what it needed).
  void mvForgetPassword();

 private:
  Mode mode_;
  std::string path_;
  std::shared_ptr<IAccountCheck> check_;
};

}  // namespace gui::locations
