// The download jobs of one vault's controller: those waiting for a server queue, in
// priority order, and those a server queue runs (the active jobs, by item key). The pool
// decides which job runs next and on which server:
// - High (1) before Low; within one priority the oldest first;
// - two versions of one document (kind 0, one file id) never download at the same time;
// - a job whose rotation ends with the asking server (it tried last) is not given to it
//   again while another server can take it: the pool then gives that server nothing.
//
// A job leaves the pool only finished (its waiters wake): done, dropped at the end of its
// schedule's window (S_FALSE), cancelled for want of a source (E_ZLC_COULD_NOT_REPLICATE),
// aborted with a code (the controller's stop), or ended by the cancel of its last
// requester. A requester's cancel never ends a job that another requester still waits
// for, nor a job of a schedule (a full replication), nor any other job.
//
// Every operation holds the pool's lock (re-entrant) for its whole run; the router's
// locks are taken after it, never before.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "platform/Sync.h"
#include "replication/DownloadJob.h"
#include "replication/ReplicationItem.h"
#include "replication/ServerQueue.h"

class ReplicatorRouter;

class ReplicatorJobPool {
 public:
  ReplicatorJobPool();
  ReplicatorJobPool(const ReplicatorJobPool&) = delete;
  ReplicatorJobPool& operator=(const ReplicatorJobPool&) = delete;

  // Auto-reset; set whenever jobs were added or rerouted. The server queues wait on it.
  std::shared_ptr<plat::Event> mpoGetEvent() const { return event_; }

  void mvAddJob(const std::shared_ptr<DownloadJob>& job);
  // The queued job of the key, else the active one, else none.
  std::shared_ptr<DownloadJob> mpoFindJob(const ItemKey& key);
  // The job this server's queue is to run next, now active and running; or none. A
  // refusal by rotation is logged (level 16). Server id 0 (the queue that settles what
  // no server can deliver) is given the oldest queued job without a source.
  std::shared_ptr<DownloadJob> mpoAssignJob(int32_t serverId);
  void mvJobDone(const std::shared_ptr<DownloadJob>& job);
  // Active again as queued: another try, on another server or the same.
  void mvRequeueJob(const std::shared_ptr<DownloadJob>& job);
  // A queued job of lower priority moves up; anything else stays.
  void mvRaisePriority(const std::shared_ptr<DownloadJob>& job, int32_t priority);
  // Finishes every queued and every active job with the code (as cancelled); the active
  // ones stay until their queue reports them done.
  void mvAbortAll(HRESULT code);
  // Finishes the queued Low jobs of the schedule with S_FALSE.
  void mvDropScheduleJobs(int32_t scheduleId);
  // Each open job's sources (queued and running ones) become the router's routing of
  // its offered servers, never through the servers the job avoids (the servers that
  // asked for it and those waiting through them); a running job keeps its attempt, and
  // its next try goes by the new sources. A job whose running attempt's server is no
  // longer a source is woken from its pause after a failure.
  void mvRerouteJobs(ReplicatorRouter& router);
  // The servers the queued jobs need, ascending, each once.
  std::vector<int32_t> mvCollectServers();
  void mvRemoveServers(const std::vector<int32_t>& serverIds);
  // Finishes the queued jobs left without a source with E_ZLC_COULD_NOT_REPLICATE, and
  // the running ones left without a source too (DownloadJob::mvFinish: their running
  // transfer is ended at once, its connection shut down, so a stalled peer holds no
  // waiting client; they stay active until their queue reports them done); the jobs so
  // ended.
  std::vector<std::shared_ptr<DownloadJob>> mvCancelJobsWithoutServer();
  // A requester of the job gives up its wait (a client's cancel). When it was the last
  // requester and the job was asked for on demand (schedule 0), the job ends with the
  // code as cancelled and leaves the queue (a running one is left to its queue, which
  // reports it done); true then. Otherwise the job goes on for the others.
  bool mbCancelRequest(const std::shared_ptr<DownloadJob>& job, HRESULT code);

  size_t muiQueuedCount();
  size_t muiActiveCount();

 private:
  void addLocked(const std::shared_ptr<DownloadJob>& job);
  bool unlinkLocked(const std::shared_ptr<DownloadJob>& job);

  plat::CriticalSection lock_;
  std::list<std::shared_ptr<DownloadJob>> queue_;  // ascending priority, front to back
  std::map<ItemKey, std::shared_ptr<DownloadJob>> active_;
  std::shared_ptr<plat::Event> event_;
};

// The pool as the server queues see it: jobs assigned, handed back and done are the
// pool's download jobs; the queues wait on the pool's event. Given by shared pointer,
// the job pool lives as long as this view (a queue's worker may outlast the controller).
class ReplicatorQueuePool : public QueueJobPool {
 public:
  explicit ReplicatorQueuePool(std::shared_ptr<ReplicatorJobPool> pool)
      : holder_(std::move(pool)), pool_(*holder_), event_(pool_.mpoGetEvent()) {}
  explicit ReplicatorQueuePool(ReplicatorJobPool& pool) : pool_(pool), event_(pool.mpoGetEvent()) {}
  std::shared_ptr<QueueJob> mpoAssignJob(int32_t serverId) override { return pool_.mpoAssignJob(serverId); }
  void mvRequeueJob(const std::shared_ptr<QueueJob>& job) override;
  void mvJobDone(const std::shared_ptr<QueueJob>& job) override;
  plat::Event* mpoJobAdded() override { return event_.get(); }

 private:
  const std::shared_ptr<ReplicatorJobPool> holder_;
  ReplicatorJobPool& pool_;
  const std::shared_ptr<plat::Event> event_;
};
