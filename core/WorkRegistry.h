// The registry of asynchronous works and its work manager. This first form runs each
// started work on a thread of its own and keeps no history; listing, cancelling and
// resolving works come with the background services.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "platform/Types.h"

// A unit of work that the work manager runs.
class CVWorkItem {
 public:
  virtual ~CVWorkItem() = default;
  virtual void mvRun() = 0;
};

// A work item that calls one bound function.
template <class T>
class FunctorWorkItem : public CVWorkItem {
 public:
  FunctorWorkItem(T* object, void (T::*method)()) : object_(object), method_(method) {}
  void mvRun() override { (object_->*method_)(); }

 private:
  T* object_;
  void (T::*method_)();
};

class WorkManager {
 public:
  plat::Event& moGetStopEvent() { return stop_; }
  // Returns once a dispatch step that is running has ended.
  void mvSync() { std::lock_guard<std::mutex> hold(lock_); }

 private:
  friend class WorkRegistry;
  plat::Event stop_{true};
  std::mutex lock_;
};

class WorkRegistry {
 public:
  // Starts the work; returns its id. Throws plat::ComError E_ZLC_INVALID_OPERATION
  // ("Work failed to start. See Corvane log for details.") when it cannot be started.
  long mlStartWork(std::shared_ptr<CVWorkItem> item, int32_t number, const std::string& title);
  WorkManager& moGetWorkManager() { return manager_; }
  // Waits until every started work has ended (for an orderly stop and for tests).
  bool mbWaitAll(DWORD milliseconds);

 private:
  WorkManager manager_;
  std::mutex lock_;
  long nextId_ = 1;
  std::vector<std::shared_ptr<plat::ThreadHandle>> threads_;
};

WorkRegistry* gpoGetWorkExecutor();
