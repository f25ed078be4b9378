#include "replication/Replicator.h"

#include <mutex>

#include "CHeader.h"
#include "vaultdb/SpArchiveRef.h"
#include "platform/Com.h"
#include "platform/Errors.h"

namespace {
constexpr const char* kNotAvailable = "Replication between servers is not available on this server.";

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}
Replicator::DownloadHook& downloadHook() {
  static Replicator::DownloadHook hook;
  return hook;
}
}  // namespace

Replicator::Replicator(const std::string& vaultName)
    : vaultName_(vaultName), session_(std::make_unique<SpArchiveRef>(vaultName)) {}

Replicator::~Replicator() = default;

void Replicator::mvLoadSchedules() {}
void Replicator::mvRefreshServers() {}
uint64_t Replicator::mullGetNextRunTime() const { return ~uint64_t{0}; }
void Replicator::mvStartFullReplication() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
void Replicator::mvFetchFile() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
void Replicator::mvSyncUserSettings() { plat::throwComError(E_NOTIMPL, kNotAvailable); }

std::shared_ptr<ReplicatorJob> Replicator::mpoRequestDownload(const DownloadRequest& request) {
  Replicator::DownloadHook hook;
  {
    std::lock_guard hold(hookLock());
    hook = downloadHook();
  }
  return hook ? hook(request) : nullptr;
}

void Replicator::mvAbortJobs(HRESULT) {}

void Replicator::gvSetDownloadHook(DownloadHook hook) {
  std::lock_guard hold(hookLock());
  downloadHook() = std::move(hook);
}

void gvReflectCommand(const CHeader&) {}

void Replicator::mvReplicateUserFile() {}

HRESULT Replicator::mhTestDownload(int32_t) { return E_NOTIMPL; }
