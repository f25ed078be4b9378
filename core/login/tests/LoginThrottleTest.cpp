#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <tuple>
#include <vector>

#include "Connections.h"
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
constexpr auto kNone = LoginThrottle::Lane::kNone;
constexpr auto kKnown = LoginThrottle::Lane::kKnown;
constexpr auto kNewcomer = LoginThrottle::Lane::kNewcomer;
constexpr auto kShared = LoginThrottle::Lane::kShared;
constexpr int64_t kDay = LoginThrottle::kTriedMemoryMs;
constexpr int64_t kMonth = LoginThrottle::kKnownMemoryMs;

struct TurnStep {
  int64_t atMs;  // after the case's start
  const char* name;
  const char* address;
  HRESULT outcome;     // of the check, ended at once (an admitted try only)
  int expectedWaitMs;  // kRefused: refused unchecked
  LoginThrottle::Lane expectedLane;
};

struct TurnCase {
  const char* what;
  std::vector<TurnStep> steps;
};

// The rule of turns, step by step on a clock of the case's own (ms): each try's wait, or
// its refusal, and the lane it took.
TEST(LoginThrottle, TurnsFollowTheRule) {
  const HRESULT kFail = E_KESH_LOGIN_FAILED;
  const TurnCase cases[] = {
      {"one address: three newcomer tries, then one a second and refusals past 5 s",
       {{0, "anna", "a", kFail, 0, kNewcomer},
        {0, "anna", "a", kFail, 0, kNewcomer},   // next due at 1000: within the burst of 3
        {0, "anna", "a", kFail, 0, kNewcomer},   // 2000
        {0, "anna", "a", kFail, 1000, kShared},  // 3000, less the 2000 of the burst
        {0, "anna", "a", kFail, 2000, kShared},
        {0, "anna", "a", kFail, 3000, kShared},
        {0, "anna", "a", kFail, 4000, kShared},
        {0, "anna", "a", kFail, 5000, kShared},
        {0, "anna", "a", kFail, kRefused, kNone},       // would wait 6000: refused, nothing spent
        {1000, "anna", "a", kFail, 5000, kShared},      // a second later its turn is 5000 ahead again
        {1000, "ANNA", "a", kFail, kRefused, kNone}}},  // letter case aside, the same account
      {"newcomer tries from many addresses go at once up to the room; then they share the account's rate",
       {{0, "bert", "a", kFail, 0, kNewcomer},
        {0, "bert", "a", kFail, 0, kNewcomer},
        {0, "bert", "a", kFail, 0, kNewcomer},
        {0, "bert", "b", kFail, 0, kNewcomer},
        {0, "bert", "b", kFail, 0, kNewcomer},
        {0, "bert", "b", kFail, 0, kNewcomer},
        {0, "bert", "c", kFail, 0, kNewcomer},
        {0, "bert", "c", kFail, 0, kNewcomer},
        {0, "bert", "c", kFail, 0, kNewcomer},
        {0, "bert", "d", kFail, 0, kNewcomer},
        {0, "bert", "e", kFail, 0, kNewcomer},
        {0, "bert", "f", kFail, 0, kNewcomer},
        {0, "bert", "g", kFail, 0, kNewcomer},       // next due at 12000: the room (2000 + 5000 + 5000)
        {0, "bert", "h", kFail, kRefused, kNone},    // 13000: no room; h has spent one newcomer try
        {0, "bert", "a", kFail, kRefused, kNone},    // a is no newcomer: it would wait 11000
        {6000, "bert", "a", kFail, 5000, kShared},   // 7000 ahead: it waits
        {6000, "bert", "h", kFail, 0, kNewcomer}}},  // 8000 ahead: h goes at once
      {"the real user from a new address goes ahead of the waiting guesses",
       {{0, "cleo", "x", kFail, 0, kNewcomer},
        {0, "cleo", "x", kFail, 0, kNewcomer},
        {0, "cleo", "x", kFail, 0, kNewcomer},
        {0, "cleo", "x", kFail, 1000, kShared},
        {0, "cleo", "x", kFail, 2000, kShared},
        {0, "cleo", "x", kFail, 3000, kShared},
        {0, "cleo", "x", kFail, 4000, kShared},
        {0, "cleo", "x", kFail, 5000, kShared},
        {0, "cleo", "x", kFail, kRefused, kNone},
        {100, "cleo", "home", S_OK, 0, kNewcomer},     // checked at once: the guesses' schedule is full
        {200, "cleo", "home", S_OK, 0, kKnown},        // home is known now: the account's own lane
        {300, "cleo", "x", kFail, kRefused, kNone}}},  // the success gave its turn back: no room for x
      {"an address with three failures is no newcomer until a day after its last try; a success makes it known",
       {{0, "dora", "d", kFail, 0, kNewcomer},
        {10, "dora", "d", kFail, 0, kNewcomer},
        {20, "dora", "d", kFail, 0, kNewcomer},
        {70020, "dora", "d", kFail, 0, kShared},  // a minute later: still behind the schedule
        {70020 + kDay - 1, "dora", "d", kFail, 0, kShared},
        {70020 + 2 * kDay - 1, "dora", "d", kFail, 0, kNewcomer},  // a day after its last try
        {70020 + 2 * kDay, "dora", "d", S_OK, 0, kNewcomer},
        {70020 + 2 * kDay + 10, "dora", "d", kFail, 0, kKnown}}},
      {"newcomer tries cannot go past the newcomer room",
       {{0, "emil", "1", kFail, 0, kNewcomer},
        {0, "emil", "2", kFail, 0, kNewcomer},
        {0, "emil", "3", kFail, 0, kNewcomer},
        {0, "emil", "4", kFail, 0, kNewcomer},
        {0, "emil", "5", kFail, 0, kNewcomer},
        {0, "emil", "6", kFail, 0, kNewcomer},
        {0, "emil", "7", kFail, 0, kNewcomer},
        {0, "emil", "8", kFail, 0, kNewcomer},
        {0, "emil", "9", kFail, 0, kNewcomer},
        {0, "emil", "10", kFail, 0, kNewcomer},
        {0, "emil", "11", kFail, 0, kNewcomer},
        {0, "emil", "12", kFail, 0, kNewcomer},
        {0, "emil", "13", kFail, 0, kNewcomer},  // next due at 13000: the room is spent
        {0, "emil", "14", kFail, kRefused, kNone},
        {1000, "emil", "14", kFail, 0, kNewcomer}}},  // a second later there is room for one more
      {"one address cannot spread over many accounts: its own rate is five a second, ten at once",
       {{0, "u1", "z", kFail, 0, kNewcomer},
        {0, "u2", "z", kFail, 0, kNewcomer},
        {0, "u3", "z", kFail, 0, kNewcomer},  // z's newcomer tries count over all accounts
        {0, "u4", "z", kFail, 0, kShared},
        {0, "u5", "z", kFail, 0, kShared},
        {0, "u6", "z", kFail, 0, kShared},
        {0, "u7", "z", kFail, 0, kShared},
        {0, "u8", "z", kFail, 0, kShared},
        {0, "u9", "z", kFail, 0, kShared},
        {0, "u10", "z", kFail, 0, kShared},
        {0, "u11", "z", kFail, 200, kShared},
        {0, "u12", "z", kFail, 400, kShared},
        {0, "u13", "z", kFail, 600, kShared}}},
      {"a right password costs nothing: its turns go back",
       {{0, "fynn", "f", S_OK, 0, kNewcomer},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown},
        {0, "fynn", "f", S_OK, 0, kKnown}}},
      {"a known address's lane is its own: others' guesses cannot fill it; its third failure in a row ends it",
       {{0, "gus", "home", S_OK, 0, kNewcomer},
        {0, "gus", "x", kFail, 0, kNewcomer},
        {0, "gus", "x", kFail, 0, kNewcomer},
        {0, "gus", "x", kFail, 0, kNewcomer},
        {0, "gus", "x", kFail, 1000, kShared},
        {0, "gus", "x", kFail, 2000, kShared},
        {0, "gus", "x", kFail, 3000, kShared},
        {0, "gus", "x", kFail, 4000, kShared},
        {0, "gus", "x", kFail, 5000, kShared},
        {0, "gus", "x", kFail, kRefused, kNone},
        {0, "gus", "home", S_OK, 0, kKnown},  // the shared schedule is full; the known lane is not
        {0, "gus", "home", kFail, 0, kKnown},
        {0, "gus", "home", kFail, 0, kKnown},
        {0, "gus", "home", kFail, 0, kKnown},      // the third failure in a row
        {0, "gus", "home", S_OK, 0, kNewcomer},    // no longer known: a newcomer still
        {1000, "gus", "home", S_OK, 0, kKnown}}},  // known again
      {"a known address is remembered for 30 days after its last success",
       {{0, "hal", "h", S_OK, 0, kNewcomer},
        {kMonth - 1, "hal", "h", S_OK, 0, kKnown},
        {2 * kMonth - 2, "hal", "h", kFail, 0, kKnown},
        {3 * kMonth - 2, "hal", "h", kFail, 0, kNewcomer}}},
  };
  for (const TurnCase& c : cases) {
    LoginThrottle throttle;
    const uint64_t start = 1000000;
    int i = 0;
    for (const TurnStep& step : c.steps) {
      const LoginThrottle::Turn turn = throttle.moTakeTurn(step.name, step.address, start + step.atMs);
      const int wait = turn.admitted ? static_cast<int>(turn.waitMs) : kRefused;
      EXPECT_EQ(wait, step.expectedWaitMs) << c.what << ", step " << i;
      EXPECT_EQ(turn.lane, step.expectedLane) << c.what << ", step " << i;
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

// An account keeps its 16 most recently used known addresses; failures of other names
// from other addresses, however many, push none of them out of a table of any size.
TEST(LoginThrottle, KnownAddressesAreBoundedAndOnlySuccessesPushThemOut) {
  LoginThrottle throttle(8);
  uint64_t now = 1000000;
  auto logIn = [&](const std::string& name, const std::string& address, HRESULT outcome) {
    const LoginThrottle::Turn turn = throttle.moTakeTurn(name, address, now);
    EXPECT_TRUE(turn.admitted) << name << " from " << address;
    throttle.mvEndTurn(turn, outcome, now);
    now += 1000;
    return turn.lane;
  };
  for (size_t i = 0; i <= LoginThrottle::kKnownAddresses; ++i) logIn("ivy", "k" + std::to_string(i), S_OK);
  for (int i = 0; i < 1000; ++i) logIn("name" + std::to_string(i), "x" + std::to_string(i), E_KESH_LOGIN_FAILED);
  EXPECT_LE(throttle.muiGetTurnEntries(), 8u * 3);
  EXPECT_EQ(logIn("ivy", "k0", S_OK), kNewcomer) << "the least recently used of 17 is no longer known";
  for (size_t i = 2; i <= LoginThrottle::kKnownAddresses; ++i)
    EXPECT_EQ(logIn("ivy", "k" + std::to_string(i), S_OK), kKnown) << i;
  EXPECT_EQ(logIn("ivy", "k1", S_OK), kNewcomer) << "k0's success pushed out k1, then the least recent";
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

// ---- an attack from many addresses, simulated on the fake clock ----

// The throttle's key of a peer's address, as the server makes it: an IPv4 address, or
// the /64 of an IPv6 address.
std::string boundKey(const std::string& text) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  }
  return Connections::mzBoundKey(address);
}

// Sets a fake clock for the platform while it lives.
struct ClockInstalled {
  plat::testing::FakeClock clock;
  ClockInstalled() { plat::setClock(&clock); }
  ~ClockInstalled() { plat::setClock(nullptr); }
  uint64_t now() { return clock.monotonicMs(); }
  void to(uint64_t at) {
    if (at > now()) clock.advanceMs(at - now());
  }
};

struct AttackShape {
  const char* what;
  std::function<std::string(int)> attacker;  // the i-th attacking address
  std::string known;                         // the owner's address, known from a log-in before the attack
  std::function<std::string(int)> newcomer;  // the i-th address never used before
};

// What the simulation saw.
struct AttackFigures {
  std::vector<uint64_t> guesses;  // times of the checks of wrong passwords (ms after the start)
  int knownTries = 0, knownRefused = 0, newTries = 0, newRefused = 0;
  uint64_t knownLongestWait = 0, newLongestWait = 0;
  // Guesses checked in the busiest window of `ms`.
  int busiest(uint64_t ms) const {
    int most = 0;
    for (size_t i = 0, j = 0; i < guesses.size(); ++i) {
      while (guesses[i] - guesses[j] >= ms) ++j;
      most = std::max(most, static_cast<int>(i - j + 1));
    }
    return most;
  }
};

// Every attacking address loops wrong log-ins of "Admin": a try refused unchecked is
// answered at once and sent again after the address's round trip; an admitted one waits
// its turn, is checked and answered (kDelayMs late on the delay after failures), then
// sent again. The owner logs in from the known address every 7 s, and from a new address
// every 11 s once the attack is 20 s old. All on the fake clock, in time order.
AttackFigures simulateAttack(const AttackShape& shape, int addresses, uint64_t forMs) {
  ClockInstalled clock;
  LoginThrottle throttle;
  const uint64_t start = clock.now();
  AttackFigures figures;
  enum Who { kAttacker, kKnown, kNewcomer };
  struct Event {
    uint64_t at;
    int who;
    int index;
    bool check;  // the check of the admitted turn of `who` and `index` (else a try)
    bool operator>(const Event& o) const { return std::tie(at, who, index) > std::tie(o.at, o.who, o.index); }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::vector<std::string> attackers;
  for (int i = 0; i < addresses; ++i) attackers.push_back(boundKey(shape.attacker(i)));
  std::vector<LoginThrottle::Turn> turns(addresses + 2);  // the admitted turn of each, until its check
  auto turnOf = [&](int who, int index) -> LoginThrottle::Turn& {
    return who == kAttacker ? turns[index] : turns[addresses + (who == kKnown ? 0 : 1)];
  };
  const std::string known = boundKey(shape.known);
  auto roundTrip = [](int i) { return static_cast<uint64_t>(500 + (i * 37) % 1000); };

  // The owner's log-in from the known address, before the attack.
  const LoginThrottle::Turn first = throttle.moTakeTurn("Admin", known, start);
  EXPECT_TRUE(first.admitted);
  throttle.mvEndTurn(first, S_OK, start);

  for (int i = 0; i < addresses; ++i) events.push(Event{start + 1 + static_cast<uint64_t>(i), kAttacker, i, false});
  events.push(Event{start + 3000, kKnown, 0, false});
  events.push(Event{start + 20000, kNewcomer, 0, false});
  int newcomers = 0;
  while (!events.empty()) {
    Event e = events.top();
    events.pop();
    if (e.at >= start + forMs) break;
    clock.to(e.at);
    const uint64_t now = clock.now();
    const std::string name = e.who == kAttacker ? "admin" : "Admin";  // letter case aside
    if (e.check) {
      const HRESULT outcome = e.who == kAttacker ? E_KESH_LOGIN_FAILED : S_OK;
      if (e.who == kAttacker) figures.guesses.push_back(now - start);
      throttle.mvEndTurn(turnOf(e.who, e.index), outcome, now);
      const DWORD delay = throttle.mdwRecord(name, outcome);
      if (e.who == kAttacker) events.push(Event{now + delay + roundTrip(e.index), kAttacker, e.index, false});
      continue;
    }
    const std::string address = e.who == kAttacker ? attackers[e.index]
                                : e.who == kKnown  ? known
                                                   : boundKey(shape.newcomer(e.index));
    LoginThrottle::Turn turn = throttle.moTakeTurn(name, address, now);
    const DWORD waitMs = turn.waitMs;
    if (e.who == kKnown) {
      ++figures.knownTries;
      figures.knownRefused += !turn.admitted;
      if (turn.admitted) figures.knownLongestWait = std::max<uint64_t>(figures.knownLongestWait, turn.waitMs);
      events.push(Event{now + 7000, kKnown, 0, false});
    } else if (e.who == kNewcomer) {
      ++figures.newTries;
      figures.newRefused += !turn.admitted;
      if (turn.admitted) figures.newLongestWait = std::max<uint64_t>(figures.newLongestWait, turn.waitMs);
      events.push(Event{now + 11000, kNewcomer, ++newcomers, false});
    }
    if (turn.admitted) {
      events.push(Event{now + waitMs, e.who, e.index, true});
      turnOf(e.who, e.index) = std::move(turn);
    } else if (e.who == kAttacker)
      events.push(Event{now + roundTrip(e.index), kAttacker, e.index, false});
  }
  return figures;
}

// 1,000 addresses loop wrong log-ins of Admin for 10 minutes of the fake clock. The
// owner from an address it has logged in from before is admitted within 2 s every time,
// and from a never-used address within the delay (5 s); the guesses checked stay at the
// account's rate: at most D + the stated burst in any D seconds.
TEST(LoginThrottle, OwnerGetsInThroughAnAttackFromAThousandAddresses) {
  const AttackShape shapes[] = {
      {"IPv4 loopback addresses",
       [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }, "127.0.0.2",
       [](int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }},
      {"IPv6 /64s", [](int i) { return "2001:db8:" + std::to_string(i) + ":1::7"; }, "2001:db8:ffff:1::1",
       [](int i) { return "2001:db8:aaaa:" + std::to_string(i) + "::9"; }},
  };
  constexpr uint64_t kForMs = 10 * 60 * 1000;
  const int bound = LoginThrottle::kSharedBurstBound;
  for (const AttackShape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const AttackFigures f = simulateAttack(shape, 1000, kForMs);
    std::printf(
        "%s: %zu guesses checked in %llu s (busiest 10 s: %d, 60 s: %d, 600 s: %d); known address %d tries, %d "
        "refused, longest wait %llu ms; new addresses %d tries, %d refused, longest wait %llu ms\n",
        shape.what, f.guesses.size(), static_cast<unsigned long long>(kForMs / 1000), f.busiest(10000),
        f.busiest(60000), f.busiest(600000), f.knownTries, f.knownRefused,
        static_cast<unsigned long long>(f.knownLongestWait), f.newTries, f.newRefused,
        static_cast<unsigned long long>(f.newLongestWait));
    EXPECT_GT(f.knownTries, 80);
    EXPECT_EQ(f.knownRefused, 0);
    EXPECT_LE(f.knownLongestWait, 2000u);
    EXPECT_GT(f.newTries, 50);
    EXPECT_EQ(f.newRefused, 0);
    EXPECT_LE(f.newLongestWait, LoginThrottle::kDelayMs);
    EXPECT_LE(f.guesses.size(), kForMs / 1000 + bound);
    for (uint64_t seconds : {10, 60, 600})
      EXPECT_LE(f.busiest(seconds * 1000), static_cast<int>(seconds) + bound) << seconds << " s";
    EXPECT_GE(f.guesses.size(), kForMs / 1000 * 9 / 10)
        << "the attackers' guesses are still served at the account's rate";
  }
}

}  // namespace
