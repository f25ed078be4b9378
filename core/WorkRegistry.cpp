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
