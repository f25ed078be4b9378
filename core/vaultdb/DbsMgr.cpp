#include "vaultdb/DbsMgr.h"

#include <vector>

#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "vaultdb/VaultDbInfo.h"

DbsMgr* DbsMgr::mpoGetInstance() {
  static DbsMgr* instance = new DbsMgr();
  return instance;
}

std::shared_ptr<SpArchiveRef> DbsMgr::mpoGetSpArchive(const std::string& vaultName) {
  for (;;) {
    std::shared_ptr<VaultEntry> entry = vaults_.get(vaultName);
    std::lock_guard hold(entry->lock);
    // An entry closed between the table's answer and this lock belongs to a removed
    // vault; the table has a fresh one (or makes it).
    if (entry->closed) continue;
    if (!entry->session) entry->session = std::make_shared<SpArchiveRef>(plat::toLower(vaultName));
    return entry->session;
  }
}

void DbsMgr::mvOpenAll() {
  const char* source = "DbsMgr::mvOpenAll";
  plat::ComScope com;
  std::vector<std::string> names, pending;
  gvGetVaultNames(names, &pending);
  // Its install opens it when it ends; an install that a stop of the server cut off
  // leaves the vault out until it is removed and installed again.
  for (const std::string& name : pending)
    gpoGetUserInterface()->mvLogInformation(
        "The database of vault '" + name +
            "' is not opened: the vault's install has not ended (a vault whose "
            "install a stop of the server cut off is ended or undone at the next start; see the line before).",
        source, 0, kCatStartup, 0);
  for (const std::string& name : names) {
    try {
      std::shared_ptr<SpArchiveRef> ref = mpoGetSpArchive(name);
      gpoGetUserInterface()->mvLogInformation("Opened the database of vault '" + name + "' (this server's id " +
                                                  std::to_string(ref->miGetServerId()) + ").",
                                              source, 0, kCatStartup, 0);
    } catch (const plat::ComError& e) {
      std::string details = e.Description();
      if (details.empty()) details = "No additional information available.";
      gpoGetUserInterface()->mvLogError(
          e.Error(), "Could not open the database of vault '" + name + "'. Technical details:\n" + details, source,
          kCatStartup);
    }
  }
}

void DbsMgr::mvClose(const std::string& vaultName) {
  std::shared_ptr<VaultEntry> entry = vaults_.take(vaultName);
  if (!entry) return;
  std::shared_ptr<SpArchiveRef> session;
  {
    std::lock_guard hold(entry->lock);
    entry->closed = true;
    session = std::move(entry->session);
  }
  // The manager's reference goes outside the entry's lock: the session may end here.
  session.reset();
}

void DbsMgr::mvCloseAll() {
  for (auto& [name, entry] : vaults_.takeAll()) {
    std::lock_guard hold(entry->lock);
    entry->session.reset();
  }
}
