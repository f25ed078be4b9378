#include "FileGate.h"

#include <algorithm>
#include <chrono>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

FileGate& FileGate::Instance() {
  static FileGate gate(5000, E_ZLC_ARCHIVE_IS_LOCKED);
  return gate;
}

FileGate::FileGate(DWORD timeoutMs, HRESULT failure) : timeoutMs_(timeoutMs), failure_(failure) {}

void FileGate::Enter(const std::string& basePath) {
  using namespace std::chrono;
  std::unique_lock<std::mutex> lk(cs_);
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs_);
  while (paths_.count(basePath) != 0) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      lk.unlock();
      plat::throwComError(failure_);
    }
    event_.wait_until(lk, std::min(deadline, now + milliseconds(500)));
  }
  paths_.insert(basePath);
}

void FileGate::Leave(const std::string& basePath) {
  {
    std::lock_guard<std::mutex> lk(cs_);
    paths_.erase(basePath);
  }
  event_.notify_all();
}

bool FileGate::InUse(const std::string& basePath) const {
  std::lock_guard<std::mutex> lk(cs_);
  return paths_.count(basePath) != 0;
}
