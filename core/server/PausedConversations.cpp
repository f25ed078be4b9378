#include "server/PausedConversations.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

PausedConversations::PausedConversations(size_t maxHeld) : maxHeld_(maxHeld == 0 ? 1 : maxHeld) {}

PausedConversations::~PausedConversations() {
  mvStop();
  if (epoll_ >= 0) ::close(epoll_);
  if (peersWake_ >= 0) ::close(peersWake_);
}

bool PausedConversations::mbStart() {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_ || stopping_) return running_;
  try {
    thread_ = plat::ThreadHandle::start([this] { mvRun(); }, 0, "paused");
  } catch (const std::exception&) {
    return false;
  }
  running_ = true;
  // The waits for clients: without their epoll, eventfd or thread those wait on their
  // own threads (mbHoldUntilReadable answers false); the timed pauses go on.
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  peersWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = peersWake_;
  bool peers = epoll_ >= 0 && peersWake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, peersWake_, &wake) == 0;
  if (peers) {
    try {
      peersThread_ = plat::ThreadHandle::start([this] { mvRunPeers(); }, 0, "paused-peers");
    } catch (const std::exception&) {
      peers = false;
    }
  }
  if (!peers && epoll_ >= 0) {
    ::close(epoll_);
    epoll_ = -1;
  }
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
  if (peersWake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(peersWake_, &one, sizeof one);
  }
  if (thread_) thread_->wait(INFINITE);
  if (peersThread_) peersThread_->wait(INFINITE);
  std::vector<Task> drops;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(due_);
    while (!watched_.empty()) drops.push_back(mvTakeWatchedLocked(watched_.begin()->first).drop);
  }
  for (auto& [at, held] : left) held.drop();
  for (Task& drop : drops) drop();
}

bool PausedConversations::mbHoldUntilReadable(int socket, uint32_t ms, size_t bytes, Task resume, Task drop) {
  const uint64_t at = plat::tickCount64() + ms;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (epoll_ < 0 || !running_ || stopping_ || due_.size() + watched_.size() >= maxHeld_ || watched_.count(socket))
      return false;
    earliest = bounds_.empty() || at < bounds_.begin()->first;
    // Readable for epoll once `bytes` have come (the socket's low-water mark; the peer's
    // end or a failure still wakes it), so a client that trickles them wakes nothing
    // until the last one. Set back to one byte when it is handed back. A socket that
    // refuses the mark is handed back at its first byte.
    const int lowWater = static_cast<int>(std::min<size_t>(std::max<size_t>(bytes, 1), INT_MAX));
    ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    // Watched under the lock: its readiness is looked up under it, so it is never seen
    // before its entry is there.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = socket;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &ev) != 0) {
      const int one = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      return false;
    }
    auto bound = bounds_.emplace(at, socket);
    watched_.emplace(socket, Watched{Held{std::move(resume), std::move(drop)}, bound});
  }
  if (earliest) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(peersWake_, &one, sizeof one);
  }
  return true;
}

PausedConversations::Held PausedConversations::mvTakeWatchedLocked(int socket) {
  auto it = watched_.find(socket);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
  const int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  bounds_.erase(it->second.bound);
  Held held = std::move(it->second.held);
  watched_.erase(it);
  return held;
}

void PausedConversations::mvRunPeers() {
  std::vector<epoll_event> events(256);
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      if (!bounds_.empty()) {
        timeout = plat::msUntilTick(bounds_.begin()->first);
      }
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    std::vector<Task> resumes, drops;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        const int socket = events[static_cast<size_t>(i)].data.fd;
        if (socket == peersWake_) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(peersWake_, &count, sizeof count);
          continue;
        }
        if (watched_.count(socket)) resumes.push_back(mvTakeWatchedLocked(socket).resume);
      }
      const uint64_t now = plat::tickCount64();
      while (!bounds_.empty() && bounds_.begin()->first <= now)
        drops.push_back(mvTakeWatchedLocked(bounds_.begin()->second).drop);
    }
    // Outside the lock: a resumed conversation may be held again at once.
    for (Task& resume : resumes) resume();
    for (Task& drop : drops) drop();
  }
}

bool PausedConversations::mbHold(uint32_t ms, Task resume, Task drop) {
  const uint64_t at = plat::clock().monotonicMs() + ms;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ || stopping_ || due_.size() + watched_.size() >= maxHeld_) return false;
    earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, Held{std::move(resume), std::move(drop)});
  }
  if (earliest) wake_.set();
  return true;
}

size_t PausedConversations::muiGetHeld() {
  std::lock_guard<std::mutex> hold(lock_);
  return due_.size() + watched_.size();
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
