#include "HeaderBudget.h"

#include <malloc.h>

#include <algorithm>

#include "Connections.h"

HeaderBudget& HeaderBudget::instance() {
  static HeaderBudget* budget = new HeaderBudget();  // used by threads up to the process's end
  return *budget;
}

HeaderBudget::Charge::~Charge() {
  if (bytes_ > 0) HeaderBudget::instance().mvGiveBack(key_, bytes_);
}

void HeaderBudget::Charge::mvShrink(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes >= bytes_) return;
  HeaderBudget::instance().mvGiveBack(key_, bytes_ - bytes);
  bytes_ = bytes;
}

HeaderBudget::ChargePtr HeaderBudget::mpTake(SOCKET socket, int64_t bytes, bool& refused) {
  refused = false;
  if (bytes <= kFreeBodyLength) return nullptr;
  return mpTake(Connections::mzPeerBoundKey(socket), bytes, refused);
}

HeaderBudget::ChargePtr HeaderBudget::mpTake(const std::string& key, int64_t bytes, bool& refused) {
  refused = false;
  if (bytes <= kFreeBodyLength) return nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    int64_t& held = held_[key];
    if (held + bytes > kAddressBudget || heldByAll_ + bytes > kTotalBudget) {
      if (held == 0) held_.erase(key);
      refused = true;
      return nullptr;
    }
    held += bytes;
    heldByAll_ += bytes;
  }
  return std::make_shared<Charge>(key, bytes);
}

int64_t HeaderBudget::mllHeld(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

int64_t HeaderBudget::mllHeldByAll() {
  std::lock_guard<std::mutex> hold(lock_);
  return heldByAll_;
}

uint64_t HeaderBudget::mullGetTrims() {
  std::lock_guard<std::mutex> hold(lock_);
  return trims_;
}

void HeaderBudget::mvGiveBack(const std::string& key, int64_t bytes) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    it->second -= bytes;
    if (it->second <= 0) held_.erase(it);
    heldByAll_ = std::max<int64_t>(0, heldByAll_ - bytes);
    givenBackSinceTrim_ += bytes;
    if (heldByAll_ == 0 && givenBackSinceTrim_ >= kTrimAfterBytes) {
      givenBackSinceTrim_ = 0;
      ++trims_;
      trim = true;
    }
  }
  // Outside the lock: it walks the allocator's arenas (a few milliseconds after a
  // flood), once per flood that has gone.
  if (trim) ::malloc_trim(0);
}
