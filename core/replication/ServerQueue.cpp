#include "replication/ServerQueue.h"

#include <cstdio>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"

namespace {

constexpr WORD kCategory = 5;  // replication
constexpr const char* kSource = "ServerQueue::mvDoCheckAndReplicate";

std::mutex hookLock;
std::function<void(const std::string&)> queueHook;

void hookPoint(const std::string& point) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(hookLock);
    hook = queueHook;
  }
  if (hook) hook(point);
}

// Whether the last call of the idle handler on this thread took a job (then the loop
// looks again at once instead of waiting).
thread_local bool tookJob = false;

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string itemLines(const QueueJob& job) {
  return "File ID: " + hex8(static_cast<uint32_t>(job.miFileId())) + " " + job.mzKindName() +
         "\nVersion: " + std::to_string(job.miVersion()) +
         "\nUnique version: " + hex8(static_cast<uint32_t>(job.mllVersionUid())) + "\n";
}

}  // namespace

void gvSetServerQueueHook(std::function<void(const std::string& point)> hook) {
  std::lock_guard<std::mutex> hold(hookLock);
  queueHook = std::move(hook);
}

ServerQueue::ServerQueue(int32_t serverId, QueueJobPool& pool, ClientFactory factory)
    : ServerQueue(serverId, std::shared_ptr<QueueJobPool>(std::shared_ptr<void>(), &pool), std::move(factory)) {}

ServerQueue::ServerQueue(int32_t serverId, std::shared_ptr<QueueJobPool> pool, ClientFactory factory)
    : poolHolder_(std::move(pool)), pool_(*poolHolder_), serverId_(serverId), factory_(std::move(factory)) {
  JobQueue::Timing timing;
  timing.inlineWaitMs = kIdleWaitMs;
  timing.workerIdleMs = kIdleWaitMs;
  timing.lookAtStart = true;
  // The pool's event is the pool's: the run loop's wait on it holds the pool.
  plat::Event* added = pool_.mpoJobAdded();
  std::shared_ptr<plat::Event> extra = added ? std::shared_ptr<plat::Event>(poolHolder_, added) : nullptr;
  queue_ = std::make_unique<JobQueue>(guWorkerThreads(), std::move(extra), stop_, timing);
  queue_->mvSetPassHook([] { hookPoint("loop"); });
  queue_->mvSetWorkingIdleHandler([this] {
    tookJob = false;
    mvDoCheckAndReplicate();
    return tookJob;
  });
}

ServerQueue::~ServerQueue() { mbStop(0); }

uint32_t ServerQueue::guWorkerThreads() {
  const DWORD value =
      settings::goReadMachineDword(settings::kReplicationThreads).value_or(settings::kReplicationThreads.defaultValue);
  if (value < 2) return 0;
  return value > kMaxThreads ? kMaxThreads : value;
}

void ServerQueue::mvSetServerInfo(std::optional<QueueServer> server) {
  std::lock_guard<std::mutex> hold(lock_);
  server_ = std::move(server);
}

size_t ServerQueue::miClientsHeld() {
  std::lock_guard<std::mutex> hold(lock_);
  return clients_.size();
}

bool ServerQueue::mbStop(DWORD milliseconds) {
  stop_->set();
  return plat::waitForAnyOnClock({&idle_}, milliseconds) == WAIT_OBJECT_0;
}

void ServerQueue::mvRun() {
  // A queue held by a shared pointer is held by each worker while it handles a job, so
  // a job that outlasts the stop never runs on a queue that is gone.
  if (std::weak_ptr<ServerQueue> weak = weak_from_this(); !weak.expired()) {
    queue_->mvSetWorkingIdleHandler([weak] {
      const std::shared_ptr<ServerQueue> self = weak.lock();
      if (!self) return false;
      tookJob = false;
      self->mvDoCheckAndReplicate();
      return tookJob;
    });
  }
  idle_.reset();
  // Whatever ends the run, a throw included, the clients go and the idle event is set.
  struct Ended {
    ServerQueue& queue;
    ~Ended() {
      {
        std::lock_guard<std::mutex> hold(queue.lock_);
        queue.clients_.clear();
      }
      queue.idle_.set();
    }
  } ended{*this};
  queue_->mvRun();
}

std::shared_ptr<PeerFetchClient> ServerQueue::mpoClientFor(const QueueServer& server) {
  const std::string source = gzTrimAddress(server.address);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The client keeps its address trimmed: the comparison is of trimmed texts, so an
    // address with blanks around it keeps its client. A client of another server (the
    // record changed) goes.
    while (!clients_.empty()) {
      std::shared_ptr<PeerFetchClient> kept = std::move(clients_.back());
      clients_.pop_back();
      if (kept->mzGetServer() == source && kept->miGetPort() == server.port) return kept;
    }
  }
  if (creationFailed_.load() || !factory_) return nullptr;
  std::shared_ptr<PeerFetchClient> client;
  try {
    client = factory_();
  } catch (const std::bad_alloc&) {
    client.reset();
  }
  if (!client) {
    // Logged once; the queue stops after what it does now.
    if (!creationFailed_.exchange(true))
      gpoGetUserInterface()->mvLogError(E_ZLC_UNKNOWN_ERROR, "An error occurred when creating the download client.",
                                        "ServerQueue::mpoCreateClient", kCategory);
    stop_->set();
    return nullptr;
  }
  ++clientsMade_;
  client->mvSetServer(server.vault, server.address, server.port);
  return client;
}

void ServerQueue::mvKeepClient(std::shared_ptr<PeerFetchClient> client) {
  if (!client || stop_->isSet()) return;
  std::lock_guard<std::mutex> hold(lock_);
  clients_.push_back(std::move(client));
}

void ServerQueue::mvDoCheckAndReplicate() {
  // The archive classes of a download are made on this thread.
  struct Apartment {
    const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ~Apartment() {
      if (entered) CoUninitialize();
    }
  } apartment;
  std::shared_ptr<QueueJob> job = pool_.mpoAssignJob(serverId_);
  if (!job) return;
  tookJob = true;
  std::optional<QueueServer> server;
  {
    std::lock_guard<std::mutex> hold(lock_);
    server = server_;
  }
  if (!server) {
    // No record of the server yet: the job goes back untouched, and the queue waits.
    tookJob = false;
    pool_.mvRequeueJob(job);
    return;
  }
  UserInterface* ui = gpoGetUserInterface();
  const std::string source = gzTrimAddress(server->address);
  const std::string where = source + ":" + std::to_string(server->port);
  HRESULT last = E_ZLC_COULD_NOT_REPLICATE;
  try {
    // Held for the attempt: the run's end drops the queue's clients, not this one. Kept
    // again for the next job however the attempt ends (a client drops a conversation
    // that failed by itself).
    const std::shared_ptr<PeerFetchClient> client = mpoClientFor(*server);
    struct Keep {
      ServerQueue& queue;
      const std::shared_ptr<PeerFetchClient>& client;
      ~Keep() { queue.mvKeepClient(client); }
    } keep{*this, client};
    if (client && job->mbHasSource(serverId_)) {
      const int32_t attempt = job->miAttemptsOn(serverId_) + 1;
      ui->mvLogInformation("Starting replication.\nSource server: " + where + "\nVault: " + server->vault + "\n" +
                               itemLines(*job) + "Attempt " + std::to_string(attempt) + " of " +
                               std::to_string(job->miAttemptsPerServer()) + "\n",
                           kSource, 0, kCategory, 16);
      job->mvSetAttemptStatus(source, attempt, job->miAttemptsPerServer());
      job->mvDownload(*client);
      pool_.mvJobDone(job);
      return;
    }
    ui->mvLogInformation("Server ID " + std::to_string(serverId_) + " is not a neighbour. Can't get file " +
                             std::to_string(job->miFileId()) + " from this server\n",
                         kSource, 0, kCategory, 16);
  } catch (const plat::ComError& e) {
    last = e.Error();
    if (job->mbWasTried(serverId_))
      ui->mvLogError(last,
                     "Failed to replicate file from server!\nSource server: " + where + "\nVault: " + server->vault +
                         "\n" + itemLines(*job) + "Description: " +
                         (e.Description().empty() ? std::string("No additional information.") : e.Description()),
                     kSource, kCategory);
  } catch (const std::exception&) {
    ui->mvLogError(1,
                   "Failed to replicate file from server!\nSource server: " + where + "\nVault: " + server->vault +
                       "\nError: Unexpected error\n",
                   kSource, kCategory);
  }
  job->mvCountAttempt(serverId_);
  ui->mvLogInformation("Replication retries count for source server: " + where +
                           "\nremains: " + std::to_string(job->miAttemptsPerServer() - job->miAttemptsOn(serverId_)) +
                           "\nVault: " + server->vault + "\n" + itemLines(*job),
                       kSource, 0, kCategory, 0);
  if (job->mbHasAttemptsLeft()) {
    pool_.mvRequeueJob(job);
  } else {
    // A job whose servers were all taken from it (the links changed while it ran) ends
    // for want of a source, whatever this attempt's failure was.
    job->mvComplete(job->mbHasSources() ? last : E_ZLC_COULD_NOT_REPLICATE);
    pool_.mvJobDone(job);
  }
}

void RollbackOnlyQueue::mvDoCheckAndReplicate() {
  std::shared_ptr<QueueJob> job = pool_.mpoAssignJob(0);
  if (!job) return;
  tookJob = true;
  if (!job->mbHasSources()) {
    job->mvComplete(E_ZLC_COULD_NOT_REPLICATE);
    pool_.mvJobDone(job);
  } else {
    tookJob = false;  // not settled here: the queue waits before it looks again
    pool_.mvRequeueJob(job);
  }
}

ServerQueueSet::ServerQueueSet(std::shared_ptr<QueueJobPool> pool, ServerLookup lookup,
                               ServerQueue::ClientFactory factory)
    : pool_(std::move(pool)), lookup_(std::move(lookup)), factory_(std::move(factory)) {}

ServerQueueSet::ServerQueueSet(QueueJobPool& pool, ServerLookup lookup, ServerQueue::ClientFactory factory)
    : ServerQueueSet(std::shared_ptr<QueueJobPool>(std::shared_ptr<void>(), &pool), std::move(lookup),
                     std::move(factory)) {}

ServerQueueSet::~ServerQueueSet() {
  std::lock_guard<std::mutex> hold(lock_);
  // Every queue is told first, so they stop side by side; the wait for all of them
  // together is bounded.
  for (auto& [id, queue] : queues_) queue->mbStop(0);
  const uint64_t deadline = plat::clock().monotonicMs() + kStopWaitMs;
  for (auto& [id, queue] : queues_) {
    const uint64_t now = plat::clock().monotonicMs();
    if (!queue->mbStop(now < deadline ? static_cast<DWORD>(deadline - now) : 0))
      gpoGetUserInterface()->mvLogWarning(
          E_ZLC_SERVER_SHUTTING_DOWN,
          "The replication queue of server " + std::to_string(id) + " did not stop in time; it ends on its own.",
          "ServerQueueSet::~ServerQueueSet", kCategory);
  }
}

void ServerQueueSet::mvStartQueue(int32_t serverId) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queues_.count(serverId)) return;
  std::optional<QueueServer> server = lookup_ ? lookup_(serverId) : std::nullopt;
  if (!server && serverId > 0)
    plat::throwComError(E_ZLC_UNKNOWN_ERROR, "No server info found for server " + std::to_string(serverId) + ".");
  std::shared_ptr<ServerQueue> queue = serverId == 0 ? std::make_shared<RollbackOnlyQueue>(pool_)
                                                     : std::make_shared<ServerQueue>(serverId, pool_, factory_);
  queue->mvSetServerInfo(server);
  // The thread holds the queue for as long as it runs.
  plat::ThreadHandle::start(
      [queue] {
        try {
          queue->mvRun();
        } catch (const std::exception& e) {
          gpoGetUserInterface()->mvLogError(E_ZLC_UNKNOWN_ERROR,
                                            std::string("A replication queue ended by an error: ") + e.what(),
                                            "ServerQueue::mvRun", kCategory);
        }
      },
      0, "repl-queue");
  queues_[serverId] = queue;
  queue->mvPostCheck();
}

void ServerQueueSet::mvRefreshServerInfo() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto at = queues_.begin(); at != queues_.end();) {
    const auto& [id, queue] = *at;
    std::optional<QueueServer> server = lookup_ ? lookup_(id) : std::nullopt;
    if (server || id == 0) {
      queue->mvSetServerInfo(server);
      queue->mvPostCheck();
      ++at;
    } else {
      // Told to stop, not waited for: its thread holds it until its running downloads
      // end. It leaves the set, so a later start of the id makes a new queue.
      queue->mbStop(0);
      at = queues_.erase(at);
    }
  }
}

std::shared_ptr<ServerQueue> ServerQueueSet::mpoQueue(int32_t serverId) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = queues_.find(serverId);
  return found == queues_.end() ? nullptr : found->second;
}
