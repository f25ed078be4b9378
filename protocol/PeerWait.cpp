/*
 * Links a blocking wait to its own thread's watch through thread-local variables, so threads share
 * neither and no lock is taken.
 */
#include "PeerWait.h"

#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstddef>

namespace {

thread_local PeerWaitWatch* threadWatch = nullptr;
thread_local bool inWait = false;

}  // namespace

PeerWaitScope::PeerWaitScope(PeerWaitWatch* watch) : saved_(threadWatch) { threadWatch = watch; }

PeerWaitScope::~PeerWaitScope() { threadWatch = saved_; }

PeerWait::PeerWait(SOCKET socket, PeerWaitWatch::Awaits what) {
  if (!threadWatch || inWait) return;
  inWait = true;
  // A declined wait gets no mvEndWait, and a wait inside it asks the watch again.
  if (threadWatch->mbBeginWait(socket, what))
    counted_ = threadWatch;
  else
    inWait = false;
}

PeerWait::~PeerWait() {
  if (!counted_) return;
  // Goes to the watch that counted the beginning, even if threadWatch has changed since.
  counted_->mvEndWait();
  inWait = false;
}

bool gbClosedToMakeRoom() { return threadWatch && threadWatch->mbClosedToMakeRoom(); }

void gvNoteClientProven() {
  if (threadWatch) threadWatch->mvNoteProven();
}

bool gbBytesFromPeer(SOCKET socket, uint64_t& bytes, uint32_t* lastCameMsAgo) {
  if (socket == INVALID_SOCKET) return false;
  // The kernel's own count (tcpi_bytes_received, Linux 4.1 on): <linux/tcp.h>'s struct,
  // whose glibc twin in <netinet/tcp.h> stops before it.
  tcp_info info{};
  socklen_t length = sizeof info;
  // An older kernel returns a shorter struct and lowers length; the count must lie wholly within
  // it.
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  bytes = info.tcpi_bytes_received;
  if (lastCameMsAgo) *lastCameMsAgo = info.tcpi_last_data_recv;
  return true;
}
