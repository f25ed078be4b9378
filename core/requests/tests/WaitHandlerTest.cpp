#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CWinSocket.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "requests/WaitHandler.h"

namespace {

// Long enough for any step of the handler's thread; a passing case never waits for it.
constexpr DWORD kLongWait = 10000;
// How long a case watches for a word that must not come.
constexpr DWORD kQuietWait = 200;

// The test's clock. Every read from another thread than the test's (the handler's)
// sets `handlerRead`, so the test can tell when the handler has gone on after a send.
class ManualClock : public plat::Clock {
 public:
  std::atomic<uint64_t> ms{1000};
  plat::Event handlerRead{false};
  uint64_t monotonicMs() override {
    if (std::this_thread::get_id() != testThread_) handlerRead.set();
    return ms.load();
  }
  int64_t realtimeNs() override { return 0; }

 private:
  std::thread::id testThread_ = std::this_thread::get_id();
};

// A real socket that sets `attempted` after every send the handler tries, whether it
// succeeded or failed.
class WatchedSocket : public CWinSocket {
 public:
  explicit WatchedSocket(ManualClock& clock) : clock_(clock) {}
  int miWrite(const void* buffer, int n, int timeoutSeconds) override {
    struct Done {
      WatchedSocket& s;
      ~Done() { s.attempted.set(); }
    } done{*this};
    // The handler's next clock read is the one after this send.
    clock_.handlerRead.reset();
    return CWinSocket::miWrite(buffer, n, timeoutSeconds);
  }
  plat::Event attempted{false};

 private:
  ManualClock& clock_;
};

// One end goes to the WaitHandler, the test reads the other.
struct Pair {
  explicit Pair(ManualClock& clock) : clock(clock), server(clock) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    server.mvSetHandle(fds[0]);
    client = fds[1];
  }
  ~Pair() {
    server.mvCloseQuiet();
    if (client >= 0) ::close(client);
  }
  // Waits for the handler's next send to this socket and for the handler to go on after
  // it; false when none comes within the time.
  bool sendSeen(DWORD ms = kLongWait) {
    if (server.attempted.wait(ms) != WAIT_OBJECT_0) return false;
    EXPECT_EQ(clock.handlerRead.wait(kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
    return true;
  }
  // The 4-byte words waiting at the test's end; each must be E_ZLC_WAIT.
  int pendingWords() {
    int n = 0;
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      int32_t w = 0;
      if (::read(client, &w, 4) != 4) break;
      EXPECT_EQ(w, E_ZLC_WAIT);
      ++n;
    }
    return n;
  }
  // Exactly one word arrives (the handler's next send).
  int oneWord() { return sendSeen() ? pendingWords() : 0; }
  // No send comes within the quiet time, and nothing is waiting.
  int noWord() {
    sendSeen(kQuietWait);
    return pendingWords();
  }
  ManualClock& clock;
  WatchedSocket server;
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
  plat::Event stopped{true};
  // Stopped on a thread of its own, so that a stop that hangs fails the case instead of
  // holding up the test program.
  auto stopper = plat::ThreadHandle::start([&] {
    idle.mvStop(INFINITE);
    stopped.set();
  });
  EXPECT_EQ(stopped.wait(kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(stopper->wait(kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(idle.mbIsRunning());  // no thread was ever started
}

TEST_F(WaitHandlerTest, RemovedWithinFiveSecondsReceivesNothing) {
  Pair a(clock), waker(clock);
  handler.mvAdd(&a.server);
  advance(4999, waker);
  handler.mvRemove(&a.server);
  advance(10000, waker);
  EXPECT_EQ(a.noWord(), 0);
}

TEST_F(WaitHandlerTest, OneWordEveryFiveSecondsOldestFirst) {
  Pair a(clock), b(clock), waker(clock);
  handler.mvAdd(&a.server);
  handler.mvAdd(&a.server);  // a second add keeps one entry
  advance(2500, waker);
  handler.mvAdd(&b.server);
  advance(2500, waker);  // a is 5 s old, b 2.5 s
  EXPECT_EQ(a.oneWord(), 1);
  EXPECT_EQ(b.noWord(), 0);
  advance(2500, waker);  // b is 5 s old now
  EXPECT_EQ(b.oneWord(), 1);
  EXPECT_EQ(a.noWord(), 0);
  advance(2500, waker);  // 10 s after a was added: its second word
  EXPECT_EQ(a.oneWord(), 1);
  handler.mvRemove(&a.server);
  handler.mvRemove(&b.server);
}

TEST_F(WaitHandlerTest, FailedSocketIsNotServedUntilRemovedAndAddedAgain) {
  Pair a(clock), waker(clock);
  ::close(a.client);
  a.client = -1;
  handler.mvAdd(&a.server);
  advance(5000, waker);
  // The send fails and the socket moves to the failed list.
  ASSERT_TRUE(a.sendSeen());
  handler.mvAdd(&a.server);  // ignored while failed

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  // The same socket object now carries a live connection, but it stays failed.
  a.server.mvCloseQuiet();
  a.server.mvSetHandle(fds[0]);
  a.client = fds[1];
  advance(5000, waker);
  EXPECT_EQ(a.noWord(), 0);

  handler.mvRemove(&a.server);
  handler.mvAdd(&a.server);
  advance(5000, waker);
  EXPECT_EQ(a.oneWord(), 1);
  handler.mvRemove(&a.server);
}

// A registration that ends long before its first word is due, while the handler's
// thread already looks in time, does not wake that thread: a request registers several
// times, and each wake-up would cost the server a thread switch.
TEST_F(WaitHandlerTest, ShortRegistrationsDoNotWakeTheThreadThatLooksInTime) {
  Pair a(clock), b(clock);
  handler.mvAdd(&a.server);  // the first registration starts the thread and arms it
  ASSERT_EQ(clock.handlerRead.wait(kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  plat::sleepMs(50);  // the thread has looked and sleeps until a's word is due
  clock.handlerRead.reset();
  for (int i = 0; i < 100; ++i) {
    handler.mvAdd(&b.server);
    handler.mvRemove(&b.server);
  }
  EXPECT_EQ(clock.handlerRead.wait(kQuietWait), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a short registration woke the handler's thread";
  // Its look is still in time: a's word comes when due.
  clock.ms += 5000;
  handler.mvAdd(&b.server);
  EXPECT_EQ(a.oneWord(), 1);
  handler.mvRemove(&b.server);
  handler.mvRemove(&a.server);
  EXPECT_EQ(b.noWord(), 0);
}

}  // namespace
