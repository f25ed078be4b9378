/*
 * Holds the state of one fetch that several waiters share and a server queue drives. The queue
 * counts an attempt in the rotation and calls mvDownload, which builds an ItemFetch from the job's
 * item, records and stop and feeds its progress back to the waiters in mulWait. Both ways of
 * ending, mvComplete and mvFinish, store the result first and then go through mvSetState, which
 * fails the readers of an unfinished version and sets the done event. lock_ guards the lists,
 * session, stop and running fetch, progressLock_ the progress values and the waiter count; the
 * methods here take one at a time.
 */
#include "replication/DownloadJob.h"

#include <algorithm>
#include <ostream>

#include "ICorvaneInterface.h"
#include "base/Routine.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationItem.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {
bool contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// offered_ copies the holders from item_, not from the parameters, whose item has been moved away
// by then; this relies on item_ being declared before offered_.
DownloadJob::DownloadJob(Params p)
    : key_(p.key),
      item_(std::move(p.item)),
      scheduleId_(p.scheduleId),
      avoid_(std::move(p.avoid)),
      priority_(p.priority),
      offered_(item_.holders),
      sources_(std::move(p.sources)),
      session_(std::move(p.session)),
      stop_(std::move(p.stop)) {
  for (int32_t id : sources_) rotation_.emplace_back(id, 0);
  // Servers to avoid are also servers that wait, so they start the waiting list; 0 and repeated
  // ids are left out.
  for (int32_t id : avoid_)
    if (id != 0 && !contains(waiting_, id)) waiting_.push_back(id);
  // Only an on-demand, non-backup normal file with a known size is served while it arrives.
  // arriving_ is set here and never replaced, which is why other methods read the pointer without
  // lock_.
  if (key_.kind == kItemNormalFile && !item_.backup && scheduleId_ == 0 && item_.fileSize > 0) {
    arriving_ = std::make_shared<ArrivingVersion>(item_.fileSize);
    arriving_->mvSetStop(stop_);
  }
  // Logged last, since the description reads the item and the source list.
  gvLogObject("Replicator job created.", *this, routineName(), kCatReplication, 8);
}

DownloadJob::~DownloadJob() {
  // Readers share ownership of the arriving version and may outlive the job; this ends their
  // waits. It changes nothing when the version was stored or has already failed.
  if (arriving_) arriving_->mvFailed(E_ZLC_SERVER_SHUTTING_DOWN);
}

std::shared_ptr<ArrivingVersion> DownloadJob::mpoArriving() {
  // Null until an attempt has begun.
  return arriving_ && arriving_->mbBegun() ? arriving_ : nullptr;
}

// ---- waiting ----

DWORD DownloadJob::mulWait(DWORD milliseconds, bool withStatus) {
  // The position in this list decides the return value: done is 0, status is 1 when asked for, and
  // the stop comes last, so its index is 1 or 2.
  std::vector<plat::Event*> events{&done_};
  if (withStatus) {
    std::lock_guard hold(progressLock_);
    ++waiters_;
    events.push_back(&status_);
  }
  // The local pointer keeps the stop's event alive during the wait, even if mvSetStop replaces the
  // signal.
  const std::shared_ptr<StopSignal> stop = mpoGetStop();
  if (stop) events.push_back(stop->event());
  DWORD waited = plat::waitForAnyOnClock(events, milliseconds);
  if (withStatus) {
    std::lock_guard hold(progressLock_);
    // The status event stays set until the last waiter leaves, so one change reaches all waiters
    // present.
    if (--waiters_ == 0) status_.reset();
  }
  if (stop && waited == WAIT_OBJECT_0 + events.size() - 1) {
    // The controller stops: the job will not be run any more.
    if (state_.load() != kDone) mvComplete(E_ZLC_SERVER_SHUTTING_DOWN);
    // Reported as done, so callers need no separate case for a stop; the result tells them why.
    waited = WAIT_OBJECT_0;
  }
  return waited;
}

ReplicatorJob::Status DownloadJob::mvGetStatus() {
  std::lock_guard hold(progressLock_);
  Status s;
  s.state = progressState_;
  s.toFetch = total_;
  s.fetched = position_;
  s.currentItem = attempt_;
  s.itemCount = attempts_;
  s.itemName = serverText_;
  return s;
}

void DownloadJob::mvEndPause() {
  // The pause may run in mulPause or inside the running fetch, so both are woken.
  std::lock_guard hold(lock_);
  if (wake_) wake_->set();
  if (fetch_) fetch_->mvWake();
}

DWORD DownloadJob::mulPause(DWORD milliseconds) {
  // Each pause gets its own event, so a wake sent before the pause began does not cut it short.
  auto wake = std::make_shared<plat::Event>(false, false);
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard hold(lock_);
    wake_ = wake;
    stop = stop_;
  }
  std::vector<plat::Event*> events{wake.get()};
  if (stop) events.push_back(stop->event());
  const DWORD waited = plat::waitForAnyOnClock(events, milliseconds);
  std::lock_guard hold(lock_);
  // Clears only its own event; another pause may have put a newer one in place.
  if (wake_ == wake) wake_.reset();
  return waited;
}

int32_t DownloadJob::miDropRequester() {
  int32_t now = requesters_.load();
  // The exchange repeats when another thread changed the count in between, and the loop stops at
  // 0: from 2 it returns 1, from 0 it returns 0 without storing anything.
  while (now > 0 && !requesters_.compare_exchange_weak(now, now - 1)) {
  }
  return now > 0 ? now - 1 : 0;
}

// ---- ending ----

void DownloadJob::mvMarkDone(int32_t) {
  mvMarkDone();
  mvEndPause();  // no attempt follows: nothing to pause for
}

void DownloadJob::mvMarkDone() {
  std::lock_guard hold(lock_);
  markDoneLocked();
}

void DownloadJob::markDoneLocked() {
  // Raising each count to the limit, rather than emptying the rotation, leaves the servers listed
  // as sources while mbHasAttemptsLeft finds no try among them.
  for (auto& entry : rotation_) entry.second = attemptsPerServer_;
}

void DownloadJob::mvComplete(HRESULT code) {
  // Stored before mvSetState, which passes this code on to the readers of the arriving version.
  result_.store(code);
  {
    std::lock_guard hold(lock_);
    // mvDownload takes a missing session, when no records were set either, as the sign that the
    // job has ended.
    session_.reset();
    markDoneLocked();
  }
  mvSetState(kDone);
}

void DownloadJob::mvFinish(HRESULT code) {
  // Set before lock_ is taken. mvDownload publishes its fetch under lock_ and then tests this
  // flag, so either the fetch is found here or mvDownload sees the flag; a cancel can't fall
  // between the two.
  cancelled_.store(true);
  {
    std::lock_guard hold(lock_);
    if (fetch_) fetch_->mvCancel();
  }
  result_.store(code);
  mvMarkDone();
  mvSetState(kDone);
}

void DownloadJob::mvSetState(int32_t state) {
  // A job done without the version ends the transfers of its readers (nothing once the
  // version was stored).
  if (state == kDone && arriving_) arriving_->mvFailed(result_.load() < 0 ? result_.load() : E_ZLC_IO_ERROR);
  state_.store(state);
  // Set last, so a woken waiter finds both the result and the state in place.
  if (state == kDone) done_.set();
}

void DownloadJob::mvSetRetries(uint64_t count) {
  std::lock_guard hold(lock_);
  attemptsPerServer_ = count == 0 || count == 0xFFFFFFFFu ? 1 : count;
}

uint64_t DownloadJob::mulGetRetries() const {
  std::lock_guard hold(lock_);
  return attemptsPerServer_;
}

void DownloadJob::mvSetStop(std::shared_ptr<StopSignal> stop) {
  std::lock_guard hold(lock_);
  stop_ = std::move(stop);
  // The arriving version keeps its own copy of the stop and must follow the change, or its readers
  // would go on watching the old signal.
  if (arriving_) arriving_->mvSetStop(stop_);
}

std::shared_ptr<StopSignal> DownloadJob::mpoGetStop() const {
  std::lock_guard hold(lock_);
  return stop_;
}

std::shared_ptr<SpArchiveRef> DownloadJob::mpoGetSession() const {
  std::lock_guard hold(lock_);
  return session_;
}

void DownloadJob::mvSetRecords(std::shared_ptr<FetchRecords> records) {
  std::lock_guard hold(lock_);
  records_ = std::move(records);
}

void DownloadJob::mvDownload(PeerFetchClient& client) {
  // item_ is const, and the path and waiting servers may differ from one attempt to the next, so
  // each attempt works on a copy.
  ReplicatedItem item = item_;
  // The download writes into the vault's archive folders: none of them moves meanwhile
  // (vaultdb/ArchiveHold.h). One may have moved since the job was queued, so the path
  // is formed again under the hold.
  const ArchiveHold folders(item.vault);
  // A connection test has no archive file whose path could be formed.
  if (key_.kind != kItemConnectionTest) {
    try {
      item.localPath = grSharedArchivePaths().moGetLocalPath(item.vault, item.fileId, key_.kind);
    } catch (const plat::ComError&) {
      // The queued path stays; the fetch reports what fails with it.
    }
  }
  item.waitingServers = mvGetWaiting();
  // These local copies keep the records, session and stop alive for the whole attempt, even when
  // mvComplete drops session_ meanwhile.
  std::shared_ptr<FetchRecords> records;
  std::shared_ptr<SpArchiveRef> session;
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard hold(lock_);
    records = records_;
    session = session_;
    stop = stop_;
  }
  // The session goes when the job completes: a job ended meanwhile is not fetched.
  if (!records && !session) plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN, "The download job has ended.");
  // Records given through mvSetRecords take precedence over the session's.
  if (!records) records = std::make_shared<SessionFetchRecords>(*session);
  // A waiting client's job pauses after a failed attempt only when another attempt
  // follows: after its last one the pause would only keep the client from its code.
  auto fetch = std::make_shared<ItemFetch>(std::move(item), *records, stop, requested_.load(),
                                           scheduleId_ == 0 && mbAttemptFollows());
  fetch->mvSetArrival(arriving_);
  fetch->mvSetProgressListener([this](int32_t state, int64_t total, int64_t position) {
    mvUpdateProgress(state, static_cast<int32_t>(total), static_cast<int32_t>(position),
                     kUpdateState | kUpdateTotal | kUpdatePosition);
  });
  {
    std::lock_guard hold(lock_);
    fetch_ = fetch;
    if (cancelled_.load()) fetch->mvCancel();
  }
  // Clears fetch_ on success and on an exception alike, so a later wake or cancel doesn't reach an
  // attempt that is over.
  struct Running {
    DownloadJob& job;
    ~Running() {
      std::lock_guard hold(job.lock_);
      job.fetch_.reset();
    }
  } running{*this};
  fetch->mvRun(client);
  // Reached only when mvRun returns; an exception skips it and leaves the state open for another
  // try.
  mvComplete(S_OK);
}

// ---- progress ----

void DownloadJob::mvUpdateProgress(int32_t state, int32_t total, int32_t position, int32_t flags) {
  std::lock_guard hold(progressLock_);
  if (flags & kUpdateState) progressState_ = state;
  if (flags & kUpdateTotal) total_ = total;
  if (flags & kUpdatePosition) position_ = position_ > total_ ? total_ : position;
  // Signalled only with a waiter present; otherwise the next one to arrive would wake at once for
  // an old change.
  if ((flags & (kUpdateState | kUpdateTotal | kUpdatePosition)) && waiters_ > 0) status_.set();
}

void DownloadJob::mvSetAttempt(const std::string& serverText, int32_t attempt, int32_t attempts) {
  std::lock_guard hold(progressLock_);
  serverText_ = serverText;
  attempt_ = attempt;
  attempts_ = attempts;
}

void DownloadJob::mvSetAttemptStatus(int32_t serverId, const std::string& serverText) {
  // Expects that mvCountAttempt has not yet counted this attempt: with 1 counted and 3 tries per
  // server it shows attempt 2 of 3.
  const auto attempt = static_cast<int32_t>(mlGetAttempts(serverId) + 1);
  mvSetAttempt(serverText, attempt, static_cast<int32_t>(mulGetRetries()));
}

bool DownloadJob::mbProgressStateIs(int32_t state) {
  std::lock_guard hold(progressLock_);
  return progressState_ == state;
}

int32_t DownloadJob::miGetWaiters() {
  std::lock_guard hold(progressLock_);
  return waiters_;
}

// ---- sources ----

bool DownloadJob::mbHasSource(int32_t serverId) const {
  std::lock_guard hold(lock_);
  return contains(sources_, serverId);
}

bool DownloadJob::mbHasSources() const {
  std::lock_guard hold(lock_);
  return !sources_.empty();
}

std::vector<int32_t> DownloadJob::mvGetSources() const {
  // Returns a copy, so callers such as mvDescribe can walk it without holding lock_.
  std::lock_guard hold(lock_);
  return sources_;
}

std::vector<int32_t> DownloadJob::mvGetOffered() const {
  std::lock_guard hold(lock_);
  return offered_;
}

void DownloadJob::mvSetSources(const std::vector<int32_t>& sources) {
  std::lock_guard hold(lock_);
  sources_ = sources;
  // Surviving entries keep their order and counts, and new ones join at the back. With rotation
  // (3,1), (4,2) and new sources 4 and 6, the result is (4,2), (6,0).
  std::erase_if(rotation_, [&](const auto& entry) { return !contains(sources_, entry.first); });
  for (int32_t id : sources_)
    if (std::none_of(rotation_.begin(), rotation_.end(), [id](const auto& e) { return e.first == id; }))
      rotation_.emplace_back(id, 0);
}

std::vector<std::pair<int32_t, uint64_t>> DownloadJob::mvGetRotation() const {
  std::lock_guard hold(lock_);
  return {rotation_.begin(), rotation_.end()};
}

// A server outside the rotation has 0 attempts, also one that was tried and then removed: its
// count goes with its entry.
uint64_t DownloadJob::mlGetAttempts(int32_t serverId) const {
  std::lock_guard hold(lock_);
  for (const auto& entry : rotation_)
    if (entry.first == serverId) return entry.second;
  return 0;
}

bool DownloadJob::mbWasTried(int32_t serverId) const {
  std::lock_guard hold(lock_);
  return std::any_of(rotation_.begin(), rotation_.end(),
                     [serverId](const auto& e) { return e.first == serverId && e.second >= 1; });
}

bool DownloadJob::mbAttemptFollows() const {
  std::lock_guard hold(lock_);
  uint64_t left = 0;
  for (const auto& [id, attempts] : rotation_)
    if (contains(sources_, id) && attempts < attemptsPerServer_) left += attemptsPerServer_ - attempts;
  // The attempt about to run is still among those left, hence more than 1. With 3 tries per server
  // and counts of 2 and 3, one is left, so nothing follows.
  return left > 1;
}

bool DownloadJob::mbHasAttemptsLeft() const {
  std::lock_guard hold(lock_);
  // mvCountAttempt can put a server into the rotation that is not a source, so the source list is
  // checked as well.
  return std::any_of(rotation_.begin(), rotation_.end(),
                     [this](const auto& e) { return e.second < attemptsPerServer_ && contains(sources_, e.first); });
}

void DownloadJob::mvAddWaiting(const std::vector<int32_t>& serverIds) {
  std::lock_guard hold(lock_);
  for (int32_t id : serverIds)
    if (id != 0 && !contains(waiting_, id)) waiting_.push_back(id);
}

std::vector<int32_t> DownloadJob::mvGetWaiting() const {
  std::lock_guard hold(lock_);
  return waiting_;
}

bool DownloadJob::mbMayTake(int32_t serverId) const {
  std::lock_guard hold(lock_);
  // Keeps a server from being taken twice in a row while the rotation has others; a lone server
  // may repeat.
  return rotation_.size() <= 1 || rotation_.back().first != serverId;
}

// Counting 5 in (5,0), (7,0) gives (7,0), (5,1): mbMayTake then refuses 5 and allows 7.
void DownloadJob::mvCountAttempt(int32_t serverId) {
  std::lock_guard hold(lock_);
  auto at = std::find_if(rotation_.begin(), rotation_.end(), [serverId](const auto& e) { return e.first == serverId; });
  uint64_t attempts = 1;
  if (at != rotation_.end()) {
    attempts = at->second + 1;
    rotation_.erase(at);
  }
  rotation_.emplace_back(serverId, attempts);
}

void DownloadJob::mvAddSources(const std::vector<int32_t>& serverIds) {
  std::lock_guard hold(lock_);
  for (int32_t id : serverIds)
    if (!contains(offered_, id)) offered_.push_back(id);
  for (int32_t id : serverIds) {
    // A server that is already a source keeps its count and its place in the rotation.
    if (contains(sources_, id)) continue;
    sources_.push_back(id);
    rotation_.emplace_back(id, 0);
  }
}

std::vector<int32_t> DownloadJob::mvNewSources(const std::vector<int32_t>& serverIds) const {
  // Compares with the offered list, not the sources: an offered server that was removed as a
  // source is not new again.
  std::lock_guard hold(lock_);
  std::vector<int32_t> fresh;
  for (int32_t id : serverIds)
    if (!contains(offered_, id)) fresh.push_back(id);
  return fresh;
}

// The offered list keeps the server.
void DownloadJob::mvRemoveSource(int32_t serverId) {
  std::lock_guard hold(lock_);
  std::erase(sources_, serverId);
  std::erase_if(rotation_, [serverId](const auto& e) { return e.first == serverId; });
}

// ---- description ----

void DownloadJob::mvDescribe(std::ostream& out) const {
  // std::hex stays in force on the stream, so std::dec follows the id at once to keep the later
  // numbers decimal.
  out << "File ID\t0x" << std::hex << static_cast<uint32_t>(item_.fileId) << std::dec << " (type " << key_.kind
      << ")\n";
  out << "Priority\t" << (priority_.load() == kHigh ? "High" : "Low") << "\n";
  out << "State\t" << state_.load() << "\n";
  out << "Requested ver\t";
  if (item_.version < 0) {
    out << "<latest version>";
  } else {
    out << item_.version;
  }
  out << "\n";
  out << "File Size\t" << item_.fileSize << "\n";
  out << "File Local Path\t" << item_.localPath << "\n";
  out << "Servers with file(Neighbors): \t";
  // mvGetSources takes lock_, so this method must not be called with that lock held.
  for (int32_t id : mvGetSources()) out << id << " ";
  out << "\n";
}
