#include "replication/Replicator.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "CHeader.h"
#include "IArchive.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "replication/DownloadJob.h"
#include "replication/ItemFetch.h"
#include "replication/PeerFetchClient.h"
#include "replication/ReplicatorJobPool.h"
#include "replication/ReplicatorRouter.h"
#include "replication/ServerQueue.h"
#include "replication/StopSignal.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {
constexpr const char* kNotAvailable = "Replication between servers is not available on this server.";

// Whether this server's archive holds what the request names: a version of a document
// (also one asked for as cold-stored), of a card image or of an add-in, asked of an
// archive object whatever its version identifier; or a document's backup file, which
// is there when it can be opened. A version that this server has moved to cold storage
// raises E_KESH_FILE_IN_COLDSTORAGE: it is restored here, not fetched.
bool heldHere(const DownloadRequest& request) {
  if (request.backup) {
    plat::ComPtr<IArchive> backup;
    plat::checkResult(CoCreateInstance(CLSID_ArchiveFileBackup, backup), "Could not create Archive object.");
    int64_t size = 0;
    return backup->GetFile(request.localPath, 0, 0, &size) == S_OK;
  }
  plat::ComPtr<IArchVerInfo> info;
  plat::checkResult(CoCreateInstance(CLSID_Archive, info), "Failed to create instance of IArchVerInfo!");
  const HRESULT has = info->HasVersion(request.localPath, request.revision, 0);
  if (has == E_KESH_FILE_IN_COLDSTORAGE) plat::throwComError(has);
  return has == S_OK;
}

// The kinds of item that a download would fetch: documents and their backup files,
// card images and add-ins. The users file has a replication of its own; thumbnails,
// the connection test and directory pictures are never fetched.
bool fetchable(const DownloadRequest& request) {
  if (request.backup) return request.archiveType == kArchiveTypeDocument;
  return request.archiveType == kArchiveTypeDocument || request.archiveType == kArchiveTypeColdStored ||
         request.archiveType == kArchiveTypeCardImage || request.archiveType == kArchiveTypeAddIn;
}

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}
Replicator::DownloadHook& downloadHook() {
  static Replicator::DownloadHook hook;
  return hook;
}
}  // namespace

struct Replicator::Parts {
  explicit Parts(const std::string& vaultName) : vault(vaultName), queuePool(pool) {}

  // Under `lock`: the links and neighbours read from the database, and the queues.
  void load(SpArchiveRef& session) {
    router.mvLoadLinks(session);
    router.mvLoadNeighbours(session);
    loaded = true;
    if (!queues) {
      queues = std::make_unique<ServerQueueSet>(
          queuePool,
          [this](int32_t serverId) -> std::optional<QueueServer> {
            SpCorvaneInfo info;
            if (!router.mbGetNeighbour(serverId, info)) return std::nullopt;
            return QueueServer{vault, info.moName.str(), info.miPort};
          },
          [] { return std::make_unique<FileProtocolFetchClient>(gsPeerClientOptions()); });
    } else {
      queues->mvRefreshServerInfo();
    }
  }

  const std::string vault;
  const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  ReplicatorRouter router;
  ReplicatorJobPool pool;
  ReplicatorQueuePool queuePool;
  std::mutex lock;
  bool loaded = false;
  std::unique_ptr<ServerQueueSet> queues;
};

Replicator::Replicator(const std::string& vaultName)
    : vaultName_(vaultName),
      session_(std::make_unique<SpArchiveRef>(vaultName)),
      parts_(std::make_unique<Parts>(vaultName)) {}

Replicator::~Replicator() {
  // The stop first: every job, transfer and queue wait that watches it ends.
  parts_->stop->set();
  parts_->pool.mvAbortAll(E_ZLC_SERVER_SHUTTING_DOWN);
  std::unique_ptr<ServerQueueSet> queues;
  {
    std::lock_guard hold(parts_->lock);
    queues = std::move(parts_->queues);
  }
  queues.reset();  // each queue's stop is bounded
}

void Replicator::mvLoadSchedules() {}

void Replicator::mvRefreshServers() {
  std::lock_guard hold(parts_->lock);
  if (!parts_->loaded) return;  // read when the first download needs them
  parts_->load(*session_);
  parts_->pool.mvRerouteJobs(parts_->router);
}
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
  if (hook) return hook(request);
  if (!fetchable(request) || heldHere(request)) return nullptr;
  // Missing here: a download is wanted when another server of the vault holds it. A
  // cold-stored version is looked up as the document version it is.
  const int32_t type = request.archiveType == kArchiveTypeColdStored ? kArchiveTypeDocument : request.archiveType;
  int32_t version = request.revision;
  int64_t versionValue = 0;
  Lst<int32_t> holders;
  DATE fileDate = 0;
  session_->mhGetFileStatusForBackupFile(request.backup, request.fileId, type, request.versionUid, version,
                                         versionValue, holders, fileDate);
  if (holders.IsEmpty()) return nullptr;
  std::vector<int32_t> holderIds;
  std::string servers;
  for (LstPosition at = holders.GetHeadPosition(); at;) {
    const int32_t id = holders.GetNext(at);
    holderIds.push_back(id);
    servers += (servers.empty() ? "" : ", ") + std::to_string(id);
  }
  const std::string item = request.backup
                               ? "the backup file of file " + std::to_string(request.fileId)
                               : "version " + std::to_string(version) + " of file " + std::to_string(request.fileId) +
                                     " (archive type " + std::to_string(request.archiveType) + ")";
  Parts& parts = *parts_;
  std::lock_guard hold(parts.lock);
  if (parts.stop->isSet()) plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN);
  // A holder the graph does not know yet (a server added since): the servers are read again.
  if (!parts.loaded || !parts.router.mbKnowsServers(holderIds)) parts.load(*session_);

  ReplicationRequest wanted;
  wanted.fileId = request.fileId;
  wanted.version = version;
  wanted.versionValue = versionValue != 0 ? versionValue : request.versionUid;
  wanted.holders = holderIds;
  wanted.date = fileDate;
  wanted.backup = request.backup;
  const int32_t kind = request.archiveType;
  const ItemKey key = moItemKey(wanted, kind);
  if (std::shared_ptr<DownloadJob> open = parts.pool.mpoFindJob(key)) {
    // The same item is on its way already: this request waits for that download.
    open->mvAddRequester();
    parts.pool.mvRaisePriority(open, DownloadJob::kHigh);
    return open;
  }
  std::vector<int32_t> sources;
  for (int32_t id : parts.router.mvRouteSources(holderIds))
    if (std::find(sources.begin(), sources.end(), id) == sources.end()) sources.push_back(id);
  if (sources.empty()) {
    const std::string text = item + " of vault '" + vaultName_ + "' is held by server " + servers +
                             ", which no link of this server leads to; it cannot be fetched.";
    gpoGetUserInterface()->mvLogError(E_ZLC_COULD_NOT_REPLICATE, text, routineName(), kCatReplication);
    plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, text);
  }
  DownloadJob::Params p;
  p.priority = DownloadJob::kHigh;
  p.localPath = request.localPath;
  p.key = key;
  p.request = wanted;
  p.sources = sources;
  p.session = std::make_shared<SpArchiveRef>(vaultName_);
  p.fileSize = request.fileSize > 0 ? request.fileSize : -1;
  p.vaultName = vaultName_;
  p.scheduleId = 0;
  p.callerValue = request.logNumber;
  p.stop = parts.stop;
  auto job = std::make_shared<DownloadJob>(std::move(p));
  job->mvAddRequester();
  std::string via;
  for (int32_t id : sources) via += (via.empty() ? "" : ", ") + std::to_string(id);
  gpoGetUserInterface()->mvLogInformation(
      "Fetching " + item + " of vault '" + vaultName_ + "', held by server " + servers + ", from server " + via + ".",
      routineName(), 0, kCatReplication, 0);
  for (int32_t id : sources) {
    try {
      parts.queues->mvStartQueue(id);
    } catch (const plat::ComError& e) {
      gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), routineName(), kCatReplication);
    }
  }
  parts.queues->mvStartQueue(0);  // settles a job that no server can deliver any more
  parts.pool.mvAddJob(job);
  return job;
}

void Replicator::mvCancelRequest(const std::shared_ptr<ReplicatorJob>& job, HRESULT code) {
  if (auto download = std::dynamic_pointer_cast<DownloadJob>(job)) {
    parts_->pool.mbCancelRequest(download, code);
    return;
  }
  job->mvFinish(code);  // a job of no pool has this one requester
}

void Replicator::mvAbortJobs(HRESULT code) { parts_->pool.mvAbortAll(code); }

void Replicator::gvSetDownloadHook(DownloadHook hook) {
  std::lock_guard hold(hookLock());
  downloadHook() = std::move(hook);
}

void Replicator::mvReplicateUserFile() {}

HRESULT Replicator::mhTestDownload(int32_t) { plat::throwComError(E_NOTIMPL, kNotAvailable); }
