/*
 * Runs CVWorkItems as numbered works and lets other threads inspect, cancel and answer them.
 * mlStartWork wraps an item in a CVExecuteWork, whose steps the work manager calls and which turns
 * a plat::ComError into a refusal, a final state or an HRESULT. A work that asks a question enters
 * itself in the registry's map of suspended works and sleeps; a resolving thread finds it there by
 * id, reads the question and wakes it with the answer. The manager pointer, that map, the pending
 * question and the reported data each have their own lock.
 */
#include "works/WorkRegistry.h"

#include <algorithm>

#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "works/VaultUpgrade.h"

namespace {

constexpr WORD kCatGeneral = 0;

void logUnlessCancelled(const plat::ComError& e, const char* source) {
  if (e.Error() == E_KESH_CANCELLED_BY_USER) return;
  gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), source, kCatGeneral);
}

// Tells the registry's manager to run the post-work step of every work that is done.
class FinishWorkNotifyCallback : public Work::NotifyCallback {
 public:
  // Null until mpoMakeManager fills it in, because the manager takes the callback in its
  // constructor and so exists only afterwards.
  WorkManager* manager = nullptr;
  void mvNotify(int id, int, int newState) override {
    // The result can be dropped here: mhOnPostWork has already logged a failing step.
    if (newState == WS_Done && manager) manager->mhPostWork(id, 0);
  }
};

const char* const kNotSuspended = "Resolve attempted on non suspended work.";

}  // namespace

// ---- CVExecuteWork ----

bool CVExecuteWork::mbOnPreWork() {
  try {
    item_->mvPreWork();
    return true;
  } catch (const plat::ComError& e) {
    logUnlessCancelled(e, "CVExecuteWork::mbOnPreWork");
    return false;
  }
}

// Only plat::ComError is turned into a state here; any other exception passes on to meRun, which
// ends the work as failed.
int CVExecuteWork::meOnWork(WorkOrder&) {
  try {
    item_->mvRun(*this);
    return WS_Done;
  } catch (const plat::ComError& e) {
    if (e.Error() == E_KESH_CANCELLED_BY_USER) return WS_Cancelled;
    logUnlessCancelled(e, "CVExecuteWork::meOnWork");
    return WS_Failed;
  }
}

HRESULT CVExecuteWork::mhOnPostWork(int) {
  try {
    item_->mvPostWork();
    return S_OK;
  } catch (const plat::ComError& e) {
    logUnlessCancelled(e, "CVExecuteWork::mhOnPostWork");
    return e.Error();
  }
}

// Replaces the order's log in the record with the work's own messages. One lock covers all fields,
// so a status text is never paired with the fraction of another call.
void CVExecuteWork::mvGetData(WorkDataRecord& data) {
  std::lock_guard<std::mutex> hold(dataLock_);
  data.name = name_;
  data.message = message_;
  data.progressText = statusText_;
  data.progress = fraction_;
  data.log = messages_;
}

bool CVExecuteWork::mbLog(const std::string& text) {
  if (mbIsCancelled()) return false;
  std::lock_guard<std::mutex> hold(dataLock_);
  // Logging "a" and then "b" leaves "b" as the message and "a", CR LF, "b", CR LF as the messages.
  message_ = text;
  messages_ += text + "\r\n";
  return true;
}

bool CVExecuteWork::mbSetStatus(const std::string& text, double fraction) {
  if (mbIsCancelled()) return false;
  std::lock_guard<std::mutex> hold(dataLock_);
  statusText_ = text;
  fraction_ = std::clamp(fraction, 0.0, 1.0);
  return true;
}

bool CVExecuteWork::mbAsk(ResolveCmdServer& question) {
  // The resume event is cleared before the question is published: an answer that comes
  // at once is not lost.
  mvBeginSuspend();
  {
    std::lock_guard<std::mutex> hold(resolveLock_);
    question_ = &question;
  }
  const long id = miGetId();
  // Entered only after question_ is set, so a thread that finds the work in the map does not find
  // it still without its question.
  registry_->mvAddSuspendedWork(id, this);
  const bool answered = mbWaitResumed();
  registry_->mvRemoveSuspendedWork(id);
  // The question belongs to the caller and may vanish once this returns. Taking the lock waits for
  // a thread still reading or answering it; one that comes later finds null and is refused.
  std::lock_guard<std::mutex> hold(resolveLock_);
  question_ = nullptr;
  return answered;
}

void CVExecuteWork::mvWriteQuestion(Blob& reply) {
  std::lock_guard<std::mutex> hold(resolveLock_);
  if (!question_) plat::throwComError(E_ZLC_INVALID_OPERATION, kNotSuspended);
  reply << question_->miGetKind();
  question_->mvWriteQuestion(reply);
}

void CVExecuteWork::mvReadAnswer(Blob& request) {
  std::lock_guard<std::mutex> hold(resolveLock_);
  if (!question_) plat::throwComError(E_ZLC_INVALID_OPERATION, kNotSuspended);
  int32_t kind = 0;
  request >> kind;
  // Checked before the answer is read, so a wrong kind leaves the question pending and the work
  // asleep.
  if (kind != question_->miGetKind())
    plat::throwComError(E_INVALIDARG, "The answer does not fit the question of the work.");
  question_->mvReadAnswer(request);
  // Reached only when the answer was read without an exception. Clearing the pointer before the
  // wake-up makes a second answer to the same question fail as not suspended.
  question_ = nullptr;
  mvAnswer(nullptr);
}

// ---- WorkRegistry ----

WorkRegistry::WorkRegistry() : manager_(mpoMakeManager()) {}

WorkRegistry::~WorkRegistry() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    suspended_.clear();
  }
  // Destroying the manager waits for the work threads, and a work woken from mbAsk still calls
  // mvRemoveSuspendedWork. So this must happen while the map and its lock still exist, and without
  // holding that lock, or the wait would never end.
  manager_.reset();
}

std::unique_ptr<WorkManager> WorkRegistry::mpoMakeManager() {
  auto callback = std::make_shared<FinishWorkNotifyCallback>();
  auto manager = std::make_unique<WorkManager>(callback);
  callback->manager = manager.get();
  return manager;
}

WorkManager& WorkRegistry::moGetWorkManager() {
  std::lock_guard<std::mutex> hold(managerLock_);
  return *manager_;
}

void WorkRegistry::mvRenewManagerIfStopped() {
  std::unique_ptr<WorkManager> old;
  {
    std::lock_guard<std::mutex> hold(managerLock_);
    if (!manager_->moGetStopEvent().isSet()) return;
    old = std::move(manager_);
    manager_ = mpoMakeManager();
  }
  // Destroyed outside managerLock_: the destructor waits for the old works, and one that calls
  // moGetWorkManager meanwhile would otherwise block for good.
  old.reset();
}

long WorkRegistry::mlStartWork(std::shared_ptr<CVWorkItem> item, int32_t flags, const std::string& name) {
  auto work = std::make_shared<CVExecuteWork>(this, std::move(item), name);
  int id = 0;
  if (!moGetWorkManager().mbAddWork(work, id, flags))
    plat::throwComError(E_ZLC_INVALID_OPERATION, "Work failed to start. See Corvane log for details.");
  return id;
}

void WorkRegistry::mvGetWorkIDs(int32_t stateMask, std::vector<long>& ids) {
  std::vector<int> found;
  moGetWorkManager().mvGetIds(stateMask, found);
  ids.assign(found.begin(), found.end());
}

void WorkRegistry::mvGetWorkData(long id, WorkDataRecord& data) {
  if (!moGetWorkManager().mbGetData(static_cast<int>(id), data))
    plat::throwComError(E_INVALIDARG, "Tried to get work data for non existing work.");
}

void WorkRegistry::mvCancelWork(long id) {
  if (!moGetWorkManager().mbCancel(static_cast<int>(id)))
    plat::throwComError(E_INVALIDARG, "Tried to cancel non existing work.");
}

bool WorkRegistry::mbDeleteWork(long id) { return moGetWorkManager().mbDeleteWork(static_cast<int>(id)); }

void WorkRegistry::mvAddSuspendedWork(long id, CVExecuteWork* work) {
  std::lock_guard<std::mutex> hold(lock_);
  // A weak reference, so the map does not keep a work alive. It relies on the work being owned by
  // a shared_ptr, as mlStartWork makes it.
  suspended_[id] = work->weak_from_this();
}

void WorkRegistry::mvRemoveSuspendedWork(long id) {
  std::lock_guard<std::mutex> hold(lock_);
  suspended_.erase(id);
}

std::shared_ptr<CVExecuteWork> WorkRegistry::mpoGetSuspendedWork(long id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = suspended_.find(id);
  // An unknown id and an expired work both give null and the same error. The shared_ptr returned
  // keeps the work alive while the caller uses it after the lock is released.
  std::shared_ptr<CVExecuteWork> work = it == suspended_.end() ? nullptr : it->second.lock();
  if (!work) plat::throwComError(E_ZLC_INVALID_OPERATION, kNotSuspended);
  return work;
}

void WorkRegistry::mvGetResolveData(long id, Blob& question) { mpoGetSuspendedWork(id)->mvWriteQuestion(question); }

void WorkRegistry::mvSetResolveData(long id, Blob& answer) { mpoGetSuspendedWork(id)->mvReadAnswer(answer); }

WorkRegistry* gpoGetWorkExecutor() {
  static WorkRegistry* registry = new WorkRegistry();
  return registry;
}

// ---- the vault upgrade and the check jobs ----

namespace {

std::mutex g_upgradeFactoryLock;
std::function<std::shared_ptr<CVWorkItem>(const GUID&)> g_upgradeFactory;

}  // namespace

void gvSetVaultUpgradeFactoryForTests(std::function<std::shared_ptr<CVWorkItem>(const GUID&)> factory) {
  std::lock_guard<std::mutex> hold(g_upgradeFactoryLock);
  g_upgradeFactory = std::move(factory);
}

std::shared_ptr<CVWorkItem> gpoMakeVaultUpgrade(const GUID& vaultId) {
  {
    std::lock_guard<std::mutex> hold(g_upgradeFactoryLock);
    // Called with the lock held, so the factory must not call gvSetVaultUpgradeFactoryForTests
    // itself.
    if (g_upgradeFactory) return g_upgradeFactory(vaultId);
  }
  return gpoMakeCVUpgrade(vaultId);
}
