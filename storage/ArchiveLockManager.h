// Process-wide named locks of the archive storage: shared or exclusive, re-entrant
// for the thread that holds them, granted in arrival order, with a time-out.
//
// A lock key is a document folder path followed by a version number ("%s%08x",
// gzMakeLockKey); version 0 stands for the whole document and its index. Keys are
// compared without regard to case.
//
// Rules beyond plain first-come first-served:
//  - a thread that already holds a key gets it again at once, whatever waits in the
//    queue (a waiting request must never wait for its own thread);
//  - a thread that holds a key shared and asks for it exclusively gets it at once when
//    it is the only holder (the key becomes exclusive); while other threads still hold
//    it shared it waits (up to its time-out) until they have left;
//  - a key stays exclusive until its exclusive holder has released every hold.
// A lock is released for the thread that took it, whichever thread drops the last
// handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Types.h"

// Modes of a lock request.
inline constexpr int32_t kLockFree = 0;
inline constexpr int32_t kLockShared = 1;
inline constexpr int32_t kLockExclusive = 2;

// Waits for ever (any other time-out is in milliseconds; 0 only looks).
inline constexpr DWORD kLockWaitForever = 0xFFFFFFFFu;

// The key of a version's lock: the folder path followed by the version as eight
// lower-case hexadecimal digits.
std::string gzMakeLockKey(const std::string& folderPath, int32_t version);

namespace ExtensiveLock {

// The id of the calling thread: unique for the life of the process (never reused).
using ThreadID = uint32_t;
ThreadID gulCurrentThreadId();

namespace Details {

// The state of one key.
class ReentrantLockPolicy {
 public:
  // Grants the request of the thread or refuses it (no state changes when refused).
  bool TryEnter(int32_t mode, ThreadID thread);
  // One hold of the thread ends; false when the thread held nothing.
  bool Leave(ThreadID thread);

  int32_t Mode() const { return mode_; }
  int32_t SharedCount() const { return sharedCount_; }
  bool IsFree() const { return mode_ == kLockFree; }
  bool Holds(ThreadID thread) const { return holders_.count(thread) != 0; }
  // Number of holds of the thread (0 when it holds nothing).
  int32_t HoldCount(ThreadID thread) const;

 private:
  int32_t mode_ = kLockFree;
  int32_t sharedCount_ = 0;
  std::map<ThreadID, int32_t> holders_;
};

// One waiting request. Granting sets the flag and wakes the waiter.
struct LockRequest {
  LockRequest(int32_t m, ThreadID t) : mode(m), thread(t) {}
  int32_t mode;
  ThreadID thread;
  bool granted = false;
  std::condition_variable event;
};

}  // namespace Details

// Keeps the keys of one manager.
class Locker {
 public:
  Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Waits up to the time-out for the key in the mode (kLockShared or kLockExclusive);
  // true when granted. A request that is not granted leaves no trace in the queue.
  bool Acquire(const std::string& key, int32_t mode, DWORD timeoutMs);
  // Ends one hold of the key by the given thread (by default the calling thread) and
  // grants the waiters that can now go.
  void Release(const std::string& key, ThreadID thread = gulCurrentThreadId());

  // For tests and diagnostics: the number of keys with an entry, and the state of a key.
  size_t KeyCount() const;
  int32_t ModeOf(const std::string& key) const;
  size_t QueueLength(const std::string& key) const;

 private:
  struct Entry {
    Details::ReentrantLockPolicy policy;
    // A list: an entry with nobody waiting holds no allocation of its queue.
    std::list<std::shared_ptr<Details::LockRequest>> queue;
  };
  void GrantWaiters(Entry& entry);

  mutable std::mutex cs_;
  // By the case-folded key.
  std::map<std::string, Entry> keys_;
};

// One granted lock; releases its key (for the thread that took it) when destroyed.
class Lock {
 public:
  // Acquires; throws E_ZLC_CANT_LOCK_ARCHIVE (no text) when not granted in time.
  Lock(Locker& locker, const std::string& key, int32_t mode, DWORD timeoutMs);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const std::string& Key() const { return key_; }
  int32_t Mode() const { return mode_; }
  bool Held() const { return held_; }
  // Releases now (the destructor then does nothing).
  void Release();

 private:
  Locker& locker_;
  std::string key_;
  int32_t mode_;
  ThreadID owner_;
  bool held_ = false;
};

}  // namespace ExtensiveLock

// A lock handle: the key is released when the last handle goes away.
using LockHandle = std::shared_ptr<ExtensiveLock::Lock>;

class LockManager {
 public:
  virtual ~LockManager() = default;
  // Throws E_ZLC_CANT_LOCK_ARCHIVE (no text) when the lock is not granted in time.
  virtual LockHandle Acquire(const std::string& key, int32_t mode, DWORD timeoutMs) = 0;
};

class ArchiveLockManager : public LockManager {
 public:
  // The one manager of the process, made on first use.
  static ArchiveLockManager& Instance();

  ArchiveLockManager() = default;
  LockHandle Acquire(const std::string& key, int32_t mode, DWORD timeoutMs) override;
  ExtensiveLock::Locker& GetLocker() { return locker_; }

 private:
  ExtensiveLock::Locker locker_;
};
