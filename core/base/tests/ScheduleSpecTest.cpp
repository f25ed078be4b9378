// Schedule texts: what parses into which minutes, hours and weekdays, and the next time
// a text allows from a given local time (across hours, days, weeks and the year's end),
// with and without a pending one-time start.
#include <gtest/gtest.h>

#include "base/ScheduleSpec.h"
#include "platform/Sync.h"

namespace {

constexpr uint64_t kAll = ~uint64_t{0};

// Sets bit b for a listed value b, so bits({0, 30}) is 1 plus 2 to the power 30. Values must lie
// in 0..63, as a wider shift is undefined.
uint64_t bits(std::initializer_list<int> list) {
  uint64_t m = 0;
  for (int b : list) m |= uint64_t{1} << b;
  return m;
}
// Both ends count: range(0, 56, 7) sets the nine bits 0, 7, 14 up to 56. A start above the end
// gives 0, and the step must be positive for the loop to end.
uint64_t range(int from, int to, int step = 1) {
  uint64_t m = 0;
  for (int b = from; b <= to; b += step) m |= uint64_t{1} << b;
  return m;
}

// The name becomes part of the gtest name, so it must be unique in its list and hold letters,
// digits or underscores.
struct ParseCase {
  const char* name;
  const char* text;
  bool parses;
  uint64_t minutes, hours, weekdays;  // checked only when the text parses
};

class ScheduleParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ScheduleParse, GivesTheMasks) {
  const ParseCase& c = GetParam();
  ScheduleSpec schedule;
  EXPECT_EQ(schedule.mbParse(c.text), c.parses);
  EXPECT_EQ(schedule.text(), c.text);  // kept also when parsing fails
  // The zeros in the refused rows are fillers; what the masks hold after a failed parse is not
  // tested.
  if (!c.parses) return;
  EXPECT_EQ(schedule.minutes(), c.minutes);
  EXPECT_EQ(schedule.hours(), c.hours);
  EXPECT_EQ(schedule.weekdays(), c.weekdays);
}

// The weekday mask has eight bits, 0 to 7, because Sunday is both 0 and 7: a star sets all eight,
// and a plain 7 sets bits 0 and 7.
const uint64_t kMinutes = range(0, 59), kHours = range(0, 23), kDays = range(0, 7);

// The rows separate refused texts from accepted ones that select nothing. A value out of range is
// dropped without an error, so "60 24 *" parses with empty minutes and hours, and "0-999999999" is
// cut to 0..59. "10-1" parses to an empty mask, but a step of zero is refused. "1-10/3" counts 1,
// 4, 7, 10. A number may have nine digits, not ten. A tab cannot directly follow a number, though
// it may follow a blank.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScheduleParse,
    ::testing::Values(ParseCase{"Empty", "", true, 0, 0, 0}, ParseCase{"TwoFields", "0 3", false, 0, 0, 0},
                      ParseCase{"TextAfterTheThirdField", "0 3 * x", false, 0, 0, 0},
                      ParseCase{"TrailingBlanks", "0 3 *   ", true, bits({0}), bits({3}), kDays},
                      ParseCase{"TabRightAfterANumber", "0\t3 *", false, 0, 0, 0},
                      ParseCase{"BlankThenTab", "0 \t3 *", true, bits({0}), bits({3}), kDays},
                      ParseCase{"BlankAfterAComma", "0, 30 * *", true, bits({0, 30}), kHours, kDays},
                      ParseCase{"StarBeforeAComma", "*,5 * *", false, 0, 0, 0},
                      ParseCase{"StarWithAStep", "*/7 * *", true, range(0, 56, 7), kHours, kDays},
                      ParseCase{"StepOfOne", "*/1 * *", true, kMinutes, kHours, kDays},
                      ParseCase{"RangeWithAStep", "1-10/3 * *", true, bits({1, 4, 7, 10}), kHours, kDays},
                      ParseCase{"DescendingRangeIsEmpty", "10-1 * *", true, 0, kHours, kDays},
                      ParseCase{"TenDigits", "1234567890 * *", false, 0, 0, 0},
                      ParseCase{"NineDigitsSelectModulo64", "000000005 * *", true, bits({5}), kHours, kDays},
                      ParseCase{"SevenIsSundayToo", "0 0 7", true, bits({0}), bits({0}), bits({0, 7})},
                      ParseCase{"Workdays", "*/20 8-18 1-5", true, bits({0, 20, 40}), range(8, 18), range(1, 5)},
                      ParseCase{"ListAfterARange", "0 1-2,5 *", true, bits({0}), bits({1, 2, 5}), kDays},
                      ParseCase{"StarAfterAComma", "0,*/30 * *", true, bits({0, 30}), kHours, kDays},
                      ParseCase{"OutOfRangeLeavesTheFieldEmpty", "60 24 *", true, 0, 0, kDays},
                      ParseCase{"StarStepZeroIsRefused", "*/0 * *", false, 0, 0, 0},
                      ParseCase{"RangeStepZeroIsRefused", "1-5/0 * *", false, 0, 0, 0},
                      ParseCase{"SlashAfterAPlainNumber", "5/2 * *", false, 0, 0, 0},
                      ParseCase{"HugeRangeEnds", "0-999999999 * *", true, kMinutes, kHours, kDays},
                      ParseCase{"SignIsNoNumber", "-1 * *", false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Calendar times by the plain conversion; the day of the week comes from the date.
SYSTEMTIME at(int year, int month, int day, int hour, int minute, int second = 0) {
  // The round trip through a count sets the weekday, which show() prints and the comparisons
  // therefore include.
  return gstCountToLocalTime(gullLocalTimeToCount(plat::systemTimeOf(year, month, day, hour, minute, second)));
}

// SYSTEMTIME has no comparison operator, so times are compared as text, which also makes a failure
// readable: "2026-12-14 03:00:00.000 (1)". Eight 16-bit fields of at most five digits and nine
// separators make 49 characters, so the buffer is large enough.
std::string show(const SYSTEMTIME& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u (%u)", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return b;
}

struct NextCase {
  const char* name;
  const char* text;
  SYSTEMTIME from, next;
};

class ScheduleNext : public ::testing::TestWithParam<NextCase> {};

// 2026-12-12 is a Saturday, 12-13 a Sunday, 12-14 a Monday.
TEST_P(ScheduleNext, IsTheNextAllowedMinute) {
  const NextCase& c = GetParam();
  ScheduleSpec schedule;
  ASSERT_TRUE(schedule.mbParse(c.text));
  // mbAdvance() changes its argument in place, and the parameter is const, so the start is copied.
  SYSTEMTIME t = c.from;
  ASSERT_TRUE(schedule.mbAdvance(t));
  EXPECT_EQ(show(t), show(c.next));
}

INSTANTIATE_TEST_SUITE_P(
    Times, ScheduleNext,
    ::testing::Values(
        NextCase{"SameMinuteGoesToTheNextDay", "0 3 *", at(2026, 12, 14, 3, 0, 10), at(2026, 12, 15, 3, 0)},
        NextCase{"LaterInTheHour", "0,15,30,45 * *", at(2026, 12, 14, 10, 16, 59), at(2026, 12, 14, 10, 30)},
        NextCase{"NextHour", "0,15,30,45 * *", at(2026, 12, 14, 10, 50), at(2026, 12, 14, 11, 0)},
        NextCase{"NextDayAcrossMidnight", "15 * *", at(2026, 12, 14, 23, 20), at(2026, 12, 15, 0, 15)},
        NextCase{"SundayFromSaturdayAsSeven", "0 0 7", at(2026, 12, 12, 12, 0), at(2026, 12, 13, 0, 0)},
        NextCase{"SundayFromSaturdayAsZero", "0 0 0", at(2026, 12, 12, 12, 0), at(2026, 12, 13, 0, 0)},
        NextCase{"SundayToTheNextSunday", "0 0 7", at(2026, 12, 13, 0, 0), at(2026, 12, 20, 0, 0)},
        NextCase{"NeverOnADayThatIsNotAllowed", "0,30 3 1", at(2026, 12, 13, 3, 10), at(2026, 12, 14, 3, 0)},
        NextCase{"OverTheWeekend", "*/20 8-18 1-5", at(2026, 12, 11, 18, 40), at(2026, 12, 14, 8, 0)},
        NextCase{"HourNotAllowedStartsAtTheFirstMinute", "10,20 5 *", at(2026, 12, 14, 4, 30), at(2026, 12, 14, 5, 10)},
        NextCase{"AcrossTheYear", "0 0 *", at(2026, 12, 31, 12, 0), at(2027, 1, 1, 0, 0)},
        NextCase{"SameWeekdayNextWeek", "30 2 1", at(2026, 12, 14, 2, 30), at(2026, 12, 21, 2, 30)}),
    [](const ::testing::TestParamInfo<NextCase>& info) { return std::string(info.param.name); });

TEST(ScheduleSpecTest, AnEmptyMaskAllowsNoTimeAndLeavesTheTimeAlone) {
  // These texts parse but leave at least one mask empty: the minutes for "10-1" and "60", the
  // hours for "24", all three for the empty text. With one mask empty, no time can match.
  for (const char* text : {"10-1 * *", "0 24 *", "", "60 * *"}) {
    ScheduleSpec schedule;
    ASSERT_TRUE(schedule.mbParse(text)) << text;
    // The seconds are not zero, so a failed search that had already cleared them would show up.
    SYSTEMTIME t = at(2026, 12, 14, 9, 5, 3);
    EXPECT_FALSE(schedule.mbAdvance(t)) << text;
    EXPECT_EQ(show(t), show(at(2026, 12, 14, 9, 5, 3))) << text;
  }
}

TEST(ScheduleSpecTest, APendingStartWinsOnlyWhenEarlier) {
  ScheduleSpec schedule;
  ASSERT_TRUE(schedule.mbParse("0 3 *"));
  struct Case {
    SYSTEMTIME pending;
    bool used;
    SYSTEMTIME next;
  };
  const Case cases[] = {
      {at(2026, 12, 14, 2, 0), true, at(2026, 12, 14, 2, 0)},   // before 03:00: the pending start
      {at(2026, 12, 14, 4, 0), false, at(2026, 12, 14, 3, 0)},  // after: the schedule
      {SYSTEMTIME{}, false, at(2026, 12, 14, 3, 0)},            // none pending
  };
  // From 01:00 the schedule alone gives 03:00, and the pending start is taken when it comes before
  // that. An all-zero SYSTEMTIME means that none is pending.
  for (const Case& c : cases) {
    SYSTEMTIME t = at(2026, 12, 14, 1, 0);
    // Starts as the opposite of the expected value, so a call that does not write the flag fails.
    bool used = !c.used;
    EXPECT_TRUE(schedule.mbGetNextTime(t, c.pending, &used));
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(show(t), show(c.next));
  }
  // A schedule that allows nothing still gives the pending start.
  ScheduleSpec never;
  ASSERT_TRUE(never.mbParse("10-1 * *"));
  SYSTEMTIME t = at(2026, 12, 14, 1, 0);
  bool used = false;
  EXPECT_TRUE(never.mbGetNextTime(t, at(2026, 12, 20, 0, 0), &used));
  EXPECT_TRUE(used);
  EXPECT_EQ(show(t), show(at(2026, 12, 20, 0, 0)));
  // The call before moved t to the pending start, so it is set back. With neither a schedule time
  // nor a pending start there is no result, and the flag, still true, must be cleared.
  t = at(2026, 12, 14, 1, 0);
  EXPECT_FALSE(never.mbGetNextTime(t, SYSTEMTIME{}, &used));
  EXPECT_FALSE(used);
}

}  // namespace

// Texts as long as a vault database row may hold: read on a thread with the stack of
// the server's connection threads (256 KiB), a list of any length is refused or read
// without the stack growing with it; the longest text read at all still parses.
TEST(ScheduleSpecTest, LongListsAreReadWithinASmallStack) {
  // Gives items + 1 zeros in the minute field, 2 * items + 5 characters in all: 160000 items make
  // 320005.
  const auto list = [](size_t items) {
    std::string text;
    for (size_t i = 0; i < items; ++i) text += "0,";
    return text + "0 * *";
  };
  std::string atTheBound = list(507);  // 1019 characters
  // Trailing blanks are accepted, so they fill the text up to exactly the bound. The difference is
  // unsigned, so the bound must not be below 1019.
  atTheBound.append(ScheduleSpec::kMaxTextLength - atTheBound.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"160,000 items", list(160000), false},
      {"one character over the bound", atTheBound + " ", false},
      {"at the bound", atTheBound, true},
      {"every minute listed",
       [] {
         std::string text;
         // Puts a blank after each comma, which the parser allows within a list, and a lone blank
         // after 59 to end the field.
         for (int m = 0; m < 60; ++m) text += std::to_string(m) + (m < 59 ? ", " : " ");
         return text + "* *";
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to the wrong answer, so a thread that did not get as far as parsing fails the check.
    bool parsed = !c.parses;
    uint64_t minutes = 0;
    auto thread = plat::ThreadHandle::start(
        [&] {
          ScheduleSpec schedule;
          parsed = schedule.mbParse(c.text);
          minutes = schedule.minutes();
        },
        256 * 1024, "schedule");
    // The thread writes parsed and minutes through references, so they may be read only after it
    // has ended.
    ASSERT_EQ(thread->wait(60000), WAIT_OBJECT_0);
    EXPECT_EQ(parsed, c.parses);
    if (c.parses) {
      // The rows select different minutes, bit 0 at the bound and all sixty in the full list, so
      // the check is just that some minute was set.
      EXPECT_NE(minutes, 0u);
    }
  }
}

// A text of 5000 characters keeps its first 80, followed by the full length in brackets; a short
// one comes back unchanged.
TEST(ScheduleSpecTest, ALongTextIsShownShortened) {
  EXPECT_EQ(ScheduleSpec::mzShown("0 3 *"), "0 3 *");
  const std::string shown = ScheduleSpec::mzShown(std::string(5000, '1'));
  EXPECT_EQ(shown, std::string(80, '1') + "... (5000 characters)");
}
