#include "platform/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Boundary.h"

namespace plat {

// Shared by the pool and its threads: a thread that ends after the pool object has gone
// still finds it.
struct WorkerPool::State {
  size_t maxThreads;
  size_t stackSize;
  uint32_t idleMs;
  std::string name;
  std::mutex lock;
  std::condition_variable work;   // a queued task, or the stop
  std::condition_variable ended;  // the last thread has ended
  // Tasks handed to waiting threads that have not taken them yet, and those queued for
  // the next thread to finish (mbRunNext).
  std::deque<std::function<void()>> queue;
  size_t busy = 0;     // tasks accepted and not finished (queued or running)
  size_t waiting = 0;  // threads waiting for a task
  size_t threads = 0;  // threads alive
  uint64_t starts = 0;
  bool stopping = false;
};

namespace {

struct Start {
  std::shared_ptr<WorkerPool::State> state;
  std::function<void()> task;
};

// A task that lets an exception out ends itself, not its thread or the process; the
// failure is logged under the pool's name.
void runTask(const std::string& pool, std::function<void()>& task) {
  atBoundary("task of worker pool '" + pool + "'", task);
  task = nullptr;
}

void* workerMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  std::shared_ptr<WorkerPool::State> st = std::move(start->state);
  std::function<void()> task = std::move(start->task);
  start.reset();
  if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  for (;;) {
    runTask(st->name, task);
    std::unique_lock<std::mutex> hold(st->lock);
    --st->busy;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(st->idleMs);
    bool timedOut = false;
    while (st->queue.empty() && !st->stopping && !timedOut) {
      ++st->waiting;
      timedOut = st->work.wait_until(hold, deadline) == std::cv_status::timeout;
      --st->waiting;
    }
    if (st->queue.empty()) {
      // Idle for the whole time, or the pool stops.
      if (--st->threads == 0) st->ended.notify_all();
      return nullptr;
    }
    task = std::move(st->queue.front());
    st->queue.pop_front();
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, size_t stackSize, uint32_t idleMs, std::string name)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = std::max<size_t>(maxThreads, 1);
  state_->stackSize = stackSize;
  state_->idleMs = idleMs;
  state_->name = std::move(name);
}

WorkerPool::~WorkerPool() { mvStop(); }

void WorkerPool::mvStop() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->stopping = true;
  state_->work.notify_all();
}

bool WorkerPool::mbRun(std::function<void()> task) {
  State& st = *state_;
  {
    std::unique_lock<std::mutex> hold(st.lock);
    if (st.stopping) return false;
    if (st.waiting > st.queue.size()) {
      // A waiting thread that no queued task has claimed yet takes it. It is woken
      // once the lock is let go: woken under it, it would first wait for the lock.
      st.queue.push_back(std::move(task));
      ++st.busy;
      hold.unlock();
      st.work.notify_one();
      return true;
    }
    // Every alive thread is busy or claimed: threads == busy - queued + waiting <= busy.
    if (st.busy >= st.maxThreads) return false;
    ++st.busy;
    ++st.threads;
    ++st.starts;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (st.stackSize > 0) pthread_attr_setstacksize(&attr, std::max<size_t>(st.stackSize, PTHREAD_STACK_MIN));
  auto* start = new Start{state_, std::move(task)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, workerMain, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  delete start;
  std::lock_guard<std::mutex> hold(st.lock);
  --st.busy;
  --st.starts;
  if (--st.threads == 0) st.ended.notify_all();
  return false;
}

bool WorkerPool::mbRunNext(std::function<void()> task) {
  State& st = *state_;
  std::unique_lock<std::mutex> hold(st.lock);
  if (st.stopping) return false;
  st.queue.push_back(std::move(task));
  ++st.busy;
  const bool wake = st.waiting > 0;
  hold.unlock();
  if (wake) st.work.notify_one();
  return true;
}

bool WorkerPool::mbRunQueued() {
  State& st = *state_;
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    // Only a task no waiting thread is woken for: one handed to a waiting thread (mbRun,
    // or mbRunNext while one waits) is that thread's, and taken here it would run late
    // behind the caller's own work (an accept loop handed on, run inside the serving
    // thread that asks, would hold it in accept and nest a loop per hand-off).
    if (st.queue.size() <= st.waiting) return false;
    task = std::move(st.queue.front());
    st.queue.pop_front();
  }
  runTask(st.name, task);
  std::lock_guard<std::mutex> hold(st.lock);
  --st.busy;
  return true;
}

size_t WorkerPool::muiGetThreads() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->threads;
}

uint64_t WorkerPool::mullGetThreadStarts() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->starts;
}

bool WorkerPool::mbWaitForNoThreads(uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(state_->lock);
  return state_->ended.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return state_->threads == 0; });
}

}  // namespace plat
