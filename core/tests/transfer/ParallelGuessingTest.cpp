// Guessing an own user's password on many connections at once, end to end: 30
// connections from 10 loopback addresses guess the administrator's password through the
// log-in (102) and through the proof of adding a user (104) for some seconds. The
// server checks the account's password at its steady rate of one try a second (plus its
// bounded burst), however many connections guess; and the real user, from an address
// that has not failed, still logs in at once. And with guesses from 200 addresses, the
// administrator from an address it has logged in from before gets in within 2 s every
// time, and from a new address within the delay (5 s).
#include <algorithm>
#include <cstdio>

#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

using cvclient::ClientOptions;
using cvclient::LoginClient;

constexpr const char* kAdminPassword = "Adm1n-secret";

class ParallelGuessing : public TransferTest {
 protected:
  void configure() override { setOwnUsersVault(7, kAdminPassword); }
  ClientOptions from(const std::string& source) const {
    ClientOptions o = options();
    o.sourceAddress = source;
    return o;
  }
};

// The attack runs kAttackMs; the real user logs in from a fresh address kUserAtMs after
// its start. Over the attack the account's checks stay within its rate (1 a second) and
// the bound on its burst; after the first seconds, at the steady rate alone.
constexpr int64_t kAttackMs = 10000;
constexpr int64_t kUserAtMs = 6000;
constexpr int kBurstBound = LoginThrottle::kSharedBurstBound;

TEST_P(ParallelGuessing, ParallelGuessesGainNothingAndTheUserStillLogsIn) {
  const struct {
    const char* what;
    std::function<HRESULT(LoginClient&)> guess;
  } cases[] = {
      {"log-in (102)", [](LoginClient& c) { return c.SimpleConnect(kVault, "Admin", "guess", false); }},
      {"proof of adding a user (104)",
       [](LoginClient& c) { return c.AddUser(kVault, "carol", "Carol-pw", "admin", "guess"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginThrottle::instance().mvForget();
    ParallelGuesses guesses("Admin");
    guesses.mvStart(
        [&](const std::string& source) {
          LoginClient client(from(source));
          return c.guess(client);
        },
        kAttackMs);
    // The real user, from an address that has not failed, while the attack goes on.
    while (guesses.sinceStart() < kUserAtMs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t before = guesses.sinceStart();
    LoginClient user(from("127.0.0.40"));
    EXPECT_EQ(user.SimpleConnect(kVault, "Admin", kAdminPassword, false), S_OK) << user.last().text;
    const int64_t took = guesses.sinceStart() - before;
    guesses.mvStop();
    const int64_t ended = guesses.sinceStart();
    const int all = guesses.checks();
    const int steady = guesses.checksBetween(kAttackMs - 4000, kAttackMs);
    std::printf(
        "%s: %d guesses answered, %d checks of the account in %lld ms (%.1f a second), %d in the last 4 s "
        "of the attack; the real user's log-in took %lld ms\n",
        c.what, guesses.answers(), all, static_cast<long long>(ended), all * 1000.0 / ended, steady,
        static_cast<long long>(took));
    EXPECT_EQ(guesses.successes(), 0);
    // Every try admitted within the attack is checked; the user's log-in is one more.
    EXPECT_LE(all, kAttackMs / 1000 + kBurstBound + 1);
    EXPECT_LE(steady, 4 + 2);
    EXPECT_LE(took, static_cast<int64_t>(LoginThrottle::kDelayMs));
  }
}

// 30 connections loop wrong log-ins of Admin from 200 loopback addresses (enough that
// addresses were always fresh again before: the administrator was refused unchecked).
// Once every attacking address has been answered three times (their tries as newcomers
// are spent), the administrator logs in for 20 s, round after round, from the address it
// used before the attack and each round from an address never used: every log-in from
// the known address succeeds within 2 s; every one from a new address succeeds within
// the delay once the attackers' newcomer tries are kSharedBurstBound seconds old (the
// throttle's bound: before that they may still fill the newcomer room); the account's
// guesses are checked at its rate.
TEST_P(ParallelGuessing, AdminGetsInThroughGuessesFromManyAddresses) {
  constexpr int kAttackers = 200;
  constexpr int64_t kAttackLongestMs = 90000;  // a bound; the attack ends with the rounds
  constexpr int64_t kUserForMs = 20000;        // the administrator logs in for so long, round after round
  constexpr int64_t kRoomFreeMs = kBurstBound * 1000;
  const std::string known = "127.0.0.41";
  {
    LoginClient before(from(known));
    ASSERT_EQ(before.SimpleConnect(kVault, "Admin", kAdminPassword, false), S_OK) << before.last().text;
  }
  ParallelGuesses guesses("Admin");
  guesses.mvStart(
      [&](const std::string& source) {
        LoginClient client(from(source));
        return client.SimpleConnect(kVault, "Admin", "guess", false);
      },
      kAttackLongestMs, 100000, kAttackers);
  while (guesses.fewestFromAnAddress() < LoginThrottle::kNewcomerTries && guesses.sinceStart() < kAttackLongestMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(guesses.fewestFromAnAddress(), LoginThrottle::kNewcomerTries);
  const int64_t userFrom = guesses.sinceStart();
  struct Figures {
    int tries = 0, in = 0;
    int64_t longest = 0;
  } knownAddress, newEarly, newAddress;
  int round = 0;
  for (; guesses.sinceStart() < userFrom + kUserForMs; ++round) {
    const std::string fresh = "127.4." + std::to_string(round / 250) + "." + std::to_string(1 + round % 250);
    for (const std::string& address : {known, fresh}) {
      const int64_t before = guesses.sinceStart();
      LoginClient user(from(address));
      const HRESULT hr = user.SimpleConnect(kVault, "Admin", kAdminPassword, false);
      const int64_t took = guesses.sinceStart() - before;
      const bool held = address == known || before - userFrom >= kRoomFreeMs;
      Figures& f = address == known ? knownAddress : held ? newAddress : newEarly;
      ++f.tries;
      f.in += hr == S_OK;
      f.longest = std::max(f.longest, took);
      if (held) {
        EXPECT_EQ(hr, S_OK) << "from " << address << " in round " << round << ": " << user.last().text;
      }
    }
  }
  const int64_t userTo = guesses.sinceStart();
  const int during = guesses.checksBetween(userFrom, userTo);
  const int before = guesses.checksBetween(0, userFrom);
  guesses.mvStopNow();
  std::printf(
      "%d addresses guessing: each answered %d times or more after %lld ms. Admin from its known address: %d of %d "
      "in, longest %lld ms; from new addresses in the first %lld s: %d of %d in; after them: %d of %d in, longest "
      "%lld ms. Checks of the account: %d before the log-ins, %d in the %lld ms of them (%d of them the log-ins' "
      "own)\n",
      kAttackers, LoginThrottle::kNewcomerTries, static_cast<long long>(userFrom), knownAddress.in, knownAddress.tries,
      static_cast<long long>(knownAddress.longest), static_cast<long long>(kRoomFreeMs / 1000), newEarly.in,
      newEarly.tries, newAddress.in, newAddress.tries, static_cast<long long>(newAddress.longest), before, during,
      static_cast<long long>(userTo - userFrom), knownAddress.in + newEarly.in + newAddress.in);
  EXPECT_EQ(guesses.successes(), 0);
  EXPECT_GT(newAddress.tries, 0);
  EXPECT_EQ(knownAddress.in, knownAddress.tries);
  EXPECT_LE(knownAddress.longest, 2000);
  EXPECT_EQ(newAddress.in, newAddress.tries);
  EXPECT_LE(newAddress.longest, static_cast<int64_t>(LoginThrottle::kDelayMs));
  EXPECT_LE(before, userFrom / 1000 + kBurstBound + 1);
  EXPECT_LE(during - (knownAddress.in + newEarly.in + newAddress.in), (userTo - userFrom) / 1000 + 1 + kBurstBound);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ParallelGuessing, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
