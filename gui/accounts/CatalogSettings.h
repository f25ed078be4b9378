// The global catalog's settings (the server key's sub-key GlobalCatalog, read by
// directory/GlobalCatalog.h): the directory that the log-in listings and the directory
// synchronisation ask, and the service account they bind as. Administrators set them
// without a window (cvsetup directory); nothing here needs Qt.
//
// Rules:
//   - A change names only what it changes; every other value stays as stored.
//   - The password goes to the secret store under a new name, and PWGuid is switched to
//     it in the same registry transaction as every other value: all or nothing. The
//     secret PWGuid named before is removed after the commit; the new one is removed
//     again when the transaction did not commit. A password is never shown or logged.
//   - Before anything is written the resulting settings bind to the directory as the
//     server would (the same client, StartTLS and plain-bind rules), unless the caller
//     asks for no test. A failed bind writes nothing. Settings that bind with Kerberos
//     are not tested: this program does not hold the service's identity.
//   - A password given sets KerberosBind to 0, a Kerberos bind asked for sets it to 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "GlobalCatalog.h"

namespace gui::accounts {

std::string gzGlobalCatalogKey();  // <server>\GlobalCatalog

// What to change; an empty optional leaves the stored value.
struct CatalogChange {
  std::optional<std::string> uri;
  std::optional<std::string> bindName;
  std::optional<std::string> password;  // the caller wipes its copy
  std::optional<bool> kerberos;
  std::optional<std::vector<std::string>> domains;  // "NETBIOS=naming context" entries
  std::optional<DirectorySettings::StartTls> startTls;
  std::optional<bool> allowPlainBind;
  std::optional<unsigned> timeoutSeconds;  // 1 to 3600

  bool mbEmpty() const;
};

// The stored settings as shown to an administrator.
struct CatalogView {
  bool keyExists = false;
  GlobalCatalogSettings settings;          // a missing key gives the defaults
  std::vector<std::string> domainEntries;  // Domains as stored
  bool passwordStored = false;             // PWGuid names a secret that can be read
};
CatalogView gvLoadCatalogView();

enum class CatalogOutcome { Saved, Invalid, TestFailed, StoreFailed };

// Checks the change, tests the resulting settings (when `test`) and saves them.
// `message` tells what went wrong, or after a save what the test found (the bound
// account and the domains the catalog serves) or why there was no test.
CatalogOutcome geSaveCatalogSettings(const CatalogChange& change, bool test, std::string& message);

// Binds with the stored settings and tells what the catalog answered; false with the
// reason when the catalog is not configured, the password cannot be read, or the bind
// fails.
bool gbTestStoredCatalog(std::string& message);

// A test hook: makes the next saves fail after their registry writes and before the
// commit, so tests see that nothing stays; false restores.
void gvSetCatalogSaveFaultForTests(bool fail);

}  // namespace gui::accounts
