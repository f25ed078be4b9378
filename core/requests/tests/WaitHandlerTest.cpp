#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The handler's thread as the kernel sees it: its voluntary context switches (its
// wake-ups) and whether it sleeps, read from /proc.
struct ThreadCounters {
  long voluntary = -1;
  char state = '?';
};
ThreadCounters countersOf(long tid) {
  ThreadCounters c;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) c.state = line[7];
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.voluntary = std::stol(line.substr(24));
  }
  return c;
}
// Waits until the thread sleeps and its count has stayed the same for 200 ms; the count.
long settledCount(long tid) {
  long last = -2;
  for (int i = 0; i < 100; ++i) {
    const ThreadCounters c = countersOf(tid);
    if (c.state == 'S' && c.voluntary == last) return last;
    last = c.state == 'S' ? c.voluntary : -2;
    plat::sleepMs(200);
  }
  ADD_FAILURE() << "the handler's thread did not settle";
  return last;
}

// On the system clock: the handler's thread sleeps on a kernel timer, which only a word
// that is due fires. Each case watches the thread's wake-ups in the kernel's counters
// for longer than the 5 s between words.
class WaitHandlerTimerTest : public ::testing::Test {
 protected:
  void TearDown() override { handler.mvStop(5000); }
  ManualClock unused;  // the sockets' watch only; the platform's clock stays the system's
  WaitHandler handler;
};

// Registrations that end, each followed by the end of its conversation, never wake the
// thread, and an idle handler's thread never wakes (no periodic look).
TEST_F(WaitHandlerTimerTest, EndedRegistrationsAndAnIdleHandlerNeverWakeTheThread) {
  Pair a(unused);
  handler.mvAdd(&a.server);
  handler.mvRemove(&a.server);
  handler.mvQuiet();
  const long tid = handler.mlGetThreadId();
  ASSERT_GT(tid, 0);
  const long before = settledCount(tid);
  for (int i = 0; i < 100; ++i) {
    handler.mvAdd(&a.server);
    handler.mvRemove(&a.server);
    if (i % 5 == 4) handler.mvQuiet();  // a conversation of five registrations ends
  }
  plat::sleepMs(5600);  // past the time the first of them would have had its word
  EXPECT_EQ(countersOf(tid).voluntary - before, 0) << "the handler's thread woke";
  EXPECT_EQ(a.pendingWords(), 0);
}

// A registration that lasts gets its word 5 s later, from a timer set by the
// registration: the thread wakes for the word, not on a periodic look before it.
TEST_F(WaitHandlerTimerTest, ALastingRegistrationGetsItsWordOnTimeFromOneWake) {
  Pair a(unused), b(unused);
  handler.mvAdd(&b.server);  // starts the thread
  handler.mvRemove(&b.server);
  handler.mvQuiet();
  const long tid = handler.mlGetThreadId();
  ASSERT_GT(tid, 0);
  const long before = settledCount(tid);
  const auto start = std::chrono::steady_clock::now();
  handler.mvAdd(&a.server);
  handler.mvQuiet();  // another conversation ends: a's timer stays
  pollfd p{a.client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no keep-waiting word within 10 s";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 4990);
  EXPECT_LE(ms, 7000);
  EXPECT_EQ(a.pendingWords(), 1);
  plat::sleepMs(100);  // the thread sets its timer for the next word and sleeps again
  // One wake for the word; a look every second or faster before it would show 4 or more.
  EXPECT_LE(countersOf(tid).voluntary - before, 3);
  handler.mvRemove(&a.server);
}

}  // namespace

namespace {

// Conversation threads register and remove their sockets at once, each under its own
// shard's lock, while one registration lasts: the lasting one gets its word on time, the
// short ones none, and once every registration has ended and its conversation said so,
// the thread is not woken again (the count of waiting registrations came back to zero
// however the threads met).
TEST_F(WaitHandlerTimerTest, ManyThreadsAtOnceLoseNoWordAndLeaveNoTimerBehind) {
  Pair lasting(unused);
  const auto start = std::chrono::steady_clock::now();
  handler.mvAdd(&lasting.server);
  constexpr int kThreads = 8;
  constexpr int kSocketsEach = 4;
  std::vector<std::unique_ptr<Pair>> shortOnes;
  for (int i = 0; i < kThreads * kSocketsEach; ++i) shortOnes.push_back(std::make_unique<Pair>(unused));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        Pair& a = *shortOnes[static_cast<size_t>(t * kSocketsEach + i % kSocketsEach)];
        Pair& b = *shortOnes[static_cast<size_t>(t * kSocketsEach + (i + 1) % kSocketsEach)];
        handler.mvAdd(&a.server);
        handler.mvAdd(&b.server);  // two at once, as a request over a data socket
        handler.mvRemove(&a.server);
        handler.mvRemove(&b.server);
        if (i % 8 == 7) handler.mvQuiet();
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  pollfd p{lasting.client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the lasting registration got no keep-waiting word within 10 s";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 4990);
  EXPECT_EQ(lasting.pendingWords(), 1);
  for (auto& pair : shortOnes) EXPECT_EQ(pair->pendingWords(), 0);

  handler.mvRemove(&lasting.server);
  handler.mvQuiet();
  const long tid = handler.mlGetThreadId();
  ASSERT_GT(tid, 0);
  const long before = settledCount(tid);
  plat::sleepMs(5600);  // past any word a registration left behind would have been due
  EXPECT_EQ(countersOf(tid).voluntary - before, 0) << "the handler's thread woke after every registration ended";
}

}  // namespace
