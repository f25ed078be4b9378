#include "ArchiveLockManager.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

std::string gzMakeLockKey(const std::string& folderPath, int32_t version) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<uint32_t>(version));
  return folderPath + digits;
}

namespace ExtensiveLock {

ThreadID gulCurrentThreadId() {
  static std::atomic<ThreadID> next{0};
  thread_local const ThreadID id = ++next;
  return id;
}

namespace Details {

int32_t ReentrantLockPolicy::HoldCount(ThreadID thread) const {
  auto it = holders_.find(thread);
  return it == holders_.end() ? 0 : it->second;
}

bool ReentrantLockPolicy::TryEnter(int32_t mode, ThreadID thread) {
  auto it = holders_.find(thread);
  if (it != holders_.end()) {
    if (mode == kLockExclusive && mode_ == kLockShared) {
      // An upgrade is exclusive only when nobody else shares the key.
      if (holders_.size() != 1) return false;
      mode_ = kLockExclusive;
      sharedCount_ = 0;
    }
    ++it->second;
    return true;
  }
  if (mode_ == kLockExclusive) return false;
  if (mode == kLockExclusive) {
    if (mode_ != kLockFree) return false;
  } else {
    ++sharedCount_;
  }
  mode_ = mode;
  holders_.emplace(thread, 1);
  return true;
}

bool ReentrantLockPolicy::Leave(ThreadID thread) {
  auto it = holders_.find(thread);
  if (it == holders_.end()) return false;
  if (--it->second > 0) return true;
  holders_.erase(it);
  if (mode_ == kLockShared) {
    --sharedCount_;
    if (sharedCount_ <= 0) {
      sharedCount_ = 0;
      mode_ = kLockFree;
    }
  } else if (holders_.empty()) {
    mode_ = kLockFree;
  }
  return true;
}

}  // namespace Details

void Locker::GrantWaiters(Entry& entry) {
  while (!entry.queue.empty()) {
    std::shared_ptr<Details::LockRequest> front = entry.queue.front();
    if (!entry.policy.TryEnter(front->mode, front->thread)) break;
    entry.queue.pop_front();
    front->granted = true;
    front->event.notify_all();
  }
}

bool Locker::Acquire(const std::string& key, int32_t mode, DWORD timeoutMs) {
  if (mode != kLockShared && mode != kLockExclusive) plat::throwComError(E_INVALIDARG);
  std::string folded = plat::foldCase(key);
  const ThreadID self = gulCurrentThreadId();

  std::unique_lock<std::mutex> lk(cs_);
  // The folded key moves into a new entry; it is not used past this point.
  Entry& entry = keys_.try_emplace(std::move(folded)).first->second;
  // The holder itself never queues behind others: that would wait for ever. Nor does a
  // request that nobody waits before, when the key is free for it: no request is made.
  if ((entry.policy.Holds(self) || entry.queue.empty()) && entry.policy.TryEnter(mode, self)) return true;
  auto request = std::make_shared<Details::LockRequest>(mode, self);
  if (entry.policy.Holds(self)) {
    // An upgrade that must wait for the other sharers goes first in line.
    entry.queue.push_front(request);
  } else {
    entry.queue.push_back(request);
  }
  GrantWaiters(entry);

  if (!request->granted && timeoutMs != 0) {
    if (timeoutMs == kLockWaitForever) {
      request->event.wait(lk, [&] { return request->granted; });
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      request->event.wait_until(lk, deadline, [&] { return request->granted; });
    }
  }
  if (request->granted) return true;

  // Not granted: take the request out; it may have held others back. The entry is still
  // there: an entry with a request in its queue is never erased.
  auto it = keys_.find(plat::foldCase(key));
  if (it != keys_.end()) {
    auto& queue = it->second.queue;
    for (auto q = queue.begin(); q != queue.end(); ++q) {
      if (*q == request) {
        queue.erase(q);
        break;
      }
    }
    GrantWaiters(it->second);
    if (it->second.policy.IsFree() && it->second.queue.empty()) keys_.erase(it);
  }
  return false;
}

void Locker::Release(const std::string& key, ThreadID thread) {
  const std::string folded = plat::foldCase(key);
  std::lock_guard<std::mutex> lk(cs_);
  auto it = keys_.find(folded);
  if (it == keys_.end()) return;
  it->second.policy.Leave(thread);
  GrantWaiters(it->second);
  if (it->second.policy.IsFree() && it->second.queue.empty()) keys_.erase(it);
}

size_t Locker::KeyCount() const {
  std::lock_guard<std::mutex> lk(cs_);
  return keys_.size();
}

int32_t Locker::ModeOf(const std::string& key) const {
  std::lock_guard<std::mutex> lk(cs_);
  auto it = keys_.find(plat::foldCase(key));
  return it == keys_.end() ? kLockFree : it->second.policy.Mode();
}

size_t Locker::QueueLength(const std::string& key) const {
  std::lock_guard<std::mutex> lk(cs_);
  auto it = keys_.find(plat::foldCase(key));
  return it == keys_.end() ? 0 : it->second.queue.size();
}

Lock::Lock(Locker& locker, const std::string& key, int32_t mode, DWORD timeoutMs)
    : locker_(locker), key_(key), mode_(mode), owner_(gulCurrentThreadId()) {
  if (!locker_.Acquire(key_, mode_, timeoutMs)) plat::throwComError(E_ZLC_CANT_LOCK_ARCHIVE);
  held_ = true;
}

Lock::~Lock() { Release(); }

void Lock::Release() {
  if (!held_) return;
  held_ = false;
  locker_.Release(key_, owner_);
}

}  // namespace ExtensiveLock

ArchiveLockManager& ArchiveLockManager::Instance() {
  static ArchiveLockManager manager;
  return manager;
}

LockHandle ArchiveLockManager::Acquire(const std::string& key, int32_t mode, DWORD timeoutMs) {
  return std::make_shared<ExtensiveLock::Lock>(locker_, key, mode, timeoutMs);
}
