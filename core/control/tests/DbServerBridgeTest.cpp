#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Blob.h"
#include "CWinSocket.h"
#include "control/DbServerBridge.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/testing/FakeClock.h"

namespace {

// Intervals for cases that run on the real clock: the polls are short and no limit can
// be reached while a passing case runs.
DbServerBridge::Timing fastTiming() {
  DbServerBridge::Timing t;
  t.pollMs = 2;
  t.postRetryMs = 2;
  t.postLimitMs = 600000;
  t.replyTimeoutMs = 600000;
  return t;
}

std::function<bool()> never() {
  return [] { return false; };
}

std::string text(Blob& b) { return std::string(reinterpret_cast<const char*>(b.mpGetData()), b.miGetLength()); }

Blob blobOf(const std::string& s) {
  Blob b;
  b.mvWrite(s.data(), static_cast<uint32_t>(s.size()));
  b.mvSetPosition(0);
  return b;
}

GUID vault(uint8_t n) {
  GUID g;
  g.Data1 = 0x1000u + n;
  g.Data4[7] = n;
  return g;
}

// A clock that only the test moves. `started` is set at the first read from another
// thread than the test's, so the test knows the waiter has taken its start.
class ManualClock : public plat::Clock {
 public:
  std::atomic<uint64_t> ms{0xFFFFF000u};  // the 32-bit tick count wraps during the case
  plat::Event started{true};
  uint64_t monotonicMs() override {
    // Read before the read is announced, so the test's next step comes after it.
    const uint64_t now = ms.load();
    if (std::this_thread::get_id() != testThread_) {
      std::lock_guard<std::mutex> hold(m_);
      ++reads_[std::this_thread::get_id()];
      started.set();
    }
    return now;
  }
  int64_t realtimeNs() override { return 0; }
  // Returns once `thread` has read the clock `n` times.
  void waitForReads(std::thread::id thread, int n) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(m_);
        if (reads_[thread] >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex m_;
  std::map<std::thread::id, int> reads_;
  std::thread::id testThread_ = std::this_thread::get_id();
};

struct TableReset {
  TableReset() { DbServerBridges::instance().mvClearForTests(); }
  ~TableReset() { DbServerBridges::instance().mvClearForTests(); }
};

class FailingSink : public DbServerBridge::StatusSink {
 public:
  HRESULT mhSendStatus(HRESULT) override { return E_ZLC_SOCKET_CANT_SEND; }
};

// A client that goes away once `gone` is set (before that its statuses arrive).
class LeavingSink : public DbServerBridge::StatusSink {
 public:
  explicit LeavingSink(std::atomic<bool>& gone) : gone_(gone) {}
  HRESULT mhSendStatus(HRESULT) override { return gone_ ? E_ZLC_SOCKET_CANT_SEND : S_OK; }

 private:
  std::atomic<bool>& gone_;
};

}  // namespace

TEST(DbServerBridgeSlots, SecondPostAnswersFalseUntilTheFirstIsTaken) {
  DbServerBridge bridge(nullptr, never(), fastTiming());
  EXPECT_TRUE(bridge.mbPostCommand(blobOf("one")));
  EXPECT_FALSE(bridge.mbPostCommand(blobOf("two")));
  EXPECT_TRUE(bridge.mbPostReply(blobOf("r1")));
  EXPECT_FALSE(bridge.mbPostReply(blobOf("r2")));
  Blob got;
  ASSERT_EQ(bridge.mhTakeCommand(got, INFINITE, nullptr), S_OK);
  EXPECT_EQ(text(got), "one");
  EXPECT_TRUE(bridge.mbPostCommand(blobOf("three")));
  Blob reply;
  ASSERT_EQ(bridge.mhTakeReply(reply, INFINITE, nullptr), S_OK);
  EXPECT_EQ(text(reply), "r1");
}

// A listener that answers and leaves at once: its reply still reaches the caller; a
// command that waits when the bridge closes is nobody's.
TEST(DbServerBridgeSlots, AReplyPostedBeforeTheCloseIsStillTaken) {
  DbServerBridge bridge(nullptr, never(), fastTiming());
  EXPECT_TRUE(bridge.mbPostCommand(blobOf("cmd")));
  EXPECT_TRUE(bridge.mbPostReply(blobOf("answer")));
  bridge.mvClose();
  Blob reply;
  ASSERT_EQ(bridge.mhTakeReply(reply, INFINITE, nullptr), S_OK);
  EXPECT_EQ(text(reply), "answer");
  EXPECT_EQ(bridge.mhTakeReply(reply, INFINITE, nullptr), E_KESH_SERVER_NOT_FOUND);
  Blob command;
  EXPECT_EQ(bridge.mhTakeCommand(command, INFINITE, nullptr), E_ZLC_INVALID_OPERATION);
}

TEST(DbServerBridgeSlots, HandsOverTheUnreadPartAndWritesAtTheReceiversPosition) {
  struct Case {
    const char* posted;
    uint32_t alreadyRead;
    const char* receiverHolds;
    const char* expected;
  } cases[] = {
      {"ABCDrest", 4, "", "rest"},
      {"ABCDrest", 0, "", "ABCDrest"},
      {"ABCD", 4, "", ""},
      {"tail", 0, "head-", "head-tail"},
  };
  for (const Case& c : cases) {
    DbServerBridge bridge(nullptr, never(), fastTiming());
    Blob in = blobOf(c.posted);
    in.mvSetPosition(c.alreadyRead);
    ASSERT_TRUE(bridge.mbPostReply(in));
    EXPECT_EQ(in.miGetPosition(), c.alreadyRead);
    Blob out;
    std::string holds = c.receiverHolds;
    out.mvWrite(holds.data(), static_cast<uint32_t>(holds.size()));
    ASSERT_EQ(bridge.mhTakeReply(out, INFINITE, nullptr), S_OK) << c.posted;
    EXPECT_EQ(text(out), c.expected) << c.posted;
  }
}

TEST(DbServerBridgeSlots, ATakerThatLosesTheRaceAnswersUnexpected) {
  DbServerBridge bridge(nullptr, never(), fastTiming());
  plat::Event winnerDone{true};
  std::atomic<int> wakes{0};
  bridge.mfnAfterWakeHook = [&] {
    if (wakes.fetch_add(1) == 0) winnerDone.wait(INFINITE);
  };
  ASSERT_TRUE(bridge.mbPostCommand(blobOf("only")));
  HRESULT first = S_FALSE, second = S_FALSE;
  // The taker held in the hook goes on once the other has returned.
  std::thread a([&] {
    Blob out;
    first = bridge.mhTakeCommand(out, INFINITE, nullptr);
    winnerDone.set();
  });
  std::thread b([&] {
    Blob out;
    second = bridge.mhTakeCommand(out, INFINITE, nullptr);
    winnerDone.set();
  });
  a.join();
  b.join();
  std::vector<HRESULT> got{first, second};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<HRESULT>{E_UNEXPECTED, S_OK}));
}

// A listener thread answers each command with the command followed by "!"; two caller
// threads forward overlapping calls to the same vault. Each must get its own answer.
TEST(DbServerBridgeCalls, OverlappingCallsOnOneBridgeGetTheirOwnReplies) {
  TableReset reset;
  std::shared_ptr<DbServerBridge> held;
  int listenerConnection = 0;
  ASSERT_EQ(DbServerBridges::instance().mhRegister(&listenerConnection, {vault(1)}, held, never(), fastTiming()), S_OK);

  std::thread listener([bridge = held] {
    for (;;) {
      Blob command;
      if (bridge->mhTakeCommand(command, INFINITE, nullptr) != S_OK) return;
      Blob reply = command;
      reply.mvSetPosition(reply.miGetLength());
      reply.mvWrite("!", 1);
      reply.mvSetPosition(0);
      // A free slot is guaranteed: the caller that waits holds the bridge until it takes.
      if (!bridge->mbPostReply(reply)) return;
    }
  });

  constexpr int kCalls = 300;
  std::atomic<int> mismatches{0}, failures{0};
  auto caller = [&](const std::string& who) {
    for (int i = 0; i < kCalls; ++i) {
      std::string command = who + "-" + std::to_string(i);
      Blob reply;
      HRESULT hr = DbServerBridges::instance().mhCallDbServer(vault(1), blobOf(command), reply, nullptr);
      if (hr != S_OK) {
        ++failures;
      } else if (text(reply) != command + "!") {
        ++mismatches;
      }
    }
  };
  std::thread a(caller, "alpha"), b(caller, "beta");
  a.join();
  b.join();
  DbServerBridges::instance().mvWithdraw(held);
  listener.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// A call that gives up after its command was fetched: its late reply must not reach
// the next caller.
TEST(DbServerBridgeCalls, TheLateReplyOfAnAbandonedCallIsDropped) {
  DbServerBridge::Timing t = fastTiming();
  t.statusMs = 0;  // the first check sends a status, and the sink fails: client gone
  DbServerBridge bridge(nullptr, never(), t);
  // The client leaves only after its command was fetched, however the threads run.
  std::atomic<bool> fetched{false};
  LeavingSink gone(fetched);
  HRESULT abandoned = S_FALSE;
  std::thread a([&] {
    Blob reply;
    abandoned = bridge.mhCall(blobOf("for-a"), reply, &gone);
  });
  Blob command;
  const HRESULT took = bridge.mhTakeCommand(command, 60000, nullptr);
  fetched = true;
  a.join();
  ASSERT_EQ(took, S_OK);
  EXPECT_EQ(text(command), "for-a");
  EXPECT_EQ(abandoned, E_ZLC_SOCKET_CANT_SEND);
  EXPECT_TRUE(bridge.mbPostReply(blobOf("answer-a")));  // accepted and dropped

  Blob replyB;
  HRESULT hrB = S_FALSE;
  std::thread b([&] { hrB = bridge.mhCall(blobOf("for-b"), replyB, nullptr); });
  Blob commandB;
  ASSERT_EQ(bridge.mhTakeCommand(commandB, INFINITE, nullptr), S_OK);
  EXPECT_EQ(text(commandB), "for-b");
  EXPECT_TRUE(bridge.mbPostReply(blobOf("answer-b")));
  b.join();
  ASSERT_EQ(hrB, S_OK);
  EXPECT_EQ(text(replyB), "answer-b");
}

TEST(DbServerBridgeTable, ALiveVaultOfAnotherConnectionIsNotTakenOver) {
  TableReset reset;
  auto& table = DbServerBridges::instance();
  int connA = 0, connB = 0;
  std::shared_ptr<DbServerBridge> heldA, heldB;
  ASSERT_EQ(table.mhRegister(&connA, {vault(1), vault(2)}, heldA, never(), fastTiming()), S_OK);
  ASSERT_EQ(table.mhRegister(&connB, {vault(3)}, heldB, never(), fastTiming()), S_OK);
  auto firstB = heldB;

  // Refused as a whole: B keeps its bridge and vault 4 is not entered either.
  EXPECT_EQ(table.mhRegister(&connB, {vault(4), vault(2)}, heldB, never(), fastTiming()), E_ACCESSDENIED);
  EXPECT_EQ(heldB, firstB);
  EXPECT_FALSE(heldB->mbIsClosed());
  EXPECT_EQ(table.mpFind(vault(2)), heldA);
  EXPECT_EQ(table.mpFind(vault(3)), heldB);
  EXPECT_EQ(table.mpFind(vault(4)), nullptr);

  // Registering again replaces the connection's own bridge and its vaults.
  auto firstA = heldA;
  ASSERT_EQ(table.mhRegister(&connA, {vault(2), vault(5)}, heldA, never(), fastTiming()), S_OK);
  EXPECT_TRUE(firstA->mbIsClosed());
  EXPECT_NE(heldA, firstA);
  EXPECT_EQ(table.mpFind(vault(1)), nullptr);
  EXPECT_EQ(table.mpFind(vault(2)), heldA);
  EXPECT_EQ(table.mpFind(vault(5)), heldA);

  // Once A withdraws, its vaults are free for B.
  table.mvWithdraw(heldA);
  EXPECT_EQ(heldA, nullptr);
  EXPECT_EQ(table.mpFind(vault(2)), nullptr);
  ASSERT_EQ(table.mhRegister(&connB, {vault(2)}, heldB, never(), fastTiming()), S_OK);
  EXPECT_TRUE(firstB->mbIsClosed());
  EXPECT_EQ(table.mpFind(vault(2)), heldB);
  EXPECT_EQ(table.mpFind(vault(3)), nullptr);

  Blob reply;
  EXPECT_EQ(table.mhCallDbServer(vault(9), blobOf("x"), reply, nullptr), E_KESH_SERVER_NOT_FOUND);
  table.mvWithdraw(heldB);
}

// Another connection's registration is taken over only when that connection's peer is
// found gone: then its bridge closes (its listener's wait ends) and every vault of it
// leaves the table; a live one still refuses.
TEST(DbServerBridgeTable, AVaultOfAGonePeerIsTakenOver) {
  TableReset reset;
  auto& table = DbServerBridges::instance();
  int connA = 0, connB = 0;
  std::atomic<bool> aGone{false};
  std::shared_ptr<DbServerBridge> heldA, heldB;
  ASSERT_EQ(table.mhRegister(&connA, {vault(1), vault(2)}, heldA, never(), fastTiming(), [&] { return aGone.load(); }),
            S_OK);
  HRESULT listener = S_FALSE;
  std::thread waiter([&, bridge = heldA] {
    Blob b;
    listener = bridge->mhTakeCommand(b, INFINITE, nullptr);
  });
  EXPECT_EQ(table.mhRegister(&connB, {vault(2)}, heldB, never(), fastTiming(), never()), E_ACCESSDENIED);
  EXPECT_EQ(heldB, nullptr);
  aGone = true;
  const HRESULT taken = table.mhRegister(&connB, {vault(2), vault(3)}, heldB, never(), fastTiming(), never());
  EXPECT_EQ(taken, S_OK);
  if (taken != S_OK) heldA->mvClose();  // ends the waiter all the same
  waiter.join();
  EXPECT_EQ(listener, E_ZLC_INVALID_OPERATION);
  EXPECT_TRUE(heldA->mbIsClosed());
  EXPECT_EQ(table.mpFind(vault(1)), nullptr);
  EXPECT_EQ(table.mpFind(vault(2)), heldB);
  EXPECT_EQ(table.mpFind(vault(3)), heldB);
  // A withdraws late, as its connection ends: B's registration stays.
  table.mvWithdraw(heldA);
  EXPECT_EQ(table.mpFind(vault(2)), heldB);
  table.mvWithdraw(heldB);
}

// A wait ends as soon as its client is gone, without waiting for the next keep-waiting
// status: the listener's fetch and a caller's wait for its reply.
TEST(DbServerBridgeWaits, AWaitEndsWhenItsClientLeaves) {
  for (bool listener : {true, false}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CWinSocket server;
    server.mvSetHandle(fds[0]);
    SocketStatusSink sink(server);
    // No status falls due; a wait that missed the leaving ends at its time-out instead.
    DbServerBridge::Timing t = fastTiming();
    t.statusMs = 600000;
    t.replyTimeoutMs = 10000;
    DbServerBridge bridge(nullptr, never(), t);
    EXPECT_EQ(sink.mhCheckPeer(), S_OK);
    HRESULT hr = S_FALSE;
    std::thread waiter([&] {
      Blob b;
      hr = listener ? bridge.mhTakeCommand(b, 10000, &sink) : bridge.mhCall(blobOf("call"), b, &sink);
    });
    ::close(fds[1]);  // the client is gone
    waiter.join();
    EXPECT_EQ(hr, E_ZLC_SOCKET_CANT_SEND) << "listener=" << listener;
    server.mvCloseQuiet();
  }
}

// The three kinds of waiter on one bridge, each ended by one event of the bridge or
// the server: the listener's fetch, a call waiting for its reply and a call waiting
// for the bridge.
struct EndCase {
  const char* name;
  bool stop;  // else the owner withdraws the bridge
  HRESULT listener;
  HRESULT callers;
};

class DbServerBridgeEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(DbServerBridgeEnd, EndsEveryWaiter) {
  TableReset reset;
  const EndCase& c = GetParam();
  std::atomic<bool> stopping{false};
  std::shared_ptr<DbServerBridge> held;
  int conn = 0;
  ASSERT_EQ(DbServerBridges::instance().mhRegister(
                &conn, {vault(7)}, held, [&] { return stopping.load(); }, fastTiming()),
            S_OK);
  auto bridge = held;
  HRESULT first = S_FALSE, second = S_FALSE, fetch = S_FALSE;
  std::thread caller1([&] {
    Blob r;
    first = DbServerBridges::instance().mhCallDbServer(vault(7), blobOf("c1"), r, nullptr);
  });
  Blob command;
  ASSERT_EQ(bridge->mhTakeCommand(command, INFINITE, nullptr), S_OK);  // caller1 now waits for its reply
  std::thread caller2([&] {
    Blob r;
    second = bridge->mhCall(blobOf("c2"), r, nullptr);
  });
  std::thread listener([&] {
    Blob next;
    fetch = bridge->mhTakeCommand(next, INFINITE, nullptr);
  });
  if (c.stop)
    stopping = true;
  else
    DbServerBridges::instance().mvWithdraw(held);
  caller1.join();
  caller2.join();
  listener.join();
  EXPECT_EQ(first, c.callers);
  EXPECT_EQ(second, c.callers);
  EXPECT_EQ(fetch, c.listener);
  DbServerBridges::instance().mvWithdraw(held);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbServerBridgeEnd,
    ::testing::Values(EndCase{"Withdrawn", false, E_ZLC_INVALID_OPERATION, E_KESH_SERVER_NOT_FOUND},
                      EndCase{"ServerStops", true, E_ZLC_SERVER_SHUTTING_DOWN, E_ZLC_SERVER_SHUTTING_DOWN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbServerBridgeWaits, TimeOutsCountOnTheClock) {
  ManualClock clock;
  const plat::testing::ClockInstalled use(clock);
  DbServerBridge::Timing t = fastTiming();
  t.postLimitMs = 10000;
  t.replyTimeoutMs = 30000;
  DbServerBridge bridge(nullptr, never(), t);

  // A take with a time-out.
  HRESULT took = S_FALSE;
  std::thread taker([&] {
    Blob b;
    took = bridge.mhTakeCommand(b, 500, nullptr);
  });
  clock.started.wait(INFINITE);
  clock.ms += 501;
  taker.join();
  EXPECT_EQ(took, E_ZLC_TIMEOUT);

  // A call whose command is fetched but never answered holds the bridge...
  HRESULT unanswered = S_FALSE;
  plat::Event firstDone{true};
  std::thread first([&] {
    Blob r;
    unanswered = bridge.mhCall(blobOf("first"), r, nullptr);
    firstDone.set();
  });
  Blob fetched;
  ASSERT_EQ(bridge.mhTakeCommand(fetched, INFINITE, nullptr), S_OK);

  // ...so a second call gives up at the post limit, short of the first call's reply
  // time-out...
  HRESULT blocked = S_FALSE;
  std::thread second([&] {
    Blob r;
    blocked = bridge.mhCall(blobOf("second"), r, nullptr);
  });
  clock.waitForReads(first.get_id(), 2);   // the call's start, then its reply wait's
  clock.waitForReads(second.get_id(), 1);  // the call's start
  clock.ms += 10001;
  second.join();
  EXPECT_EQ(blocked, E_ZLC_TIMEOUT);
  EXPECT_EQ(firstDone.wait(0), static_cast<DWORD>(WAIT_TIMEOUT));

  // ...and the first ends at its reply time-out.
  clock.ms += 20000;
  first.join();
  EXPECT_EQ(unanswered, E_ZLC_TIMEOUT);
}

// Two and a half minutes of waiting send the keep-waiting status twice on the waiter's
// connection, and nothing without one.
TEST(DbServerBridgeWaits, KeepWaitingStatusEveryMinuteOnlyWithAConnection) {
  for (bool withConnection : {true, false}) {
    ManualClock clock;
    const plat::testing::ClockInstalled use(clock);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CWinSocket server;
    server.mvSetHandle(fds[0]);
    SocketStatusSink sink(server);
    DbServerBridge bridge(nullptr, never(), fastTiming());

    HRESULT hr = S_FALSE;
    Blob reply;
    std::thread waiter([&] { hr = bridge.mhTakeReply(reply, INFINITE, withConnection ? &sink : nullptr); });
    clock.started.wait(INFINITE);
    auto readWord = [&](int32_t& word) {
      pollfd p{fds[1], POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      return ::read(fds[1], &word, 4) == 4;
    };
    for (int i = 0; i < 2; ++i) {
      clock.ms += 60001;
      if (withConnection) {
        int32_t word = 0;
        ASSERT_TRUE(readWord(word));
        EXPECT_EQ(word, E_ZLC_WAIT);
      }
    }
    clock.ms += 30000;
    ASSERT_TRUE(bridge.mbPostReply(blobOf("done")));
    waiter.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(text(reply), "done");
    pollfd p{fds[1], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "withConnection=" << withConnection;
    server.mvCloseQuiet();
    ::close(fds[1]);
  }
}

TEST(DbServerBridgeWaits, AFailedStatusEndsTheWaitWithTheSocketError) {
  ManualClock clock;
  const plat::testing::ClockInstalled use(clock);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);  // the client is gone
  CWinSocket server;
  server.mvSetHandle(fds[0]);
  SocketStatusSink sink(server);
  DbServerBridge bridge(nullptr, never(), fastTiming());
  HRESULT hr = S_FALSE;
  std::thread waiter([&] {
    Blob b;
    hr = bridge.mhTakeCommand(b, INFINITE, &sink);
  });
  clock.started.wait(INFINITE);
  clock.ms += 60001;
  waiter.join();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, E_ZLC_TIMEOUT);
  EXPECT_NE(hr, E_ZLC_INVALID_OPERATION);
  server.mvCloseQuiet();
}
