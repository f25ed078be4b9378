#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "login/LoginThrottle.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/testing/FakeClock.h"

namespace {

// The third consecutive failure of a name, in any letter case, and every third after it
// is delayed; a success starts again; other failures count nothing.
TEST(LoginThrottle, EveryThirdConsecutiveFailureIsDelayed) {
  LoginThrottle throttle;
  struct Step {
    const char* name;
    HRESULT result;
    DWORD delay;
  };
  const Step steps[] = {
      {"Anna", E_KESH_LOGIN_FAILED, 0},     {"ANNA", E_KESH_LOGIN_FAILED, 0},  {"anna", E_KESH_LOGIN_FAILED, 5000},
      {"anna", E_KESH_LOGIN_FAILED, 0},     {"anna", E_ACCESSDENIED, 0},       {"anna", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 5000},  {"anna", E_KESH_LOGIN_FAILED, 0},  {"Anna", S_OK, 0},
      {"anna", E_KESH_LOGIN_FAILED, 0},     {"anna", E_KESH_LOGIN_FAILED, 0},  {"bert", E_KESH_LOGIN_FAILED, 0},
      {"anna", E_KESH_LOGIN_FAILED, 5000},  {"Ärger", E_KESH_LOGIN_FAILED, 0}, {"ärger", E_KESH_LOGIN_FAILED, 0},
      {"ÄRGER", E_KESH_LOGIN_FAILED, 5000},
  };
  int i = 0;
  for (const Step& step : steps) EXPECT_EQ(throttle.mdwRecord(step.name, step.result), step.delay) << "step " << i++;
}

// Names tried once each cannot grow the table past its bound; the least recently seen
// go first, and a name in use keeps its count.
TEST(LoginThrottle, TableIsBoundedAndKeepsRecentNames) {
  LoginThrottle throttle(3);
  throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
  throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
  for (int i = 0; i < 1000; ++i) {
    throttle.mdwRecord("guess" + std::to_string(i), E_KESH_LOGIN_FAILED);
    if (i % 2 == 0) throttle.mdwRecord("other", E_ACCESSDENIED);  // counts nothing, takes no room
    if (i == 500) {
      EXPECT_EQ(throttle.muiGetSize(), 3u);
    }
    if (i % 3 == 0) {
      throttle.mdwRecord("kept", S_OK);
      throttle.mdwRecord("kept", E_KESH_LOGIN_FAILED);
    }
  }
  EXPECT_LE(throttle.muiGetSize(), 3u);
}

// ---- turns ----

constexpr int kRefused = -1;

struct TurnStep {
  int64_t atMs;  // after the case's start
  const char* name;
  const char* address;
  HRESULT outcome;     // of the check, ended at once (an admitted try only)
  int expectedWaitMs;  // kRefused: refused unchecked
  bool expectedFresh;
};

struct TurnCase {
  const char* what;
  std::vector<TurnStep> steps;
};

// The rule of turns, step by step on a clock of the case's own (ms): each try's wait, or
// its refusal, and whether it went ahead as one from a fresh address.
TEST(LoginThrottle, TurnsFollowTheRule) {
  const HRESULT kFail = E_KESH_LOGIN_FAILED;
  const TurnCase cases[] = {
      {"one address: a fresh first try, the burst, then one a second and refusals past 5 s",
       {{0, "anna", "a", kFail, 0, true},
        {0, "anna", "a", kFail, 0, false},     // next due at 1000: within the burst of 3
        {0, "anna", "a", kFail, 0, false},     // 2000
        {0, "anna", "a", kFail, 1000, false},  // 3000, less the 2000 of the burst
        {0, "anna", "a", kFail, 2000, false},
        {0, "anna", "a", kFail, 3000, false},
        {0, "anna", "a", kFail, 4000, false},
        {0, "anna", "a", kFail, 5000, false},
        {0, "anna", "a", kFail, kRefused, false},       // would wait 6000: refused, nothing spent
        {1000, "anna", "a", kFail, 5000, false},        // a second later its turn is 5000 ahead again
        {1000, "ANNA", "a", kFail, kRefused, false}}},  // letter case aside, the same account
      {"many addresses: each has one fresh try, then they share the account's rate",
       {{0, "bert", "a", kFail, 0, true},
        {0, "bert", "b", kFail, 0, true},
        {0, "bert", "c", kFail, 0, true},
        {0, "bert", "a", kFail, 1000, false},  // next due at 3000
        {0, "bert", "b", kFail, 2000, false},
        {0, "bert", "c", kFail, 3000, false},
        {0, "bert", "c", kFail, 4000, false},
        {0, "bert", "b", kFail, 5000, false},
        {0, "bert", "a", kFail, kRefused, false}}},
      {"the real user from a fresh address goes ahead of the waiting guesses",
       {{0, "cleo", "x", kFail, 0, true},
        {0, "cleo", "x", kFail, 0, false},
        {0, "cleo", "x", kFail, 0, false},
        {0, "cleo", "x", kFail, 1000, false},
        {0, "cleo", "x", kFail, 2000, false},
        {0, "cleo", "x", kFail, 3000, false},
        {0, "cleo", "x", kFail, 4000, false},
        {0, "cleo", "x", kFail, 5000, false},
        {0, "cleo", "x", kFail, kRefused, false},
        {100, "cleo", "home", S_OK, 0, true},          // checked at once: the guesses' schedule is full
        {200, "cleo", "home", S_OK, 0, true},          // a success leaves the address fresh
        {300, "cleo", "x", kFail, kRefused, false}}},  // and gave its turn back: no room for x
      {"a failed try makes its address wait; after a minute without tries it is fresh again",
       {{0, "dora", "d", kFail, 0, true}, {10, "dora", "d", kFail, 0, false}, {70010, "dora", "d", S_OK, 0, true}}},
      {"fresh tries from many addresses cannot go past the fresh allowance",
       {{0, "emil", "1", kFail, 0, true},
        {0, "emil", "2", kFail, 0, true},
        {0, "emil", "3", kFail, 0, true},
        {0, "emil", "4", kFail, 0, true},
        {0, "emil", "5", kFail, 0, true},
        {0, "emil", "6", kFail, 0, true},
        {0, "emil", "7", kFail, 0, true},
        {0, "emil", "8", kFail, 0, true},
        {0, "emil", "9", kFail, 0, true},
        {0, "emil", "10", kFail, 0, true},
        {0, "emil", "11", kFail, 0, true},
        {0, "emil", "12", kFail, 0, true},
        {0, "emil", "13", kFail, 0, true},  // next due at 13000: the allowance (2000 + 5000 + 5000) is spent
        {0, "emil", "14", kFail, kRefused, false},
        {1000, "emil", "14", kFail, 0, true}}},  // a second later there is room for one more
      {"one address cannot spread over many accounts: its own rate is five a second, ten at once",
       {{0, "u1", "z", kFail, 0, true},
        {0, "u2", "z", kFail, 0, true},
        {0, "u3", "z", kFail, 0, true},
        {0, "u4", "z", kFail, 0, true},
        {0, "u5", "z", kFail, 0, true},
        {0, "u6", "z", kFail, 0, true},
        {0, "u7", "z", kFail, 0, true},
        {0, "u8", "z", kFail, 0, true},
        {0, "u9", "z", kFail, 0, true},
        {0, "u10", "z", kFail, 0, true},
        {0, "u11", "z", kFail, 200, true},
        {0, "u12", "z", kFail, 400, true},
        {0, "u13", "z", kFail, 600, true}}},
      {"a right password costs nothing: its turns go back",
       {{0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true},
        {0, "fynn", "f", S_OK, 0, true}}},
  };
  for (const TurnCase& c : cases) {
    LoginThrottle throttle;
    const uint64_t start = 1000000;
    int i = 0;
    for (const TurnStep& step : c.steps) {
      const LoginThrottle::Turn turn = throttle.moTakeTurn(step.name, step.address, start + step.atMs);
      const int wait = turn.admitted ? static_cast<int>(turn.waitMs) : kRefused;
      EXPECT_EQ(wait, step.expectedWaitMs) << c.what << ", step " << i;
      EXPECT_EQ(turn.fresh, step.expectedFresh) << c.what << ", step " << i;
      throttle.mvEndTurn(turn, step.outcome, start + step.atMs + turn.waitMs);
      ++i;
    }
  }
}

// A try that cannot wait (a check under a lock) is admitted only while its turn is due.
TEST(LoginThrottle, ATryThatCannotWaitIsRefusedWhenItsTurnIsAhead) {
  LoginThrottle throttle;
  std::vector<int> waits;
  for (int i = 0; i < 5; ++i) {
    const LoginThrottle::Turn turn = throttle.moTakeTurn("sql", "a", 1000, 0);
    waits.push_back(turn.admitted ? static_cast<int>(turn.waitMs) : kRefused);
    throttle.mvEndTurn(turn, E_KESH_LOGIN_FAILED, 1000);
  }
  EXPECT_EQ(waits, (std::vector<int>{0, 0, 0, kRefused, kRefused}));
}

// Accounts and addresses tried once each cannot grow the turn tables past their bound.
TEST(LoginThrottle, TurnTablesAreBounded) {
  LoginThrottle throttle(4);
  for (int i = 0; i < 1000; ++i) {
    const LoginThrottle::Turn turn =
        throttle.moTakeTurn("name" + std::to_string(i), "addr" + std::to_string(i), 1000 + 1000 * i);
    throttle.mvEndTurn(turn, E_KESH_LOGIN_FAILED, 1000 + 1000 * i);
  }
  EXPECT_LE(throttle.muiGetTurnEntries(), 12u);
}

// Thirty threads guess one account at once on the fake clock: the waits go through the
// clock (no real time passes), and the checks that the turns let through come at most
// at the account's steady rate, one a second after the first burst, whatever the number
// of threads.
TEST(LoginThrottle, ParallelTriesWaitForTheirTurnsOnTheClock) {
  plat::testing::FakeClock clock;
  plat::setClock(&clock);
  LoginThrottle throttle;
  std::mutex lock;
  std::vector<uint64_t> checks;  // fake-clock times of the checks
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 30; ++t)
    threads.emplace_back([&, t] {
      const std::string address = "10.0.0." + std::to_string(t % 10);
      while (!stop) {
        const LoginThrottle::Turn turn = throttle.moAwaitTurn("gina", address);
        if (!turn.admitted) {
          ++refused;
          std::this_thread::yield();
          continue;
        }
        const uint64_t now = plat::clock().monotonicMs();
        {
          std::lock_guard<std::mutex> hold(lock);
          checks.push_back(now);
        }
        throttle.mvEndTurn(turn, E_KESH_LOGIN_FAILED, now);
      }
      ++ended;
    });
  const uint64_t start = clock.monotonicMs();
  for (int step = 0; step < 200; ++step) {  // 20 s of the fake clock in steps of 100 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.advanceMs(100);
  }
  stop = true;
  while (ended < 30) {  // ends every wait that is left
    clock.advanceMs(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : threads) t.join();
  plat::setClock(nullptr);
  int inFirst = 0, inLast10 = 0;
  for (uint64_t at : checks) {
    if (at < start + 20000) ++inFirst;
    if (at >= start + 10000 && at < start + 20000) ++inLast10;
  }
  EXPECT_LE(inFirst, 20 + 13) << "checks in the first 20 s of the clock";
  EXPECT_LE(inLast10, 10 + 1) << "checks in the last 10 s";
  EXPECT_GE(inLast10, 1) << "the account is still served";
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
