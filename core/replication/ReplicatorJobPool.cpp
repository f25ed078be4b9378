/*
 * Keeps download jobs moving between a priority-ordered waiting list and a map of running ones. A
 * job enters queue_ through addLocked, moves to active_ when mpoAssignJob picks it, and then
 * leaves through mvJobDone or goes back through mvRequeueJob. Ending a running job early only
 * finishes it: its entry stays in active_ until its queue reports back, so code that walks active_
 * must expect finished jobs. Both containers are guarded by lock_, and the two Locked helpers rely
 * on the caller holding it.
 */
#include "replication/ReplicatorJobPool.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "ICorvaneInterface.h"
#include "base/Routine.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationLog.h"
#include "replication/ReplicatorRouter.h"

using Hold = std::lock_guard<plat::CriticalSection>;

// Shared, because ReplicatorQueuePool keeps its own reference and hands out a raw pointer to the
// event, which must stay valid while that view exists.
ReplicatorJobPool::ReplicatorJobPool() : event_(std::make_shared<plat::Event>(false, false)) {}

void ReplicatorJobPool::addLocked(const std::shared_ptr<DownloadJob>& job) {
  const int32_t priority = job->miGetPriority();
  // Stops at the first job of equal or higher priority, so a new job lands in front of its equals
  // and the back holds the oldest job of the highest priority. With Low L1 and High H1 queued as
  // L1 H1, adding H2 gives L1 H2 H1, and H1 is still taken first.
  auto at = std::find_if(queue_.begin(), queue_.end(),
                         [priority](const auto& queued) { return queued->miGetPriority() >= priority; });
  queue_.insert(at, job);
  event_->set();
}

bool ReplicatorJobPool::unlinkLocked(const std::shared_ptr<DownloadJob>& job) {
  auto at = std::find(queue_.begin(), queue_.end(), job);
  if (at == queue_.end()) return false;
  queue_.erase(at);
  return true;
}

void ReplicatorJobPool::mvAddJob(const std::shared_ptr<DownloadJob>& job) {
  Hold hold(lock_);
  addLocked(job);
}

std::shared_ptr<DownloadJob> ReplicatorJobPool::mpoFindJob(const ItemKey& key) {
  Hold hold(lock_);
  for (const auto& job : queue_)
    if (job->moGetKey() == key) return job;
  // An entry found here may already be finished, since it stays until mvJobDone.
  auto at = active_.find(key);
  return at == active_.end() ? nullptr : at->second;
}

std::shared_ptr<DownloadJob> ReplicatorJobPool::mpoAssignJob(int32_t serverId) {
  Hold hold(lock_);
  if (serverId == 0) {
    // No server lists itself as 0: the jobs of id 0 are those no server can deliver.
    for (auto at = queue_.rbegin(); at != queue_.rend(); ++at) {
      // A copy, not a reference: the erase below destroys the list's own pointer while the job is
      // still needed.
      const std::shared_ptr<DownloadJob> job = *at;
      if (job->mbHasSources()) continue;
      // A reverse iterator's base() is one element past the one it refers to, so stepping on once
      // before base() gives the forward iterator of this very job.
      queue_.erase(std::next(at).base());
      active_.try_emplace(job->moGetKey(), job);
      job->mvSetState(DownloadJob::kRunning);
      return job;
    }
    return nullptr;
  }
  std::set<int32_t> downloading;  // documents with a version being fetched
  for (const auto& [key, job] : active_)
    if (job->miGetKind() == kItemNormalFile) downloading.insert(job->miGetFileId());
  // From the back: High before Low, and within one priority the oldest first.
  for (auto at = queue_.rbegin(); at != queue_.rend(); ++at) {
    const std::shared_ptr<DownloadJob> job = *at;
    // Passed over without ending the search: while one version of file 7 is active, another
    // version of it waits, but jobs of other files can still be handed out.
    if (job->miGetKind() == kItemNormalFile && downloading.count(job->miGetFileId())) continue;
    if (!job->mbHasSource(serverId)) continue;
    if (!job->mbMayTake(serverId)) {
      char text[160];
      std::snprintf(text, sizeof text, "No jobs for server %d. Active jobs: %d, Jobs Total: %d \n", serverId,
                    static_cast<int>(active_.size()), static_cast<int>(queue_.size()));
      gvLogInformationWithDetail(std::string(text) + "Server is neighbour but can't be next server for job.", "",
                                 routineName(), kCatReplication, 16);
      // Ends the whole search, so jobs further on are not offered in this call either, even if
      // this server is a source for them.
      return nullptr;
    }
    queue_.erase(std::next(at).base());
    active_.try_emplace(job->moGetKey(), job);
    job->mvSetState(DownloadJob::kRunning);
    return job;
  }
  return nullptr;
}

void ReplicatorJobPool::mvJobDone(const std::shared_ptr<DownloadJob>& job) {
  Hold hold(lock_);
  auto at = active_.find(job->moGetKey());
  // The pointer is compared as well as the key, so that a different job active under the same key
  // keeps its entry.
  if (at != active_.end() && at->second == job) active_.erase(at);
}

void ReplicatorJobPool::mvRequeueJob(const std::shared_ptr<DownloadJob>& job) {
  Hold hold(lock_);
  auto at = active_.find(job->moGetKey());
  if (at != active_.end() && at->second == job) active_.erase(at);
  job->mvSetState(DownloadJob::kQueued);
  // The job is placed anew, as the newest of its priority, so equals that were already waiting go
  // before it.
  addLocked(job);
}

void ReplicatorJobPool::mvRaisePriority(const std::shared_ptr<DownloadJob>& job, int32_t priority) {
  Hold hold(lock_);
  if (job->miGetState() != DownloadJob::kQueued || job->miGetPriority() >= priority) return;
  // The job has to be taken out and inserted again: changing the priority in place would break the
  // ascending order that addLocked and mpoAssignJob depend on.
  if (!unlinkLocked(job)) return;
  job->mvSetPriority(priority);
  addLocked(job);
}

void ReplicatorJobPool::mvAbortAll(HRESULT code) {
  Hold hold(lock_);
  for (const auto& job : queue_) job->mvFinish(code);
  queue_.clear();
  for (const auto& [key, job] : active_) job->mvFinish(code);
}

void ReplicatorJobPool::mvDropScheduleJobs(int32_t scheduleId) {
  // Declared outside the locked block, so the references it holds are released only after the lock
  // is.
  std::vector<std::shared_ptr<DownloadJob>> dropped;
  {
    Hold hold(lock_);
    for (auto at = queue_.begin(); at != queue_.end();) {
      const auto& job = *at;
      // A job of this schedule that was raised to High is kept; only its lower-priority jobs go.
      if (job->miGetPriority() != DownloadJob::kHigh && job->miGetScheduleId() == scheduleId) {
        dropped.push_back(job);
        at = queue_.erase(at);
      } else {
        ++at;
      }
    }
    for (const auto& job : dropped) job->mvComplete(S_FALSE);
  }
}

void ReplicatorJobPool::mvRerouteJobs(ReplicatorRouter& router) {
  Hold hold(lock_);
  const auto reroute = [&router](const std::shared_ptr<DownloadJob>& job) {
    std::vector<int32_t> sources;
    // Several holders can lie behind one neighbour, so the router may name it repeatedly. Hops 2,
    // 2, 3 become 2, 3; the first mention counts and the router's order is kept.
    for (int32_t id : router.mvRouteSources(job->mvGetOffered(), job->mvGetAvoid()))
      if (std::find(sources.begin(), sources.end(), id) == sources.end()) sources.push_back(id);
    job->mvSetSources(sources);
  };
  for (const auto& job : queue_) reroute(job);
  for (const auto& [key, job] : active_) {
    if (job->miGetState() == DownloadJob::kDone) continue;
    reroute(job);
    job->mvEndPause();  // a pause after a failure on a server that may be gone ends now
  }
  // A queue that found nothing before may now be a source for a waiting job, so it has to ask
  // again.
  event_->set();
}

std::vector<int32_t> ReplicatorJobPool::mvCollectServers() {
  Hold hold(lock_);
  std::set<int32_t> ids;
  for (const auto& job : queue_)
    for (int32_t id : job->mvGetSources()) ids.insert(id);
  return {ids.begin(), ids.end()};
}

void ReplicatorJobPool::mvRemoveServers(const std::vector<int32_t>& serverIds) {
  Hold hold(lock_);
  // A job that loses its last source here stays queued, until mvCancelJobsWithoutServer ends it or
  // the queue of server id 0 takes it.
  for (const auto& job : queue_)
    for (int32_t id : serverIds) job->mvRemoveSource(id);
}

std::vector<std::shared_ptr<DownloadJob>> ReplicatorJobPool::mvCancelJobsWithoutServer() {
  Hold hold(lock_);
  std::vector<std::shared_ptr<DownloadJob>> ended;
  for (auto at = queue_.begin(); at != queue_.end();) {
    if ((*at)->mvGetSources().empty()) {
      (*at)->mvComplete(E_ZLC_COULD_NOT_REPLICATE);
      ended.push_back(*at);
      at = queue_.erase(at);
    } else {
      ++at;
    }
  }
  // A running attempt from a server no route leads to any more ends now, not when its
  // peer's time-out runs out (a stalled peer would hold the waiting clients that long);
  // the job stays active until its queue reports it done.
  for (const auto& [key, job] : active_) {
    if (job->miGetState() == DownloadJob::kDone || job->mbHasSources()) continue;
    job->mvFinish(E_ZLC_COULD_NOT_REPLICATE);
    ended.push_back(job);
  }
  return ended;
}

bool ReplicatorJobPool::mbCancelRequest(const std::shared_ptr<DownloadJob>& job, HRESULT code) {
  Hold hold(lock_);
  // The requester is counted off first, even when the call then returns false. With two requesters
  // on an on-demand job, the first cancel returns false and the second goes on to end it.
  if (job->miDropRequester() > 0 || job->miGetScheduleId() != 0) return false;
  if (job->miGetState() == DownloadJob::kDone) return false;
  // For a running job this finds nothing and the result is ignored; its active entry waits for
  // mvJobDone.
  unlinkLocked(job);
  job->mvFinish(code);
  return true;
}

size_t ReplicatorJobPool::muiQueuedCount() {
  Hold hold(lock_);
  return queue_.size();
}

size_t ReplicatorJobPool::muiActiveCount() {
  Hold hold(lock_);
  return active_.size();
}

void ReplicatorQueuePool::mvRequeueJob(const std::shared_ptr<QueueJob>& job) {
  // A job of another type, or a null pointer, fails the cast and is ignored.
  if (auto download = std::dynamic_pointer_cast<DownloadJob>(job)) pool_.mvRequeueJob(download);
}

void ReplicatorQueuePool::mvJobDone(const std::shared_ptr<QueueJob>& job) {
  if (auto download = std::dynamic_pointer_cast<DownloadJob>(job)) pool_.mvJobDone(download);
}
