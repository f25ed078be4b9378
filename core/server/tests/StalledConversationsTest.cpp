// Which stall a new conversation may close (StalledConversations::mbCloseLongestStall
// with the arriving address): conversations registered as the server registers them,
// each over a real socket pair whose one end is its control socket, and a wait on that
// socket as the socket layer begins it. Every conversation here is young (began less
// than kYoungMs ago), so only an address that holds at least two more than the
// arrival's, the arrival counted, gives up a stall.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "PeerWait.h"
#include "platform/testing/FakeClock.h"
#include "server/StalledConversations.h"

namespace {

// One conversation of `host`: its control socket (the server's end of a pair) and its
// registration; `stalled` begins a wait on its client.
struct Peer {
  Peer(StalledConversations& registry, const std::string& host, bool stalled) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    connection.mvSetControlSocket(fds[0]);
    registration = std::make_unique<StalledConversations::Registration>(registry, connection, host);
    if (stalled) {
      EXPECT_TRUE(registration->mbBeginWait(fds[0], PeerWaitWatch::Awaits::Bytes));
    }
  }
  ~Peer() {
    registration.reset();
    connection.mvCloseSockets();
    ::close(fds[1]);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fds[2] = {-1, -1};
  Connection connection;
  std::unique_ptr<StalledConversations::Registration> registration;
};

struct Holding {
  const char* host;
  int stalled;  // conversations waiting on their client
  int working;  // conversations not waiting (working, or ending on their own)
};

struct Case {
  const char* what;
  std::vector<Holding> holdings;
  const char* arriving;
  // How many stalls arrivals from `arriving` close, one arrival after another (each
  // closed stall's conversation has not ended yet when the next arrives).
  int closes;
  const char* closedHost;  // of every stall closed
};

TEST(StalledConversationsRoom, YoungStallsGoOnlyFromAnAddressThatHoldsTwoMoreThanTheArrivals) {
  const Case cases[] = {
      // An address's stalls that were closed are leaving: they no longer count for it,
      // and the next arrival does not close its last conversation as well.
      {"a flood address with four stalls", {{"flood", 4, 0}}, "new", 2, "flood"},
      // The arrival counts for its own address: a client with two requests under way
      // keeps both beside an arrival from an address that holds nothing yet.
      {"a client with two stalls", {{"client", 2, 0}}, "flood", 0, ""},
      // A conversation that is ending on its own (no longer waiting) cannot be closed,
      // and what it holds does not make the address's last stall closable.
      {"a client with one stall and two conversations ending", {{"client", 1, 2}}, "flood", 0, ""},
      // The arrival's own conversations raise the bar.
      {"a flood address beside an arrival that holds one", {{"flood", 3, 0}, {"other", 1, 0}}, "other", 0, ""},
      {"a flood address beside an arrival that holds one, one more",
       {{"flood", 4, 0}, {"other", 1, 0}},
       "other",
       1,
       "flood"},
  };
  for (const Case& c : cases) {
    StalledConversations registry;
    std::vector<std::unique_ptr<Peer>> peers;
    for (const Holding& h : c.holdings) {
      for (int i = 0; i < h.stalled; ++i) peers.push_back(std::make_unique<Peer>(registry, h.host, true));
      for (int i = 0; i < h.working; ++i) peers.push_back(std::make_unique<Peer>(registry, h.host, false));
    }
    const std::string arriving = c.arriving;
    int closes = 0;
    for (StalledConversations::Closed closed; registry.mbCloseLongestStall(nullptr, closed, &arriving);) {
      ++closes;
      EXPECT_EQ(closed.host, c.closedHost) << c.what;
      ASSERT_LE(closes, 16) << c.what;
    }
    EXPECT_EQ(closes, c.closes) << c.what;
    // What was closed was shut down: its client sees the end of the stream.
    int shut = 0;
    for (const auto& p : peers) {
      char byte;
      shut += p->registration->mbWasClosed() && ::recv(p->fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_EQ(shut, c.closes) << c.what;
  }
}

// Without an arrival's address (the bound of one address, or no arrival), the longest
// stall goes as before, also the last one of its address.
TEST(StalledConversationsRoom, AnAddressAtItsBoundGivesUpItsLastStall) {
  StalledConversations registry;
  Peer first(registry, "client", true);
  Peer second(registry, "client", false);
  const std::string host = "client";
  StalledConversations::Closed closed;
  ASSERT_TRUE(registry.mbCloseLongestStall(&host, closed));
  EXPECT_EQ(closed.host, "client");
  EXPECT_TRUE(first.registration->mbWasClosed());
  EXPECT_TRUE(first.registration->mbClosedForItsHost());
  EXPECT_FALSE(registry.mbCloseLongestStall(&host, closed));
}

// Stalls that began in one millisecond (a client's conversations opened together, a
// coarse clock) go in the order their waits began, whichever way room is made.
TEST(StalledConversationsRoom, StallsOfOneMillisecondGoInTheOrderTheyBegan) {
  plat::testing::FakeClock still;
  const plat::testing::ClockInstalled installed(still);
  const std::string client = "client", other = "other";
  const struct {
    const char* what;
    const std::string* host;      // the bound of one address
    const std::string* arriving;  // an arrival from another address
  } cases[] = {{"for the address's bound", &client, nullptr},
               {"without an arrival", nullptr, nullptr},
               {"for an arrival from a new address", nullptr, &other}};
  for (const auto& c : cases) {
    StalledConversations registry;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 12; ++i) peers.push_back(std::make_unique<Peer>(registry, client, true));
    still.advanceMs(StalledConversations::kYoungMs);  // none is young any more
    for (size_t next = 0; next < peers.size(); ++next) {
      StalledConversations::Closed closed;
      ASSERT_TRUE(registry.mbCloseLongestStall(c.host, closed, c.arriving)) << c.what << " " << next;
      for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_EQ(peers[i]->registration->mbWasClosed(), i <= next)
            << c.what << ": stall " << i << " at close " << next;
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// A conversation over a TCP connection on loopback (the kernel counts what its client
// sent), its first header read (`headerBytes` came before the registration's note),
// then `more` bytes from its client, and a wait of `what`.
struct TcpPeer {
  TcpPeer(StalledConversations& registry, const std::string& host, int more, PeerWaitWatch::Awaits what) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    connection.mvSetControlSocket(server);
    const char header[64] = {};
    EXPECT_EQ(::send(client, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    char got[64];
    EXPECT_EQ(::recv(server, got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    registration = std::make_unique<StalledConversations::Registration>(registry, connection, host);
    registration->mvNoteHeaderRead();
    for (int i = 0; i < more; ++i) EXPECT_EQ(::send(client, "k", 1, 0), 1);
    if (more > 0) {
      // The byte has come (the kernel counts it once it is in the server's buffer).
      pollfd ready{server, POLLIN, 0};
      EXPECT_EQ(::poll(&ready, 1, 5000), 1);
    }
    EXPECT_TRUE(registration->mbBeginWait(server, what));
  }
  ~TcpPeer() {
    registration.reset();
    connection.mvCloseSockets();
    ::close(client);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int client = -1;
  Connection connection;
  std::unique_ptr<StalledConversations::Registration> registration;
};

// A young conversation (under kYoungMs) of an address that holds no more than the
// arrival's gives way only when its client has sent nothing since its header and its
// header came the header bound's share ago (60 s / 256 here).
TEST(StalledConversationsRoom, AYoungStallSilentSinceItsHeaderGivesWayToAnArrival) {
  plat::testing::FakeClock clock;
  const plat::testing::ClockInstalled installed(clock);
  const struct {
    const char* what;
    int more;  // bytes its client sent after its header
    PeerWaitWatch::Awaits awaits;
    uint64_t waitedMs;
    bool closed;
  } cases[] = {
      {"silent, waited the share", 0, PeerWaitWatch::Awaits::Bytes, 60000 / 256, true},
      {"silent, waited less than the share", 0, PeerWaitWatch::Awaits::Bytes, 60000 / 256 - 1, false},
      {"sent a byte after its header", 1, PeerWaitWatch::Awaits::Bytes, 900, false},
      {"waits for room to send, not for its client's bytes", 0, PeerWaitWatch::Awaits::Room, 900, false},
  };
  for (const auto& c : cases) {
    StalledConversations registry;
    registry.mvSetHeaderBound(60);
    TcpPeer peer(registry, "flood", c.more, c.awaits);
    clock.advanceMs(c.waitedMs);
    const std::string arriving = "new";
    StalledConversations::Closed closed;
    EXPECT_EQ(registry.mbCloseLongestStall(nullptr, closed, &arriving), c.closed) << c.what;
    EXPECT_EQ(peer.registration->mbWasClosed(), c.closed) << c.what;
  }
}

}  // namespace
