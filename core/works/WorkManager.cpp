/*
 * Runs works in the background: a dispatcher thread takes queued orders by priority and starts
 * them on threads from a ThreadManager, while callers add, cancel, answer, restart and query works
 * by id. A WorkOrder ties a WorkItem to its id, state and log. State changes go through
 * mbChangeState, which moves the order between the queues and signals the dispatcher under
 * ordersLock_. A work that asks a question blocks its own thread on resume_ until an answer or a
 * cancel sets it. On destruction the dispatcher ends first, and then the work threads are joined.
 */
#include "works/WorkManager.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "platform/ResultCodes.h"
#include "platform/Time.h"

// ---- thread manager ----

namespace Work {

SimpleThreadManager::~SimpleThreadManager() { mvJoin(); }

// False means that max_ threads are in use or that no thread could be started; the caller may try
// again later. lock_ is held over the whole start, so even a function that ends at once cannot
// remove its entry before the handle is stored, and pop_back below removes this entry and no
// other.
bool SimpleThreadManager::mbStart(std::function<void()> function) {
  std::lock_guard<std::mutex> hold(lock_);
  if (threads_.size() >= max_) return false;
  auto entry = std::make_shared<Entry>();
  // Weak, because otherwise the thread's function would own the entry that owns the thread's
  // handle.
  std::weak_ptr<Entry> self = entry;
  threads_.push_back(entry);
  try {
    entry->handle = plat::ThreadHandle::start(
        [this, self, function = std::move(function)] {
          try {
            function();
          } catch (const std::exception&) {
            // The thread ends; the work's own wrapper has already recorded a failure.
          }
          std::lock_guard<std::mutex> done(lock_);
          auto mine = self.lock();
          threads_.erase(std::remove(threads_.begin(), threads_.end(), mine), threads_.end());
        },
        0, "work");
  } catch (const std::exception&) {
    threads_.pop_back();
    return false;
  }
  return true;
}

void SimpleThreadManager::mvJoin() {
  for (;;) {
    std::shared_ptr<Entry> last;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (threads_.empty()) return;
      last = threads_.back();
    }
    // Waited for without lock_, which the ending thread needs to remove its own entry. `last`
    // keeps the handle alive after that removal, and the erase below then finds nothing.
    last->handle->wait(INFINITE);
    std::lock_guard<std::mutex> hold(lock_);
    threads_.erase(std::remove(threads_.begin(), threads_.end(), last), threads_.end());
  }
}

}  // namespace Work

// ---- work item ----

bool WorkItem::mbPushLevel(const std::string& text, uint32_t range) {
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    levels_.push_back(Level{text, 0, range});
  }
  mvLog(text);
  return !mbIsCancelled();
}

bool WorkItem::mbStep(uint32_t n) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!levels_.empty()) {
    Level& l = levels_.back();
    l.position += n;
    // The range grows with the position, so a level never shows more than its whole: at 8 of 10, a
    // step of 5 gives 13 of 13.
    if (l.position > l.range) l.range = l.position;
  }
  return !mbIsCancelled();
}

bool WorkItem::mbSetPosition(uint32_t position) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!levels_.empty()) {
    Level& l = levels_.back();
    l.position = position;
    if (l.position > l.range) l.range = l.position;
  }
  return !mbIsCancelled();
}

bool WorkItem::mbSetFraction(double fraction) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!levels_.empty()) {
    Level& l = levels_.back();
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Rounds down: 0.5 of a range of 7 is position 3.
    l.position = static_cast<uint32_t>(fraction * l.range);
  }
  return !mbIsCancelled();
}

bool WorkItem::mbSetText(const std::string& text) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!levels_.empty()) levels_.back().text = text;
  return !mbIsCancelled();
}

bool WorkItem::mbPopLevel() {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!levels_.empty()) levels_.pop_back();
  return !mbIsCancelled();
}

// questionPending_ is set before the suspension, so that mvAnswer knows the answer belongs to this
// question. After a cancel the result is 2, whatever answer_ holds.
int WorkItem::miAsk(const std::string& question, int style) {
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    question_ = question;
    questionStyle_ = style;
    answer_ = 0;
    questionPending_ = true;
  }
  const bool resumed = mbSuspend();
  std::lock_guard<plat::CriticalSection> hold(lock_);
  questionPending_ = false;
  return resumed ? answer_ : 2;
}

void WorkItem::mvLog(const std::string& text) {
  if (WorkOrder* order = order_.load()) order->mvLog(text);
}

void WorkItem::mvBeginSuspend() {
  resume_.reset();
  // A cancellation that came just before the reset must still wake the work.
  if (cancelled_.load()) resume_.set();
}

// An answer or a cancel that arrives between the state change and the wait leaves resume_ set, so
// the wait ends at once.
bool WorkItem::mbWaitResumed() {
  WorkOrder* order = order_.load();
  if (order) order->mbSetState(WS_Suspended);
  resume_.wait(INFINITE);
  if (order) order->mbSetState(WS_Running);
  return !mbIsCancelled();
}

bool WorkItem::mbSuspend() {
  mvBeginSuspend();
  return mbWaitResumed();
}

// The order pairs with mvBeginSuspend, which resets resume_ first and then reads the flag: either
// it sees the flag, or its reset came before the set() here. The other way round, the reset could
// wipe out the set() before the flag was visible, and the work would sleep on.
void WorkItem::mvCancel() {
  cancelled_.store(true);
  resume_.set();
}

// A set resume_ means that the work is not suspended, and the call is ignored. A pending question
// gets the answer; any other suspension is left to mvResolve. resume_ is set last, so that the
// woken miAsk finds the answer in place.
void WorkItem::mvAnswer(void* ownerWindow, int answer) {
  if (resume_.isSet()) return;
  bool pending;
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    pending = questionPending_;
    if (pending) answer_ = answer;
  }
  if (!pending) mvResolve(ownerWindow);
  resume_.set();
}

void WorkItem::mvFill(WorkDataRecord& data) {
  // order_ is null until meRun. Before that, state and log stay as the caller filled them in.
  if (WorkOrder* order = order_.load()) {
    data.state = order->meGetState();
    data.log = order->mzGetLog();
  }
  data.flags = 0;
  if (!mbIsCancelled()) data.flags |= kWorkFlagNotCancelled;
  if (data.state == WS_Suspended) data.flags |= kWorkFlagSuspended;
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    if (!levels_.empty()) data.progressText = levels_.back().text;
    double sum = 0, weight = 1;
    // An inner level divides one step of the level around it: an outer level at 2 of 4 and an
    // inner one at 1 of 2 give 0.5 + 0.25 * 0.5 = 0.625.
    for (const Level& l : levels_) {
      if (l.range != 0) {
        sum += weight * l.position / l.range;
        weight /= l.range;
      } else {
        weight = 1;
      }
    }
    data.progress = sum;
  }
  data.reserved = 0;
  mvGetData(data);
}

// The result becomes the order's final state. order_ is stored first, so that log lines and
// suspensions during meOnWork reach the order.
int WorkItem::meRun(WorkOrder& order) {
  order_.store(&order);
  try {
    return meOnWork(order);
  } catch (const std::exception&) {
    mvLog("Internal error: Unhandled exception.");
    return WS_Failed;
  }
}

// ---- order ----

bool WorkOrder::mbSetState(int state) { return manager_ && manager_->mbChangeState(id_, state_.load(), state, false); }

// An entry is a time, a tab and the text, and a carriage return goes before each line feed: "a\nb"
// ends up as "a\r\nb\r\n" after the tab.
void WorkOrder::mvLog(const std::string& text) {
  if (text.empty()) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[16];
  // The remainders limit each part to two digits, so the stamp fits with its end mark in 9 bytes.
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u", now.wHour % 100u, now.wMinute % 100u, now.wSecond % 100u);
  const std::string line = std::string(stamp) + "\t" + text + "\n";
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\n') out += '\r';
    out += c;
  }
  std::lock_guard<plat::CriticalSection> hold(lock_);
  log_ += out;
}

std::string WorkOrder::mzGetLog() {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  return log_;
}

void WorkOrder::mvExecute() {
  // An order deleted while it waited for its thread is no longer in the manager's table.
  // mbSetState then fails, and the item is not run.
  if (!item_ || !mbSetState(WS_Running)) return;
  const int result = item_->meRun(*this);
  // The wish to delete travels with the final state, so that the change and the removal happen
  // under one hold of ordersLock_.
  manager_->mbChangeState(id_, state_.load(), result, (flags_ & kWorkDeleteWhenFinished) != 0);
}

void WorkOrder::mvGetData(WorkDataRecord& data) {
  data.state = state_.load();
  data.log = mzGetLog();
  if (item_) item_->mvFill(data);
}

void WorkOrder::mvCancel() {
  if (item_) item_->mvCancel();
}

void WorkOrder::mvResolve(void* ownerWindow) {
  if (item_) item_->mvAnswer(ownerWindow);
}

// ---- manager ----

WorkManager::WorkManager(std::shared_ptr<Work::NotifyCallback> callback, std::unique_ptr<Work::ThreadManager> threads)
    : callback_(std::move(callback)), threads_(std::move(threads)) {
  if (!threads_) threads_ = std::make_unique<Work::SimpleThreadManager>();
  try {
    dispatcher_ = plat::ThreadHandle::start([this] { mvDispatch(); }, 0, "work dispatch");
  } catch (const std::exception&) {
    dispatcher_.reset();
  }
  // Waits until the dispatcher holds dispatcherLock_, so that mvSync cannot get it first. If the
  // thread could not be started, works are still accepted but stay queued, and mbStopped() returns
  // true.
  if (dispatcher_) started_.wait(INFINITE);
}

WorkManager::~WorkManager() {
  stop_.set();
  if (dispatcher_) {
    // Blocks until mvDispatch releases dispatcherLock_, which it holds for its whole run.
    mvSync();
    dispatcher_->wait(INFINITE);
  }
  // A suspended work would wait for its answer for ever, and a running one may still
  // ask: both are cancelled so that the join below ends.
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    for (auto& [id, order] : orders_) {
      const int state = order->meGetState();
      if (state == WS_Running || state == WS_Suspended) order->mvCancel();
    }
  }
  threads_->mvJoin();
  threads_.reset();
}

bool WorkManager::mbAddWork(std::shared_ptr<WorkItem> item, int& id, int flags) {
  if (!item || !item->mbOnPreWork()) return false;
  const int newId = ++counter_;
  // The work knows its id before it can run (and so before it can ask a question).
  item->id_.store(newId);
  auto order = std::make_shared<WorkOrder>(this, std::move(item), newId, flags);
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    orders_[newId] = order;
  }
  // The order must be in orders_ by now, because mbChangeState looks it up by id. From here on the
  // work may start, even before the caller's id is written.
  order->mbSetState(WS_Queued);
  id = newId;
  return true;
}

std::deque<WorkManager::OrderPtr>* WorkManager::queueOf(int state) {
  switch (state) {
    case WS_Queued:
      return &queued_;
    case WS_Running:
      return &running_;
    case WS_Suspended:
      return &suspended_;
    default:
      return nullptr;
  }
}

// Holds ordersLock_ while it and mbDeleteWork call each other, so the lock must let its owner
// enter again. oldState names the queue to leave; an order that the dispatcher has in its batch is
// in none, and the erase then does nothing.
bool WorkManager::mbChangeState(int id, int oldState, int newState, bool deleteWhenFinished) {
  std::lock_guard<plat::CriticalSection> hold(ordersLock_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  OrderPtr order = it->second;
  if (auto* q = queueOf(oldState)) q->erase(std::remove(q->begin(), q->end(), order), q->end());
  switch (newState) {
    case WS_Queued:
      queued_.push_back(order);
      queuedEvent_.set();
      break;
    case WS_Running:
      running_.push_back(order);
      break;
    case WS_Suspended:
      suspended_.push_back(order);
      break;
    case WS_Done:
    case WS_Failed:
    case WS_Cancelled:
      finishedEvent_.set();
      break;
    default:
      return false;
  }
  order->state_.store(newState);
  // Called with ordersLock_ held, so notifications come in the order of the changes. The callback
  // must not wait for another thread that needs this lock.
  if (callback_) callback_->mvNotify(id, oldState, newState);
  if (deleteWhenFinished) mbDeleteWork(id);
  return true;
}

bool WorkManager::mbCancel(int id) {
  OrderPtr order;
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    auto it = orders_.find(id);
    if (it == orders_.end()) return false;
    order = it->second;
  }
  // Called after ordersLock_ is released; the copied pointer keeps the order alive if it is
  // deleted meanwhile. The state does not change here: the item is marked and, if suspended,
  // woken.
  order->mvCancel();
  return true;
}

bool WorkManager::mbDeleteWork(int id) {
  std::lock_guard<plat::CriticalSection> hold(ordersLock_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  OrderPtr order = it->second;
  switch (order->meGetState()) {
    case WS_Queued:
      // Goes through mbChangeState so that the callback hears of the cancel before the id
      // disappears.
      mbChangeState(id, WS_Queued, WS_Cancelled, false);
      orders_.erase(id);
      return true;
    case WS_Done:
    case WS_Failed:
    case WS_Cancelled:
      orders_.erase(id);
      return true;
    default:
      return false;
  }
}

bool WorkManager::mbGetData(int id, WorkDataRecord& data) {
  OrderPtr order;
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    auto it = orders_.find(id);
    if (it == orders_.end()) return false;
    order = it->second;
  }
  order->mvGetData(data);
  return true;
}

void WorkManager::mvGetIds(int stateMask, std::vector<int>& ids) {
  ids.clear();
  std::lock_guard<plat::CriticalSection> hold(ordersLock_);
  // States are tested as bits, so a mask can combine several of them.
  for (const auto& [id, order] : orders_)
    if (order->meGetState() & stateMask) ids.push_back(id);
}

HRESULT WorkManager::mhPostWork(int id, int argument) {
  OrderPtr order;
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    auto it = orders_.find(id);
    if (it == orders_.end()) return E_UNEXPECTED;
    order = it->second;
  }
  return order->mpoGetItem() ? order->mpoGetItem()->mhOnPostWork(argument) : E_UNEXPECTED;
}

// Queues the same order and item again, and the new run's lines are appended to the old log. An
// unfinished work is refused, since its item may still be in use.
bool WorkManager::mbRestart(int id) {
  std::lock_guard<plat::CriticalSection> hold(ordersLock_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return false;
  const int state = it->second->meGetState();
  if (state != WS_Done && state != WS_Failed && state != WS_Cancelled) return false;
  return mbChangeState(id, state, WS_Queued, false);
}

bool WorkManager::mbResolve(int id, void* ownerWindow) {
  OrderPtr order;
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    auto it = orders_.find(id);
    if (it == orders_.end()) return false;
    order = it->second;
  }
  order->mvResolve(ownerWindow);
  return true;
}

void WorkManager::mvSync() { std::lock_guard<std::mutex> hold(dispatcherLock_); }

bool WorkManager::mbStopped() { return !dispatcher_ || dispatcher_->finished(); }

void WorkManager::mvDispatch() {
  std::lock_guard<std::mutex> life(dispatcherLock_);
  started_.set();
  for (;;) {
    const DWORD woke = plat::waitForAny({&stop_, &finishedEvent_, &queuedEvent_}, INFINITE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_OBJECT_0 + 1) {
      std::lock_guard<plat::CriticalSection> hold(ordersLock_);
      finishedEvent_.reset();
      // The finished work may have freed a thread or whatever mbCanStart waits for, so the waiting
      // orders get another round.
      if (!queued_.empty()) queuedEvent_.set();
      continue;
    }
    // Orders moved to the batch keep the state WS_Queued without being in queued_. They can be
    // deleted meanwhile, so the state is checked again before they are put back.
    std::vector<OrderPtr> batch;
    {
      std::lock_guard<plat::CriticalSection> hold(ordersLock_);
      batch.assign(queued_.begin(), queued_.end());
      queued_.clear();
      queuedEvent_.reset();
    }
    std::sort(batch.begin(), batch.end(),
              [](const OrderPtr& a, const OrderPtr& b) { return a->muiPriority() > b->muiPriority(); });
    std::vector<OrderPtr> aside;
    for (size_t i = 0; i < batch.size(); ++i) {
      OrderPtr order = batch[i];
      if (!order->mbCanStart()) {
        aside.push_back(order);
        continue;
      }
      if (!threads_->mbStart([order] { order->mvExecute(); })) {
        // No thread is to be had, so the rest of the batch waits too: with five orders and two
        // free threads, those at index 2, 3 and 4 are set aside.
        aside.insert(aside.end(), batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
        break;
      }
    }
    if (!aside.empty()) {
      bool empty;
      {
        std::lock_guard<plat::CriticalSection> hold(ordersLock_);
        empty = queued_.empty();
      }
      // A short pause before the retry, unless new work comes in or the manager stops.
      if (empty) plat::waitForAny({&stop_, &queuedEvent_}, 50);
      std::lock_guard<plat::CriticalSection> hold(ordersLock_);
      for (const OrderPtr& o : aside)
        if (o->meGetState() == WS_Queued) queued_.push_back(o);
      queuedEvent_.set();
    }
  }
  // Stop: wait for the running works (the suspended ones are not waited for), then end
  // the queued ones as cancelled.
  for (;;) {
    {
      std::lock_guard<plat::CriticalSection> hold(ordersLock_);
      // Reset under the lock and before the test: a work that finishes afterwards sets the event
      // again, and the wait below sees it.
      finishedEvent_.reset();
      if (running_.empty()) break;
    }
    // The time limit is needed because a work that goes from running to suspended leaves running_
    // without setting finishedEvent_.
    plat::waitForAny({&finishedEvent_}, 500);
  }
  std::vector<OrderPtr> left;
  {
    std::lock_guard<plat::CriticalSection> hold(ordersLock_);
    // A copy, because each mbSetState below takes its order out of queued_, which would invalidate
    // a loop over the queue itself.
    left.assign(queued_.begin(), queued_.end());
  }
  for (const OrderPtr& o : left) o->mbSetState(WS_Cancelled);
}
