// A table of keyed holds with a bounded wait: the first taker of a key holds it, later
// takers of the same key wait until it is given back, at most a time-out measured on
// the platform clock (plat::clock(), so tests shorten it with a test clock). Work that
// must happen once per key (the restore of one version) is done by the holder; a
// waiter that gets the key afterwards finds it done.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/Sync.h"

namespace plat {

template <class Key>
class WaitableMap {
 public:
  // Takes the key. True at once when no one holds it; otherwise `waiting` (when set) is
  // called once, and the call waits for the holder to give it back: true once taken,
  // false when `timeoutMs` passed first.
  template <class Waiting>
  bool take(const Key& key, DWORD timeoutMs, Waiting&& waiting) {
    const uint64_t start = clock().monotonicMs();
    bool told = false;
    for (;;) {
      std::shared_ptr<Event> given;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = held_.find(key);
        if (it == held_.end()) {
          held_.emplace(key, std::make_shared<Event>(true));
          return true;
        }
        given = it->second;
      }
      if (!told) {
        told = true;
        waiting();
      }
      const uint64_t spent = clock().monotonicMs() - start;
      if (spent >= timeoutMs) return false;
      if (waitForAnyOnClock({given.get()}, static_cast<DWORD>(timeoutMs - spent)) != WAIT_OBJECT_0) return false;
    }
  }
  bool take(const Key& key, DWORD timeoutMs) {
    return take(key, timeoutMs, [] {});
  }

  // Gives the key back and wakes its waiters; nothing when it is not held.
  void give(const Key& key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    it->second->set();
    held_.erase(it);
  }

  bool held(const Key& key) {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.count(key) != 0;
  }

 private:
  std::mutex lock_;
  std::map<Key, std::shared_ptr<Event>> held_;
};

}  // namespace plat
