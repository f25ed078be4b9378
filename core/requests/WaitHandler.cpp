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
  timerDue_ = due;
}

void WaitHandler::mvAdd(CWinSocket* socket) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  if (timer_ < 0) {
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  if (!mbIsRunning()) mvStart(128 * 1024);  // after the timer: the thread reads it
  for (const Entry& e : waiting_)
    if (e.socket == socket) return;
  for (const Entry& e : failed_)
    if (e.socket == socket) return;
  if (current_.socket == socket) return;
  const uint64_t now = plat::tickCount64();
  if (spare_.empty()) {
    waiting_.push_back(Entry{socket, 0, now});
  } else {
    spare_.front() = Entry{socket, 0, now};
    waiting_.splice(waiting_.end(), spare_, spare_.begin());
  }
  // The oldest entry's word is due first; the timer fires no later than that.
  const uint64_t due = mpFindOldest()->time + kInterval;
  if (timerDue_ == kNotSet || due < timerDue_ || (due <= now && !timerAtOnce_)) mvSetTimer(due, now);
}

void WaitHandler::mvSpare(std::list<Entry>& from, std::list<Entry>::iterator it) {
  if (spare_.size() < kSpareEntries)
    spare_.splice(spare_.begin(), from, it);
  else
    from.erase(it);
}

void WaitHandler::mvRemove(CWinSocket* socket) {
  for (;;) {
    {
      std::lock_guard<utility::CCriticalSection> hold(lock_);
      if (current_.socket != socket) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it->socket == socket) {
            mvSpare(waiting_, it);
            return;  // the timer stays: the next registration or the thread's look sets it
          }
        }
        for (auto it = failed_.begin(); it != failed_.end(); ++it) {
          if (it->socket == socket) {
            mvSpare(failed_, it);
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
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  if (timerDue_ != kNotSet && waiting_.empty() && !current_.socket && stop_.wait(0) != WAIT_OBJECT_0)
    mvSetTimer(kNotSet, 0);
}

void WaitHandler::mvStop(DWORD milliseconds) {
  stop_.set();
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    mvSetTimer(0, 0);  // wakes the thread, which sees the stop
  }
  mdwWait(milliseconds);
}

std::list<WaitHandler::Entry>::iterator WaitHandler::mpFindOldest() {
  auto oldest = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (oldest == waiting_.end() || it->time < oldest->time) oldest = it;
  return oldest;
}

bool WaitHandler::mbLook() {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  const uint64_t now = plat::tickCount64();
  auto oldest = mpFindOldest();
  if (oldest == waiting_.end()) {
    // The timer has fired and is not set again; a registration sets it.
    if (timerDue_ != kNotSet) mvSetTimer(kNotSet, now);
    return false;
  }
  const uint64_t due = oldest->time + kInterval;
  if (due <= now) return true;
  mvSetTimer(due, now);
  return false;
}

void WaitHandler::mvDispatch() {
  Entry entry;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    auto oldest = mpFindOldest();
    if (oldest == waiting_.end()) return;
    if (oldest->time + kInterval > plat::tickCount64()) return;
    entry = *oldest;
    current_ = entry;
    waiting_.erase(oldest);
  }
  try {
    int32_t word = E_ZLC_WAIT;
    uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                        static_cast<uint8_t>(word >> 24)};
    entry.socket->miWrite(bytes, 4, 1);
    entry.time = plat::tickCount64();
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    waiting_.push_back(entry);
    current_.socket = nullptr;
    dispatchDone_.set();
  } catch (CWinSocketException* e) {
    entry.result = e->mhGetCode();
    delete e;
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    failed_.push_back(entry);
    current_.socket = nullptr;
    dispatchDone_.set();
  } catch (...) {
    entry.result = E_ZLC_UNKNOWN_ERROR;
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    failed_.push_back(entry);
    current_.socket = nullptr;
    dispatchDone_.set();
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
    } catch (...) {
      gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.", "WaitHandler::mdwRun", 0);
      dispatchDone_.reset();
      plat::sleepMs(1000);  // a failing timer is not read in a busy loop
    }
  }
}
