// A pool of threads that run tasks one at a time each and are kept for the next task.
//
// Starting and ending a thread costs far more than handing a task to one that waits
// (the stack's mapping, its guard page and the return of its pages on exit): a server
// that gives every connection a thread of its own spends a large part of its time on
// that. A thread of the pool runs one task, then waits for the next one; a thread that
// has waited `idleMs` without work ends, so a burst leaves no threads behind for long.
//
// mbRun never queues a task that has no thread: it wakes a waiting thread, or starts a
// new one while fewer than `maxThreads` run tasks; at the bound (or when the system
// refuses the thread) it returns false and the caller keeps the task's resources.
// mbRunNext queues one for the next thread to finish, for a caller that has made one
// finish.
//
// The pool's threads are detached. mvStop (and the destructor) takes no new task and
// wakes the waiting threads, which end; a thread that runs a task ends after it, and
// after the tasks still queued. An owner whose tasks use its members stops the pool and
// waits for its threads (mbWaitForNoThreads) before those members go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t stackSize, uint32_t idleMs, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on a waiting thread or a new one; false (task not run) at the bound of
  // busy threads or when no thread could be started.
  bool mbRun(std::function<void()> task);
  // At the bound: queues the task for the next thread whose task ends (every thread
  // takes queued tasks before it waits), for a caller that has just made a running
  // task end (a conversation whose client was cut off to make room). A waiting thread
  // takes it at once. False only when the pool stops (task not run). The task that ends
  // may run outside the pool, on a thread that calls mbRunQueued after it.
  bool mbRunNext(std::function<void()> task);
  // Runs one queued task on the calling thread, a thread of the owner's that does the
  // pool's kind of work outside it (a thread that accepts connections and serves some of
  // them itself): true when one ran. Its end counts as a pool task's end. It takes only
  // tasks beyond those that waiting threads are woken for: those run on their threads.
  // A caller that does not wait in the pool afterwards must see every task queued while
  // it ran: the owner orders the queuing and this call (MainClass::mvRunQueuedConversations).
  bool mbRunQueued();
  // Threads now alive (busy or waiting), and threads started since the pool was made
  // (the measure of reuse).
  size_t muiGetThreads() const;
  uint64_t mullGetThreadStarts() const;
  // Takes no new task from now on and wakes the waiting threads (they end). Again: nothing.
  void mvStop();
  // Waits up to `milliseconds` until no thread is alive; true when none is.
  bool mbWaitForNoThreads(uint32_t milliseconds);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plat
