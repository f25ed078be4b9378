// The work manager: numbered asynchronous works, each run on a thread of its own by a
// dispatcher, with a progress stack, a time-stamped log, questions that suspend a work
// until they are answered, and cancellation.
//
// Work states (carried unchanged on the control connection; masks of them select
// works): 1 queued, 2 running, 16 suspended, 4 done, 8 failed, 32 cancelled (also a work
// that never ran because it was deleted while queued or the manager stopped).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "platform/Types.h"

enum WorkState : int {
  WS_Queued = 1,
  WS_Running = 2,
  WS_Done = 4,
  WS_Failed = 8,
  WS_Suspended = 16,
  WS_Cancelled = 32,
};

// Order flag: the order is deleted as soon as it finishes.
inline constexpr int kWorkDeleteWhenFinished = 1;

// What a data request reports of a work.
struct WorkDataRecord {
  std::string name;     // the item's own (empty unless the item sets it)
  std::string message;  // the item's own
  int32_t state = 0;
  int32_t flags = 0;  // bit 0: not cancelled; bit 1: suspended
  int32_t reserved = 0;
  std::string log;           // the order's log, unless the item replaces it
  std::string progressText;  // text of the innermost progress level
  double progress = 0;       // fraction of the progress stack, 0 to 1
  std::string secondText;
  double secondNumber = 0;
};
inline constexpr int32_t kWorkFlagNotCancelled = 1;
inline constexpr int32_t kWorkFlagSuspended = 2;

class WorkManager;
class WorkOrder;

namespace Work {

// Told of every state change, on the thread that made it, under the manager's lock.
class NotifyCallback {
 public:
  virtual ~NotifyCallback() = default;
  virtual void mvNotify(int id, int oldState, int newState) = 0;
};

class Order {
 public:
  virtual ~Order() = default;
  virtual bool mbSetState(int state) = 0;
  virtual int meGetState() = 0;
  virtual void mvLog(const std::string& text) = 0;
  virtual std::string mzGetLog() = 0;
  virtual bool mbCanStart() = 0;
  virtual uint32_t muiPriority() = 0;
};

// Gives works their threads.
class ThreadManager {
 public:
  virtual ~ThreadManager() = default;
  // False when no thread could be started for the function.
  virtual bool mbStart(std::function<void()> function) = 0;
  // Returns when every thread it started has ended.
  virtual void mvJoin() = 0;
};

// One new thread per work, up to a maximum count (unlimited by default).
class SimpleThreadManager : public ThreadManager {
 public:
  explicit SimpleThreadManager(size_t maxThreads = SIZE_MAX) : max_(maxThreads) {}
  ~SimpleThreadManager() override;
  bool mbStart(std::function<void()> function) override;
  void mvJoin() override;

 private:
  struct Entry {
    std::shared_ptr<plat::ThreadHandle> handle;
  };
  std::mutex lock_;
  std::vector<std::shared_ptr<Entry>> threads_;
  size_t max_;
};

}  // namespace Work

// How a running work reports its progress: a stack of levels, each a text, a position
// and a range. The step calls answer whether the work should go on (false once it has
// been cancelled; the bookkeeping is done either way).
class IWorkProgress {
 public:
  virtual bool mbPushLevel(const std::string& text, uint32_t range) = 0;
  virtual bool mbStep(uint32_t n) = 0;
  virtual bool mbIsCancelled() = 0;

 protected:
  ~IWorkProgress() = default;
};

class IWorkFeedback {
 public:
  // Asks a question (message-box style) and waits for the answer; 2 (cancel) when the
  // work is cancelled meanwhile.
  virtual int miAsk(const std::string& question, int style) = 0;
  // Writes to the log of the order that runs the work; nothing before it has started.
  virtual void mvLog(const std::string& text) = 0;

 protected:
  ~IWorkFeedback() = default;
};

// A work. Derived classes give the three steps; the rest is the manager's bookkeeping.
class WorkItem : public IWorkProgress, public IWorkFeedback {
 public:
  WorkItem() = default;
  virtual ~WorkItem() = default;
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  bool mbPushLevel(const std::string& text, uint32_t range) override;
  bool mbStep(uint32_t n) override;
  bool mbIsCancelled() override { return cancelled_.load(); }
  int miAsk(const std::string& question, int style) override;
  void mvLog(const std::string& text) override;

  // On the submitting thread; false refuses the work.
  virtual bool mbOnPreWork() = 0;
  // On the work's thread; the final state (4, 8 or 32).
  virtual int meOnWork(WorkOrder& order) = 0;
  // After a successful run.
  virtual HRESULT mhOnPostWork(int argument) = 0;
  // Answers a suspension for which no question is pending.
  virtual void mvResolve(void* ownerWindow) { (void)ownerWindow; }
  // Adds the work's own fields to a data record.
  virtual void mvGetData(WorkDataRecord& data) { (void)data; }
  virtual bool mbCanStart() { return true; }
  virtual uint32_t muiPriority() { return 0; }

  // The innermost level: position, position as a fraction of the range, text; and
  // closing it. Each answers "go on".
  bool mbSetPosition(uint32_t position);
  bool mbSetFraction(double fraction);
  bool mbSetText(const std::string& text);
  bool mbPopLevel();

  // Suspends the work until it is answered or cancelled: state 16, then 2 again. True
  // unless the work has been cancelled.
  bool mbSuspend();
  // The two halves of mbSuspend, for a caller that must publish its question between
  // them: an answer or a cancellation that comes after mvBeginSuspend is never lost.
  void mvBeginSuspend();
  bool mbWaitResumed();
  void mvCancel();
  // Resumes a suspended work; a question asked through miAsk gets `answer` (no message
  // box is shown on this system).
  void mvAnswer(void* ownerWindow, int answer = 1);
  void mvFill(WorkDataRecord& data);
  // Runs meOnWork for the order; an escaping exception ends the work as failed.
  int meRun(WorkOrder& order);

  // The id the manager gave the work; set before the work can run (0 before).
  int miGetId() const { return id_.load(); }

 private:
  friend class WorkManager;
  struct Level {
    std::string text;
    uint32_t position = 0;
    uint32_t range = 0;
  };
  plat::Event resume_{true, true};
  std::atomic<bool> cancelled_{false};
  plat::CriticalSection lock_;
  std::deque<Level> levels_;
  std::atomic<WorkOrder*> order_{nullptr};
  std::atomic<int> id_{0};
  bool questionPending_ = false;
  std::string question_;
  int questionStyle_ = 0;
  int answer_ = 0;
};

class WorkOrder : public Work::Order {
 public:
  WorkOrder(WorkManager* manager, std::shared_ptr<WorkItem> item, int id, int flags)
      : manager_(manager), item_(std::move(item)), id_(id), flags_(flags) {}
  bool mbSetState(int state) override;
  int meGetState() override { return state_.load(); }
  // Appends "HH:MM:SS<tab>text" (local time) as one line; line feeds become CR LF.
  void mvLog(const std::string& text) override;
  std::string mzGetLog() override;
  bool mbCanStart() override { return item_ ? item_->mbCanStart() : false; }
  uint32_t muiPriority() override { return item_ ? item_->muiPriority() : 0; }

  void mvExecute();
  void mvGetData(WorkDataRecord& data);
  void mvCancel();
  void mvResolve(void* ownerWindow);

  int miGetId() const { return id_; }
  int miGetFlags() const { return flags_; }
  const std::shared_ptr<WorkItem>& mpoGetItem() const { return item_; }

 private:
  friend class WorkManager;
  WorkManager* manager_;
  std::shared_ptr<WorkItem> item_;
  int id_;
  int flags_;
  std::atomic<int> state_{0};
  plat::CriticalSection lock_;
  std::string log_;
};

class WorkManager {
 public:
  // Starts the dispatcher and waits until it runs. Without a thread manager each work
  // gets a new thread.
  explicit WorkManager(std::shared_ptr<Work::NotifyCallback> callback = nullptr,
                       std::unique_ptr<Work::ThreadManager> threads = nullptr);
  // Stops the dispatcher (queued works end as cancelled), cancels the works that are
  // still suspended or running, and waits for every work thread.
  ~WorkManager();
  WorkManager(const WorkManager&) = delete;
  WorkManager& operator=(const WorkManager&) = delete;

  // Runs the item's pre-work step, gives the work the next id and queues it. False
  // (and no id used) when the pre-work step refuses it.
  bool mbAddWork(std::shared_ptr<WorkItem> item, int& id, int flags);
  bool mbChangeState(int id, int oldState, int newState, bool deleteWhenFinished);
  bool mbCancel(int id);
  // Removes a queued (it then ends as cancelled) or finished order; false for a running
  // or suspended one or an unknown id.
  bool mbDeleteWork(int id);
  bool mbGetData(int id, WorkDataRecord& data);
  // Ids of the orders whose state shares a bit with the mask, ascending.
  void mvGetIds(int stateMask, std::vector<int>& ids);
  HRESULT mhPostWork(int id, int argument);
  bool mbRestart(int id);
  bool mbResolve(int id, void* ownerWindow);

  // Set to stop the dispatcher: it waits for the running works (not the suspended
  // ones), ends the queued ones as cancelled and leaves.
  plat::Event& moGetStopEvent() { return stop_; }
  // Returns once the dispatcher has left its loop (or before it entered it).
  void mvSync();
  // Whether the dispatcher has ended.
  bool mbStopped();

 private:
  using OrderPtr = std::shared_ptr<WorkOrder>;
  void mvDispatch();
  std::deque<OrderPtr>* queueOf(int state);

  std::map<int, OrderPtr> orders_;
  std::deque<OrderPtr> queued_, running_, suspended_;
  std::shared_ptr<Work::NotifyCallback> callback_;
  std::atomic<int> counter_{0};
  plat::CriticalSection ordersLock_;
  plat::Event queuedEvent_{true}, finishedEvent_{true}, stop_{true}, started_{true};
  std::mutex dispatcherLock_;
  std::unique_ptr<Work::ThreadManager> threads_;
  std::shared_ptr<plat::ThreadHandle> dispatcher_;
};
