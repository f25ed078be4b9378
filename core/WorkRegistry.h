// The registry of asynchronous works and its work manager. This first form runs each
// started work on a thread of its own and keeps no history: it lists no work, knows no
// id afterwards (asking about one is E_INVALIDARG, resolving one
// E_ZLC_INVALID_OPERATION), and the vault upgrade and the check and repair jobs are not
// available (E_NOTIMPL).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "Blob.h"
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

// What the control connection reports of a work.
struct WorkDataRecord {
  std::string title;
  std::string secondText;
  int32_t state = 0;
  int32_t flags = 0;
  std::string statusText;
  double progress = 0;
  std::string progressMessage;
  double ownNumber = 0;
  std::string ownText;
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
  // The ids of the works whose state shares a bit with the mask.
  void mvGetWorkIDs(int32_t stateMask, std::vector<long>& ids);
  // Throw plat::ComError E_INVALIDARG for an unknown id.
  void mvGetWorkData(long id, WorkDataRecord& data);
  void mvCancelWork(long id);
  // Removes a work that has not started or has ended; false otherwise.
  bool mbDeleteWork(long id);
  // The question of a suspended work, and its answer (read from the blob's position);
  // plat::ComError E_ZLC_INVALID_OPERATION when the work is not suspended.
  void mvGetResolveData(long id, Blob& question);
  void mvSetResolveData(long id, Blob& answer);
  // Waits until every started work has ended (for an orderly stop and for tests).
  bool mbWaitAll(DWORD milliseconds);

 private:
  WorkManager manager_;
  std::mutex lock_;
  long nextId_ = 1;
  std::vector<std::shared_ptr<plat::ThreadHandle>> threads_;
};

WorkRegistry* gpoGetWorkExecutor();

// The upgrade of one vault's archives as a work (by the vault's identifier).
std::shared_ptr<CVWorkItem> gpoMakeVaultUpgrade(const GUID& vaultId);

class CWinSocket;
struct VaultDbInfo;
// Runs one check or repair job (kind 0 to 5: check, index repair, date repair, map
// references, gzip repair, repair) of a vault to its end on this thread; the job writes
// its messages to the socket. Failures are plat::ComError.
void gvRunCheckJob(int kind, VaultDbInfo& vaultDb, const std::vector<std::string>& archiveRoots, bool repair,
                   CWinSocket& socket);
