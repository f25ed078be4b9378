// The summary of refused log-ins' lines (LoginFailureLines): per cause, a line at the
// first refusal, then one per interval with the count left out and the last address.
#include <gtest/gtest.h>

#include <string>

#include "login/LoginFailureLines.h"

namespace {

TEST(LoginFailureLines, OneLinePerCausePerIntervalWithTheCountAndTheLastAddress) {
  constexpr uint64_t kMinute = LoginFailureLines::kIntervalMs;
  const struct {
    const char* cause;
    const char* address;
    uint64_t atMs;
    bool written;
    const char* summary;  // of the line written
  } steps[] = {
      {"wrong password", "10.0.0.1", 1000, true, ""},
      {"wrong password", "10.0.0.2", 1001, false, ""},
      {"wrong password", "10.0.0.3", 1000 + kMinute - 1, false, ""},
      // Another cause has its own line at once.
      {"no such account", "10.0.0.4", 2000, true, ""},
      // The interval has passed: a line with the two left out and the last address.
      {"wrong password", "10.0.0.5", 1000 + kMinute, true,
       "2 more refusals of this kind since the last such line, not written one by one; the last from 10.0.0.3."},
      {"wrong password", "10.0.0.6", 1000 + kMinute + 5, false, ""},
      {"wrong password", "10.0.0.7", 1000 + 3 * kMinute, true,
       "1 more refusal of this kind since the last such line, not written one by one; the last from 10.0.0.6."},
      // Nothing left out since: no summary.
      {"wrong password", "10.0.0.8", 1000 + 5 * kMinute, true, ""},
  };
  LoginFailureLines lines;
  for (const auto& step : steps) {
    std::string summary = "unset";
    EXPECT_EQ(lines.mbTake(step.cause, step.address, step.atMs, summary), step.written)
        << step.cause << " at " << step.atMs;
    if (step.written) {
      EXPECT_EQ(summary, step.summary) << step.cause << " at " << step.atMs;
    }
  }
}

// Causes named once each cannot grow the table without end: the least recently written
// goes first, and comes back as new (its line at once).
TEST(LoginFailureLines, TheTableOfCausesIsBounded) {
  LoginFailureLines lines;
  std::string summary;
  ASSERT_TRUE(lines.mbTake("first", "a", 10, summary));
  for (size_t i = 0; i < LoginFailureLines::kCauses; ++i)
    ASSERT_TRUE(lines.mbTake("cause " + std::to_string(i), "a", 20, summary));
  EXPECT_TRUE(lines.mbTake("first", "a", 30, summary));
  EXPECT_FALSE(lines.mbTake("cause 200", "a", 40, summary));
}

}  // namespace
