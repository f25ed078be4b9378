/*
 * Holds at most one named wait together with the work that follows it. A handler names the wait
 * and returns; whoever runs the conversation later takes the rest with mfTakeRest and calls it,
 * and that call may name the next wait.
 */
#include "login/LoginPauses.h"

#include <utility>

#include "login/LoginConnection.h"

void LoginPauses::mvPause(DWORD ms, Rest rest) {
  ms_ = ms;
  forPeer_ = false;
  rest_ = std::move(rest);
}

void LoginPauses::mvPauseForPeer(DWORD ms, size_t bytes, Rest rest) {
  mvPause(ms, std::move(rest));
  forPeer_ = true;
  peerBytes_ = bytes;
}

LoginPauses::Rest LoginPauses::mfTakeRest() {
  Rest rest = std::move(rest_);
  // A moved-from function may still test as set, and mbPaused relies on that test. Emptying the
  // member before the rest runs also lets the rest name a new pause without destroying itself.
  rest_ = nullptr;
  ms_ = 0;
  forPeer_ = false;
  return rest;
}

void LoginPauses::mvAfterLoginDelay(LoginConnection& checked, Rest rest) {
  if (!allowed_) {
    checked.mvThrottleLogin();
  } else if (const DWORD delay = checked.mdwTakeLoginDelay()) {
    mvPause(delay, std::move(rest));
    return;
  }
  rest();
}

void LoginPauses::mvCheckPassword(LoginConnection& kind, Rest check, Rest rest) {
  kind.mvPauseForTurns(allowed_);
  try {
    check();
  } catch (const LoginConnection::TurnAhead& ahead) {
    // Its turn is taken and lies ahead: the same check runs again once it is due.
    mvPause(ahead.waitMs, [this, &kind, check = std::move(check), rest = std::move(rest)]() mutable {
      mvCheckPassword(kind, std::move(check), std::move(rest));
    });
    return;
  }
  mvAfterLoginDelay(kind, std::move(rest));
}
