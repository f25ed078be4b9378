// Test support: a clock that stands still until the test moves it. Every time-out that
// the code under test takes through plat::waitForAnyOnClock (or
// plat::waitForAnyOrReadableOnClock) ends when the test has advanced the clock past it,
// so schedules of hours or days run without waiting; the events (and the descriptor) of
// such a wait still end it at once. Install it with plat::setClock before the
// code under test runs and remove it (setClock(nullptr)) after that code has stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <vector>

#include "platform/Sync.h"

namespace plat::testing {

// A local time of the machine's zone as nanoseconds since 1970, for a fake clock's start.
inline int64_t localTimeNs(int year, int month, int day, int hour, int minute, int second) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local)) * 1000000000;
}

class FakeClock : public plat::Clock {
 public:
  // `realtimeNs`: the wall-clock time at the start, nanoseconds since 1970 (UTC).
  explicit FakeClock(int64_t realtimeNs = 0, uint64_t monotonicMs = 1000000)
      : realtimeNs_(realtimeNs), monotonicMs_(monotonicMs) {}

  uint64_t monotonicMs() override {
    std::lock_guard<std::mutex> hold(m_);
    return monotonicMs_;
  }
  int64_t realtimeNs() override {
    std::lock_guard<std::mutex> hold(m_);
    return realtimeNs_;
  }

  DWORD waitForAny(const std::vector<plat::Event*>& events, DWORD milliseconds) override {
    return wait(events, -1, milliseconds);
  }
  DWORD waitForAnyOrReadable(const std::vector<plat::Event*>& events, int fd, DWORD milliseconds) override {
    return wait(events, fd, milliseconds);
  }

  // Moves both clocks forward; waits whose deadline is reached end with WAIT_TIMEOUT.
  void advanceMs(uint64_t ms) {
    std::lock_guard<std::mutex> hold(m_);
    monotonicMs_ += ms;
    realtimeNs_ += static_cast<int64_t>(ms) * 1000000;
    for (Pending& p : pending_)
      if (!p.forever && p.deadline <= monotonicMs_) p.timer->set();
  }

  // How many waits have begun so far (each wait counts once when it starts).
  uint64_t waitsStarted() {
    std::lock_guard<std::mutex> hold(m_);
    return waitsStarted_;
  }
  // Blocks until at least `count` waits have begun and one of them is still waiting:
  // the code under test has come to rest. False only when that never happens (a fault
  // of the code under test; the bound keeps such a test from hanging).
  bool awaitWaits(uint64_t count) {
    std::unique_lock<std::mutex> hold(m_);
    return changed_.wait_for(hold, std::chrono::seconds(60),
                             [&] { return waitsStarted_ >= count && !pending_.empty(); });
  }
  // The time-out of the wait that is in progress, in ms from now; INFINITE when it has
  // none, and 0 when nothing waits.
  DWORD pendingTimeoutMs() {
    std::lock_guard<std::mutex> hold(m_);
    if (pending_.empty()) return 0;
    const Pending& p = pending_.back();
    return p.forever ? INFINITE : static_cast<DWORD>(p.deadline > monotonicMs_ ? p.deadline - monotonicMs_ : 0);
  }

 private:
  // A wait for the events (and the descriptor `fd` unless it is negative) with its
  // time-out on this clock.
  DWORD wait(const std::vector<plat::Event*>& events, int fd, DWORD milliseconds) {
    if (milliseconds == 0) return fd < 0 ? plat::waitForAny(events, 0) : plat::waitForAnyOrReadable(events, fd, 0);
    plat::Event timer(true);
    std::list<Pending>::iterator mine;
    {
      std::lock_guard<std::mutex> hold(m_);
      const bool forever = milliseconds == INFINITE;
      mine = pending_.insert(pending_.end(), Pending{forever ? 0 : monotonicMs_ + milliseconds, forever, &timer});
      ++waitsStarted_;
      changed_.notify_all();
    }
    std::vector<plat::Event*> all = events;
    all.push_back(&timer);
    const DWORD r = fd < 0 ? plat::waitForAny(all, INFINITE) : plat::waitForAnyOrReadable(all, fd, INFINITE);
    {
      std::lock_guard<std::mutex> hold(m_);
      pending_.erase(mine);
    }
    if (r == WAIT_OBJECT_0 + events.size()) return WAIT_TIMEOUT;
    return r == WAIT_OBJECT_0 + all.size() ? WAIT_OBJECT_0 + static_cast<DWORD>(events.size()) : r;
  }

  struct Pending {
    uint64_t deadline;
    bool forever;
    plat::Event* timer;
  };
  std::mutex m_;
  std::condition_variable changed_;
  int64_t realtimeNs_;
  uint64_t monotonicMs_;
  uint64_t waitsStarted_ = 0;
  std::list<Pending> pending_;
};

// Installs a clock (plat::setClock) while it lives and puts the system clock back at its
// end, also when an assertion ends the case early (a clock left installed would be read
// after its end by every later case of the program).
class ClockInstalled {
 public:
  explicit ClockInstalled(plat::Clock& clock) { plat::setClock(&clock); }
  ~ClockInstalled() { plat::setClock(nullptr); }
  ClockInstalled(const ClockInstalled&) = delete;
  ClockInstalled& operator=(const ClockInstalled&) = delete;
};

}  // namespace plat::testing
