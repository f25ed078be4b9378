// A stop that stays given: once set, nothing clears it, so every transfer, queue and
// wait that watches it sees it, however many there are and in whatever order they look.
// Held by shared ownership: a download job that outlives the controller that made it
// still watches a valid signal.
#pragma once

#include <atomic>

#include "platform/Sync.h"

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void set() {
    flag_.store(true, std::memory_order_release);
    event_.set();
  }
  bool isSet() const { return flag_.load(std::memory_order_acquire); }
  // A manual-reset event that is set with the flag: wait on it beside other events.
  // Never reset it.
  plat::Event* event() { return &event_; }

 private:
  std::atomic<bool> flag_{false};
  plat::Event event_{true, false};
};
