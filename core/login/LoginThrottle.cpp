#include "login/LoginThrottle.h"

#include <memory>

#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

std::mutex waitHookLock;
std::shared_ptr<LoginThrottle::WaitHook> waitHook;

}  // namespace

void LoginThrottle::gvSetWaitHook(WaitHook hook) {
  std::lock_guard hold(waitHookLock);
  waitHook = hook ? std::make_shared<WaitHook>(std::move(hook)) : nullptr;
}

LoginThrottle& LoginThrottle::instance() {
  static LoginThrottle* table = new LoginThrottle();  // lives until the process ends
  return *table;
}

DWORD LoginThrottle::mdwRecord(const std::string& userName, HRESULT result) {
  if (result != E_KESH_LOGIN_FAILED && result < 0) return 0;  // other failures count nothing
  const std::string name = plat::toLower(userName);
  std::lock_guard hold(lock_);
  auto it = counts_.find(name);
  if (result >= 0) {
    if (it != counts_.end()) {
      ages_.erase(it->second.age);
      counts_.erase(it);
    }
    return 0;
  }
  if (it == counts_.end()) {
    if (counts_.size() >= capacity_) {
      counts_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(name);
    counts_.emplace(name, Entry{1, ages_.begin()});
    return 0;
  }
  ages_.splice(ages_.begin(), ages_, it->second.age);
  if (it->second.count < 2) {
    ++it->second.count;
    return 0;
  }
  it->second.count = 0;
  return kDelayMs;
}

void LoginThrottle::mvThrottle(const std::string& userName, HRESULT result) {
  const DWORD delay = mdwRecord(userName, result);
  if (!delay) return;
  std::shared_ptr<WaitHook> hook;
  {
    std::lock_guard hold(waitHookLock);
    hook = waitHook;
  }
  if (hook) (*hook)(userName, delay);
  else plat::sleepMs(delay);
}

size_t LoginThrottle::muiGetSize() {
  std::lock_guard hold(lock_);
  return counts_.size();
}

void LoginThrottle::mvForget() {
  std::lock_guard hold(lock_);
  counts_.clear();
  ages_.clear();
}
