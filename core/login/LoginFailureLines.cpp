/*
 * Keeps two structures in step under one lock: a map from cause to its counts, and a list of the
 * causes ordered by their last written line. Each map entry holds its list position, so a cause
 * moves to the front without a search.
 */
#include "login/LoginFailureLines.h"

#include "platform/Sync.h"

LoginFailureLines& LoginFailureLines::instance() {
  static LoginFailureLines lines;
  return lines;
}

bool LoginFailureLines::mbTake(const std::string& cause, const std::string& address, uint64_t nowMs,
                               std::string& summary) {
  summary.clear();
  std::lock_guard<std::mutex> hold(lock_);
  auto found = causes_.find(cause);
  // With a line written at 1000, a refusal at 60999 is only counted; one at 61000 is written.
  if (found != causes_.end() && nowMs - found->second.lineAt < kIntervalMs) {
    ++found->second.left;
    found->second.lastAddress = address;
    return false;
  }
  if (found == causes_.end()) {
    if (causes_.size() >= kCauses) {
      // The list's last name is the map's key, so the map entry must go before the name is popped.
      causes_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(cause);
    found = causes_.emplace(cause, Cause{}).first;
    found->second.age = ages_.begin();
  } else {
    ages_.splice(ages_.begin(), ages_, found->second.age);
  }
  Cause& c = found->second;
  if (c.left > 0)
    summary = std::to_string(c.left) + (c.left == 1 ? " more refusal" : " more refusals") +
              " of this kind since the last such line, not written one by one; the last from " + c.lastAddress + ".";
  c.lineAt = nowMs;
  c.left = 0;
  c.lastAddress.clear();
  return true;
}

bool LoginFailureLines::mbTake(const std::string& cause, const std::string& address, std::string& summary) {
  return mbTake(cause, address, plat::tickCount64(), summary);
}

void LoginFailureLines::mvForget() {
  std::lock_guard<std::mutex> hold(lock_);
  causes_.clear();
  ages_.clear();
}
