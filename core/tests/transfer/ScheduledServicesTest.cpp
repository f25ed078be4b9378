// The scheduled services of a running server on a test clock: each kind sets up its
// scheduler for the vault at start-up and runs at the minutes of its schedule text (the
// cleaner's default 03:00, the version-backup clean-up's default quarter hours, the
// compressor's text from the server key); a late wake-up runs a service once for all
// the occurrences it missed; the stop ends every scheduler.
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "services/ScheduledServices.h"
#include "TransferFixture.h"
#include "platform/testing/FakeClock.h"

namespace transfertest {
namespace {

int64_t localNs(int hour, int minute, int second) {
  return plat::testing::localTimeNs(2026, 12, 14, hour, minute, second);
}

class ScheduledServices : public TransferTest {
 protected:
  void configure() override {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "30 3 *"), ERROR_SUCCESS);
    gvSetScheduledRunObserverForTests([this](const std::string& kind, const std::string& vault) {
      std::lock_guard<std::mutex> hold(m_);
      runs_.push_back(kind + " " + vault);
    });
    plat::setClock(&clock_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    plat::setClock(nullptr);
    gvSetScheduledRunObserverForTests(nullptr);
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> hold(m_);
    std::vector<std::string> sorted = runs_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  plat::testing::FakeClock clock_{localNs(2, 59, 30)};
  std::mutex m_;
  std::vector<std::string> runs_;
};

TEST_P(ScheduledServices, RunAtTheMinutesOfTheirSchedules) {
  // Four schedulers for vault T at rest: cold storage (no schema: no time-out), the
  // cleaner, the compressor and the version-backup clean-up.
  ASSERT_TRUE(clock_.awaitWaits(4));
  clock_.advanceMs(30000);  // 03:00
  ASSERT_TRUE(clock_.awaitWaits(6));
  EXPECT_EQ(runs(), (std::vector<std::string>{"backup clean-up T", "cleaner T"}));
  clock_.advanceMs(30 * 60000);  // 03:30: the clean-up missed 03:15 and runs once
  ASSERT_TRUE(clock_.awaitWaits(8));
  EXPECT_EQ(runs(), (std::vector<std::string>{"backup clean-up T", "backup clean-up T", "cleaner T", "compressor T"}));
}

INSTANTIATE_TEST_SUITE_P(Current, ScheduledServices, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
