// One request to bring one archive item of a vault from another server to this one,
// shared by everyone who waits for it (the request of a client that reads the item, the
// connection test, a cold-storage restore, the users-file fetch) and run by the server
// queues of the job pool. It records which source servers may deliver the item and how
// often each was tried, the progress of the running attempt, and the final result.
//
// State: 0 queued, 1 assigned to a server queue, 2 done. Done is final: the done event
// stays set, and a later mvComplete or mvFinish only replaces the result. The result is
// stored before the done event is set, so a waiter that wakes on it reads the result.
//
// Waits are measured on the platform clock and watch the stop signal of the controller
// that made the job (given at construction or through mvSetStop): once it is set, a wait
// that finds the job not done completes it with E_ZLC_SERVER_SHUTTING_DOWN and returns as
// for a finished job, so no waiter outlasts a server stop or the removal of its vault.
//
// The job is what a server queue runs (QueueJob): its download is one ItemFetch attempt
// through the queue's client, into this server's archive, recorded in the vault
// database through the job's session; the job's wake and cancel reach that attempt.
//
// The source lists and the rotation have a lock of their own, so the job pool (under its
// lock) and the server queue that runs the job (without it) never race on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Sync.h"
#include "replication/ItemFetch.h"
#include "replication/ReplicationItem.h"
#include "replication/ReplicationLog.h"
#include "replication/Replicator.h"
#include "replication/ServerQueue.h"
#include "replication/StopSignal.h"

class SpArchiveRef;

class DownloadJob : public ReplicatorJob, public DescribedObject, public QueueJob {
 public:
  static constexpr int32_t kHigh = 1;
  static constexpr int32_t kLow = 0;
  static constexpr int32_t kQueued = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kDone = 2;
  // Progress states within one attempt.
  static constexpr int32_t kProgressNone = 0;
  static constexpr int32_t kProgressStarted = 1;
  static constexpr int32_t kProgressTransferring = 2;
  static constexpr int32_t kProgressDone = 3;
  // What a progress update stores.
  static constexpr int32_t kUpdateState = 1;
  static constexpr int32_t kUpdateTotal = 2;
  static constexpr int32_t kUpdatePosition = 4;

  // What the job is made with: the item (ReplicationItem.h) and what belongs to the job
  // alone, which the item must not carry: its priority and pool key, its sources, its
  // database session and stop, its schedule and the servers its routes must avoid.
  struct Params {
    int32_t priority = kLow;       // kHigh (1); any other value is Low
    ItemKey key;                   // the pool's key: moItemKey(item); the connection test's is its server
    ReplicatedItem item;           // holders: the servers offered as sources
    std::vector<int32_t> sources;  // the servers that may deliver it, in the order to try
    std::shared_ptr<SpArchiveRef> session;
    int32_t scheduleId = 0;  // 0 for a job asked for on demand
    std::shared_ptr<StopSignal> stop;
    // The servers whose request made the job and the servers waiting through them: no
    // route through them is taken, also when the job is routed again.
    std::vector<int32_t> avoid;
  };

  // The offered list is the item's holders; the rotation holds each source with 0
  // attempts. Logs "Replicator job created." with the description (level 8).
  explicit DownloadJob(Params params);
  ~DownloadJob() override;

  // ---- the waiters' side (also through ReplicatorJob) ----
  // With status: WAIT_OBJECT_0 when done, WAIT_OBJECT_0 + 1 when the progress changed,
  // or WAIT_TIMEOUT. The waiter counts as one while it waits; when the last waiter
  // leaves, the status event is reset, so a change is signalled only to waiters present.
  DWORD mulWait(DWORD milliseconds, bool withStatus);
  DWORD mulWait(DWORD milliseconds) override { return mulWait(milliseconds, true); }
  // The five progress values (state, total, position, attempt, attempts) and the server
  // text of the running attempt.
  Status mvGetStatus() override;
  int32_t miGetState() override { return state_.load(); }
  HRESULT mhGetResult() override { return result_.load(); }
  // The waiting client was shown a progress report and answered it. It leaves a pause
  // after a failed attempt alone: the report it answers was made before the failure
  // (the failure is reported once the pause has ended), and whether its answer came
  // before or after the pause began is a matter of timing alone; letting it cut the
  // pause made the job use up its attempts on a source that is down within a second.
  void mvWake() override {}
  // Cuts a pause after a failed attempt short (mulPause, and the running attempt's):
  // the sources were routed again (a reload) or no further attempt will be made;
  // nothing when none runs.
  void mvEndPause();
  // Uses up the tries of every source server; the running attempt is the last, and its
  // pause after a failure ends.
  void mvMarkDone(int32_t answer) override;
  // Ends the job as cancelled with the code: the result, no further try, done; a
  // running attempt ends with E_KESH_CANCELLED_BY_USER.
  void mvFinish(HRESULT code) override;
  // A waiting client's document version of a known size is served as it arrives: the
  // bytes once an attempt began its transfer. When the job is done without the
  // version, its readers fail with the job's result.
  std::shared_ptr<ArrivingVersion> mpoArriving() override;

  // The requesters that hold the job for a wait of their own (a client's read, the
  // connection test, a restore, the users-file fetch): a requester's cancel ends the job
  // only when no other requester is left (ReplicatorJobPool::mbCancelRequest).
  void mvAddRequester() { ++requesters_; }
  // One requester less; the number left (never below 0).
  int32_t miDropRequester();
  int32_t miGetRequesters() const { return requesters_.load(); }

  // ---- the pool's and the server queue's side ----
  // Ends the job with the code (not cancelled) and lets go of the database session.
  void mvComplete(HRESULT code) override;
  // One attempt through the client (ItemFetch), then mvComplete(S_OK); a failure is
  // thrown as plat::ComError and leaves the job open for the queue's next try. A job a
  // client waits for (no schedule's) pauses after a failure before the transfer began,
  // unless this was the sources' last attempt (mbAttemptFollows).
  void mvDownload(PeerFetchClient& client) override;
  // The vault database records of the attempts; by default the job's session's.
  void mvSetRecords(std::shared_ptr<FetchRecords> records);
  std::string mzKindName() const override { return gsItemKindName(key_.kind); }
  int32_t miFileId() const override { return item_.fileId; }
  int32_t miVersion() const override { return item_.version; }
  int64_t mllVersionUid() const override { return item_.versionUid; }
  int32_t miAttemptsOn(int32_t serverId) const override { return static_cast<int32_t>(mlGetAttempts(serverId)); }
  int32_t miAttemptsPerServer() const override { return static_cast<int32_t>(mulGetRetries()); }
  bool mbHasSources() const override;
  void mvSetAttemptStatus(const std::string& source, int32_t attempt, int32_t attempts) override {
    mvSetAttempt(source, attempt, attempts);
  }
  void mvMarkDone();
  // Stores the state; kDone sets the done event.
  void mvSetState(int32_t state);
  int32_t miGetPriority() const { return priority_.load(); }
  void mvSetPriority(int32_t priority) { priority_.store(priority); }
  // Tries per source server; 0 and 0xFFFFFFFF become 1.
  void mvSetRetries(uint64_t count);
  uint64_t mulGetRetries() const;
  void mvSetStop(std::shared_ptr<StopSignal> stop);
  std::shared_ptr<StopSignal> mpoGetStop() const;
  // Waits up to the time for mvEndPause or the stop (the pause after a failed attempt):
  // WAIT_OBJECT_0 woken, WAIT_OBJECT_0 + 1 stopped, WAIT_TIMEOUT.
  DWORD mulPause(DWORD milliseconds);

  // Progress: kUpdateState stores the state, kUpdateTotal the total, kUpdatePosition
  // the position, except that a stored position above the (new) total becomes the
  // total. Any update with a waiter present signals the status event.
  void mvUpdateProgress(int32_t state, int32_t total, int32_t position, int32_t flags);
  // The server of the running attempt, and its attempt number out of the tries.
  void mvSetAttempt(const std::string& serverText, int32_t attempt, int32_t attempts);
  // mvSetAttempt with the attempts counted for the server + 1 and the tries per server.
  void mvSetAttemptStatus(int32_t serverId, const std::string& serverText);
  bool mbProgressStateIs(int32_t state);
  int32_t miGetWaiters();

  // The servers no route of the job may pass (Params::avoid).
  const std::vector<int32_t>& mvGetAvoid() const { return avoid_; }
  // The servers that wait for the job through other servers' requests: the job's own
  // requests name them as waiting (PeerRequest.h), so no server that waits for it is
  // asked to wait for it again.
  void mvAddWaiting(const std::vector<int32_t>& serverIds);
  std::vector<int32_t> mvGetWaiting() const;

  // Source bookkeeping.
  bool mbHasSource(int32_t serverId) const override;
  std::vector<int32_t> mvGetSources() const;
  std::vector<int32_t> mvGetOffered() const;
  // Replaces the source list (rerouting); the rotation keeps the entries of servers that
  // are still sources and gains the new ones with 0 attempts.
  void mvSetSources(const std::vector<int32_t>& sources);
  // The rotation, front first: (server, attempts).
  std::vector<std::pair<int32_t, uint64_t>> mvGetRotation() const;
  uint64_t mlGetAttempts(int32_t serverId) const;
  bool mbWasTried(int32_t serverId) const override;
  // Some source server has attempts left (a server that is no longer a source has none).
  bool mbHasAttemptsLeft() const override;
  // Before an attempt, not yet counted: the sources have another attempt left after it
  // (more than one in all), so a pause after its failure is followed by one.
  bool mbAttemptFollows() const;
  // True when the rotation holds at most one entry or its last (the server counted
  // most recently) is not this server.
  bool mbMayTake(int32_t serverId) const;
  // Moves the server's first rotation entry to the back with one attempt more; a
  // server not in the rotation is appended with 1.
  void mvCountAttempt(int32_t serverId) override;
  // Offered servers first gain the ids they lack; then sources and rotation do.
  void mvAddSources(const std::vector<int32_t>& serverIds);
  // The given ids that are not offered yet, in the given order.
  std::vector<int32_t> mvNewSources(const std::vector<int32_t>& serverIds) const;
  void mvRemoveSource(int32_t serverId);

  // ---- what the job is ----
  void mvDescribe(std::ostream& out) const override;
  const ItemKey& moGetKey() const { return key_; }
  int32_t miGetKind() const { return key_.kind; }
  // The item as the job was made with it (its holders: the servers first offered).
  const ReplicatedItem& moGetItem() const { return item_; }
  int32_t miGetFileId() const { return item_.fileId; }
  int32_t miGetVersion() const { return item_.version; }
  int64_t mllGetVersionValue() const { return item_.versionUid; }
  DATE mdGetDate() const { return item_.date; }
  bool mbIsBackup() const { return item_.backup; }
  int64_t mllGetFileSize() const { return item_.fileSize; }
  const std::string& mzGetLocalPath() const { return item_.localPath; }
  const std::string& mzGetVaultName() const { return item_.vault; }
  int32_t miGetScheduleId() const { return scheduleId_; }
  int32_t miGetCallerValue() const { return item_.logNumber; }
  bool mbIsCancelled() const { return cancelled_.load(); }
  bool mbIsRequested() const { return requested_.load(); }
  void mvSetRequested() { requested_.store(true); }
  // The vault's database session until the job completes; then null.
  std::shared_ptr<SpArchiveRef> mpoGetSession() const;

 private:
  void markDoneLocked();

  const ItemKey key_;
  const ReplicatedItem item_;
  const int32_t scheduleId_;
  const std::vector<int32_t> avoid_;
  std::atomic<int32_t> priority_;
  std::atomic<int32_t> state_{kQueued};
  std::atomic<HRESULT> result_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> requested_{false};
  std::atomic<int32_t> requesters_{0};
  plat::Event done_{true, false};

  mutable std::mutex lock_;  // the lists, the tries, the session, the stop and the wake event
  std::vector<int32_t> offered_;
  std::vector<int32_t> waiting_;
  std::vector<int32_t> sources_;
  std::deque<std::pair<int32_t, uint64_t>> rotation_;
  uint64_t attemptsPerServer_ = 1;
  std::shared_ptr<SpArchiveRef> session_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<plat::Event> wake_;
  std::shared_ptr<FetchRecords> records_;
  std::shared_ptr<ItemFetch> fetch_;           // the running attempt
  std::shared_ptr<ArrivingVersion> arriving_;  // made with the job; null when not served so

  std::mutex progressLock_;
  int32_t progressState_ = 0, total_ = 0, position_ = 0, attempt_ = 0, attempts_ = 0;
  std::string serverText_;
  int32_t waiters_ = 0;
  plat::Event status_{true, false};
};
