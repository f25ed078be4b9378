// The scheduled synchronisation's next run, on a fake clock: the edge table of the
// repetitions (hourly, daily, weekly, monthly, month ends), the reading of the settings
// and the wait the scheduler is given. Times in the table are local wall-clock times of
// the machine's zone; the first run is written into the settings as the UTC automation
// date the administration tool stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/ScheduleSpec.h"
#include "dirsync/SyncSchedule.h"
#include "platform/Sync.h"
#include "platform/testing/FakeClock.h"

namespace {

struct Local {
  int year, month, day, hour, minute, second;
  int millisecond = 0;
};

std::string text(const Local& t) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buffer;
}

std::string text(const SYSTEMTIME& t) { return text(Local{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}); }

// Entry 5 for a first run at the local time `t`: the UTC automation date as text.
std::string firstRunEntry(const Local& t) {
  SYSTEMTIME utc;
  EXPECT_TRUE(plat::localToUtc(plat::systemTimeOf(t.year, t.month, t.day, t.hour, t.minute, t.second), utc));
  DATE date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&utc, &date));
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.9f", date);
  return buffer;
}

// Sets the platform clock to a local time for as long as it lives.
class ClockAt {
 public:
  explicit ClockAt(const Local& t)
      : clock_(plat::testing::localTimeNs(t.year, t.month, t.day, t.hour, t.minute, t.second) +
               int64_t{t.millisecond} * 1000000) {
    plat::setClock(&clock_);
  }
  ~ClockAt() { plat::setClock(nullptr); }

 private:
  plat::testing::FakeClock clock_;
};

struct Step {
  Local now;
  Local expected;
};

struct Case {
  const char* label;
  int repeat;
  Local firstRun;
  std::vector<Step> steps;  // one service asked at each time in turn
};

// 2026-12-14 is a Monday; 2028 is a leap year.
TEST(SyncSchedule, NextRunFollowsTheRepetition) {
  const Case cases[] = {
      {"daily, first run a year ago, asked before, again, and after its time",
       1,
       {2025, 12, 14, 10, 0, 0},
       {{{2026, 12, 14, 9, 59, 0}, {2026, 12, 14, 10, 0, 0}},
        {{2026, 12, 14, 9, 59, 30}, {2026, 12, 14, 10, 0, 0}},
        {{2026, 12, 14, 10, 0, 1}, {2026, 12, 15, 10, 0, 0}}}},
      {"daily, asked again within the second of the run: tomorrow, not again at once",
       1,
       {2025, 12, 14, 10, 0, 0},
       {{{2026, 12, 14, 9, 0, 0}, {2026, 12, 14, 10, 0, 0}},
        {{2026, 12, 14, 10, 0, 0, 500}, {2026, 12, 15, 10, 0, 0}}}},
      {"daily, first asked just after the time of day",
       1,
       {2025, 12, 14, 10, 0, 0},
       {{{2026, 12, 14, 10, 0, 1}, {2026, 12, 15, 10, 0, 0}}}},
      {"daily, first run still ahead", 1, {2027, 3, 1, 6, 30, 0}, {{{2026, 12, 14, 10, 0, 0}, {2027, 3, 1, 6, 30, 0}}}},
      {"weekly on Wednesday, asked on a Wednesday before its time",
       2,
       {2026, 11, 4, 8, 0, 0},
       {{{2026, 12, 16, 7, 0, 0}, {2026, 12, 16, 8, 0, 0}}}},
      {"weekly on Wednesday, asked on a Wednesday after its time",
       2,
       {2026, 11, 4, 8, 0, 0},
       {{{2026, 12, 16, 9, 0, 0}, {2026, 12, 23, 8, 0, 0}}}},
      {"weekly on Wednesday, asked on a Friday",
       2,
       {2026, 11, 4, 8, 0, 0},
       {{{2026, 12, 18, 10, 0, 0}, {2026, 12, 23, 8, 0, 0}}}},
      {"weekly, asked again within the second of the run",
       2,
       {2026, 11, 4, 8, 0, 0},
       {{{2026, 12, 16, 7, 0, 0}, {2026, 12, 16, 8, 0, 0}}, {{2026, 12, 16, 8, 0, 0, 300}, {2026, 12, 23, 8, 0, 0}}}},
      {"weekly, run passes and moves a week on",
       2,
       {2026, 11, 4, 8, 0, 0},
       {{{2026, 12, 16, 7, 0, 0}, {2026, 12, 16, 8, 0, 0}}, {{2026, 12, 16, 8, 0, 5}, {2026, 12, 23, 8, 0, 0}}}},
      {"hourly, previous run Monday 10:15, asked Tuesday 13:40:20",
       0,
       {2026, 12, 14, 10, 15, 0},
       {{{2026, 12, 14, 10, 0, 0}, {2026, 12, 14, 10, 15, 0}},
        {{2026, 12, 15, 13, 40, 20}, {2026, 12, 15, 14, 15, 0}}}},
      {"hourly, asked again within the second of the run",
       0,
       {2026, 12, 14, 10, 15, 0},
       {{{2026, 12, 14, 10, 0, 0}, {2026, 12, 14, 10, 15, 0}},
        {{2026, 12, 14, 10, 15, 0, 300}, {2026, 12, 14, 11, 15, 0}}}},
      {"hourly, first computation before the first run's time of day",
       0,
       {2025, 6, 1, 15, 0, 0},
       {{{2026, 12, 14, 13, 0, 0}, {2026, 12, 14, 15, 0, 0}}}},
      {"hourly, first computation after the first run's time of day",
       0,
       {2025, 6, 1, 15, 0, 0},
       {{{2026, 12, 14, 16, 20, 0}, {2026, 12, 14, 17, 0, 0}}}},
      {"hourly, on the run's minute and second",
       0,
       {2026, 12, 14, 8, 45, 30},
       {{{2026, 12, 14, 8, 0, 0}, {2026, 12, 14, 8, 45, 30}},
        {{2026, 12, 14, 8, 45, 31}, {2026, 12, 14, 9, 45, 30}},
        {{2026, 12, 14, 11, 50, 0}, {2026, 12, 14, 12, 45, 30}}}},
      {"monthly on the 31st, asked in January of a leap year",
       3,
       {2025, 1, 31, 9, 30, 0},
       {{{2028, 1, 10, 12, 0, 0}, {2028, 2, 29, 9, 30, 0}}}},
      {"monthly on the 31st, asked in January",
       3,
       {2025, 1, 31, 9, 30, 0},
       {{{2027, 1, 10, 12, 0, 0}, {2027, 2, 28, 9, 30, 0}}}},
      {"monthly on the 31st, asked in February",
       3,
       {2025, 1, 31, 9, 30, 0},
       {{{2027, 2, 5, 12, 0, 0}, {2027, 3, 31, 9, 30, 0}}}},
      {"monthly on the 10th, asked on 3 May: never the current month",
       3,
       {2025, 1, 10, 9, 30, 0},
       {{{2027, 5, 3, 12, 0, 0}, {2027, 6, 10, 9, 30, 0}}}},
      {"monthly on the 30th, asked in December",
       3,
       {2025, 1, 30, 9, 30, 0},
       {{{2026, 12, 14, 12, 0, 0}, {2027, 1, 30, 9, 30, 0}}}},
      {"monthly on the 31st keeps its day after a February",
       3,
       {2025, 1, 31, 9, 30, 0},
       {{{2027, 1, 10, 12, 0, 0}, {2027, 2, 28, 9, 30, 0}},
        {{2027, 3, 1, 0, 0, 0}, {2027, 4, 30, 9, 30, 0}},
        {{2027, 7, 1, 0, 0, 0}, {2027, 8, 31, 9, 30, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncTiming timing;
    std::string problem;
    ASSERT_TRUE(gbReadSyncTiming(
        {{0, "1024"}, {kSyncFirstRunKey, firstRunEntry(c.firstRun)}, {kSyncRepeatKey, std::to_string(c.repeat)}},
        timing, problem))
        << problem;
    SyncNextRun next;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("asked at " + text(step.now));
      ClockAt at(step.now);
      guSyncTimeToDue(timing, next);
      EXPECT_TRUE(next.computed);
      EXPECT_EQ(text(gstCountToLocalTime(next.count)), text(step.expected));
    }
  }
}

// The wait the scheduler is given: the time until the next run, 0 once it is due, and a
// run further away than a uint32 of milliseconds holds (49.7 days) answers the largest
// wait rather than a wrapped, shorter one.
TEST(SyncSchedule, TimeToDueNeverWrapsIntoAnEarlyRun) {
  struct Due {
    const char* label;
    int repeat;
    Local firstRun, now;
    uint32_t ms;
  };
  const Due cases[] = {
      {"a minute ahead", 1, {2025, 12, 14, 10, 0, 0}, {2026, 12, 14, 9, 59, 0}, 60000},
      {"the first run itself, now", 1, {2026, 12, 14, 10, 0, 0}, {2026, 12, 14, 10, 0, 0}, 0},
      {"58 days ahead", 3, {2025, 1, 31, 9, 30, 0}, {2027, 1, 1, 9, 30, 0}, 0xFFFFFFFEu},
      {"49 days ahead", 3, {2025, 1, 31, 9, 30, 0}, {2027, 1, 10, 9, 30, 0}, 49u * 86400000u},
  };
  for (const Due& c : cases) {
    SCOPED_TRACE(c.label);
    SyncTiming timing;
    std::string problem;
    ASSERT_TRUE(gbReadSyncTiming(
        {{kSyncFirstRunKey, firstRunEntry(c.firstRun)}, {kSyncRepeatKey, std::to_string(c.repeat)}}, timing, problem))
        << problem;
    SyncNextRun next;
    ClockAt at(c.now);
    EXPECT_EQ(guSyncTimeToDue(timing, next), c.ms);
  }
}

// The settings are read once: what cannot give a next run is refused with a reason
// (the service is then not set up), and a missing repetition means hourly.
TEST(SyncSchedule, SettingsThatGiveNoRunAreRefused) {
  struct Settings {
    const char* label;
    std::map<int32_t, std::string> entries;
    bool taken;
    SyncRepeat repeat;
  };
  const Settings cases[] = {
      {"no first run", {{0, "1024"}, {kSyncRepeatKey, "1"}}, false, SyncRepeat::Hourly},
      {"first run not a number", {{kSyncFirstRunKey, "soon"}}, false, SyncRepeat::Hourly},
      {"first run not finite", {{kSyncFirstRunKey, "nan"}}, false, SyncRepeat::Hourly},
      {"first run beyond the year 9999", {{kSyncFirstRunKey, "1e12"}}, false, SyncRepeat::Hourly},
      {"first run before the year 1601", {{kSyncFirstRunKey, "-200000"}}, false, SyncRepeat::Hourly},
      {"repetition 4", {{kSyncFirstRunKey, "45000.5"}, {kSyncRepeatKey, "4"}}, false, SyncRepeat::Hourly},
      {"repetition -1", {{kSyncFirstRunKey, "45000.5"}, {kSyncRepeatKey, "-1"}}, false, SyncRepeat::Hourly},
      {"repetition not a number",
       {{kSyncFirstRunKey, "45000.5"}, {kSyncRepeatKey, "weekly"}},
       false,
       SyncRepeat::Hourly},
      {"repetition missing", {{kSyncFirstRunKey, " 45000.5"}}, true, SyncRepeat::Hourly},
      {"weekly", {{kSyncFirstRunKey, "45000.5"}, {kSyncRepeatKey, "2"}}, true, SyncRepeat::Weekly},
      {"monthly, a blank before", {{kSyncFirstRunKey, "45000"}, {kSyncRepeatKey, " 3"}}, true, SyncRepeat::Monthly},
  };
  for (const Settings& c : cases) {
    SCOPED_TRACE(c.label);
    SyncTiming timing;
    std::string problem;
    EXPECT_EQ(gbReadSyncTiming(c.entries, timing, problem), c.taken);
    if (c.taken)
      EXPECT_EQ(timing.repeat, c.repeat);
    else
      EXPECT_FALSE(problem.empty());
  }
}

}  // namespace
