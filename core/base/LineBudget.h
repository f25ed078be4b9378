// Lines of one kind in the event log, one by one up to a burst a minute; past that they
// are counted, and the first line after the minute says how many were left out. A flood
// of one event (a thousand clients that drop at once, a flood of wrong log-ins) makes a
// few lines, not a write to the event log for each: every conversation would wait for
// those writes in turn (the host writes its messages one at a time), holding its thread
// as working.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ResultCodes.h"
#include "platform/Sync.h"

class LineBudget {
 public:
  static constexpr int kBurst = 20;
  static constexpr uint64_t kWindowMs = 60000;

  // Whether this event gets its line; `left` is the count left out before it (to be
  // said in its line).
  bool mbTake(uint64_t& left) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint64_t now = plat::tickCount64();
    if (windowStart_ == 0 || now - windowStart_ >= kWindowMs) {
      windowStart_ = now;
      lines_ = 0;
    }
    if (lines_ >= kBurst) {
      ++skipped_;
      return false;
    }
    ++lines_;
    left = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  std::mutex lock_;
  uint64_t windowStart_ = 0;
  int lines_ = 0;
  uint64_t skipped_ = 0;
};

// Whether a conversation's failure on its socket (`code`, on the thread that runs the
// conversation) gets a line in the event log: never when the server closed the
// conversation to make room (the server summarises its closings), and of the failures
// of clients that went away (closed, reset, stopped answering) only those within one
// budget of the process (LineBudget), for vault conversations and control sessions
// alike: a thousand clients that drop at once, or a flood whose every connection ends
// that way, make a few lines a minute. `note` is then the sentence on those left out
// before it (empty when none), to be added to the line.
bool gbTakeSocketFailureLine(HRESULT code, std::string& note);
