#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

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

int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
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

}  // namespace
