// The password of the own user "Admin".
#include "accounts/AdminPassword.h"

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "settings/StagedSecret.h"

namespace gui::accounts {

namespace {

// The right to create subkeys is included because mbOk may have to make the own users' key before
// it can write the name there.
constexpr REGSAM kReadWrite = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The own users' key below the key `ownerKey` (the server's or a vault's): the last name
// of the catalogue's key of the administrator.
std::string ownUsersKeyOf(const std::string& ownerKey) {
  // The part taken from the catalogue's key starts at its last backslash and keeps it, so it can
  // be appended to ownerKey as it is. The catalogue's key must contain a backslash, or substr
  // would throw.
  const std::string serverWide = settings::gzSettingKey(settings::kAdministrator);
  return ownerKey + serverWide.substr(serverWide.rfind('\\'));
}

// Compares without stopping at the first difference.
bool samePassword(const std::string& a, const std::string& b) {
  // Different lengths count as a difference from the start. The loop pads the shorter text with
  // zeros, so "ab" and "ab" followed by a zero byte would otherwise compare as equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& longer = a.size() >= b.size() ? a : b;
  for (size_t i = 0; i < longer.size(); ++i)
    diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace

// Nothing is read here. mvLoad must run before mbOk, which judges the old password by what mvLoad
// found.
AdminPasswordChange::AdminPasswordChange(std::string ownerKey, Prompter& prompter)
    : ownerKey_(std::move(ownerKey)), prompter_(prompter) {}

AdminPasswordChange::~AdminPasswordChange() {
  plat::wipeSecret(oldPassword);
  plat::wipeSecret(newPassword);
  plat::wipeSecret(confirmation);
  plat::wipeSecret(stored_);
}

void AdminPasswordChange::mvLoad() {
  // The state is reset first, so each early return below means "no password stored": stored_ and
  // guid_ are empty and unreadable_ is false. In that state mbOk accepts only an empty old
  // password.
  plat::wipeSecret(stored_);
  guid_.clear();
  unreadable_ = false;
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, ownUsersKeyOf(ownerKey_).c_str(), KEY_READ)) return;
  if (settings::glReadString(key.hKey, settings::kAdministrator, guid_) != ERROR_SUCCESS || guid_.empty()) {
    guid_.clear();
    return;
  }
  // A name without a readable secret is kept apart from having no password, so that mbOk does not
  // compare with an empty stored_.
  unreadable_ = !common::gbReadSecret(guid_, stored_);
}

// Asks the store whether `typed` is the secret `name` (the stored text with or without
// its terminator): S_OK, S_FALSE, or the store's error. Where this user may not read the
// store (an installed server's), the privileged road answers, never the stored text.
static HRESULT storedMatches(const std::string& name, const std::string& typed) {
  std::vector<uint8_t> bytes = plat::toUtf16le(typed);
  HRESULT hr = plat::secretMatches(name, bytes);
  // The second try adds a UTF-16 zero character: "ab" is first compared as 61 00 62 00, then as 61
  // 00 62 00 00 00. It follows only a plain mismatch; an error of the store is returned at once.
  if (hr == S_FALSE) {
    bytes.push_back(0);
    bytes.push_back(0);
    hr = plat::secretMatches(name, bytes);
  }
  plat::wipeSecret(bytes);
  return hr;
}

bool AdminPasswordChange::mbOk() {
  const HRESULT matches = unreadable_                          ? storedMatches(guid_, oldPassword)
                          : samePassword(oldPassword, stored_) ? S_OK
                                                               : S_FALSE;
  // This test has to come before the one for S_OK. S_FALSE is a success code and means a wrong
  // password, while a failure code means that no comparison was possible.
  if (FAILED(matches)) {
    prompter_.warn(QStringLiteral(
        "The stored password of \"Admin\" cannot be read, so the old password cannot be checked.\n\nThe password "
        "is not changed."));
    return false;
  }
  if (matches != S_OK) {
    prompter_.warn(QStringLiteral("The Old password does not match!"));
    return false;
  }
  if (newPassword != confirmation) {
    prompter_.warn(QStringLiteral("The confirm field does not match the password field!"));
    return false;
  }
  if (newPassword.empty() &&
      prompter_.ask({Tone::Warning,
                     {},
                     QStringLiteral("You have entered an empty password!\n\nAre you sure you do not want a password?"),
                     {Answer::Yes, Answer::No},
                     Answer::No}) != Answer::Yes)
    return false;

  bool stored = false;
  // When Admin already names a secret, the secret is overwritten under that name and the registry
  // is left alone.
  if (!guid_.empty()) {
    try {
      gvStorePrivateData(guid_, newPassword);
      stored = true;
    } catch (const plat::ComError&) {
    }
  } else {
    // Without a name, a new secret is staged first and its name is then written to Admin in a
    // transaction, so a failed step does not leave Admin naming a secret that was not stored.
    common::StagedSecret secret;
    if (secret.mbStage(newPassword)) {
      plat::RegistryTransaction transaction;
      Registry key;
      LONG rc = transaction.result();
      if (rc == ERROR_SUCCESS && !key.mbCreate(HKEY_LOCAL_MACHINE, ownUsersKeyOf(ownerKey_).c_str(), kReadWrite))
        rc = key.lastResult;
      if (rc == ERROR_SUCCESS) rc = settings::glWriteString(key.hKey, settings::kAdministrator, secret.name());
      key.mvClose();
      if (rc == ERROR_SUCCESS) rc = transaction.commit();
      if (rc == ERROR_SUCCESS) {
        // The secret is confirmed only after the commit has succeeded. Keeping its name in guid_
        // makes a later change on this object overwrite the same secret.
        secret.mvCommitted({});
        guid_ = secret.name();
        stored = true;
      } else {
        transaction.rollback();
      }
    }
  }
  if (!stored) {
    prompter_.error(QStringLiteral("Failed to save \"Admin\" password."));
    return false;
  }
  // The new password becomes the stored one, so another change on this object is checked against
  // it. On the failure paths above, the typed fields are left for the caller to wipe.
  plat::wipeSecret(stored_);
  stored_ = newPassword;
  plat::wipeSecret(oldPassword);
  plat::wipeSecret(newPassword);
  plat::wipeSecret(confirmation);
  return true;
}

}  // namespace gui::accounts
