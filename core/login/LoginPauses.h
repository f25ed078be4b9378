// The waits the server imposes on a password check of a conversation (the check's turn,
// the delay after repeated failed log-ins), taken without a thread where the
// conversation may pause: a request handler (RequestConnection, and the log-in of a
// control connection) names the wait and the rest of its request here and returns; the
// server holds the conversation paused for the wait (PausedConversations) and then
// runs the rest on a thread of its pool, which may pause again. Without pauses (the
// default) each wait is waited on the handler's thread.
#pragma once

#include <functional>

#include "platform/Types.h"

class LoginConnection;

class LoginPauses {
 public:
  using Rest = std::function<void()>;

  void mvAllow(bool allowed) { allowed_ = allowed; }
  bool mbAllowed() const { return allowed_; }
  // A wait is named: the handler returns, and the server runs the rest after mdwPauseMs.
  bool mbPaused() const { return static_cast<bool>(rest_); }
  DWORD mdwPauseMs() const { return ms_; }
  // Names a wait of `ms` and the rest of the request that runs after it.
  void mvPause(DWORD ms, Rest rest);
  // Names a wait for the client: the rest runs once the conversation's control socket
  // has `bytes` to read (or its peer closed it), within `ms`; past that the conversation
  // ends. The client's time, not the server's: the server holds the conversation
  // without a thread, and where it cannot, the rest runs at once and its read waits.
  void mvPauseForPeer(DWORD ms, size_t bytes, Rest rest);
  bool mbPausedForPeer() const { return forPeer_ && static_cast<bool>(rest_); }
  size_t muiPeerBytes() const { return peerBytes_; }
  // The rest named last (the pause ends: mbPaused is false); empty when none.
  Rest mfTakeRest();

  // The delay after repeated failed log-ins for the password check `checked` ran last,
  // then `rest`: paused when pauses are allowed (the rest runs after the pause), else
  // waited here. Call it outside every lock.
  void mvAfterLoginDelay(LoginConnection& checked, Rest rest);
  // A password check on `kind` whose turn may lie ahead: `check` runs it. With pauses
  // allowed (kind's mvPauseForTurns is set here), a turn that lies ahead
  // (LoginConnection::TurnAhead) pauses, and the same check runs again once it is due;
  // then the delay after failures (mvAfterLoginDelay) and `rest`. The kind must live
  // until `rest` has run.
  void mvCheckPassword(LoginConnection& kind, Rest check, Rest rest);

 private:
  bool allowed_ = false;
  DWORD ms_ = 0;
  bool forPeer_ = false;
  size_t peerBytes_ = 0;
  Rest rest_;
};
