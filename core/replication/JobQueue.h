// The task queue and thread pool of a server queue. Other threads post tasks; the run
// loop either runs them itself (inline mode, a thread count below 2) or keeps that many
// worker threads (at most 64) that do. When a pass finds no task, the idle handler is
// called instead (the server queue's "take the next download job").
//
// Waits: inline, the loop waits up to a second for a post, the extra event (the job
// pool's) or the stop; an idle worker waits up to 10 ms for the same. Every wait is
// measured on the platform clock (plat::waitForAnyOnClock), so a test clock drives them.
//
// Stop: mvStop, or the outer stop signal given at construction (the replication
// controller's), ends the run loop; neither is ever cleared. The loop then lets the
// workers end (awaited for a bounded time on the clock; a worker still busy in a task
// then is logged and left to finish on its own, holding what it uses), and drains the
// tasks: those posted with kRunAtStop run,
// the others are dropped. The ended event is set when mvRun returns, also when it
// throws: a task or idle handler that throws in inline mode stops the queue, which still
// drains and ends before the exception leaves mvRun. A worker that meets an exception
// logs it and goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Sync.h"
#include "replication/StopSignal.h"

// The queue's waits, in milliseconds.
struct JobQueueTiming {
  DWORD inlineWaitMs = 1000;      // longest wait of the inline loop between passes
  DWORD workerIdleMs = 10;        // longest wait of an idle worker between idle calls
  DWORD watchMs = 200;            // how often the loop of worker mode looks at its workers
  DWORD workerEndWaitMs = 30000;  // how long the stop waits for workers busy in a task
  bool lookAtStart = false;       // the first pass of the loop (of each worker) does not wait
};

class JobQueue {
 public:
  using Task = std::function<void()>;
  // Flag of a task that runs in the drain when the queue stops.
  static constexpr int32_t kRunAtStop = 1;
  static constexpr unsigned kMaxThreads = 64;

  using Timing = JobQueueTiming;

  // `extra`: a further event that ends a wait (the job pool's), may be null. `outerStop`:
  // a stop that also ends the queue, may be null.
  JobQueue(unsigned threadCount, std::shared_ptr<plat::Event> extra = {}, std::shared_ptr<StopSignal> outerStop = {},
           Timing timing = {});
  // Stops the queue; tasks still queued are dropped without running.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void mvPush(Task task, int32_t flags = 0);
  // Set before mvRun.
  void mvSetIdleHandler(Task handler);
  // As mvSetIdleHandler, for a handler that says whether it did work: after a call that
  // did, the next pass of the same loop looks again without waiting.
  void mvSetWorkingIdleHandler(std::function<bool()> handler);
  // Set before mvRun: called at the start of every pass, outside the tasks' catch. A
  // throw from it is a failure of the loop itself: inline, the loop stops and the
  // exception leaves mvRun after the drain; a worker logs it and stops the queue.
  void mvSetPassHook(Task hook);
  // Ends the wait of a pass at once (a look at the work without a task posted).
  void mvWake();
  // Ends the run loop; the stop stays.
  void mvStop();
  bool mbStopping() const;
  // The run loop; returns when stopped and drained. Runs once: a later call returns at
  // once.
  void mvRun();
  // Set when mvRun is not running (before it and after it, however it ended).
  DWORD mulWaitEnded(DWORD milliseconds);
  // The worker threads started so far (0 in inline mode).
  unsigned muiWorkerCount() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};
