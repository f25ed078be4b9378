// Events, waits, the re-entrant critical section, threads that can be waited for,
// the 32-bit tick count and a clock that tests can replace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace plat {

// A Windows-style event: manual reset (stays set until reset, wakes every waiter) or
// auto reset (a successful wait consumes it, waking one waiter). A set of an auto-reset
// event wakes only the waiter that began waiting last (its thread is the likeliest to be
// warm, and a pool of idle threads waiting for work is not woken whole for one task);
// a waiter woken so that takes another of its events instead hands the wake on.
class Event {
 public:
  explicit Event(bool manualReset, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT. 0 polls; INFINITE waits for ever.
  DWORD wait(DWORD milliseconds);
  bool isSet() const;

  struct Waiter;

 private:
  friend DWORD waitForAny(const std::vector<Event*>&, DWORD);
  friend DWORD waitForAll(const std::vector<Event*>&, DWORD);
  friend DWORD waitForAnyOrReadable(const std::vector<Event*>&, int, DWORD);
  // Wakes the waiters a set concerns (above); the events' lock is held.
  void wakeWaiters();
  // After a wait ended on `taken` (none: -1): wakes a waiter of each other auto-reset
  // event of the wait that is still set, which this waiter may have been woken for.
  static void handOn(const std::vector<Event*>& events, int taken);
  // The index of the first of `events` that is set, -1 when none is (eventMutex held).
  static int firstSet(const std::vector<Event*>& events);
  bool manual_;
  bool signaled_;
  std::vector<Waiter*> waiters_;
};

// Waits until one of the events is set: WAIT_OBJECT_0 + the lowest index that is set
// (only that event is consumed when it is an auto-reset one), or WAIT_TIMEOUT.
DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds);
// waitForAny that also ends when the descriptor `fd` is readable (or has an error or
// hang-up to report): WAIT_OBJECT_0 + events.size() then. An event set at the same
// moment wins (a stop is seen before more input). The descriptor is polled together
// with the events in one sleep, so that a thread that waits for input and for its stop
// needs no second thread to turn the one into the other; nothing is read from it.
DWORD waitForAnyOrReadable(const std::vector<Event*>& events, int fd, DWORD milliseconds);
// Waits until every event is set at once (auto-reset events are consumed together).
DWORD waitForAll(const std::vector<Event*>& events, DWORD milliseconds);

// A re-entrant lock (a Windows critical section).
class CriticalSection {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// A started thread that can be waited for with a time-out. The body runs on a thread
// of its own; the handle may be dropped before the body ends (the thread goes on).
class ThreadHandle {
 public:
  // Starts the thread; a stack size of 0 takes the system's default. Throws
  // std::system_error when the thread cannot be started.
  static std::shared_ptr<ThreadHandle> start(std::function<void()> body, size_t stackSize = 0,
                                             const std::string& name = {});
  ~ThreadHandle();
  // WAIT_OBJECT_0 once the body has returned, or WAIT_TIMEOUT.
  DWORD wait(DWORD milliseconds);
  bool finished() const;
  // How the body ended, once finished(): S_OK when it returned, else the failure code of
  // the exception it let out, which was logged under the thread's name
  // (platform/Boundary.h). S_FALSE while it runs.
  HRESULT result() const;
  // The thread's id as gettid() gives it (for logs).
  long id() const { return tid_; }

  struct State;

 private:
  ThreadHandle();
  std::shared_ptr<State> state_;
  long tid_ = 0;
};

// The clock that every time-out, tick count and "now" of the system reads.
// Tests replace it; the default reads CLOCK_MONOTONIC and CLOCK_REALTIME.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic clock.
  virtual uint64_t monotonicMs() = 0;
  // Nanoseconds since 1970-01-01 UTC.
  virtual int64_t realtimeNs() = 0;
  // Waits for one of the events with a time-out measured on this clock; the result is
  // waitForAny's. The system clock waits in real time; a test clock ends the wait when
  // its own time passes the deadline, so waits of minutes or days cost no real time.
  virtual DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds);
  // The same for waitForAnyOrReadable: the descriptor ends the wait at once, the time-out
  // is measured on this clock.
  virtual DWORD waitForAnyOrReadable(const std::vector<Event*>& events, int fd, DWORD milliseconds);
};
Clock& clock();
// Replaces the clock (null restores the system clock). Not thread-safe against readers:
// set it before the code under test runs.
void setClock(Clock* c);
// waitForAny with the time-out on the current clock (schedules and other waits that
// tests shorten with a test clock).
DWORD waitForAnyOnClock(const std::vector<Event*>& events, DWORD milliseconds);
DWORD waitForAnyOrReadableOnClock(const std::vector<Event*>& events, int fd, DWORD milliseconds);

// Milliseconds since start, wrapping after 49.7 days (GetTickCount).
uint32_t tickCount();
uint64_t tickCount64();
// The milliseconds from now (tickCount64) to `deadline` on that clock, as a poll or
// epoll timeout: 0 once it has passed, at most INT_MAX.
int msUntilTick(uint64_t deadline);
void sleepMs(DWORD milliseconds);

}  // namespace plat

inline DWORD GetTickCount() { return plat::tickCount(); }
inline void Sleep(DWORD ms) { plat::sleepMs(ms); }
