// Test support: a port number that nothing listens on right now, whether a port
// accepts connections, and room for many descriptors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace plat::testing {

// A port that is free for TCP on both address families and for UDP on IPv4 right now
// (a server takes it for its listener and its discovery socket); 0 when none was found.
inline uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin6_port);
    ::close(s);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(port);
    bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(u);
    if (udpFree && port != 0) return port;
  }
  return 0;
}

// True when something accepts a TCP connection on 127.0.0.1:port now.
inline bool portAcceptsConnections(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Raises this process's descriptor limit towards `wanted` (at most its hard limit) for a
// case that opens many connections, and gives the limit it has now: the case skips when
// that is below what it needs.
inline rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < wanted) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// A connection to 127.0.0.1:port from the local address `from` (any when null), whose
// reads give up after 10 s (a receive that never comes back would hang a test); -1 when
// it cannot be made.
inline int connectTo(uint16_t port, const char* from = nullptr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (from) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      ::close(s);
      return -1;
    }
  }
  // A receive that never comes back would hang the test: give up after 10 s.
  timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace plat::testing
