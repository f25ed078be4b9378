#include "requests/WaitHandler.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "CWinSocket.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"

namespace {
constexpr uint64_t kInterval = 5000;
constexpr uint64_t kNotSet = UINT64_MAX;
}  // namespace

WaitHandler* gpoGetWaitHandler() {
  static WaitHandler* instance = new WaitHandler();
  return instance;
}

// The timer is made here, or by the first registration when the system had no
// descriptor left then: the handler is made at a conversation's end too, where a failure
// has no request to report it to.
WaitHandler::WaitHandler() : Thread(false), timerDue_(kNotSet) {
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

WaitHandler::~WaitHandler() {
  mvStop(1000);
  // A thread that has not ended may still read the timer: its descriptor stays open.
  if (timer_ >= 0 && mdwWait(0) == WAIT_OBJECT_0) ::close(timer_);
}

void WaitHandler::mvSetTimer(uint64_t due, uint64_t now) {
  itimerspec spec{};
  timerAtOnce_ = false;
  if (due != kNotSet) {
    const uint64_t ms = due > now ? due - now : 0;
    if (ms == 0) {
      spec.it_value.tv_nsec = 1;  // at once (a zero time clears the timer)
      timerAtOnce_ = true;
    } else {
      spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
      spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    }
  }
  // Setting the timer also drops an expiry not yet read, so a cleared timer wakes no one.
  if (timer_ < 0) return;  // no registration was ever taken: nothing to wake
  if (::timerfd_settime(timer_, 0, &spec, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  timerDue_.store(due);
}

WaitHandler::Shard& WaitHandler::mrShardOf(const CWinSocket* socket) {
  // Sockets are objects of at least 64 bytes: the low bits of their addresses say little.
  const auto bits = reinterpret_cast<uintptr_t>(socket);
  return shards_[((bits >> 6) ^ (bits >> 12)) % kShards];
}

void WaitHandler::mvStartOnce() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(timerLock_);
  if (started_.load()) return;
  if (timer_ < 0) {
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  if (!mbIsRunning()) mvStart(128 * 1024);  // after the timer: the thread reads it
  started_.store(true, std::memory_order_release);
}

void WaitHandler::mvAdd(CWinSocket* socket) {
  mvStartOnce();
  Shard& shard = mrShardOf(socket);
  const uint64_t now = plat::tickCount64();
  {
    std::lock_guard<utility::CCriticalSection> hold(shard.lock);
    if (shard.current == socket) return;
    for (const Entry& e : shard.waiting)
      if (e.socket == socket) return;
    for (const Entry& e : shard.failed)
      if (e.socket == socket) return;
    if (shard.spare.empty()) {
      shard.waiting.push_back(Entry{socket, 0, now});
    } else {
      shard.spare.front() = Entry{socket, 0, now};
      shard.waiting.splice(shard.waiting.end(), shard.spare, shard.spare.begin());
    }
    ++waitingCount_;  // before the timer is read: see mvQuiet
  }
  // This entry's word is due at `due`; the timer fires no later than that. A timer set
  // no later and not yet due needs nothing (the common case: no lock, no system call).
  // One already due and not yet fired means the oldest word is due now (a test clock
  // moved on): it is set to fire at once.
  const uint64_t due = now + kInterval;
  const uint64_t armed = timerDue_.load();
  if (armed != kNotSet && armed <= due && armed > now) return;
  std::lock_guard<std::mutex> hold(timerLock_);
  const uint64_t set = timerDue_.load();
  if (set == kNotSet || due < set)
    mvSetTimer(due, now);
  else if (set <= now && !timerAtOnce_)
    mvSetTimer(set, now);
}

void WaitHandler::Shard::mvSpare(std::list<Entry>& from, std::list<Entry>::iterator it) {
  if (spare.size() < kSpareEntries)
    spare.splice(spare.begin(), from, it);
  else
    from.erase(it);
}

void WaitHandler::mvRemove(CWinSocket* socket) {
  Shard& shard = mrShardOf(socket);
  for (;;) {
    {
      std::lock_guard<utility::CCriticalSection> hold(shard.lock);
      if (shard.current != socket) {
        for (auto it = shard.waiting.begin(); it != shard.waiting.end(); ++it) {
          if (it->socket == socket) {
            shard.mvSpare(shard.waiting, it);
            --waitingCount_;
            return;  // the timer stays: the next registration or the thread's look sets it
          }
        }
        for (auto it = shard.failed.begin(); it != shard.failed.end(); ++it) {
          if (it->socket == socket) {
            shard.mvSpare(shard.failed, it);
            break;
          }
        }
        return;
      }
    }
    dispatchDone_.wait(1000);
  }
}

void WaitHandler::mvQuiet() {
  if (waitingCount_.load() != 0) return;
  std::lock_guard<std::mutex> hold(timerLock_);
  if (timerDue_.load() == kNotSet || stop_.wait(0) == WAIT_OBJECT_0) return;
  // Cleared first, then the count read again: a registration counts itself before it
  // reads the timer, so either it sees the timer cleared (and sets it, after this lock)
  // or this sees its count (and sets the timer for it).
  timerDue_.store(kNotSet);
  if (waitingCount_.load() == 0)
    mvSetTimer(kNotSet, 0);
  else
    mvSetTimer(plat::tickCount64() + kInterval, plat::tickCount64());
}

void WaitHandler::mvStop(DWORD milliseconds) {
  stop_.set();
  {
    std::lock_guard<std::mutex> hold(timerLock_);
    mvSetTimer(0, 0);  // wakes the thread, which sees the stop
  }
  mdwWait(milliseconds);
}

bool WaitHandler::mbFindOldest(CWinSocket*& socket, uint64_t& time) {
  bool found = false;
  for (Shard& shard : shards_) {
    std::lock_guard<utility::CCriticalSection> hold(shard.lock);
    for (const Entry& e : shard.waiting) {
      if (!found || e.time < time) {
        socket = e.socket;
        time = e.time;
        found = true;
      }
    }
  }
  return found;
}

bool WaitHandler::mbLook() {
  CWinSocket* socket = nullptr;
  uint64_t time = 0;
  const bool found = mbFindOldest(socket, time);
  const uint64_t now = plat::tickCount64();
  if (found && time + kInterval <= now) return true;
  std::lock_guard<std::mutex> hold(timerLock_);
  if (found) {
    mvSetTimer(time + kInterval, now);
    return false;
  }
  // Nothing waits: the timer has fired and is not set again; a registration sets it.
  // Cleared first, then the count read again, as in mvQuiet: one registered since the
  // look gets a timer either way.
  timerDue_.store(kNotSet);
  if (waitingCount_.load() == 0)
    mvSetTimer(kNotSet, now);
  else
    mvSetTimer(now + kInterval, now);
  return false;
}

void WaitHandler::mvDispatch() {
  CWinSocket* oldest = nullptr;
  uint64_t time = 0;
  if (!mbFindOldest(oldest, time)) return;
  Shard& shard = mrShardOf(oldest);
  Entry entry;
  {
    std::lock_guard<utility::CCriticalSection> hold(shard.lock);
    auto it = shard.waiting.begin();
    while (it != shard.waiting.end() && it->socket != oldest) ++it;
    // Removed, or given a word, since the look: the next look finds what is due.
    if (it == shard.waiting.end() || it->time + kInterval > plat::tickCount64()) return;
    entry = *it;
    shard.current = entry.socket;
    shard.waiting.erase(it);
  }
  auto done = [&](bool failed) {
    std::lock_guard<utility::CCriticalSection> hold(shard.lock);
    if (failed) {
      shard.failed.push_back(entry);
      --waitingCount_;
    } else {
      shard.waiting.push_back(entry);
    }
    shard.current = nullptr;
    dispatchDone_.set();
  };
  try {
    int32_t word = E_ZLC_WAIT;
    uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                        static_cast<uint8_t>(word >> 24)};
    entry.socket->miWrite(bytes, 4, 1);
    entry.time = plat::tickCount64();
    done(false);
  } catch (const CWinSocketException& e) {
    entry.result = e.mhGetCode();
    done(true);
  } catch (const std::exception&) {
    entry.result = E_ZLC_UNKNOWN_ERROR;
    done(true);
  }
}

uint32_t WaitHandler::mdwRun() {
  for (;;) {
    try {
      if (stop_.wait(0) == WAIT_OBJECT_0) return 0;
      if (mbLook()) {
        mvDispatch();
        continue;
      }
      uint64_t expiries = 0;
      if (::read(timer_, &expiries, sizeof expiries) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "read of the keep-waiting timer");
    } catch (const std::exception&) {
      gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.", "WaitHandler::mdwRun", 0);
      dispatchDone_.reset();
      plat::sleepMs(1000);  // a failing timer is not read in a busy loop
    }
  }
}
