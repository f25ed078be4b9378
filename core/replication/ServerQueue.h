// The queue of one source server: downloads, one after another or on several threads
// at once, the jobs that the vault's job pool assigns to that server, each download
// with a download client of its own for the queue's current server. The clients are
// kept between jobs, and a job takes the one that finished last: its conversation with
// the server is the likeliest to be open still (a server ends a conversation idle for a
// second), so items one after another travel in one conversation whichever worker
// thread takes them.
//
// The queue sees jobs and the pool only through QueueJob and QueueJobPool, which the
// job side implements (a job's download is one ItemFetch attempt through the client it
// is handed).
//
// The run loop and its worker threads are a JobQueue's (its idle handler takes the next
// job). Stopping is a StopSignal, a flag that nothing resets: every wait of the queue is
// bounded and watches it, the run ends at the next look, and mbStop waits for that only
// as long as it is told. The idle event is set whenever the run ends, by a throw too.
//
// A download that does not look at the stop may outlast every bounded wait: its worker
// then runs on after the run, the set and the controller that made the queue are gone.
// So a worker holds what it uses by shared ownership, never by a reference into its
// owner: the queue (for one job at a time, when the queue is held by a shared pointer),
// the pool (held by the queue, and by the run loop's wait on the pool's event), the
// download client of its attempt and the job. What the worker finishes then lands in a
// pool nobody looks at any more, and everything goes when the worker lets go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/Types.h"
#include "replication/JobQueue.h"
#include "replication/PeerFetchClient.h"
#include "replication/StopSignal.h"

// One job as a queue sees it.
class QueueJob {
 public:
  virtual ~QueueJob() = default;
  // For the messages: the item's kind name, file id, version and version value.
  virtual std::string mzKindName() const = 0;
  virtual int32_t miFileId() const = 0;
  virtual int32_t miVersion() const = 0;
  virtual int64_t mllVersionUid() const = 0;
  virtual bool mbHasSource(int32_t serverId) const = 0;
  // At least one attempt was counted on the server.
  virtual bool mbWasTried(int32_t serverId) const = 0;
  virtual int32_t miAttemptsOn(int32_t serverId) const = 0;
  virtual int32_t miAttemptsPerServer() const = 0;
  virtual void mvCountAttempt(int32_t serverId) = 0;
  // Some source server has attempts left.
  virtual bool mbHasAttemptsLeft() const = 0;
  virtual bool mbHasSources() const = 0;
  virtual void mvSetAttemptStatus(const std::string& source, int32_t attempt, int32_t attempts) = 0;
  // One attempt through the client; finishes the job with S_OK on success, throws
  // plat::ComError on failure.
  virtual void mvDownload(PeerFetchClient& client) = 0;
  // Finishes the job with the code.
  virtual void mvComplete(HRESULT code) = 0;
};

class QueueJobPool {
 public:
  virtual ~QueueJobPool() = default;
  // The next job for the server, or none.
  virtual std::shared_ptr<QueueJob> mpoAssignJob(int32_t serverId) = 0;
  // Puts an active job back for another try (on this or another server).
  virtual void mvRequeueJob(const std::shared_ptr<QueueJob>& job) = 0;
  // Removes a finished job from the active ones.
  virtual void mvJobDone(const std::shared_ptr<QueueJob>& job) = 0;
  // Set when a job is added (auto-reset); may be null.
  virtual plat::Event* mpoJobAdded() = 0;
};

// The queue's record of its server.
struct QueueServer {
  std::string vault;
  std::string address;  // as the vault database gives it (trimmed where compared)
  int32_t port = 0;
};

class ServerQueue : public std::enable_shared_from_this<ServerQueue> {
 public:
  // Makes a download client (null when it cannot be made).
  using ClientFactory = std::function<std::unique_ptr<PeerFetchClient>()>;
  // How long an idle queue waits between looks at the pool.
  static constexpr DWORD kIdleWaitMs = 1000;
  // The most worker threads.
  static constexpr uint32_t kMaxThreads = 64;

  ServerQueue(int32_t serverId, std::shared_ptr<QueueJobPool> pool, ClientFactory factory);
  // A pool the caller keeps until the queue's run and its workers have ended (tests).
  ServerQueue(int32_t serverId, QueueJobPool& pool, ClientFactory factory);
  virtual ~ServerQueue();
  ServerQueue(const ServerQueue&) = delete;
  ServerQueue& operator=(const ServerQueue&) = delete;

  // ReplicationThreads of the server settings: 10 when absent; below 2 the queue works
  // on the thread that runs it (0 is returned); above 64, taken unsigned, 64.
  static uint32_t guWorkerThreads();

  int32_t miServerId() const { return serverId_; }
  // Runs until stopped: on the calling thread, or with the worker threads it starts
  // (it waits for them a bounded time). The idle event is reset meanwhile and set when
  // it returns or throws. A queue held by a shared pointer is held by each worker for
  // the job it handles.
  void mvRun();
  // Replaces the server record (none: jobs are handed back untouched).
  void mvSetServerInfo(std::optional<QueueServer> server);
  // Asks for a prompt look at the pool.
  void mvPostCheck() { queue_->mvWake(); }
  // Sets the stop flag and waits up to `milliseconds` for the run to end; true when it
  // has ended (or never ran). The clients are dropped when the run ends.
  bool mbStop(DWORD milliseconds);
  bool mbStopping() const { return stop_->isSet(); }
  // The idle handler: takes one job of this server and handles it (all failures inside).
  virtual void mvDoCheckAndReplicate();

  // Tests: download clients made so far, and kept now between jobs.
  int miClientsMade() const { return clientsMade_.load(); }
  size_t miClientsHeld();

 protected:
  const std::shared_ptr<QueueJobPool> poolHolder_;
  QueueJobPool& pool_;

 private:
  // A kept client for the server (the one kept last), else a new one; held by the
  // caller for its attempt and handed back with mvKeepClient.
  std::shared_ptr<PeerFetchClient> mpoClientFor(const QueueServer& server);
  // Keeps the client for the next job, unless the run has ended.
  void mvKeepClient(std::shared_ptr<PeerFetchClient> client);

  const int32_t serverId_;
  ClientFactory factory_;
  std::mutex lock_;  // guards server_ and clients_
  std::optional<QueueServer> server_;
  std::vector<std::shared_ptr<PeerFetchClient>> clients_;  // kept between jobs, the last kept at the end
  const std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::atomic<bool> creationFailed_{false};
  std::atomic<int> clientsMade_{0};
  std::unique_ptr<JobQueue> queue_;  // the run loop, made with the queue
  plat::Event idle_{true, true};     // manual reset, set while the queue does not run
};

// The queue of the jobs that no server can deliver any more (server id 0): it only
// settles them, finishing a job without source servers with E_ZLC_COULD_NOT_REPLICATE
// and handing any other back.
class RollbackOnlyQueue : public ServerQueue {
 public:
  explicit RollbackOnlyQueue(std::shared_ptr<QueueJobPool> pool) : ServerQueue(0, std::move(pool), nullptr) {}
  explicit RollbackOnlyQueue(QueueJobPool& pool) : ServerQueue(0, pool, nullptr) {}
  void mvDoCheckAndReplicate() override;
};

// The queues of one vault's replication, one per source server id that was started,
// and the rollback-only queue under id 0. Each queue runs on a thread of its own that
// holds the queue (a queue that does not stop in time is let go, not destroyed under
// its thread). The set's end stops every queue at once and waits for them together,
// kStopWaitMs in all.
class ServerQueueSet {
 public:
  // The record of a server id, none when the vault database does not list it.
  using ServerLookup = std::function<std::optional<QueueServer>(int32_t serverId)>;
  // How long the set waits for one queue to stop before it logs it and goes on.
  static constexpr DWORD kStopWaitMs = 30000;

  ServerQueueSet(std::shared_ptr<QueueJobPool> pool, ServerLookup lookup, ServerQueue::ClientFactory factory);
  // A pool the caller keeps until every queue's run and workers have ended (tests).
  ServerQueueSet(QueueJobPool& pool, ServerLookup lookup, ServerQueue::ClientFactory factory);
  ~ServerQueueSet();
  ServerQueueSet(const ServerQueueSet&) = delete;
  ServerQueueSet& operator=(const ServerQueueSet&) = delete;

  // Starts the queue of the id unless it has one. A positive id without a record fails
  // with E_ZLC_UNKNOWN_ERROR "No server info found for server <id>." and starts nothing.
  void mvStartQueue(int32_t serverId);
  // Gives every queue its server's record again. A queue whose server is no longer
  // listed is told to stop and leaves the set at once, without a wait (its running
  // downloads end on their own), so that no caller waits for a stopping queue and a
  // later mvStartQueue of the id starts a new one.
  void mvRefreshServerInfo();
  std::shared_ptr<ServerQueue> mpoQueue(int32_t serverId);

 private:
  std::shared_ptr<QueueJobPool> pool_;
  ServerLookup lookup_;
  ServerQueue::ClientFactory factory_;
  std::mutex lock_;
  std::map<int32_t, std::shared_ptr<ServerQueue>> queues_;
};

// Tests: called with "loop" at each pass of the run loop; a throw from it ends the run
// as a failing run loop would.
void gvSetServerQueueHook(std::function<void(const std::string& point)> hook);
