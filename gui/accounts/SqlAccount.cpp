// The SQL account handed to clients.
#include "accounts/SqlAccount.h"

#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "settings/StagedSecret.h"

namespace gui::accounts {

// Checks an edited SQL user name and password and saves the two together. mvLoad fills userName
// only; the caller sets the three public fields and calls mbOk, which stages the password and then
// writes name and secret in one step. A failed mbOk leaves the typed passwords in the fields until
// the caller or the destructor wipes them.
SqlAccountChange::SqlAccountChange(std::string ownerKey, Prompter& prompter)
    : ownerKey_(std::move(ownerKey)), prompter_(prompter) {}

SqlAccountChange::~SqlAccountChange() {
  plat::wipeSecret(password);
  plat::wipeSecret(confirmation);
}

void SqlAccountChange::mvLoad() {
  userName.clear();
  Registry key;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, ownerKey_.c_str(), KEY_READ))
    settings::glReadString(key.hKey, settings::kSqlUsername, userName);
}

bool SqlAccountChange::mbOk() {
  if (userName.empty()) {
    prompter_.warn(QStringLiteral("You must enter a username!"));
    return false;
  }
  if (password != confirmation) {
    prompter_.warn(QStringLiteral("The confirm field does not match the password field!"));
    return false;
  }
  if (password.empty() &&
      prompter_.ask({Tone::Warning,
                     {},
                     QStringLiteral("You have entered an empty password!\n\nAre you sure you do not want a password?"),
                     {Answer::Yes, Answer::No},
                     Answer::No}) != Answer::Yes)
    return false;

  common::StagedSecret secret;
  // A failed staging gets an error code of its own, so the registry write is skipped and the
  // shared error branch below answers the user.
  LONG rc = secret.mbStage(password) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (rc == ERROR_SUCCESS)
    rc = common::glWriteKeyWithSecret(ownerKey_, settings::kSqlPasswordName, &secret, [&](Registry& key) {
      key.lastResult = settings::glWriteString(key.hKey, settings::kSqlUsername, userName);
      return key.lastResult == ERROR_SUCCESS;
    });
  if (rc != ERROR_SUCCESS) {
    prompter_.error(QStringLiteral("Failed to save SQL user."));
    return false;
  }
  plat::wipeSecret(password);
  plat::wipeSecret(confirmation);
  return true;
}

}  // namespace gui::accounts
