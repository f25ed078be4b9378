#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "Connection.h"
#include "Connections.h"
#include "ServerFixture.h"

using namespace servertest;

namespace {

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A connection to 127.0.0.1:port from the local address `from` (any when null).
int connectTo(uint16_t port, const char* from = nullptr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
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

// Many connections that connect and send nothing must not stop the server: discovery
// and new connections are still served, and memory stays bounded.
TEST(ServerLoad, FiveHundredSilentConnections) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "needs 1200 descriptors";

  plat::testing::TempStateRoot root;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  uint16_t port = freePort();
  writeServerSettings(port);
  setDword(kServer, "MaxConnectionsPerAddress", 0);  // all from one address: only the total bound
  {
    MainClass server;
    ASSERT_EQ(server.mhStartup(), S_OK);
    auto loop = plat::ThreadHandle::start([&] { server.mvRunServer(); });
    long before = residentKb();

    std::vector<int> silent;
    for (int i = 0; i < 500; ++i) {
      int s = connectTo(port);
      ASSERT_GE(s, 0) << "connection " << i;
      silent.push_back(s);
    }
    // Every silent connection gets its thread.
    for (int i = 0; i < 300 && server.miGetConnectionThreads() < 500; ++i) plat::sleepMs(10);
    EXPECT_EQ(server.miGetConnectionThreads(), 500);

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
    for (int i = 0; i < 500 && server.miGetConnectionThreads() > 0; ++i) plat::sleepMs(10);
    EXPECT_EQ(server.miGetConnectionThreads(), 0);
    server.mvStop();
    loop->wait(20000);
  }
  EXPECT_FALSE(host->has("Unrecoverable error"));
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// Over the bound, a new connection is closed at once and the server goes on.
TEST(ServerLoad, ConnectionBoundRefusesAndRecovers) {
  plat::testing::TempStateRoot root;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  uint16_t port = freePort();
  writeServerSettings(port);
  setDword(kServer, "MaxConnectionThreads", 5);
  {
    MainClass server;
    ASSERT_EQ(server.mhStartup(), S_OK);
    auto loop = plat::ThreadHandle::start([&] { server.mvRunServer(); });
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) held.push_back(connectTo(port));
    for (int i = 0; i < 300 && server.miGetConnectionThreads() < 5; ++i) plat::sleepMs(10);
    int over = connectTo(port);
    char byte;
    EXPECT_EQ(::recv(over, &byte, 1, 0), 0);  // closed at once
    ::close(over);
    EXPECT_TRUE(host->waitFor("Too many connections at once (5)"));
    for (int s : held) ::close(s);
    for (int i = 0; i < 500 && server.miGetConnectionThreads() > 0; ++i) plat::sleepMs(10);
    int again = connectTo(port);
    ::shutdown(again, SHUT_WR);
    EXPECT_EQ(::recv(again, &byte, 1, 0), 0);
    ::close(again);
    EXPECT_NE(discover(port, 512), "none");
    server.mvStop();
    loop->wait(20000);
  }
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

sockaddr_storage addressOf(const char* text) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  inet_pton(AF_INET, text, &in.sin_addr);
  return out;
}

template <typename F>
bool waitUntil(F done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    plat::sleepMs(10);
  }
  return done();
}

int countOf(RecordingHost* host, const std::string& text) {
  int n = 0;
  for (const auto& e : host->entries())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// Idle connections from one address fill only that address's bound: its further
// connections are closed at once (one warning for the whole episode), another address
// is still served, and once the idle ones end the first address is served again.
TEST(ServerLoad, OnePeerCannotLockOthersOut) {
  plat::testing::TempStateRoot root;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  uint16_t port = freePort();
  writeServerSettings(port);
  setDword(kServer, "MaxConnectionsPerAddress", 4);
  const sockaddr_storage first = addressOf("127.0.0.1"), second = addressOf("127.0.0.2");
  {
    MainClass server;
    ASSERT_EQ(server.mhStartup(), S_OK);
    auto loop = plat::ThreadHandle::start([&] { server.mvRunServer(); });

    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(connectTo(port, "127.0.0.1"));
      ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return server.miGetPeerConnections(first) == 4; }));

    // Over the address's bound: closed at once, without a thread.
    char byte;
    for (int i = 0; i < 3; ++i) {
      int over = connectTo(port, "127.0.0.1");
      ASSERT_GE(over, 0);
      EXPECT_EQ(::recv(over, &byte, 1, 0), 0) << "extra connection " << i;
      ::close(over);
    }
    EXPECT_EQ(server.miGetPeerConnections(first), 4);
    EXPECT_EQ(server.miGetConnectionThreads(), 4);
    EXPECT_TRUE(host->waitFor("Too many connections at once from one address (4)"));
    EXPECT_EQ(countOf(host, "from one address"), 1);

    // Another address gets its thread, and the conversation ends normally.
    int other = connectTo(port, "127.0.0.2");
    ASSERT_GE(other, 0);
    EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(second) == 1; }));
    EXPECT_EQ(server.miGetConnectionThreads(), 5);
    ::shutdown(other, SHUT_WR);
    EXPECT_EQ(::recv(other, &byte, 1, 0), 0);
    ::close(other);
    EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(second) == 0; }));

    // The idle ones end; the first address is served again.
    for (int s : idle) ::close(s);
    ASSERT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
    EXPECT_EQ(server.miGetPeerConnections(first), 0);
    int again = connectTo(port, "127.0.0.1");
    ASSERT_GE(again, 0);
    EXPECT_TRUE(waitUntil([&] { return server.miGetPeerConnections(first) == 1; }));
    ::shutdown(again, SHUT_WR);
    EXPECT_EQ(::recv(again, &byte, 1, 0), 0);
    ::close(again);
    EXPECT_TRUE(waitUntil([&] { return server.miGetConnectionThreads() == 0; }));
    server.mvStop();
    loop->wait(20000);
  }
  EXPECT_FALSE(host->has("Unrecoverable error"));
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// A data socket that names a waiting request's transfer GUID from another address is
// not handed over: it is closed at once, and the request keeps waiting for its own.
TEST(ServerLoad, DataSocketFromAnotherAddressIsNotPaired) {
  plat::testing::TempStateRoot root;
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  uint16_t port = freePort();
  writeServerSettings(port);
  {
    MainClass server;
    ASSERT_EQ(server.mhStartup(), S_OK);
    auto loop = plat::ThreadHandle::start([&] { server.mvRunServer(); });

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
    server.mvStop();
    loop->wait(20000);
  }
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

}  // namespace
