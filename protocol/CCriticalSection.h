// The critical section and scoped holder of the socket layer, the request connections
// and the archive lock manager. The lock is re-entrant for the thread that holds it.
#pragma once

#include "platform/Sync.h"

namespace utility {

class CCriticalSection {
 public:
  CCriticalSection() = default;
  virtual ~CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void mvLock() { cs_.lock(); }
  void mvUnlock() { cs_.unlock(); }
  bool mbTryLock() { return cs_.try_lock(); }

  // So that std::lock_guard / std::unique_lock work too.
  void lock() { cs_.lock(); }
  void unlock() { cs_.unlock(); }
  bool try_lock() { return cs_.try_lock(); }

 private:
  plat::CriticalSection cs_;
};

// Enters the section when made; leaves it when destroyed if still locked.
class CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection* section) : section_(section) { mvLock(); }
  explicit CSingleLock(CCriticalSection& section) : CSingleLock(&section) {}
  ~CSingleLock() { mvUnlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  void mvLock() {
    if (section_ && !locked_) {
      section_->mvLock();
      locked_ = true;
    }
  }
  void mvUnlock() {
    if (section_ && locked_) {
      locked_ = false;
      section_->mvUnlock();
    }
  }
  bool mbIsLocked() const { return locked_; }

 private:
  CCriticalSection* section_;
  bool locked_ = false;
};

}  // namespace utility
