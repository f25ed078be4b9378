#include "replication/Replicator.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "CHeader.h"
#include "IArchive.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/ArchiveObjects.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "peersync/UserFileSync.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "replication/DownloadJob.h"
#include "replication/ItemFetch.h"
#include "replication/PeerFetchClient.h"
#include "replication/PeerUserFileFetcher.h"
#include "replication/ReplicationLog.h"
#include "replication/ReplicationSchedule.h"
#include "replication/ReplicatorJobPool.h"
#include "replication/ReplicatorRouter.h"
#include "replication/ServerQueue.h"
#include "replication/StopSignal.h"
#include "replication/VaultPeers.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

// Whether this server's archive holds what the request names: a version of a document
// (also one asked for as cold-stored), of a card image or of an add-in, asked of an
// archive object whatever its version identifier; or a document's backup file, which
// is there when it can be opened. A version that this server has moved to cold storage
// raises E_KESH_FILE_IN_COLDSTORAGE: it is restored here, not fetched.
bool heldHere(const ReplicatedItem& request) {
  if (request.backup) {
    plat::ComPtr<IArchive> backup =
        gpoMakeArchiveObject<IArchive>(CLSID_ArchiveFileBackup, "Could not create Archive object.");
    int64_t size = 0;
    return backup->GetFile(request.localPath, 0, 0, &size) == S_OK;
  }
  plat::ComPtr<IArchVerInfo> info =
      gpoMakeArchiveObject<IArchVerInfo>(CLSID_Archive, "Failed to create instance of IArchVerInfo!");
  const HRESULT has = info->HasVersion(request.localPath, request.version, 0);
  if (has == E_KESH_FILE_IN_COLDSTORAGE) plat::throwComError(has);
  return has == S_OK;
}

// The kinds of item that a download would fetch: documents and their backup files,
// card images and add-ins. The users file has a replication of its own; thumbnails,
// the connection test and directory pictures are never fetched.
bool fetchable(const ReplicatedItem& request) {
  if (request.backup) return request.kind == kItemNormalFile;
  return request.kind == kItemNormalFile || request.kind == kItemColdStored || request.kind == kItemCardImage ||
         request.kind == kItemAddIn;
}

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}
Replicator::DownloadHook& downloadHook() {
  static Replicator::DownloadHook hook;
  return hook;
}
Replicator::UserFileFetchHook& userFileFetchHook() {
  static Replicator::UserFileFetchHook hook;
  return hook;
}

// The users-file fetch of the tests' hook.
class HookedUserFileFetcher : public UserFileFetcher {
 public:
  HookedUserFileFetcher(std::string vault, Replicator::UserFileFetchHook hook)
      : vault_(std::move(vault)), hook_(std::move(hook)) {}
  void mvFetch(int32_t version, const std::vector<int32_t>& holders) override { hook_(vault_, version, holders); }

 private:
  std::string vault_;
  Replicator::UserFileFetchHook hook_;
};
}  // namespace

struct Replicator::Parts {
  explicit Parts(const std::string& vaultName)
      : vault(vaultName), queuePool(std::make_shared<ReplicatorQueuePool>(poolHolder)) {}

  // Under `lock`: the links and neighbours read from the database, and the queues.
  void load(SpArchiveRef& session) {
    router.mvLoadLinks(session);
    router.mvLoadNeighbours(session);
    loaded = true;
    // The servers may have changed: the jobs' kept list of them is read again (the read
    // just made is that list when the jobs share the session read from).
    if (jobs && jobs.get() != &session) jobs->mvForgetNeighbours();
    if (!queues) {
      queues = std::make_unique<ServerQueueSet>(
          queuePool,
          [this](int32_t serverId) -> std::optional<QueueServer> {
            SpCorvaneInfo info;
            if (!router.mbGetNeighbour(serverId, info)) return std::nullopt;
            return QueueServer{vault, info.moName.str(), info.miPort};
          },
          [self = session.miGetServerId(), source = gzPeerSourceAddress(session.mzGetServerName())] {
            cvclient::ClientOptions options = gsPeerClientOptions();
            options.sourceAddress = source;
            auto client = std::make_unique<FileProtocolFetchClient>(options);
            client->mvSetAskingServer(self);
            return client;
          });
    } else {
      queues->mvRefreshServerInfo();
    }
  }

  // The fetch of the users file from the servers of the vault, over the vault's links
  // as a version travels (ReplicatorRouter::mvRouteSources, the one route rule): for
  // each server the database lists as holding the version, the server after this one on
  // the cheapest route to it, never through the servers of `avoid` (a server whose
  // request this fetch serves, and those waiting through it). A source on the way that
  // does not hold the version takes it first (mvTakeUserFileForPeer), so the file
  // reaches this server however far its holder is, and every server it passes holds and
  // applies it too. `deadlineMs` (plat::clock(), 0: none) bounds the attempts.
  PeerUserFileFetcher userFileFetcher(SpArchiveRef& session, std::vector<int32_t> avoid = {}, uint64_t deadlineMs = 0) {
    return PeerUserFileFetcher(
        vault, session,
        [this, &session, avoid](const std::vector<int32_t>& holders) {
          std::lock_guard hold(lock);
          if (!loaded || !router.mbKnowsServers(holders)) load(session);
          std::vector<UserFileSource> sources;
          for (int32_t id : router.mvRouteSources(holders, avoid)) {
            SpCorvaneInfo info;
            bool seen = false;
            for (const UserFileSource& s : sources) seen = seen || s.id == id;
            if (!seen && router.mbGetNeighbour(id, info)) sources.push_back({id, info.moName.str(), info.miPort});
          }
          return sources;
        },
        // From the address this server is listed under: the asked server gives the users
        // file only to a server of the vault known by its address (VaultPeers.h). The
        // requests name this server, so that a server on the way fetches for it.
        [source = gzPeerSourceAddress(session.mzGetServerName()), self = session.miGetServerId()](int timeoutSeconds) {
          cvclient::ClientOptions options = gsPeerClientOptions();
          options.sourceAddress = source;
          if (timeoutSeconds > 0) options.timeoutSeconds = timeoutSeconds;
          auto client = std::make_unique<FileProtocolFetchClient>(options);
          client->mvSetAskingServer(self);
          return client;
        },
        stop, avoid, deadlineMs,
        [this](const std::string& server) {
          std::lock_guard hold(fetchingLock);
          fetchingFrom = server;
        });
  }
  // What the users-file fetch running now waits for ("Server ID (HOST:PORT) did not
  // deliver version V of the users file of vault 'NAME'"; empty: no fetch asks a server
  // now), for a log-in that gave up waiting for it: it names the server that did not
  // answer as its own fetch would have.
  std::string userFileSourceNow() {
    std::lock_guard hold(fetchingLock);
    return fetchingFrom;
  }

  // Under `lock`: what every download job of this vault is made with (the shared
  // session and the stop); the caller adds the schedule and the servers to avoid.
  DownloadJob::Params jobParams(int32_t priority, ItemKey key, ReplicatedItem item, std::vector<int32_t> sources) {
    DownloadJob::Params p;
    p.priority = priority;
    p.key = std::move(key);
    p.item = std::move(item);
    p.sources = std::move(sources);
    p.session = jobs;
    p.stop = stop;
    return p;
  }

  const std::string vault;
  // The database session of the download jobs: the vault's own (set when the replicator
  // is made), shared by all. A session serves every thread, one call at a time, and a
  // job's reads and records run on its pooled sessions. A session per job cost a new
  // database connection and log-in for every fetched item, and a session of the jobs'
  // own made the first fetch after a start wait for its log-in.
  std::shared_ptr<SpArchiveRef> jobs;
  const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::recursive_timed_mutex userFileLock;  // one publication or fetch of the users file at a time
  std::mutex fetchingLock;
  std::string fetchingFrom;  // under fetchingLock
  ReplicatorRouter router;
  // The pools are shared with the server queues: a queue's worker that outlasts the
  // stop's bounded waits still finds them (it ends with its task).
  const std::shared_ptr<ReplicatorJobPool> poolHolder = std::make_shared<ReplicatorJobPool>();
  ReplicatorJobPool& pool = *poolHolder;
  const std::shared_ptr<ReplicatorQueuePool> queuePool;
  std::mutex lock;
  bool loaded = false;
  std::unique_ptr<ServerQueueSet> queues;
  ReplicationScheduleTable schedules;
};

Replicator::Replicator(const std::string& vaultName)
    : vaultName_(vaultName),
      session_(std::make_shared<SpArchiveRef>(vaultName)),
      parts_(std::make_unique<Parts>(vaultName)) {
  parts_->jobs = session_;
}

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

void Replicator::mvLoadSchedules() {
  Lst<SpArchive::Schedule> rows;
  session_->mhGetSchedules(rows);  // a failure leaves the schedules as they were
  std::vector<SpArchive::Schedule> list;
  for (LstPosition at = rows.GetHeadPosition(); at;) list.push_back(rows.GetNext(at));
  SYSTEMTIME now;
  GetLocalTime(&now);
  parts_->schedules.muiLoad(vaultName_, list, now);
}

void Replicator::mvRefreshServers() {
  Parts& parts = *parts_;
  std::lock_guard hold(parts.lock);
  if (!parts.loaded) return;  // read when the first download needs them
  // The database's answer first: a failure leaves everything as it was. No step after
  // it waits for a peer or a queue, so a request that needs a download waits for this
  // lock no longer than the database takes to answer.
  parts.load(*session_);
  parts.pool.mvRerouteJobs(parts.router);
  std::vector<int32_t> failed;
  for (int32_t id : parts.pool.mvCollectServers()) {
    try {
      parts.queues->mvStartQueue(id);
    } catch (const plat::ComError& e) {
      gvLogWarningWithDetail(
          e.Error(),
          "Could not start queue for server with ID=" + std::to_string(id) +
              ".\nDetails: " + (e.Description().empty() ? std::string("No additional information.") : e.Description()),
          "", "Replicator::mvStart", kCatReplication, 0);
      failed.push_back(id);
    }
  }
  parts.queues->mvStartQueue(0);
  if (!failed.empty()) parts.pool.mvRemoveServers(failed);
  for (const std::shared_ptr<DownloadJob>& job : parts.pool.mvCancelJobsWithoutServer())
    gvLogJobWarning(E_ZLC_COULD_NOT_REPLICATE,
                    "A download of vault '" + vaultName_ +
                        "' ends: after the servers were read again, no link of this server leads to a server "
                        "that holds the item.",
                    *job, routineName(), kCatReplication, 0);
}

uint32_t Replicator::mulGetRetriesCount() const {
  if (const std::optional<DWORD> stored = settings::goReadMachineDword(settings::kRetriesCount, 0, vaultName_))
    return *stored;
  // Missing: written as its default to the vault's key, which is not made here.
  constexpr DWORD kDefault = settings::kRetriesCount.defaultValue;
  HKEY vault = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kRetriesCount, 0, vaultName_), 0, KEY_WRITE,
                   &vault) == ERROR_SUCCESS) {
    settings::glWriteDword(vault, settings::kRetriesCount, kDefault);
    RegCloseKey(vault);
  }
  return kDefault;
}
uint64_t Replicator::mullGetNextRunTime() const { return parts_->schedules.mullNextTurnTime(); }

void Replicator::mvStartFullReplication() {
  // The run's jobs go the way of a fetch on demand (the router's sources, the server
  // queues, ItemFetch), at Low priority and stamped with the schedule, so the window's
  // end drops those still queued and a client's cancel never ends them.
  struct Target : FullReplicationTarget {
    Target(Replicator& r) : self(r) {}
    size_t muiQueuedJobs() override { return self.parts_->pool.muiQueuedCount(); }
    // Only the kinds a download fetches (see fetchable): the users file has a replication
    // of its own, and thumbnails and the like are never fetched.
    std::vector<SpArchiveRef::ObsoleteFile> mvMissingItems(const ReplicationSchedule& s) override {
      std::vector<SpArchiveRef::ObsoleteFile> items =
          self.session_->mhGetObsoleteFiles(s.sourceServer, s.valueA, s.valueB, s.valueC);
      std::erase_if(items, [](const SpArchiveRef::ObsoleteFile& item) {
        ReplicatedItem kind;
        kind.kind = item.archiveType;
        return !fetchable(kind);
      });
      return items;
    }
    void mvDropScheduleJobs(int32_t scheduleId) override { self.parts_->pool.mvDropScheduleJobs(scheduleId); }
    void mvQueueScheduleJob(const SpArchiveRef::ObsoleteFile& item, int32_t scheduleId) override {
      ReplicatedItem wanted;
      wanted.vault = self.vaultName_;
      wanted.kind = item.archiveType;
      wanted.fileId = item.itemId;
      wanted.version = item.version;
      wanted.versionUid = item.versionUid;
      wanted.fileSize = item.fileSize > 0 ? item.fileSize : -1;
      wanted.holders = item.servers;
      SYSTEMTIME at;
      const FILETIME stamp = plat::u64ToFileTime(static_cast<uint64_t>(item.fileTime));
      if (item.fileTime <= 0 || !FileTimeToSystemTime(&stamp, &at) || !SystemTimeToVariantTime(&at, &wanted.date))
        wanted.date = 0;
      const ItemKey key = moItemKey(wanted);
      Parts& parts = *self.parts_;
      std::lock_guard hold(parts.lock);
      if (parts.stop->isSet()) plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN);
      if (!parts.loaded || !parts.router.mbKnowsServers(item.servers)) parts.load(*self.session_);
      if (parts.pool.mpoFindJob(key)) return;  // on its way already
      std::vector<int32_t> sources;
      for (int32_t id : parts.router.mvRouteSources(item.servers))
        if (std::find(sources.begin(), sources.end(), id) == sources.end()) sources.push_back(id);
      const std::string what = "Version " + std::to_string(item.version) + " of file " + std::to_string(item.itemId) +
                               " (archive type " + std::to_string(item.archiveType) + ") of vault '" + self.vaultName_ +
                               "'";
      if (sources.empty()) {
        gpoGetUserInterface()->mvLogWarning(E_ZLC_COULD_NOT_REPLICATE,
                                            what +
                                                " is held only by servers that no link of this server leads to; "
                                                "the scheduled replication leaves it.",
                                            routineName(), kCatReplication);
        return;
      }
      wanted.localPath = paths.moGetLocalPath(self.vaultName_, item.itemId, item.archiveType);
      DownloadJob::Params p = parts.jobParams(DownloadJob::kLow, key, std::move(wanted), sources);
      p.scheduleId = scheduleId;
      auto job = std::make_shared<DownloadJob>(std::move(p));
      job->mvSetRetries(self.mulGetRetriesCount());
      for (int32_t id : sources) {
        try {
          parts.queues->mvStartQueue(id);
        } catch (const plat::ComError& e) {
          gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), routineName(), kCatReplication);
        }
      }
      parts.queues->mvStartQueue(0);
      parts.pool.mvAddJob(job);
    }
    Replicator& self;
    ArchivePath paths;
  } target(*this);
  gvRunReplicationTurn(vaultName_, parts_->schedules, target);
}
void Replicator::mvSyncUserSettings() {
  UserFileRun run;
  run.publish = true;
  mvRunUserFile(run);
}
void Replicator::mvReplicateUserFile() { mvRunUserFile(UserFileRun()); }

bool Replicator::mbUserFileBehind() {
  plat::ComScope com;
  PeerUserFileFetcher peers = parts_->userFileFetcher(*session_);
  return UserFileSync(vaultName_, *session_, peers).mbBehind();
}

Replicator::UserSettingsHold Replicator::mlHoldUserSettings() { return UserSettingsHold(parts_->userFileLock); }

void Replicator::mvTakeNewestUserFileWithin(DWORD milliseconds) {
  // One deadline for the whole wait: the question, the wait for this server's other
  // users-file work and the fetch share it.
  UserFileRun run;
  run.boundMs = milliseconds;
  run.deadlineMs = std::max<uint64_t>(plat::clock().monotonicMs() + milliseconds, 1);
  run.fetchBound = true;
  if (!mbUserFileBehind()) return;
  mvRunUserFile(run);
}

void Replicator::mvTakeUserFileForPeer(int32_t version, int32_t askingServer,
                                       const std::vector<int32_t>& waitingServers) {
  plat::ComScope com;
  {
    PeerUserFileFetcher peers = parts_->userFileFetcher(*session_);
    int32_t held = 0;
    try {
      held = UserFileSync(vaultName_, *session_, peers).miHeldGeneration();
    } catch (const plat::ComError&) {
      held = 0;  // none here
    }
    if (held >= version) return;  // served as held (another generation is never sent in its place)
  }
  UserFileRun run;
  run.avoid.push_back(askingServer);
  for (int32_t id : waitingServers)
    if (id > 0 && std::find(run.avoid.begin(), run.avoid.end(), id) == run.avoid.end()) run.avoid.push_back(id);
  run.boundMs = kPeerUsersFileWaitMs;
  run.deadlineMs = plat::clock().monotonicMs() + kPeerUsersFileWaitMs;
  gpoGetUserInterface()->mvLogInformation("Server " + std::to_string(askingServer) + " asked for version " +
                                              std::to_string(version) + " of the users file of vault '" + vaultName_ +
                                              "', which this server does not hold: it takes the vault's newest first.",
                                          routineName(), 0, kCatReplication, 0);
  mvRunUserFile(run);
}

void Replicator::mvRunUserFile(const UserFileRun& run) {
  plat::ComScope com;
  UserSettingsHold hold(parts_->userFileLock, std::defer_lock);
  const auto leftMs = [&run]() -> uint64_t {
    const uint64_t now = plat::clock().monotonicMs();
    return run.deadlineMs > now ? run.deadlineMs - now : 0;
  };
  if (run.deadlineMs == 0) {
    hold.lock();
  } else if (!hold.try_lock_for(std::chrono::milliseconds(leftMs()))) {
    const std::string waited = parts_->userFileSourceNow();
    if (!waited.empty())
      plat::throwComError(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                          waited + " within the " + std::to_string(run.boundMs) +
                              " ms given: a fetch of this server's that began first asks it, and this one waited "
                              "for that fetch.");
    plat::throwComError(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                        "This server's users-file work of vault '" + vaultName_ +
                            "' (a publication, or a fetch before it asked a server) did not end within " +
                            std::to_string(run.boundMs) + " ms.");
  }
  // The users file lies in archive folder 0, which does not move meanwhile.
  const ArchiveHold folders(vaultName_);
  UserFileFetchHook hook;
  {
    std::lock_guard hookHold(hookLock());
    hook = userFileFetchHook();
  }
  const uint64_t deadlineMs = run.fetchBound ? run.deadlineMs : 0;
  PeerUserFileFetcher peers = parts_->userFileFetcher(*session_, run.avoid, deadlineMs);
  HookedUserFileFetcher hooked(vaultName_, hook);
  UserFileFetcher& fetcher = hook ? static_cast<UserFileFetcher&>(hooked) : peers;
  UserFileSync sync(vaultName_, *session_, fetcher);
  if (run.publish)
    sync.mvPublish();
  else
    sync.mvSync();
}

void Replicator::gvSetUserFileFetchHook(UserFileFetchHook hook) {
  std::lock_guard hold(hookLock());
  userFileFetchHook() = std::move(hook);
}

std::shared_ptr<ReplicatorJob> Replicator::mpoRequestDownload(const ReplicatedItem& request) {
  Replicator::DownloadHook hook;
  {
    std::lock_guard hold(hookLock());
    hook = downloadHook();
  }
  if (hook) return hook(request);
  if (request.askingServer != 0 && !request.backup && request.kind == kItemNormalFile && request.version == 0) {
    // A server's question for the index, wanted with the version of the UID: that version.
    ReplicatedItem version = request;
    if (!mbVersionOfIndexRequest(version)) return nullptr;
    return mpoRequestDownload(version);
  }
  if (!fetchable(request) || heldHere(request)) return nullptr;
  // Missing here: a download is wanted when another server of the vault holds it. A
  // cold-stored version is looked up as the document version it is.
  const int32_t type = request.kind == kItemColdStored ? kItemNormalFile : request.kind;
  int32_t version = request.version;
  int64_t versionValue = 0;
  Lst<int32_t> holders;
  DATE fileDate = 0;
  // The size the fetched bytes must have is the one the vault database records (a
  // reading client's header gives none). Known for versions of documents only.
  int64_t recordedSize = -1;
  if (request.backup) {
    session_->mhGetFileStatusForBackupFile(true, request.fileId, type, request.versionUid, version, versionValue,
                                           holders, fileDate);
  } else {
    // The status and the size in one read.
    session_->mhGetVersionStatus(request.fileId, type, request.versionUid, version, versionValue, recordedSize, holders,
                                 fileDate);
    if (type != kArchiveTypeDocument || version <= 0) recordedSize = -1;
  }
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
                                     " (archive type " + std::to_string(request.kind) + ")";
  Parts& parts = *parts_;
  // The line that names a new download is written once the lock is let go: a write to
  // the event log takes a store's transaction, which no other request, queue or reload
  // of the vault waits for.
  std::string fetching;
  const std::shared_ptr<DownloadJob> job = [&]() -> std::shared_ptr<DownloadJob> {
    std::lock_guard hold(parts.lock);
    if (parts.stop->isSet()) plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN);
    // A holder the graph does not know yet (a server added since): the servers are read again.
    if (!parts.loaded || !parts.router.mbKnowsServers(holderIds)) parts.load(*session_);

    // The request's item, completed from the vault database.
    ReplicatedItem wanted = request;
    wanted.vault = vaultName_;
    wanted.version = version;
    wanted.versionUid = versionValue != 0 ? versionValue : request.versionUid;
    wanted.fileSize = recordedSize > 0 ? recordedSize : -1;
    wanted.holders = holderIds;
    wanted.date = fileDate;
    const ItemKey key = moItemKey(wanted);
    // A server's request may take no route back through it or through the servers that
    // wait through it: those routes are a circle of waits.
    std::vector<int32_t> avoid;
    if (request.askingServer != 0) {
      avoid.push_back(request.askingServer);
      for (int32_t id : request.waitingServers)
        if (id > 0 && std::find(avoid.begin(), avoid.end(), id) == avoid.end()) avoid.push_back(id);
    }
    std::string avoided;
    for (size_t i = 1; i < avoid.size(); ++i) avoided += (avoided.empty() ? "" : ", ") + std::to_string(avoid[i]);
    const auto noRoute = [&](const std::string& why) {
      const std::string text =
          item + " of vault '" + vaultName_ + "' is held by server " + servers +
          (request.askingServer != 0
               ? ", which no link of this server leads to other than back through server " +
                     std::to_string(request.askingServer) + ", which asked for it" +
                     (avoided.empty() ? std::string() : " (or through server " + avoided + ", waiting through it)") +
                     why + "; it cannot be fetched for that server."
               : ", which no link of this server leads to; it cannot be fetched.");
      gpoGetUserInterface()->mvLogError(E_ZLC_COULD_NOT_REPLICATE, text, routineName(), kCatReplication);
      plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, text);
    };
    std::vector<int32_t> sources;
    for (int32_t id : parts.router.mvRouteSources(holderIds, avoid))
      if (std::find(sources.begin(), sources.end(), id) == sources.end()) sources.push_back(id);
    if (std::shared_ptr<DownloadJob> open = parts.pool.mpoFindJob(key)) {
      // The same item is on its way already. A server's request waits for that download
      // only when it may fetch from a server this request may take; its claim changes its
      // own route alone, never the download's sources for the others waiting for it.
      if (!avoid.empty()) {
        const std::vector<int32_t> now = open->mvGetSources();
        const bool usable = std::any_of(now.begin(), now.end(), [&](int32_t id) {
          return std::find(sources.begin(), sources.end(), id) != sources.end();
        });
        if (!usable) noRoute(", as the download on its way here goes");
        open->mvAddWaiting(avoid);
      }
      open->mvAddRequester();
      parts.pool.mvRaisePriority(open, DownloadJob::kHigh);
      return open;
    }
    if (sources.empty()) noRoute("");
    DownloadJob::Params p = parts.jobParams(DownloadJob::kHigh, key, std::move(wanted), sources);
    p.avoid = avoid;
    auto created = std::make_shared<DownloadJob>(std::move(p));
    created->mvSetRetries(mulGetRetriesCount());
    created->mvSetRequested();  // asked for on demand: fetched even where a stale check says held
    created->mvAddRequester();
    std::string via;
    for (int32_t id : sources) via += (via.empty() ? "" : ", ") + std::to_string(id);
    fetching =
        "Fetching " + item + " of vault '" + vaultName_ + "', held by server " + servers + ", from server " + via + ".";
    for (int32_t id : sources) {
      try {
        parts.queues->mvStartQueue(id);
      } catch (const plat::ComError& e) {
        gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), routineName(), kCatReplication);
      }
    }
    parts.queues->mvStartQueue(0);  // settles a job that no server can deliver any more
    parts.pool.mvAddJob(created);
    // The pool's event wakes one waiting queue, perhaps one that cannot take the job (the
    // queue of another server, or of server 0): the source queues are told directly, so a
    // waiting client's job starts at once, not at a queue's next look a second later.
    for (int32_t id : sources)
      if (std::shared_ptr<ServerQueue> queue = parts.queues->mpoQueue(id)) queue->mvPostCheck();
    return created;
  }();
  if (!fetching.empty()) gpoGetUserInterface()->mvLogInformation(fetching, routineName(), 0, kCatReplication, 0);
  return job;
}

bool Replicator::mbVersionOfIndexRequest(ReplicatedItem& request) {
  if (request.versionUid == 0) return false;
  int32_t version = 0;
  int64_t uid = 0;
  Lst<int32_t> holders;
  DATE date = 0;
  session_->mhGetFileStatusForBackupFile(false, request.fileId, kArchiveTypeDocument, request.versionUid, version, uid,
                                         holders, date);
  if (version <= 0 || uid != request.versionUid) return false;  // no such version: the index as it is
  request.version = version;
  return true;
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

HRESULT Replicator::mhTestDownload(int32_t sourceServer) {
  Parts& parts = *parts_;
  std::shared_ptr<DownloadJob> job;
  {
    std::lock_guard hold(parts.lock);
    if (parts.stop->isSet()) plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN);
    if (!parts.loaded || !parts.router.mbKnowsServers({sourceServer})) parts.load(*session_);
    // The test is of that server alone: a server this one has a link to, never a hop
    // towards it. Two tests of one server share one job; tests of two servers do not.
    ReplicatedItem wanted;
    wanted.vault = vaultName_;
    wanted.localPath = "Test";
    wanted.kind = kItemConnectionTest;
    wanted.fileId = 1;
    wanted.version = 1;
    wanted.fileSize = 0;  // nothing is kept of the test's bytes
    wanted.holders = {sourceServer};
    const ItemKey key{sourceServer, kItemConnectionTest};
    job = parts.pool.mpoFindJob(key);
    if (job) {
      job->mvAddRequester();
    } else {
      const std::vector<int32_t> sources = parts.router.mvDirectSources(session_->miGetServerId(), {sourceServer});
      if (sources.empty()) {
        gpoGetUserInterface()->mvLogWarning(E_ZLC_COULD_NOT_REPLICATE,
                                            "The replication test of vault '" + vaultName_ + "' with server " +
                                                std::to_string(sourceServer) +
                                                " was not made: no link of this server leads to that server.",
                                            routineName(), kCatReplication);
        return E_ZLC_COULD_NOT_REPLICATE;
      }
      DownloadJob::Params p = parts.jobParams(DownloadJob::kHigh, key, std::move(wanted), sources);
      job = std::make_shared<DownloadJob>(std::move(p));
      job->mvAddRequester();
      try {
        parts.queues->mvStartQueue(sourceServer);
      } catch (const plat::ComError& e) {
        // No queue takes the job: it ends here with the reason rather than wait for ever.
        gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), routineName(), kCatReplication);
        return e.Error();
      }
      parts.pool.mvAddJob(job);
    }
  }
  // Without a time-out: the job ends with its attempts, or at the stop.
  job->mulWait(INFINITE, false);
  return job->mhGetResult();
}
