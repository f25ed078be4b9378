/*
 * Loads, checks, tests and saves the settings with which the server binds to its LDAP directory. A
 * save lays the requested change over the stored settings, checks the result as a whole, tries a
 * bind if asked, stages a new password and then writes the changed values to the registry. Each
 * step can end the save with a message, and the steps that can refuse it come before the registry
 * write. Passwords are held in plain text only as long as a step needs them and are then wiped.
 */
#include "accounts/CatalogSettings.h"

#include <ldap.h>

#include <atomic>

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "settings/StagedSecret.h"

namespace gui::accounts {

namespace {

// Stays false unless a test sets it; geSaveCatalogSettings hands it to the registry write.
std::atomic<bool> gSaveFault{false};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Off is stored as 0 and Required as 2; any other mode is stored as 1.
DWORD startTlsValue(DirectorySettings::StartTls mode) {
  switch (mode) {
    case DirectorySettings::StartTls::Off:
      return 0;
    case DirectorySettings::StartTls::Required:
      return 2;
    default:
      return 1;
  }
}

// Gives text such as "A=dc=a, B=dc=b", or an empty text when there are no domains.
std::string domainsText(const std::vector<DirectoryDomain>& domains) {
  std::string text;
  for (const DirectoryDomain& d : domains) text += (text.empty() ? "" : ", ") + d.netbiosName + "=" + d.namingContext;
  return text;
}

// Binds as the settings say; on success tells the account and the domains.
bool bindTest(const GlobalCatalogSettings& settings, const std::string& password, std::string& message) {
  GlobalCatalog catalog(settings.directory, settings.domains);
  if (catalog.miOpen(settings.bindName, password) != LDAP_SUCCESS) {
    message = "The directory at " + settings.directory.uri + " did not accept " + settings.bindName + ": " +
              catalog.mrClient().mzLastError();
    return false;
  }
  message = "The directory at " + settings.directory.uri + " accepted " + settings.bindName + ".";
  // A bind that was accepted counts as a success even when no domains are known; the message then
  // says what will not work.
  if (catalog.mvDomains().empty())
    message +=
        " It names no domains (no Domains value, and no cross-references below CN=Partitions): names of the form "
        "DOMAIN\\account cannot be found until the domains are given.";
  else
    message += " Domains: " + domainsText(catalog.mvDomains()) + ".";
  return true;
}

// The stored settings with the change applied; false with the reason when they would
// not be usable.
bool applyChange(const CatalogChange& change, GlobalCatalogSettings& settings, std::string& message) {
  // The result is not checked, because a catalog that is not set up yet may get its missing values
  // from this change. The checks at the end judge the merged settings. When false is returned,
  // `settings` may be partly changed and should be dropped.
  gbReadGlobalCatalogSettings(settings);
  if (change.uri) {
    const std::string& uri = *change.uri;
    if (!(startsWith(uri, "ldap://") || startsWith(uri, "ldaps://") || startsWith(uri, "ldapi://")) ||
        uri.find_first_of(" \t\r\n") != std::string::npos) {
      message = "The directory's address must be an ldap://, ldaps:// or ldapi:// URI: " + uri;
      return false;
    }
    settings.directory.uri = uri;
  }
  if (change.bindName) {
    if (change.bindName->empty() || change.bindName->find_first_of("\r\n") != std::string::npos) {
      message = "The bind name must be one line of text.";
      return false;
    }
    settings.bindName = *change.bindName;
  }
  if (change.domains) {
    for (const std::string& entry : *change.domains) {
      // Each entry is parsed alone, so the message can name the one that is wrong. It must give
      // exactly one domain, with a usable naming context and no backslash in its NetBIOS name,
      // since accounts are written DOMAIN\account.
      const std::vector<DirectoryDomain> one = gvParseDirectoryDomains({entry});
      if (one.size() != 1 || one.front().netbiosName.find('\\') != std::string::npos ||
          gzNormalizeDn(one.front().namingContext).empty()) {
        message = "A domain is given as NETBIOS=naming context, e.g. EXAMPLE=dc=example,dc=com: " + entry;
        return false;
      }
    }
    // The given domains replace the stored ones; they are not added to them.
    settings.domains = gvParseDirectoryDomains(*change.domains);
  }
  if (change.startTls) settings.directory.startTls = *change.startTls;
  if (change.allowPlainBind) settings.directory.allowPlainBind = *change.allowPlainBind;
  if (change.timeoutSeconds) {
    if (*change.timeoutSeconds < 1 || *change.timeoutSeconds > 3600) {
      message = "The time-out is 1 to 3600 seconds.";
      return false;
    }
    gvSetDirectoryTimeout(settings.directory, static_cast<int>(*change.timeoutSeconds));
  }
  // The order matters: a new password alone turns Kerberos off, but an explicit Kerberos choice
  // comes later and wins. A password together with kerberos = true still ends as a Kerberos bind.
  if (change.password) settings.kerberos = false;
  if (change.kerberos) settings.kerberos = *change.kerberos;
  // From here the merged settings are checked, so a value missing from the change is fine if it is
  // already stored.
  if (settings.directory.uri.empty()) {
    message = "The directory's address (Uri) is not set.";
    return false;
  }
  if (!settings.kerberos && settings.bindName.empty()) {
    message = "The account the server binds as (Username) is not set; give it, or bind with Kerberos.";
    return false;
  }
  if (change.password && change.password->empty()) {
    message = "The password is empty; a directory takes an empty password as an anonymous bind.";
    return false;
  }
  return true;
}

}  // namespace

std::string gzGlobalCatalogKey() { return settings::gzSettingKey(settings::kGlobalCatalogUsername); }

bool CatalogChange::mbEmpty() const {
  // A field added to CatalogChange must also be added here, in applyChange and in the write of
  // geSaveCatalogSettings, or changes to it get lost.
  return !uri && !bindName && !password && !kerberos && !domains && !startTls && !allowPlainBind && !timeoutSeconds;
}

CatalogView gvLoadCatalogView() {
  CatalogView view;
  Registry key;
  view.keyExists = key.mbOpen(HKEY_LOCAL_MACHINE, gzGlobalCatalogKey().c_str(), KEY_READ);
  // These are the entries as the registry holds them, next to the domains in view.settings.
  if (view.keyExists) settings::glReadList(key.hKey, settings::kGlobalCatalogDomains, view.domainEntries);
  key.mvClose();
  gbReadGlobalCatalogSettings(view.settings);
  std::string password;
  // The password is read only to learn whether there is one, and wiped at once. An empty one
  // counts as not stored.
  view.passwordStored = common::gbReadSecret(view.settings.passwordName, password) && !password.empty();
  plat::wipeSecret(password);
  return view;
}

CatalogOutcome geSaveCatalogSettings(const CatalogChange& change, bool test, std::string& message) {
  message.clear();
  GlobalCatalogSettings settings;
  if (!applyChange(change, settings, message)) return CatalogOutcome::Invalid;

  std::string password;
  const bool newPassword = change.password.has_value();
  // A new password is used if there is one, otherwise the stored one. A Kerberos bind needs
  // neither, so a missing secret does not stop it.
  if (newPassword)
    password = *change.password;
  else if (!settings.kerberos && !common::gbReadSecret(settings.passwordName, password)) {
    plat::wipeSecret(password);
    message = "No password of " + settings.bindName + " is stored; give one.";
    return CatalogOutcome::Invalid;
  }
  std::string report;
  if (settings.kerberos)
    report = "Not tested: the server binds with its own Kerberos identity, which this program does not hold.";
  else if (!test)
    report = "Not tested.";
  else if (!bindTest(settings, password, report)) {
    plat::wipeSecret(password);
    message = report + " Nothing was saved.";
    return CatalogOutcome::TestFailed;
  }

  common::StagedSecret secret;
  // Without a new password there is nothing to stage and this step counts as done. The plain text
  // is wiped straight after, on success and failure alike.
  const bool staged = !newPassword || secret.mbStage(password);
  plat::wipeSecret(password);
  if (!staged) {
    message = "The password could not be stored in the secret store. Nothing was saved.";
    return CatalogOutcome::StoreFailed;
  }

  const LONG rc = common::glWriteKeyWithSecret(
      gzGlobalCatalogKey(), settings::kGlobalCatalogPasswordName, newPassword ? &secret : nullptr,
      [&](Registry& key) {
        namespace cs = ::settings;
        // Leaves the result code in the key's lastResult, so that a false answer from the callback
        // has its reason with it.
        auto ok = [&key](LONG rc) { return (key.lastResult = rc) == ERROR_SUCCESS; };
        // Only values named in the change are written; an absent one counts as done, and the first
        // failed write skips the rest. The Kerberos value is taken from the merged settings, so
        // giving just a password also writes 0 there.
        return (!change.uri || ok(cs::glWriteString(key.hKey, cs::kDirectoryUri, *change.uri))) &&
               (!change.bindName || ok(cs::glWriteString(key.hKey, cs::kGlobalCatalogUsername, *change.bindName))) &&
               (!(newPassword || change.kerberos) ||
                ok(cs::glWriteDword(key.hKey, cs::kGlobalCatalogKerberosBind, settings.kerberos ? 1 : 0))) &&
               (!change.domains || ok(cs::glWriteList(key.hKey, cs::kGlobalCatalogDomains, *change.domains))) &&
               (!change.startTls ||
                ok(cs::glWriteDword(key.hKey, cs::kGlobalCatalogStartTls, startTlsValue(*change.startTls)))) &&
               (!change.allowPlainBind ||
                ok(cs::glWriteDword(key.hKey, cs::kGlobalCatalogAllowPlainBind, *change.allowPlainBind))) &&
               (!change.timeoutSeconds ||
                ok(cs::glWriteDword(key.hKey, cs::kDirectoryTimeoutSeconds, *change.timeoutSeconds)));
      },
      gSaveFault);
  if (rc != ERROR_SUCCESS) {
    std::string reason;
    // If the system has no text for the code, the number is shown instead, such as "error 5".
    if (!plat::systemMessage(HRESULT_FROM_WIN32(rc), reason)) reason = "error " + std::to_string(rc);
    message = "The settings could not be written to the registry (" + reason + "). Nothing was saved.";
    return CatalogOutcome::StoreFailed;  // the staged secret goes with `secret`
  }
  // The caller learns the outcome of the bind test, or why there was none.
  message = report;
  return CatalogOutcome::Saved;
}

bool gbTestStoredCatalog(std::string& message) {
  GlobalCatalogSettings settings;
  if (!gbReadGlobalCatalogSettings(settings)) {
    message = "The global catalog is not set up (Uri, and Username with PWGuid or KerberosBind 1).";
    return false;
  }
  // True here means that nothing was found wrong, not that a bind succeeded; the message says so.
  if (settings.kerberos) {
    message = "Not tested: the server binds with its own Kerberos identity, which this program does not hold.";
    return true;
  }
  std::string password;
  if (!common::gbReadSecret(settings.passwordName, password)) {
    message = "The password that PWGuid names cannot be read from the secret store.";
    return false;
  }
  const bool ok = bindTest(settings, password, message);
  plat::wipeSecret(password);
  return ok;
}

void gvSetCatalogSaveFaultForTests(bool fail) { gSaveFault = fail; }

}  // namespace gui::accounts
