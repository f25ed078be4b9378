/*
 * Gets a connection the right it lacks, first silently and then through a dialog. verify() is the
 * core of both ways: it checks the right, logs in if needed, and checks again. runDialog() passes
 * this object to the dialog as its callback, and each attempt comes back through verifyAttempt(),
 * which leaves its result in lastResult_ for runDialog() to read once the dialog has closed.
 */
#include "vault/VaultLogin.h"

#include "ErrorTexts.h"
#include "kit/Strings.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"

namespace gui::vault {

using strings::text;

VaultLogin::VaultLogin(RemoteServer& remote, int rightsKind, std::string vault, Prompter* prompter)
    : remote_(remote), rightsKind_(rightsKind), vault_(std::move(vault)), prompter_(prompter) {}

VaultLogin::~VaultLogin() { plat::wipeSecret(password_); }

void VaultLogin::setCredentials(const std::string& user, const std::string& password, const std::string& domain) {
  // Empty arguments keep the stored values, so a caller can replace one credential without
  // clearing the others.
  if (!user.empty()) user_ = user;
  if (!password.empty()) {
    plat::wipeSecret(password_);
    password_ = password;
  }
  if (!domain.empty()) domain_ = domain;
}

HRESULT VaultLogin::verify(bool useTyped) {
  HRESULT r = remote_.checkRights(rightsKind_);
  // Only S_FALSE means that a log-in could help; S_OK and errors go straight back. S_FALSE is
  // itself a success code, so SUCCEEDED() could not tell it from S_OK.
  if (r != S_FALSE) return r;
  r = useTyped ? remote_.login(user_, password_, domain_) : remote_.login({}, {}, {});
  if (SUCCEEDED(r)) {
    const HRESULT again = remote_.checkRights(rightsKind_);
    r = again == S_FALSE ? E_KESH_PERMISSION_DENIED : again;
  }
  return r;
}

HRESULT VaultLogin::runDialog(VaultLoginDialogRunner& dialog) {
  std::string name;
  const HRESULT named = remote_.resourceName(name);
  // The server's name is fetched before the dialog runs because its title, server line and domain
  // list all come from resource_.
  if (FAILED(named)) return named;
  resource_ = name;
  const int shown = dialog.run(*this);
  plat::wipeSecret(password_);
  if (shown == 1) return S_OK;
  if (shown == 2) return E_KESH_CANCELLED_BY_USER;
  // lastResult_ starts as S_OK, so a dialog that ends with 0 before any attempt falls through to
  // E_FAIL.
  if (shown == 0 && FAILED(lastResult_)) return lastResult_;
  lastResult_ = E_FAIL;
  return E_FAIL;
}

QString VaultLogin::userName() const { return QString::fromStdString(user_); }

QString VaultLogin::resourceName() const { return QString::fromStdString(resource_); }

QString VaultLogin::prompt() const {
  return text(213, QStringLiteral("TS"), QStringLiteral("DbSetup"),
              QStringLiteral("Enter a valid account for this resource."));
}

std::vector<QString> VaultLogin::domains() const {
  // This computer's accounts log in without a domain; the server's name stands for
  // them. Kerberos realms are typed as name@REALM.
  return {QString::fromStdString(resource_)};
}

int VaultLogin::verifyAttempt(const QString& user, const QString& password, const QString& domain) {
  std::string typedUser = user.toStdString();
  std::string typedDomain = domain.toStdString();
  // "kim@LAB" logs in as kim in LAB even if the domain field says something else. The domain is
  // copied out before resize() cuts it off the name.
  if (const size_t at = typedUser.find('@'); at != std::string::npos) {
    typedDomain = typedUser.substr(at + 1);
    typedUser.resize(at);
  }
  user_ = typedUser;
  domain_ = typedDomain;
  plat::wipeSecret(password_);
  password_ = password.toStdString();
  lastResult_ = verify(true);
  plat::wipeSecret(password_);
  if (SUCCEEDED(lastResult_)) return kTaken;
  // Refusals are not reported here, since the dialog shows its own line for them and lets the user
  // try again; other failures go to the prompter.
  if (lastResult_ == E_KESH_LOGIN_FAILED || lastResult_ == E_KESH_PERMISSION_DENIED) return kRefused;
  if (prompter_) {
    const QString details = QString::fromStdString(gzVaultErrorText(lastResult_));
    prompter_->ask({Tone::Error,
                    {},
                    text(56, QStringLiteral("TS"), QStringLiteral("VelloranAdmin"),
                         QStringLiteral("An error occurred while validating your access rights on the "
                                        "corvane.\nDetails: %s"))
                        .replace(QStringLiteral("%s"), details),
                    {Answer::Ok},
                    Answer::Ok});
  }
  return kFailed;
}

}  // namespace gui::vault
