// The critical-section lock and its scoped holder that every deliverable uses.
#pragma once

#include "platform/Sync.h"

class MyCriticalSection {
 public:
  MyCriticalSection() = default;
  virtual ~MyCriticalSection() = default;
  MyCriticalSection(const MyCriticalSection&) = delete;
  MyCriticalSection& operator=(const MyCriticalSection&) = delete;

  void lock() { cs_.lock(); }
  void unlock() { cs_.unlock(); }
  bool try_lock() { return cs_.try_lock(); }

 private:
  plat::CriticalSection cs_;
};

// Enters the critical section for the life of the holder. Re-entrant for the owning thread.
class MySingleLock {
 public:
  explicit MySingleLock(MyCriticalSection& cs) : cs_(&cs) { cs_->lock(); }
  virtual ~MySingleLock() {
    if (cs_) cs_->unlock();
  }
  MySingleLock(const MySingleLock&) = delete;
  MySingleLock& operator=(const MySingleLock&) = delete;

 private:
  MyCriticalSection* cs_;
};
