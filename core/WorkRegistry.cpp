#include "WorkRegistry.h"

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

long WorkRegistry::mlStartWork(std::shared_ptr<CVWorkItem> item, int32_t, const std::string& title) {
  std::lock_guard<std::mutex> hold(lock_);
  long id = nextId_++;
  try {
    threads_.push_back(plat::ThreadHandle::start(
        [item, this] {
          std::lock_guard<std::mutex> dispatching(manager_.lock_);
          item->mvRun();
        },
        0, title.empty() ? "work" : title));
  } catch (const std::exception&) {
    plat::throwComError(E_ZLC_INVALID_OPERATION, "Work failed to start. See Corvane log for details.");
  }
  return id;
}

bool WorkRegistry::mbWaitAll(DWORD milliseconds) {
  std::vector<std::shared_ptr<plat::ThreadHandle>> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    threads = threads_;
  }
  for (auto& t : threads)
    if (t->wait(milliseconds) != WAIT_OBJECT_0) return false;
  return true;
}

WorkRegistry* gpoGetWorkExecutor() {
  static WorkRegistry* registry = new WorkRegistry();
  return registry;
}

void WorkRegistry::mvGetWorkIDs(int32_t, std::vector<long>& ids) { ids.clear(); }

void WorkRegistry::mvGetWorkData(long, WorkDataRecord&) {
  plat::throwComError(E_INVALIDARG, "Tried to get work data for non existing work.");
}

void WorkRegistry::mvCancelWork(long) { plat::throwComError(E_INVALIDARG, "Tried to cancel non existing work."); }

bool WorkRegistry::mbDeleteWork(long) { return false; }

void WorkRegistry::mvGetResolveData(long, Blob&) {
  plat::throwComError(E_ZLC_INVALID_OPERATION, "Resolve attempted on non suspended work.");
}

void WorkRegistry::mvSetResolveData(long, Blob&) {
  plat::throwComError(E_ZLC_INVALID_OPERATION, "Resolve attempted on non suspended work.");
}

std::shared_ptr<CVWorkItem> gpoMakeVaultUpgrade(const GUID&) {
  plat::throwComError(E_NOTIMPL, "Upgrading a vault is not available on this server yet.");
}

void gvRunCheckJob(int, VaultDbInfo&, const std::vector<std::string>&, bool, CWinSocket&) {
  plat::throwComError(E_NOTIMPL, "The check and repair jobs are not available on this server yet.");
}
