#include "requests/WaitHandler.h"

#include <mutex>

#include "CWinSocket.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"

namespace {
constexpr uint32_t kInterval = 5000;
}

WaitHandler* gpoGetWaitHandler() {
  static WaitHandler* instance = new WaitHandler();
  return instance;
}

WaitHandler::WaitHandler() : Thread(false) {}

WaitHandler::~WaitHandler() { mvStop(1000); }

void WaitHandler::mvAdd(CWinSocket* socket) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  if (!mbIsRunning()) mvStart(128 * 1024);
  for (const Entry& e : waiting_)
    if (e.socket == socket) return;
  bool failed = false;
  for (const Entry& e : failed_)
    if (e.socket == socket) failed = true;
  if (current_.socket != socket && !failed) waiting_.push_back(Entry{socket, 0, GetTickCount()});
  addedSinceLook_ = true;
  const uint64_t now = plat::tickCount64();
  if (lookAt_ > now + kInterval || lookAt_ <= now) {
    lookAt_ = now;  // one wake is enough until the thread has looked
    wake_.set();
  }
}

void WaitHandler::mvRemove(CWinSocket* socket) {
  for (;;) {
    {
      std::lock_guard<utility::CCriticalSection> hold(lock_);
      if (current_.socket != socket) {
        bool erased = false;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it->socket == socket) {
            waiting_.erase(it);
            erased = true;
            break;
          }
        }
        if (!erased) {
          for (auto it = failed_.begin(); it != failed_.end(); ++it) {
            if (it->socket == socket) {
              failed_.erase(it);
              break;
            }
          }
        }
        return;
      }
    }
    dispatchDone_.wait(1000);
  }
}

void WaitHandler::mvStop(DWORD milliseconds) {
  stop_.set();
  wake_.set();
  mdwWait(milliseconds);
}

std::list<WaitHandler::Entry>::iterator WaitHandler::mpFindOldest() {
  uint32_t now = GetTickCount();
  auto oldest = waiting_.end();
  uint32_t oldestAge = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    uint32_t age = now - it->time;  // unsigned: the tick count's wrap does not matter
    if (oldest == waiting_.end() || age > oldestAge) {
      oldest = it;
      oldestAge = age;
    }
  }
  return oldest;
}

uint32_t WaitHandler::muiWaitingTime() {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  const uint64_t now = plat::tickCount64();
  uint32_t wait = INFINITE;
  auto oldest = mpFindOldest();
  if (oldest != waiting_.end()) {
    const uint32_t age = GetTickCount() - oldest->time;
    wait = age >= kInterval ? 0 : kInterval - age;
  } else if (addedSinceLook_) {
    wait = kInterval;  // armed for the registrations that may follow
  }
  addedSinceLook_ = false;
  lookAt_ = wait == INFINITE ? UINT64_MAX : now + wait;
  return wait;
}

void WaitHandler::mvDispatch() {
  Entry entry;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    auto oldest = mpFindOldest();
    if (oldest == waiting_.end()) return;
    if (GetTickCount() - oldest->time < kInterval) return;
    entry = *oldest;
    current_ = entry;
    waiting_.erase(oldest);
  }
  try {
    int32_t word = E_ZLC_WAIT;
    uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                        static_cast<uint8_t>(word >> 24)};
    entry.socket->miWrite(bytes, 4, 1);
    entry.time = GetTickCount();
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
      uint32_t wait = muiWaitingTime();
      if (wait != 0) {
        wake_.wait(wait);
        continue;
      }
      mvDispatch();
    } catch (...) {
      gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.", "WaitHandler::mdwRun", 0);
      wake_.reset();
      dispatchDone_.reset();
    }
  }
}
