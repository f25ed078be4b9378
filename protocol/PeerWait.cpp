#include "PeerWait.h"

namespace {

thread_local PeerWaitWatch* threadWatch = nullptr;
thread_local bool inWait = false;

}  // namespace

PeerWaitScope::PeerWaitScope(PeerWaitWatch* watch) : saved_(threadWatch) { threadWatch = watch; }

PeerWaitScope::~PeerWaitScope() { threadWatch = saved_; }

PeerWait::PeerWait(SOCKET socket) {
  if (!threadWatch || inWait) return;
  inWait = true;
  if (threadWatch->mbBeginWait(socket))
    counted_ = threadWatch;
  else
    inWait = false;
}

PeerWait::~PeerWait() {
  if (!counted_) return;
  counted_->mvEndWait();
  inWait = false;
}

bool gbClosedToMakeRoom() { return threadWatch && threadWatch->mbClosedToMakeRoom(); }

void gvNoteClientProven() {
  if (threadWatch) threadWatch->mvNoteProven();
}
