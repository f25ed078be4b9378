// The server's answer to the clients' discovery datagrams (UDP over IPv4): a client that
// looks for servers, or for the server of one vault, sends 512 bytes to the broadcast
// port (the server key's BroadcastPort, else its ServerPort); the answer names the
// server's TCP port, its host name and its load. A request that names a vault this
// server does not serve (or one whose install has not ended) gets no answer.
//
// MainClass opens the socket at its start-up once the IPv4 listener listens, starts the
// responder's thread with the other threads, and at its stop signals it, waits for its
// end event and closes the socket. The thread waits on the socket and on a wake
// descriptor of the stop, without a time-out.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "CWinSocket.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class DiscoveryResponder {
 public:
  DiscoveryResponder() = default;
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Makes the socket and binds it to `address`; throws CWinSocketException (naming the
  // settings that chose the port when the bind fails).
  void mvOpen(const addrinfo& address);
  // Starts the thread that answers with `serverPort`, through `start` (which gives no
  // thread when none could be started: the end event is set then).
  using ThreadStarter = std::function<std::shared_ptr<plat::ThreadHandle>(std::function<void()>, const char*)>;
  void mvStart(uint16_t serverPort, const ThreadStarter& start);
  // Asks the thread to end (its stop event and the wake descriptor).
  void mvSignalStop();
  // Set while no thread runs: before the start, when none started, once it ended.
  plat::Event* mpoGetEndedEvent() { return &ended_; }
  // Closes the socket; with `wake`, the wake descriptor too.
  void mvClose(bool wake);
  // Gives up the thread's handle (the thread has ended, or is left to end).
  void mvForgetThread() { thread_.reset(); }

 private:
  uint32_t muiRun();
  // Whether this server serves the vault: its key names the identifier, and its
  // install has ended.
  static bool mbServesVault(const GUID& vaultId);

  SOCKET socket_ = INVALID_SOCKET;
  // Wakes the thread at the server's stop (an eventfd it polls beside its socket), so
  // that an idle server's discovery sleeps without a time-out; -1 when the system gave
  // none (the thread then looks at the stop event every 250 ms).
  int wake_ = -1;
  uint16_t serverPort_ = 0;
  std::shared_ptr<plat::ThreadHandle> thread_;
  plat::Event stop_{true};
  plat::Event ended_{true, true};
};
