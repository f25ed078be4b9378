#include "login/WinGroupThreaded.h"

#include <system_error>
#include <utility>

#include "CWinSocketException.h"
#include "CryptSocket.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/Text.h"

namespace {

// Every record piece is written with this time-out (seconds).
constexpr int kWriteTimeoutSeconds = 60;

}  // namespace

WinGroupThreaded::WinGroupThreaded(CryptSocket& socket, Wait wait) : socket_(socket), wait_(std::move(wait)) {
  if (!wait_) wait_ = [](plat::Event& event, DWORD milliseconds) { return event.wait(milliseconds); };
}

WinGroupThreaded::~WinGroupThreaded() { mvStop(); }

bool WinGroupThreaded::mbStart(DWORD idleTimeoutMs) {
  if (thread_) return false;
  idleTimeoutMs_ = idleTimeoutMs;
  try {
    thread_ = plat::ThreadHandle::start([this] { gvSendGroups(); }, 0, "group sender");
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WinGroupThreaded::mvAddGroups(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.insert(queue_.begin(), names.begin(), names.end());
  event_.set();
}

void WinGroupThreaded::mvStop() {
  stop_.store(true, std::memory_order_release);
  event_.set();
  if (thread_) {
    thread_->wait(INFINITE);
    thread_.reset();
  }
}

std::optional<CWinSocketException> WinGroupThreaded::mpTakeFailure() { return std::exchange(failure_, std::nullopt); }

void WinGroupThreaded::mvHold(const CWinSocketException& failure) {
  if (failure_) return;  // the first failure is the one that ended the thread
  failure_.emplace(failure);
}

void WinGroupThreaded::mvWriteWord(int32_t value) {
  uint8_t word[4];
  plat::storeLittleEndian(word, value);
  socket_.miWrite(word, sizeof word, kWriteTimeoutSeconds);
}

void WinGroupThreaded::mvSendGroup(const std::string& name) {
  try {
    std::vector<uint8_t> text = plat::toUtf16le(name, true);  // the name and its 16-bit zero
    text.push_back(0);
    text.push_back(0);
    mvWriteWord(static_cast<int32_t>(text.size()));
    socket_.miWrite(text.data(), static_cast<int>(text.size()), kWriteTimeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("WinGroupThreaded::mvSendGroup");
    throw;
  }
}

void WinGroupThreaded::mvSendKeepAlive() {
  try {
    mvWriteWord(-1);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("WinGroupThreaded::mvSendKeepAlive");
    throw;
  }
}

void WinGroupThreaded::mvSendEndOfTransmission() {
  try {
    mvWriteWord(0);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("WinGroupThreaded::mvSendEndOfTransmission");
    mvHold(e);
  }
}

void WinGroupThreaded::gvSendGroups() {
  bool running = true;
  while (running) {
    const bool stopping = stop_.load(std::memory_order_acquire);
    const DWORD waited = wait_(event_, stopping ? 0 : idleTimeoutMs_);
    try {
      if (waited == WAIT_OBJECT_0) {
        std::deque<std::string> batch;
        {
          std::lock_guard<std::mutex> hold(lock_);
          batch.swap(queue_);
        }
        for (const std::string& name : batch) mvSendGroup(name);
      } else if (waited == WAIT_TIMEOUT) {
        if (!stop_.load(std::memory_order_acquire)) mvSendKeepAlive();
      } else {
        // The wait itself failed: names may be lost, so the list must not end like a
        // complete one.
        mvHold(CWinSocketException(E_FAIL, "Waiting for group names failed.", "WinGroupThreaded::gvSendGroups", 0));
        running = false;
      }
    } catch (CWinSocketException& e) {
      e.mvSetFunction("WinGroupThreaded::gvSendGroups");
      mvHold(e);
      running = false;
    } catch (const std::exception& e) {
      mvHold(CWinSocketException(E_FAIL, std::string("The group sender failed: ") + e.what(),
                                 "WinGroupThreaded::gvSendGroups", 0));
      running = false;
    }
    // A stop seen at the start of this pass ends the loop after it; a stop that came
    // during the pass gets one more pass, which takes what was queued before it.
    if (stopping) running = false;
  }
  if (!failure_) mvSendEndOfTransmission();
  finished_.store(true, std::memory_order_release);
}
