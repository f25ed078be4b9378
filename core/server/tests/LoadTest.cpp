#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "Connection.h"
#include "Connections.h"
#include "ServerFixture.h"

using namespace servertest;

namespace {

long processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

using plat::testing::connectTo;

template <typename F>
bool waitUntil(F done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    plat::sleepMs(10);
  }
  return done();
}

// A connection to ::1 at port (closed and -1 when it cannot be made).
int connectTo6(uint16_t port) {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends a request header for `op` on a connected descriptor.
void sendHeader(int s, int32_t op) {
  CWinSocket client(s);
  CHeader header;
  header.mvSetOperation(op);
  header.mvSendHeader(client, 5);
}

// The bytes of a request header for `op` as a client sends them (empty when they cannot
// be made).
std::vector<uint8_t> headerBytes(int32_t op) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
  sendHeader(pair[0], op);
  uint8_t buffer[4096];
  const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
  ::close(pair[0]);
  ::close(pair[1]);
  if (n <= 0) return {};
  return std::vector<uint8_t>(buffer, buffer + n);
}

// Each case runs one server on a fresh state root with the settings a server needs
// (those of the case are written before startServer), and a recording host. The server
// stops at the end of the case, also when an assertion ended it early; no case may have
// met an unrecoverable error.
class ServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    host = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host);
    port = freePort();
    writeServerSettings(port);
  }
  void TearDown() override {
    running.reset();
    EXPECT_FALSE(host->has("Unrecoverable error"));
    gpoGetUserInterface()->mvSetHost(nullptr);
    host->Release();
  }
  // Starts the server on the settings written so far; its loop runs until the case ends.
  HRESULT startServer() {
    running = std::make_unique<RunningServer>();
    return running->result();
  }

  plat::testing::TempStateRoot root;
  RecordingHost* host = nullptr;
  uint16_t port = 0;
  std::unique_ptr<RunningServer> running;
};

// Many connections that connect and send nothing must not stop the server: discovery
// and new connections are still served, and memory stays bounded.
TEST_F(ServerLoad, FiveHundredSilentConnections) {
  if (plat::testing::raiseDescriptorLimit(4096) < 1200) GTEST_SKIP() << "needs 1200 descriptors";

  setDword(kServer, "MaxConnectionsPerAddress", 0);  // all from one address: only the total bound
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  long before = residentKb();
  const long threadsBefore = processThreads();

  std::vector<int> silent;
  for (int i = 0; i < 500; ++i) {
    int s = connectTo(port);
    ASSERT_GE(s, 0) << "connection " << i;
    silent.push_back(s);
  }
  // Every silent connection waits for its header without a thread of its own.
  ASSERT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 500; })) << server.miGetWaitingConnections();
  EXPECT_EQ(server.miGetConnectionThreads(), 0);
  EXPECT_LT(processThreads() - threadsBefore, 10) << "the silent connections took threads";

  EXPECT_NE(discover(port, 512), "none");
  int fresh = connectTo(port);
  ASSERT_GE(fresh, 0);
  ::shutdown(fresh, SHUT_WR);  // a client that gives up: the server ends the conversation
  char byte;
  EXPECT_EQ(::recv(fresh, &byte, 1, 0), 0);
  ::close(fresh);

  long during = residentKb();
  EXPECT_LT(during - before, 128 * 1024) << "resident memory grew by " << (during - before) << " KiB";

  for (int s : silent) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 0; }));
  EXPECT_EQ(server.miGetConnectionThreads(), 0);
}

// Data sockets whose requests never come hold their threads (up to a minute each) without
// waiting on their client: at the bound, with nothing to close to make room, a new
// connection is closed at once and the server goes on.
TEST_F(ServerLoad, ConnectionBoundRefusesAndRecovers) {
  setDword(kServer, "MaxConnectionThreads", 5);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(connectTo(port));
    sendHeader(held.back(), Op_Data);
  }
  ASSERT_TRUE(waitUntil([&] { return server.miGetPendingDataSockets() == 5; })) << server.miGetPendingDataSockets();
  // Nothing to close: new conversations wait for the next thread that frees, a bounded
  // number of them; the one over that bound is closed.
  std::vector<int> queued;
  for (int i = 0; i < MainClass::kMaxQueuedConversations; ++i) {
    queued.push_back(connectTo(port));
    sendHeader(queued.back(), Op_GetConnectType);
  }
  ASSERT_TRUE(waitUntil([&] { return server.miGetQueuedConversations() == MainClass::kMaxQueuedConversations; }))
      << server.miGetQueuedConversations();
  int over = connectTo(port);
  sendHeader(over, Op_GetConnectType);
  char byte;
  // Closed at once (its unread header makes the close a reset).
  const ssize_t got = ::recv(over, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
  ::close(over);
  EXPECT_TRUE(host->waitFor("Too many connections at once (5)"));
  for (int s : held) ::close(s);
  server.mvSignalStop();  // the data sockets look at the stop once a second
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }, 10000));
  // The waiting ones were closed at the stop, never served.
  for (int s : queued) {
    EXPECT_LE(::recv(s, &byte, 1, 0), 0);
    ::close(s);
  }
}

// At the bound, conversations that wait for their client (connect-type requests that
// wait for their log-in record) make room: the longest wait is closed, the new
// conversation takes its thread, and the closing is logged once, not once per closing.
TEST_F(ServerLoad, ConnectionBoundClosesTheLongestStall) {
  setDword(kServer, "MaxConnectionThreads", 5);
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(connectTo(port));
    sendHeader(held.back(), Op_GetConnectType);
    // In order: the first one waits longest.
    ASSERT_TRUE(waitUntil([&] { return server.miGetStalledConversations() == i + 1; }));
  }
  char byte;
  for (int n = 0; n < 3; ++n) {
    int fresh = connectTo(port);
    sendHeader(fresh, Op_GetConnectType);
    // The oldest staller is closed (after its status word); the new one is served.
    char status[4];
    EXPECT_EQ(::recv(held[n], status, 4, MSG_WAITALL), 4);
    EXPECT_EQ(::recv(held[n], &byte, 1, 0), 0) << "staller " << n << " was not closed";
    EXPECT_EQ(::recv(fresh, status, 4, MSG_WAITALL), 4) << "the new conversation was not served";
    held.push_back(fresh);
  }
  EXPECT_EQ(server.mullGetClosedStalls(), 3u);
  EXPECT_TRUE(host->waitFor("closed to make room for new ones"));
  int lines = 0;
  for (const auto& e : host->entries()) lines += e.message.find("closed to make room") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(host->has("Too many connections at once (5)"));
  for (int s : held) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
}

// At the bound a stall is closed to make room, and the new conversation never waits for
// the closed conversation's thread: that thread (an accept thread here, which served the
// stall itself) ends its conversation and goes back to accept before the new
// conversation is placed (a hook holds the placing until then). The new conversation is
// answered at once each time; the server then has room for the others' ends.
constexpr int32_t kRoomBound = 3;
std::atomic<bool> roomHookTimedOut{false};

// The hook: until the closed conversation has ended (its count is down) and, when it ran
// on an accept thread, that thread is back in accept (past its look for queued
// conversations; a conversation on a pool thread leaves it waiting in the pool instead).
void waitForClosedStallsThread(const MainClass& server) {
  const int32_t accepting = server.miGetRunningAcceptThreads();
  if (!waitUntil([&] { return server.miGetConnectionThreads() < kRoomBound; })) roomHookTimedOut = true;
  (void)waitUntil([&] { return server.miGetRunningAcceptThreads() > accepting; }, 500);
}

TEST_F(ServerLoad, ANewConversationAtTheBoundNeverWaitsForTheClosedStallsThread) {
  setDword(kServer, "MaxConnectionThreads", kRoomBound);
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  std::vector<int> held;
  for (int i = 0; i < kRoomBound; ++i) {
    held.push_back(connectTo(port));
    sendHeader(held.back(), Op_GetConnectType);
    ASSERT_TRUE(waitUntil([&] { return server.miGetStalledConversations() == i + 1; }));
  }
  roomHookTimedOut = false;
  MainClass::gvSetRoomMadeHookForTests(&waitForClosedStallsThread);
  const struct {
    int fresh;  // new conversations, one after another
  } cases[] = {{1}, {2}};
  size_t closed = 0;
  for (const auto& c : cases) {
    for (int n = 0; n < c.fresh; ++n) {
      int fresh = connectTo(port);
      ASSERT_GE(fresh, 0);
      sendHeader(fresh, Op_GetConnectType);
      char status[4];
      EXPECT_EQ(::recv(held[closed], status, 4, MSG_WAITALL), 4) << c.fresh << " " << n;
      char byte;
      EXPECT_EQ(::recv(held[closed], &byte, 1, 0), 0) << c.fresh << " " << n << ": the staller was not closed";
      ++closed;
      const auto at = std::chrono::steady_clock::now();
      EXPECT_EQ(::recv(fresh, status, 4, MSG_WAITALL), 4) << c.fresh << " " << n << ": not served";
      EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(5)) << c.fresh << " " << n;
      held.push_back(fresh);
    }
  }
  MainClass::gvSetRoomMadeHookForTests(nullptr);
  EXPECT_FALSE(roomHookTimedOut.load()) << "a closed stall did not end";
  EXPECT_EQ(server.mullGetClosedStalls(), closed);
  for (int s : held) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
}

// Conversations one after another reuse the conversation threads instead of starting one
// each: the count of thread starts stays flat over many of them, and the process's threads
// stay as many as before.
TEST_F(ServerLoad, SequentialConversationsReuseTheirThreads) {
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  constexpr int kConversations = 60;
  long threadsBefore = -1;
  for (int i = 0; i < kConversations; ++i) {
    // An operation no handler serves: a conversation that ends after its header.
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    sendHeader(s, Op_Identify + 1000);
    char byte;
    EXPECT_EQ(::recv(s, &byte, 1, 0), 0);
    ::close(s);
    ASSERT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
    if (i == 0) threadsBefore = processThreads();
  }
  EXPECT_LE(server.mullGetConversationThreadStarts(), 6u);
  EXPECT_LE(processThreads(), threadsBefore + 2);
}

// A conversation is served on the thread that accepted it; the last thread waiting in
// accept on a listener hands the accept on before it serves. With every accept thread
// (two here) and more held by clients that say nothing after their header, new
// connections are still accepted and answered, each as soon as it comes; the threads
// that took the accept over are the pool's, and end with their conversations.
TEST_F(ServerLoad, AcceptThreadsHeldByStalledClientsNeverStopTheAccepting) {
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  const std::vector<uint8_t> waits = headerBytes(Op_GetConnectType);
  const std::vector<uint8_t> ends = headerBytes(Op_Identify + 1000);
  ASSERT_FALSE(waits.empty());
  ASSERT_FALSE(ends.empty());
  const struct { int stalled; } cases[] = {{1}, {2}, {5}};
  for (const auto& c : cases) {
    std::vector<int> held;
    for (int i = 0; i < c.stalled; ++i) {
      held.push_back(connectTo(port));
      ASSERT_EQ(::send(held.back(), waits.data(), waits.size(), MSG_NOSIGNAL), static_cast<ssize_t>(waits.size()));
      ASSERT_TRUE(waitUntil([&] { return server.miGetStalledConversations() == i + 1; })) << c.stalled << " " << i;
    }
    // Accepted and answered (an operation no handler serves: closed after its header).
    for (int n = 0; n < 3; ++n) {
      int fresh = connectTo(port);
      ASSERT_GE(fresh, 0);
      ASSERT_EQ(::send(fresh, ends.data(), ends.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ends.size()));
      char byte;
      const auto at = std::chrono::steady_clock::now();
      EXPECT_EQ(::recv(fresh, &byte, 1, 0), 0) << c.stalled << " stalled: connection " << n << " was not answered";
      EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(5)) << c.stalled;
      ::close(fresh);
    }
    EXPECT_EQ(server.miGetStalledConversations(), c.stalled);
    for (int s : held) ::close(s);
    EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }, 10000)) << c.stalled;
  }
}

sockaddr_storage addressOf(const char* text) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  inet_pton(AF_INET, text, &in.sin_addr);
  return out;
}

int countOf(RecordingHost* host, const std::string& text) {
  int n = 0;
  for (const auto& e : host->entries())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// Idle connections from one address fill only that address's bound (twice the bound of
// its conversations: room for a data socket beside each): its further connections are
// closed at once (one warning for the whole episode), another address is still served,
// and once the idle ones end the first address is served again.
TEST_F(ServerLoad, OnePeerCannotLockOthersOut) {
  setDword(kServer, "MaxConnectionsPerAddress", 4);
  const sockaddr_storage first = addressOf("127.0.0.1"), second = addressOf("127.0.0.2");
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();

  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connectTo(port, "127.0.0.1"));
    ASSERT_GE(idle.back(), 0);
  }
  // Each is counted for its address as it is accepted, and waits in the header waiter
  // once its accepting thread has given its header a moment to come.
  ASSERT_TRUE(
      waitUntil([&] { return server.miGetPeerConnections(first) == 8 && server.miGetWaitingConnections() == 8; }));

  // Over the address's bound: closed at once, without a thread.
  char byte;
  for (int i = 0; i < 3; ++i) {
    int over = connectTo(port, "127.0.0.1");
    ASSERT_GE(over, 0);
    EXPECT_EQ(::recv(over, &byte, 1, 0), 0) << "extra connection " << i;
    ::close(over);
  }
  EXPECT_EQ(server.miGetPeerConnections(first), 8);
  EXPECT_EQ(server.miGetWaitingConnections(), 8);
  EXPECT_TRUE(host->waitFor("Too many connections at once from one address (4)"));
  EXPECT_EQ(countOf(host, "from one address"), 1);

  // Another address gets its thread, and the conversation ends normally.
  int other = connectTo(port, "127.0.0.2");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(
      waitUntil([&] { return server.miGetPeerConnections(second) == 1 && server.miGetWaitingConnections() == 9; }));
  EXPECT_EQ(server.miGetWaitingConnections(), 9);
  ::shutdown(other, SHUT_WR);
  EXPECT_EQ(::recv(other, &byte, 1, 0), 0);
  ::close(other);
  EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(second) == 0; }));

  // The idle ones end; the first address is served again.
  for (int s : idle) ::close(s);
  ASSERT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 0; }));
  // The address's slot is given back just after the waiting count drops.
  EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(first) == 0; }));
  int again = connectTo(port, "127.0.0.1");
  ASSERT_GE(again, 0);
  EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(first) == 1; }));
  ::shutdown(again, SHUT_WR);
  EXPECT_EQ(::recv(again, &byte, 1, 0), 0);
  ::close(again);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
}

// A header that comes one byte at a time, each byte well within any time-out, is cut
// off at the bound of a whole header (`HeaderTimeoutSeconds`, 1 s here), and its
// thread ends.
TEST_F(ServerLoad, SlowDripHeaderEndsAtTheWholeHeaderBound) {
  setDword(kServer, "HeaderTimeoutSeconds", 1);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  int drip = connectTo(port);
  ASSERT_GE(drip, 0);
  ASSERT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 1; }));
  // The bytes of a real header, one every 200 ms, for at most 6 s (never all of them).
  const std::vector<uint8_t> bytes = headerBytes(Op_GetFile);
  ASSERT_GT(bytes.size(), 30u);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (size_t i = 0; i < 30 && !stop.load(); ++i) {
      if (::send(drip, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  char byte;
  const ssize_t got = ::recv(drip, &byte, 1, 0);  // the server's close ends it (10 s at most)
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  dripper.join();
  EXPECT_LE(got, 0);
  EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "not closed by the server";
  EXPECT_LT(spent, 3.0);
  EXPECT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 0 && server.miGetConnectionThreads() == 0; }));
  ::close(drip);
}

// A header that comes in pieces waits without a thread until its last byte, then gets
// its thread; a peer that closes before a whole header is closed without one.
TEST_F(ServerLoad, HeaderInPiecesGetsItsThreadWhenWhole) {
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  const std::vector<uint8_t> bytes = headerBytes(Op_GetConnectType);
  ASSERT_GT(bytes.size(), 30u);
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  // Pieces: within the GUID, up to within the body, the rest.
  const size_t cuts[] = {0, 10, 30, bytes.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 1; })) << "piece " << i;
    EXPECT_EQ(server.miGetConnectionThreads(), 0) << "piece " << i;
    ASSERT_EQ(::send(s, bytes.data() + cuts[i], cuts[i + 1] - cuts[i], MSG_NOSIGNAL),
              static_cast<ssize_t>(cuts[i + 1] - cuts[i]));
    if (i + 2 < std::size(cuts)) plat::sleepMs(100);  // a pause between pieces, as a slow link gives
  }
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 1 && server.miGetWaitingConnections() == 0; }));
  ::close(s);
  // A peer that sends part of a header and closes.
  int partial = connectTo(port);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, bytes.data(), 10, MSG_NOSIGNAL), 10);
  ::shutdown(partial, SHUT_WR);
  char byte;
  EXPECT_EQ(::recv(partial, &byte, 1, 0), 0);
  ::close(partial);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0 && server.miGetWaitingConnections() == 0; }));
}

// Idle connections from a few addresses, each within its own bound, fill the total
// bound; a new peer is still admitted: the oldest connection without a request is
// closed to make room for it.
TEST_F(ServerLoad, FullBoundFromFewAddressesStillAdmitsANewPeer) {
  setDword(kServer, "MaxConnectionThreads", 16);
  setDword(kServer, "MaxWaitingConnections", 16);
  setDword(kServer, "MaxConnectionsPerAddress", 4);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  // 4 addresses with 4 idle connections each: the whole bound.
  std::vector<int> idle;
  const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connectTo(port, from[i / 4]));
    ASSERT_GE(idle.back(), 0);
    // In order: the first one is the oldest.
    ASSERT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == i + 1; }));
  }
  const sockaddr_storage newcomer = addressOf("127.0.0.1");
  int fresh = connectTo(port, "127.0.0.1");
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(newcomer) == 1; })) << "the new peer was not admitted";
  char byte;
  EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0) << "the oldest idle connection was not closed";
  EXPECT_TRUE(host->waitFor("the oldest connections without a request are closed to make room"));
  // The new peer's conversation goes on as any other.
  ::shutdown(fresh, SHUT_WR);
  EXPECT_EQ(::recv(fresh, &byte, 1, 0), 0);
  ::close(fresh);
  for (int s : idle) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetWaitingConnections() == 0; }));
}

// An IPv6 peer is bounded by its /64: connections from ::1 count for ::2 too. (Loopback
// has only ::1; that other addresses of the /64 share the count is shown through the
// counter and the key's own test.) Conversations of a host are bounded by
// MaxConnectionsPerAddress: one more closes the host's longest stall to make room.
TEST_F(ServerLoad, Ipv6PeerIsBoundedByItsSlashSixtyFour) {
  setDword(kServer, "MaxConnectionsPerAddress", 2);
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  sockaddr_storage other{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(other);
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::2", &in6.sin6_addr);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  std::vector<int> talking;
  for (int i = 0; i < 2; ++i) {
    talking.push_back(connectTo6(port));
    if (talking.back() < 0) GTEST_SKIP() << "no IPv6 loopback";
    sendHeader(talking.back(), Op_GetConnectType);
    ASSERT_TRUE(waitUntil([&] { return server.miGetStalledConversations() == i + 1; }));
  }
  ASSERT_TRUE(waitUntil([&] {
    return server.miGetPeerConnections(other) == 2 && server.miGetWaitingConnections() == 0;
  })) << server.miGetPeerConnections(other);
  // A third conversation of the /64 takes the place of the one that has waited longest.
  int third = connectTo6(port);
  ASSERT_GE(third, 0);
  sendHeader(third, Op_GetConnectType);
  char status[4];
  EXPECT_EQ(::recv(third, status, 4, MSG_WAITALL), 4) << "the third conversation was not served";
  EXPECT_EQ(::recv(talking[0], status, 4, MSG_WAITALL), 4);
  char byte;
  EXPECT_EQ(::recv(talking[0], &byte, 1, 0), 0) << "the longest stall was not closed";
  EXPECT_TRUE(host->waitFor("bound of one address reached"));
  EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(other) == 2; }));
  talking.push_back(third);
  for (int s : talking) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
  EXPECT_EQ(server.miGetPeerConnections(other), 0);
}

// An address never holds more than a quarter of the conversation threads (when that is
// above 64), whatever MaxConnectionsPerAddress says: with 300 threads and 100 per
// address its 76th conversation takes the place of its own longest stall.
TEST_F(ServerLoad, OneAddressHoldsAtMostAQuarterOfThePool) {
  if (plat::testing::raiseDescriptorLimit(4096) < 1200) GTEST_SKIP() << "needs 1200 descriptors";
  setDword(kServer, "MaxConnectionThreads", 300);
  setDword(kServer, "MaxConnectionsPerAddress", 100);
  setDword(kServer, "GetConnectTypeTimeoutOverride", 60);
  ASSERT_EQ(startServer(), S_OK);
  MainClass& server = running->main();
  std::vector<int> held;
  for (int i = 0; i < 75; ++i) {
    held.push_back(connectTo(port, "127.0.0.7"));
    ASSERT_GE(held.back(), 0);
    sendHeader(held.back(), Op_GetConnectType);
    ASSERT_TRUE(waitUntil([&] { return server.miGetStalledConversations() == i + 1; }));
  }
  int extra = connectTo(port, "127.0.0.7");
  ASSERT_GE(extra, 0);
  sendHeader(extra, Op_GetConnectType);
  char status[4];
  EXPECT_EQ(::recv(extra, status, 4, MSG_WAITALL), 4) << "the 76th conversation was not served";
  EXPECT_EQ(::recv(held[0], status, 4, MSG_WAITALL), 4);
  char byte;
  EXPECT_EQ(::recv(held[0], &byte, 1, 0), 0) << "the address's longest stall was not closed";
  EXPECT_TRUE(host->waitFor("bound of one address reached"));
  held.push_back(extra);
  for (int s : held) ::close(s);
  EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
}

// A data socket that names a waiting request's transfer GUID from another address is
// not handed over: it is closed at once, and the request keeps waiting for its own.
TEST_F(ServerLoad, DataSocketFromAnotherAddressIsNotPaired) {
  ASSERT_EQ(startServer(), S_OK);

  // A request that waits for its data socket: a connection from 127.0.0.1 whose
  // header carries the transfer GUID, entered in the registry.
  GUID id{};
  id.Data1 = 0x5eedf00d;
  id.Data4[7] = 0x42;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t llen = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &llen);
  int requestClient = connectTo(ntohs(la.sin_port), "127.0.0.1");
  ASSERT_GE(requestClient, 0);
  int requestServer = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  ASSERT_GE(requestServer, 0);
  Connection request;
  request.mvSetControlSocket(requestServer);
  {
    CWinSocket client(requestClient);
    CHeader header;
    header.mvSetOperation(Op_GetFile);
    header.mvSetTransferGuid(id);
    header.mvSendHeader(client, 5);
  }
  ASSERT_TRUE(request.mbReceiveHeader(5));
  ASSERT_TRUE(Connections::mpoGetInstance()->mbAddEntry(&request));

  auto sendData = [&](const char* from) {
    int s = connectTo(port, from);
    CWinSocket client(s);
    CHeader header;
    header.mvSetOperation(Op_Data);
    header.mvSetTransferGuid(id);
    header.mvSendHeader(client, 5);
    return s;
  };
  int stranger = sendData("127.0.0.2");
  char byte;
  EXPECT_EQ(::recv(stranger, &byte, 1, 0), 0);  // closed at once, not after a minute
  ::close(stranger);
  EXPECT_TRUE(host->waitFor("the request came from another address"));
  EXPECT_FALSE(request.moGetDataSocket().mbIsOpen());

  int own = sendData("127.0.0.1");
  EXPECT_EQ(request.moGetEvent().wait(5000), WAIT_OBJECT_0);
  EXPECT_TRUE(request.mbTakeDataSocket(0));
  EXPECT_TRUE(request.moGetDataSocket().mbIsOpen());

  Connections::mpoGetInstance()->mbRemoveEntry(&request);
  request.mvCloseSockets();
  (void)own;  // closed with the request's sockets
  ::close(requestClient);
}

}  // namespace
