/*
 * Keeps one process-wide hook behind a mutex; faultPoint calls a copy after unlocking, so a hook
 * may itself call setFaultHook.
 */
#include "FaultHooks.h"

#include <mutex>

namespace querrow::detail {
namespace {
std::mutex hookLock;
FaultHook installed;
}  // namespace

void setFaultHook(FaultHook hook) {
  std::lock_guard g(hookLock);
  installed = std::move(hook);
}

void faultPoint(const std::string& point) {
  FaultHook hook;
  {
    std::lock_guard g(hookLock);
    hook = installed;
  }
  if (hook) hook(point);
}

}  // namespace querrow::detail
