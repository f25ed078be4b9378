#include "replication/JobQueue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {
struct JobTask {
  int32_t flags = 0;
  JobQueue::Task run;
};

// A failure that a worker caught, for the log: its code and text.
void logCaught(std::exception_ptr caught, const std::string& source) {
  HRESULT code = E_FAIL;
  std::string text = "A task of a replication queue failed";
  try {
    std::rethrow_exception(caught);
  } catch (const plat::ComError& e) {
    code = e.Error();
    text += ": " + std::string(e.what());
  } catch (const std::exception& e) {
    text += ": " + std::string(e.what());
  } catch (...) {
    text += " with an exception of an unknown type";
  }
  gpoGetUserInterface()->mvLogWarning(code, text + ". The queue goes on.", source, kCatReplication);
}
}  // namespace

struct JobQueue::Core {
  Core(unsigned count, std::shared_ptr<plat::Event> extraEvent, std::shared_ptr<StopSignal> outer, Timing t)
      : threadCount(std::min(count, kMaxThreads)),
        extra(std::move(extraEvent)),
        outerStop(std::move(outer)),
        timing(t) {}

  bool stopping() const { return stop.isSet() || (outerStop && outerStop->isSet()); }
  bool hasTasks() {
    std::lock_guard hold(lock);
    return !tasks.empty();
  }
  bool pop(JobTask& out) {
    std::lock_guard hold(lock);
    if (tasks.empty()) return false;
    out = std::move(tasks.front());
    tasks.pop_front();
    return true;
  }
  // The events that end a wait for work: the stops, the wake event and the extra event.
  std::vector<plat::Event*> workEvents() {
    std::vector<plat::Event*> events{stop.event(), &wake};
    if (outerStop) events.push_back(outerStop->event());
    if (extra) events.push_back(extra.get());
    return events;
  }
  std::vector<plat::Event*> stopEvents() {
    std::vector<plat::Event*> events{stop.event()};
    if (outerStop) events.push_back(outerStop->event());
    return events;
  }
  // Waits for a post, the extra event or the stop, unless a task waits already. The wake
  // event is cleared before the tasks are looked at, so a post that a pass has already
  // taken does not end the next wait for nothing (a post after the look sets it again).
  // `again`: the last pass did work and asks for another look without waiting.
  void waitForWork(const std::vector<plat::Event*>& events, DWORD milliseconds, bool again) {
    wake.reset();
    if (!again && !hasTasks()) plat::waitForAnyOnClock(events, milliseconds);
  }
  // One pass's work: a task, else the idle handler. True when the idle handler did work.
  bool runOne() {
    JobTask task;
    if (pop(task)) {
      task.run();
    } else if (idle) {
      return idle();
    }
    return false;
  }
  static void worker(const std::shared_ptr<Core>& core) {
    struct Leaving {
      Core& core;
      ~Leaving() {
        if (--core.live == 0) core.allEnded.set();
      }
    } leaving{*core};
    const std::vector<plat::Event*> events = core->workEvents();
    bool again = core->timing.lookAtStart;
    while (!core->stopping()) {
      core->waitForWork(events, core->timing.workerIdleMs, again);
      again = false;
      if (core->stopping()) break;
      try {
        if (core->passHook) core->passHook();
      } catch (const std::exception& e) {
        // The loop itself failed: this worker ends, and the others follow.
        gpoGetUserInterface()->mvLogError(E_ZLC_UNKNOWN_ERROR,
                                          std::string("A replication worker ended by an error: ") + e.what(),
                                          routineName(), kCatReplication);
        core->stop.set();
        break;
      }
      try {
        again = core->runOne();
      } catch (...) {
        logCaught(std::current_exception(), routineName());
      }
    }
  }

  const unsigned threadCount;
  const std::shared_ptr<plat::Event> extra;
  const std::shared_ptr<StopSignal> outerStop;
  const Timing timing;
  StopSignal stop;
  plat::Event wake{false, false};
  plat::Event ended{true, true};
  std::atomic<bool> ran{false};
  std::mutex lock;  // guards the tasks only
  std::deque<JobTask> tasks;
  std::function<bool()> idle;
  Task passHook;
  std::vector<std::shared_ptr<plat::ThreadHandle>> workers;  // touched by the run loop only
  std::atomic<unsigned> workerCount{0};
  std::atomic<unsigned> live{0};     // workers that have not ended
  plat::Event allEnded{true, true};  // set while no worker lives
};

JobQueue::JobQueue(unsigned threadCount, std::shared_ptr<plat::Event> extra, std::shared_ptr<StopSignal> outerStop,
                   Timing timing)
    : core_(std::make_shared<Core>(threadCount, std::move(extra), std::move(outerStop), timing)) {}

JobQueue::~JobQueue() { core_->stop.set(); }

void JobQueue::mvPush(Task task, int32_t flags) {
  {
    std::lock_guard hold(core_->lock);
    core_->tasks.push_back({flags, std::move(task)});
  }
  core_->wake.set();
}

void JobQueue::mvSetIdleHandler(Task handler) {
  if (!handler) {
    core_->idle = nullptr;
    return;
  }
  core_->idle = [handler = std::move(handler)] {
    handler();
    return false;
  };
}

void JobQueue::mvSetWorkingIdleHandler(std::function<bool()> handler) { core_->idle = std::move(handler); }

void JobQueue::mvSetPassHook(Task hook) { core_->passHook = std::move(hook); }

void JobQueue::mvWake() { core_->wake.set(); }

void JobQueue::mvStop() {
  core_->stop.set();
  core_->wake.set();
}

bool JobQueue::mbStopping() const { return core_->stopping(); }

unsigned JobQueue::muiWorkerCount() const { return core_->workerCount.load(); }

DWORD JobQueue::mulWaitEnded(DWORD milliseconds) { return plat::waitForAnyOnClock({&core_->ended}, milliseconds); }

void JobQueue::mvRun() {
  Core& core = *core_;
  if (core.ran.exchange(true)) return;
  core.ended.reset();
  // Set however the loop ends, so that an owner waiting for the end never waits for ever.
  struct EndedGuard {
    plat::Event& ended;
    ~EndedGuard() { ended.set(); }
  } endedGuard{core.ended};

  std::exception_ptr failure;
  try {
    if (core.threadCount < 2) {
      const std::vector<plat::Event*> events = core.workEvents();
      bool again = core.timing.lookAtStart;
      while (!core.stopping()) {
        core.waitForWork(events, core.timing.inlineWaitMs, again);
        if (core.stopping()) break;
        if (core.passHook) core.passHook();
        again = core.runOne();
      }
    } else {
      const std::vector<plat::Event*> events = core.stopEvents();
      bool startFailed = false;
      while (!core.stopping()) {
        while (!startFailed && core.workers.size() < core.threadCount) {
          try {
            std::shared_ptr<Core> held = core_;
            if (core.live++ == 0) core.allEnded.reset();
            try {
              core.workers.push_back(plat::ThreadHandle::start([held] { Core::worker(held); }, 0, "cv-repl-worker"));
            } catch (...) {
              if (--core.live == 0) core.allEnded.set();
              throw;
            }
            ++core.workerCount;
          } catch (const std::exception& e) {
            // The queue works on with the threads it has; it does not try again.
            startFailed = true;
            gpoGetUserInterface()->mvLogWarning(
                E_FAIL, "A worker thread of a replication queue could not be started: " + std::string(e.what()),
                routineName(), kCatReplication);
          }
        }
        plat::waitForAnyOnClock(events, core.timing.watchMs);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  core.stop.set();  // the workers' stop as well; a loop that failed has ended too

  // The workers see the stop at once, unless one is busy in a task (a download that has
  // not noticed the stop yet): the stop waits for it a bounded time, then goes on.
  plat::waitForAnyOnClock({&core.allEnded}, core.timing.workerEndWaitMs);
  const unsigned stillRunning = core.live.load();
  if (stillRunning)
    gpoGetUserInterface()->mvLogWarning(E_ZLC_TIMEOUT,
                                        std::to_string(stillRunning) +
                                            " worker threads of a replication queue were still busy in a task when "
                                            "the queue stopped; they end when their task does.",
                                        routineName(), kCatReplication);

  // The drain: tasks marked to run at the stop run, the others are dropped.
  JobTask task;
  while (core.pop(task)) {
    if (task.flags & kRunAtStop) {
      try {
        task.run();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}
