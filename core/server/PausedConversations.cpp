#include "server/PausedConversations.h"

#include <vector>

PausedConversations::PausedConversations(size_t maxHeld) : maxHeld_(maxHeld == 0 ? 1 : maxHeld) {}

PausedConversations::~PausedConversations() { mvStop(); }

bool PausedConversations::mbStart() {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_ || stopping_) return running_;
  try {
    thread_ = plat::ThreadHandle::start([this] { mvRun(); }, 0, "paused");
  } catch (const std::exception&) {
    return false;
  }
  running_ = true;
  return true;
}

void PausedConversations::mvStop() {
  std::multimap<uint64_t, Held> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.set();
  if (thread_) thread_->wait(INFINITE);
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(due_);
  }
  for (auto& [at, held] : left) held.drop();
}

bool PausedConversations::mbHold(uint32_t ms, Task resume, Task drop) {
  const uint64_t at = plat::clock().monotonicMs() + ms;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ || stopping_ || due_.size() >= maxHeld_) return false;
    earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, Held{std::move(resume), std::move(drop)});
  }
  if (earliest) wake_.set();
  return true;
}

size_t PausedConversations::muiGetHeld() {
  std::lock_guard<std::mutex> hold(lock_);
  return due_.size();
}

void PausedConversations::mvRun() {
  for (;;) {
    std::vector<Task> ready;
    uint64_t sleep = INFINITE;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      const uint64_t now = plat::clock().monotonicMs();
      while (!due_.empty() && due_.begin()->first <= now) {
        ready.push_back(std::move(due_.begin()->second.resume));
        due_.erase(due_.begin());
      }
      if (!due_.empty()) sleep = due_.begin()->first - now;
    }
    // Outside the lock: a resumed conversation may pause again at once.
    for (Task& resume : ready) resume();
    if (!ready.empty()) continue;
    // Nothing held: a wait without a time-out has no time to be counted on the platform
    // clock, and a test that drives that clock counts only the waits that time out.
    if (sleep >= INFINITE)
      plat::waitForAny({&wake_}, INFINITE);
    else
      plat::waitForAnyOnClock({&wake_}, static_cast<DWORD>(sleep));
  }
}
