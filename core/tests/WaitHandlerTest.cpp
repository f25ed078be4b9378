#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "CWinSocket.h"
#include "WaitHandler.h"
#include "platform/ResultCodes.h"

namespace {

class ManualClock : public plat::Clock {
 public:
  std::atomic<uint64_t> ms{1000};
  uint64_t monotonicMs() override { return ms.load(); }
  int64_t realtimeNs() override { return 0; }
};

// One end goes to the WaitHandler, the test reads the other.
struct Pair {
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    server.mvSetHandle(fds[0]);
    client = fds[1];
  }
  ~Pair() {
    server.mvCloseQuiet();
    if (client >= 0) ::close(client);
  }
  // Number of 4-byte words that arrive within the time; each must be E_ZLC_WAIT.
  int words(int ms) {
    int n = 0;
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      int32_t w = 0;
      if (::read(client, &w, 4) != 4) break;
      EXPECT_EQ(w, E_ZLC_WAIT);
      ++n;
      ms = 50;
    }
    return n;
  }
  CWinSocket server;
  int client = -1;
};

class WaitHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::setClock(&clock); }
  void TearDown() override {
    handler.mvStop(5000);
    plat::setClock(nullptr);
  }
  // Moves the clock on and wakes the handler's thread through a registration.
  void advance(uint64_t ms, Pair& waker) {
    clock.ms += ms;
    handler.mvAdd(&waker.server);
    handler.mvRemove(&waker.server);
  }
  ManualClock clock;
  WaitHandler handler;
};

TEST_F(WaitHandlerTest, StopBeforeAnyAddReturnsAtOnce) {
  WaitHandler idle;
  idle.mvStop(INFINITE);
  SUCCEED();
}

TEST_F(WaitHandlerTest, RemovedWithinFiveSecondsReceivesNothing) {
  Pair a, waker;
  handler.mvAdd(&a.server);
  advance(4999, waker);
  handler.mvRemove(&a.server);
  advance(10000, waker);
  EXPECT_EQ(a.words(200), 0);
}

TEST_F(WaitHandlerTest, OneWordEveryFiveSecondsOldestFirst) {
  Pair a, b, waker;
  handler.mvAdd(&a.server);
  handler.mvAdd(&a.server);  // a second add keeps one entry
  advance(2500, waker);
  handler.mvAdd(&b.server);
  advance(2500, waker);  // a is 5 s old, b 2.5 s
  EXPECT_EQ(a.words(1000), 1);
  EXPECT_EQ(b.words(100), 0);
  advance(2500, waker);  // b is 5 s old now
  EXPECT_EQ(b.words(1000), 1);
  EXPECT_EQ(a.words(100), 0);
  advance(2500, waker);  // 10 s after a was added: its second word
  EXPECT_EQ(a.words(1000), 1);
  handler.mvRemove(&a.server);
  handler.mvRemove(&b.server);
}

TEST_F(WaitHandlerTest, FailedSocketIsNotServedUntilRemovedAndAddedAgain) {
  Pair a, waker;
  ::close(a.client);
  a.client = -1;
  handler.mvAdd(&a.server);
  advance(5000, waker);
  plat::sleepMs(200);  // the send fails and the socket moves to the failed list
  handler.mvAdd(&a.server);  // ignored while failed; also orders this thread after that send

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  // The same socket object now carries a live connection, but it stays failed.
  a.server.mvCloseQuiet();
  a.server.mvSetHandle(fds[0]);
  a.client = fds[1];
  advance(5000, waker);
  EXPECT_EQ(a.words(300), 0);

  handler.mvRemove(&a.server);
  handler.mvAdd(&a.server);
  advance(5000, waker);
  EXPECT_EQ(a.words(1000), 1);
  handler.mvRemove(&a.server);
}

}  // namespace
