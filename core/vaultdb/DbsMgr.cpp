#include "DbsMgr.h"

#include <algorithm>
#include <vector>

#include "UserInterface.h"
#include "VaultDbInfo.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

uint64_t localNowAsFileTime() {
  FILETIME utc{}, local{};
  GetSystemTimeAsFileTime(&utc);
  if (!FileTimeToLocalFileTime(&utc, &local)) return plat::fileTimeToU64(utc);
  return plat::fileTimeToU64(local);
}

// COM for the calling thread while the vaults are visited.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {
    if (FAILED(hr_)) plat::throwComError(hr_, "Could not initialize COM.");
  }
  ~ComScope() { CoUninitialize(); }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

DbsMgr* DbsMgr::mpoGetInstance() {
  static DbsMgr* instance = new DbsMgr();
  return instance;
}

std::shared_ptr<DbsMgr::VaultEntry> DbsMgr::entryOf(const std::string& vaultName) {
  const std::string key = plat::toLower(vaultName);
  std::lock_guard hold(lock_);
  std::shared_ptr<VaultEntry>& entry = vaults_[key];
  if (!entry) entry = std::make_shared<VaultEntry>();
  return entry;
}

std::shared_ptr<SpArchiveRef> DbsMgr::mpoGetSpArchive(const std::string& vaultName) {
  std::shared_ptr<VaultEntry> entry = entryOf(vaultName);
  std::lock_guard hold(entry->lock);
  if (!entry->session) entry->session = std::make_shared<SpArchiveRef>(plat::toLower(vaultName));
  return entry->session;
}

std::shared_ptr<Replicator> DbsMgr::mpoGetReplicator(const std::string& vaultName, bool reload) {
  std::shared_ptr<VaultEntry> entry = entryOf(vaultName);
  std::lock_guard hold(entry->lock);
  if (!gbReplicateVault(vaultName)) {
    entry->replicator.reset();
    return nullptr;
  }
  if (!entry->replicator) {
    entry->replicator = std::make_shared<Replicator>(vaultName);
    reload = true;
  }
  std::shared_ptr<Replicator> replicator = entry->replicator;
  if (reload) {
    replicator->mvLoadSchedules();
    replicator->mvRefreshServers();
  }
  return replicator;
}

std::shared_ptr<CSRestorer> DbsMgr::mpoCreateCSRestorer(const std::string& vaultName, IArchive* archive,
                                                        const std::string& localPath) {
  return std::make_shared<CSRestorer>(archive, localPath, vaultName);
}

void DbsMgr::mvLoadReplicationSchedules() {
  const char* source = "DbsMgr::mvLoadReplicationSchedules";
  ComScope com;
  std::vector<std::string> names;
  gvGetVaultNames(names);
  for (const std::string& name : names) {
    try {
      mpoGetReplicator(name, true);
    } catch (const plat::ComError& e) {
      if (e.Error() < 0) {
        std::string details = e.Description();
        if (details.empty()) details = "No additional information available.";
        gpoGetUserInterface()->mvLogError(
            e.Error(), "Could not load replication schedule for vault '" + name + "'. Technical details:\n" + details,
            source, kCatReplication);
      }
    } catch (...) {
      gpoGetUserInterface()->mvLogError(
          E_UNEXPECTED,
          "Could not load replication schedule for vault '" + name + "'. Technical details:\nUnhandled exception caught.",
          source, kCatReplication);
    }
  }
}

void DbsMgr::mvReplicateAllUserDat() {
  const char* source = "DbsMgr::mvReplicateAllUserDat";
  ComScope com;
  std::vector<std::string> names;
  gvGetVaultNames(names);
  for (const std::string& name : names) {
    try {
      if (std::shared_ptr<Replicator> replicator = mpoGetReplicator(name, false)) replicator->mvFetchFile();
    } catch (const plat::ComError& e) {
      gpoGetUserInterface()->mvLogError(e.Error(), "Could not replicate settings for vault '" + name + "'.", source,
                                        kCatReplication);
    } catch (...) {
      gpoGetUserInterface()->mvLogError(
          E_UNEXPECTED, "Could not replicate settings for vault '" + name + "'. Unhandled exception caught.", source,
          kCatReplication);
    }
  }
}

std::vector<std::shared_ptr<Replicator>> DbsMgr::replicators() {
  std::vector<std::shared_ptr<VaultEntry>> entries;
  {
    std::lock_guard hold(lock_);
    for (auto& [name, entry] : vaults_) entries.push_back(entry);
  }
  std::vector<std::shared_ptr<Replicator>> out;
  for (auto& entry : entries) {
    std::lock_guard hold(entry->lock);
    if (entry->replicator) out.push_back(entry->replicator);
  }
  return out;
}

DWORD DbsMgr::mulGetReplicationWait() {
  std::vector<std::shared_ptr<Replicator>> all = replicators();
  uint64_t next = ~uint64_t{0};
  for (auto& replicator : all) next = std::min(next, replicator->mullGetNextRunTime());
  if (next == ~uint64_t{0}) return INFINITE;
  const uint64_t now = localNowAsFileTime();
  if (next <= now) return 0;
  const uint64_t ms = (next - now) / 10000;
  // INFINITE means "never": a run that far away waits one step less.
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

void DbsMgr::mvRunDueReplications() {
  const uint64_t now = localNowAsFileTime();
  for (auto& replicator : replicators())
    if (replicator->mullGetNextRunTime() <= now) replicator->mvStartFullReplication();
}

void DbsMgr::mvOpenAll() {
  const char* source = "DbsMgr::mvOpenAll";
  ComScope com;
  std::vector<std::string> names;
  gvGetVaultNames(names);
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

void DbsMgr::mvCloseAll() {
  std::map<std::string, std::shared_ptr<VaultEntry>> dropped;
  {
    std::lock_guard hold(lock_);
    dropped.swap(vaults_);
  }
  for (auto& [name, entry] : dropped) {
    std::lock_guard hold(entry->lock);
    entry->replicator.reset();
    entry->session.reset();
  }
}
