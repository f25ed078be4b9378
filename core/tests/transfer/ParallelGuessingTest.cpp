// Guessing an own user's password on many connections at once, end to end: 30
// connections from 10 loopback addresses guess the administrator's password through the
// log-in (102) and through the proof of adding a user (104) for some seconds. The
// server checks the account's password at its steady rate of one try a second (plus its
// bounded burst), however many connections guess; and the real user, from an address
// that has not failed, still logs in at once.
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
constexpr int kBurstBound = 13;  // LoginThrottle's header: burst, longest wait and fresh allowance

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

INSTANTIATE_TEST_SUITE_P(Schemes, ParallelGuessing, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
