// Test support: a relay between programs and a PostgreSQL server on 127.0.0.1 that
// counts the round trips they make. A program is pointed at port() instead of the
// server's port; every byte goes through unchanged both ways. The relay reads the
// frontend messages of each connection (after its start-up packets: the SSL and GSS
// requests and the start-up message, which have no type byte) and counts each Sync
// ('S') and simple Query ('Q'): each is one wait of the program for the server's
// ReadyForQuery, whatever driver or library made it. A count is read from the bytes on
// the wire, not from the program's own idea of what it sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::testing {

class PgWireCounter {
 public:
  explicit PgWireCounter(uint16_t serverPort) : serverPort_(serverPort) {
    if (::pipe(stop_) != 0) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PgWireCounter() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard hold(lock_);
      relays.swap(relays_);
    }
    for (std::thread& t : relays) t.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  PgWireCounter(const PgWireCounter&) = delete;
  PgWireCounter& operator=(const PgWireCounter&) = delete;

  // The port to connect to; 0 when the relay could not listen.
  uint16_t port() const { return port_; }
  // The round trips of every connection so far.
  size_t roundTrips() const { return roundTrips_.load(); }
  // The connections accepted so far.
  size_t connections() const { return connections_.load(); }

 private:
  // The frontend stream of one connection, read as it passes.
  struct FrontendReader {
    bool started = false;    // past the start-up message: typed messages follow
    uint8_t header[8] = {};  // the header being read: [type] int32 length [int32 code]
    size_t have = 0;
    uint64_t skip = 0;  // the rest of the current message's body
    size_t counted = 0;

    void feed(const uint8_t* p, size_t n) {
      while (n > 0) {
        if (skip > 0) {
          const size_t take = skip < n ? static_cast<size_t>(skip) : n;
          skip -= take;
          p += take;
          n -= take;
          continue;
        }
        const size_t need = started ? 5 : 8;
        while (have < need && n > 0) {
          header[have++] = *p++;
          --n;
        }
        if (have < need) return;
        have = 0;
        if (started) {
          uint32_t length = 0;
          std::memcpy(&length, header + 1, 4);
          length = ntohl(length);
          if (header[0] == 'S' || header[0] == 'Q') ++counted;
          skip = length >= 4 ? length - 4 : 0;
        } else {
          uint32_t length = 0, code = 0;
          std::memcpy(&length, header, 4);
          std::memcpy(&code, header + 4, 4);
          length = ntohl(length);
          code = ntohl(code);
          skip = length >= 8 ? length - 8 : 0;
          // 80877103 SSL, 80877104 GSS encryption, 80877102 cancel: more untyped packets
          // (or none) follow; anything else is the start-up message.
          if (code != 80877103 && code != 80877104 && code != 80877102) started = true;
        }
      }
    }
  };

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::lock_guard hold(lock_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    FrontendReader reader;
    std::vector<uint8_t> buffer(64 << 10);
    for (bool open = true; open;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (p[side].revents == 0) continue;
        const ssize_t got = ::recv(p[side].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          open = false;
          break;
        }
        if (side == 0) {
          const size_t before = reader.counted;
          reader.feed(buffer.data(), static_cast<size_t>(got));
          roundTrips_ += reader.counted - before;
        }
        const int to = side == 0 ? server : client;
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = ::send(to, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (n <= 0) {
            open = false;
            break;
          }
          sent += n;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  const uint16_t serverPort_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::atomic<size_t> roundTrips_{0};
  std::atomic<size_t> connections_{0};
};

}  // namespace plat::testing
