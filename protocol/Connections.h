// The process-wide registry of request connections by transfer GUID: a data socket finds
// the request that waits for it here, and the server counts its connected clients.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

#include "CCriticalSection.h"
#include "CWinSocket.h"
#include "platform/Types.h"

class Connection;

class Connections {
 public:
  static Connections* mpoGetInstance();

  // A request is registered once (false for one registered already, nothing changed),
  // and found by its transfer GUID: of requests under one GUID, the first registered.
  // Adding, removing and finding cost the same however many requests are registered
  // (ten thousand log-ins in their key exchange are): each is a look-up under the
  // registry's one lock, the busiest of a new conversation's.
  bool mbAddEntry(Connection* connection);
  bool mbRemoveEntry(Connection* connection);
  int32_t miGetCount() const { return count_.load(); }
  Connection* mpoGetConnection(const GUID& transferGuid);
  // Finds the request waiting under the GUID and hands it the socket, under the
  // registry's lock so that the request cannot end in between. A data socket is paired
  // only with a request from the same peer host: one from another host is never handed
  // over, nor to a request that already holds or has been offered a data socket.
  // `otherPeer` (when given) tells those refusals apart from "none waits yet".
  // `dataPeer` (when given) is the socket's peer address as its accept gave it; without
  // it the socket is asked (a system call per look, and a data socket that waits for its
  // request looks again at every registration).
  bool mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket, bool* otherPeer = nullptr,
                            const sockaddr_storage* dataPeer = nullptr);
  // The same for a data socket whose own header is still in its receive buffer, paired
  // by the thread that looked at it: once the request is found and can take the socket,
  // `take` (under the lock, so that the request cannot end or take another socket in
  // between) reads the header off it; the socket is handed over only when that
  // succeeds. False otherwise, with nothing read. `dataPeer` is the data socket's peer
  // address as the accept gave it (no look-up).
  bool mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket, const sockaddr_storage& dataPeer,
                            const std::function<bool()>& take);
  // The host part of a peer address as a key (the port left out; an IPv4-mapped IPv6
  // address gives the IPv4 key). Empty for an address family that has no host.
  static std::string mzHostKey(const sockaddr_storage& address);
  // The host key of a connected socket's peer; empty when it cannot be had.
  static std::string mzPeerHostKey(SOCKET socket);
  // The key under which the server bounds the connections of one peer host: the IPv4
  // address, or the first 64 bits of an IPv6 address (one site's hosts take any address
  // of their /64 at will, so a bound per IPv6 address would bind nobody). An
  // IPv4-mapped IPv6 address gives the IPv4 key; empty as mzHostKey.
  static std::string mzBoundKey(const sockaddr_storage& address);
  static std::string mzPeerBoundKey(SOCKET socket);
  static void mvGetTransferGuid(Connection* connection, GUID& out);
  // Told the new number of connected clients after every add and remove (outside the
  // registry's lock). The server installs it at start-up; none is installed by default.
  void mvSetClientCountListener(std::function<void(int32_t)> listener);
  // The options the server's listeners give every socket they accept (see
  // CWinSocket::mbSetAcceptedOptions): a data socket handed over takes them as in force.
  void mvSetListenerOptions(int sendTimeoutSeconds, bool noDelay);
  // The number of entries ever added; a data socket whose request is not registered yet
  // waits for the addition of its request instead of looking again at fixed times.
  uint64_t mullGetAddedCount();
  // True when an entry was added since `seen`, within the time: at once when one was
  // added since, else when an entry under `transferGuid` is added. An addition wakes only
  // the waits for its own GUID, not every data socket that waits for its request.
  bool mbWaitForEntry(const GUID& transferGuid, uint64_t seen, DWORD milliseconds);
  // Test hooks: how many waits of mbWaitForEntry an addition has woken so far, and how
  // many wait now.
  uint64_t mullGetWaitsWoken();
  size_t muGetWaiting();

 private:
  struct GuidHash {
    size_t operator()(const GUID& guid) const noexcept;
  };
  // Each GUID's requests in the order they were registered, and where each request is
  // listed (under lock_).
  using Listed = std::list<Connection*>;
  struct Place {
    GUID guid;
    Listed::iterator at;
  };
  utility::CCriticalSection lock_;
  std::unordered_map<GUID, Listed, GuidHash> byGuid_;
  std::unordered_map<const Connection*, Place> places_;
  // The first request registered under the GUID; null when none (under lock_).
  Connection* mpoFirstLocked(const GUID& transferGuid) const;
  std::function<void(int32_t)> countListener_;
  std::atomic<int32_t> count_{0};
  std::atomic<int> listenerSendTimeout_{0};
  std::atomic<bool> listenerNoDelay_{false};
  // A data socket's wait for the request of its GUID (on its own thread's stack).
  struct Waiter {
    GUID guid;
    std::condition_variable wake;
    bool woken = false;
  };
  std::mutex addedLock_;
  std::list<Waiter*> waiters_;  // under addedLock_
  uint64_t added_ = 0;
  uint64_t waitsWoken_ = 0;
};
