// The backup settings: when a backup is due for each mode, the recurrences worked out
// by hand on the calendar (daily, every N days, every N hours, weekly, monthly by day
// and by weekday, the end date), records that make no schedule, the load from the
// registry and the save, and a backup without a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "backup/CVBackupSettings.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"

namespace {

struct Time {
  int year, month, day, hour = 0, minute = 0, second = 0;
};

// The settings record, laid out field by field at the offsets of its stored form.
struct Record {
  uint32_t mode = 3;
  Time start{2024, 3, 1};
  uint32_t kind = 0;  // 0 daily, 1 weekly, 2 monthly
  int32_t everyN = 1;
  std::vector<int> weekdays;
  int32_t dayOrOrdinal = 1;
  bool byWeekday = false;
  Time end{2025, 3, 1};
  bool endInForce = false;
  bool onceADay = true;
  Time first{1980, 1, 1};
  Time last{1980, 1, 1, 23, 59, 59};
  int32_t everyHours = 1;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(620, 0xEE);  // the padding bytes are not looked at
    auto u16 = [&](size_t at, uint32_t v) {
      b[at] = static_cast<uint8_t>(v);
      b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto u32 = [&](size_t at, uint32_t v) {
      u16(at, v & 0xFFFF);
      u16(at + 2, v >> 16);
    };
    auto time = [&](size_t at, const Time& t) {
      const uint32_t fields[8] = {static_cast<uint32_t>(t.year),
                                  static_cast<uint32_t>(t.month),
                                  0,
                                  static_cast<uint32_t>(t.day),
                                  static_cast<uint32_t>(t.hour),
                                  static_cast<uint32_t>(t.minute),
                                  static_cast<uint32_t>(t.second),
                                  0};
      for (int i = 0; i < 8; ++i) u16(at + 2 * i, fields[i]);
    };
    u32(0, mode);
    b[4] = 1;
    for (size_t i = 6; i < 526; ++i) b[i] = 0;
    time(526, start);
    u32(544, kind);
    u32(548, static_cast<uint32_t>(everyN));
    for (int i = 0; i < 7; ++i) b[552 + i] = 0;
    for (int d : weekdays) b[552 + d] = 1;
    u32(560, static_cast<uint32_t>(dayOrOrdinal));
    b[564] = byWeekday ? 1 : 0;
    time(566, end);
    b[582] = endInForce ? 1 : 0;
    b[583] = onceADay ? 1 : 0;
    time(584, first);
    time(600, last);
    u32(616, static_cast<uint32_t>(everyHours));
    return b;
  }
};

std::string text(const SYSTEMTIME& t) {
  char out[32];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return out;
}

struct DueCase {
  const char* name;
  Record record;
  Time now;
  bool due;
  std::string next = {};  // empty: not looked at
  bool immediate = false;
};

Record daily(int everyN, int hour, int minute = 0) {
  Record r;
  r.everyN = everyN;
  r.first = {1980, 1, 1, hour, minute};
  return r;
}

Record hourly() {
  Record r;
  r.onceADay = false;
  r.everyHours = 2;
  r.first = {1980, 1, 1, 8};
  r.last = {1980, 1, 1, 17};
  return r;
}

Record weekly(Time start) {
  Record r;
  r.kind = 1;
  r.start = start;
  r.weekdays = {1, 4};  // Monday, Thursday
  r.first = {1980, 1, 1, 21, 30};
  return r;
}

Record monthly(Time start, int day, int hour = 0) {
  Record r;
  r.kind = 2;
  r.start = start;
  r.dayOrOrdinal = day;
  r.first = {1980, 1, 1, hour};
  return r;
}

Record secondTuesday(int ordinal = 2) {
  Record r = monthly({2024, 1, 1}, ordinal);
  r.byWeekday = true;
  r.weekdays = {2};
  return r;
}

Record withEnd(Record r, Time end) {
  r.end = end;
  r.endInForce = true;
  return r;
}

Record withMode(Record r, uint32_t mode, Time start = {2024, 3, 1}) {
  r.mode = mode;
  r.start = start;
  return r;
}

Record changed(Record r, void (*change)(Record&)) {
  change(r);
  return r;
}

class BackupSettingsDue : public ::testing::TestWithParam<DueCase> {
 protected:
  void TearDown() override { plat::setClock(nullptr); }
};

TEST_P(BackupSettingsDue, FollowsTheModeAndTheCalendar) {
  const DueCase& c = GetParam();
  plat::testing::FakeClock clock(
      plat::testing::localTimeNs(c.now.year, c.now.month, c.now.day, c.now.hour, c.now.minute, c.now.second));
  plat::setClock(&clock);
  CVBackupSettings settings;
  const std::vector<uint8_t> bytes = c.record.bytes();
  settings.mvSetRecord(bytes.data(), bytes.size());
  SYSTEMTIME next{};
  bool immediate = true;
  EXPECT_EQ(settings.mbIsBackupDue(next, immediate), c.due);
  EXPECT_EQ(immediate, c.immediate);
  if (!c.next.empty()) {
    EXPECT_EQ(text(next), c.next);
  }
}

const std::vector<DueCase> kDueCases = {
    DueCase{"Daily", daily(1, 2), {2024, 3, 10, 14}, true, "2024-03-11 02:00"},
    DueCase{"EveryThreeDays", daily(3, 2), {2024, 3, 10, 14}, true, "2024-03-13 02:00"},
    DueCase{"EveryTwoHours", hourly(), {2024, 3, 10, 13, 15}, true, "2024-03-10 14:00"},
    DueCase{"EveryTwoHoursAfterTheLastOfTheDay", hourly(), {2024, 3, 10, 16, 30}, true, "2024-03-11 08:00"},
    DueCase{"Weekly", weekly({2024, 3, 1}), {2024, 3, 5, 10}, true, "2024-03-07 21:30"},
    DueCase{"WeeklyFromAStartAhead", weekly({2024, 3, 8}), {2024, 3, 5, 10}, true, "2024-03-08 00:00"},
    DueCase{"WeeklyOnTheStartDay", weekly({2024, 3, 8}), {2024, 3, 8, 0, 0, 5}, true, "2024-03-08 21:30"},
    DueCase{"WeeklyAfterTheStartDay", weekly({2024, 3, 8}), {2024, 3, 8, 21, 30, 5}, true, "2024-03-11 21:30"},
    DueCase{"MonthlySkipsAShortMonth", monthly({2024, 1, 1}, 31), {2024, 4, 5, 10}, true, "2024-05-31 00:00"},
    DueCase{"MonthlyAtOneInTheMorning", monthly({2023, 1, 1}, 15, 1), {2023, 2, 28, 12}, true, "2023-03-15 01:00"},
    DueCase{"SecondTuesday", secondTuesday(), {2024, 3, 11}, true, "2024-03-12 00:00"},
    DueCase{"SecondTuesdayOfTheNextMonth", secondTuesday(), {2024, 3, 13}, true, "2024-04-09 00:00"},
    DueCase{"FifthTuesdayIsTheFourth", secondTuesday(5), {2024, 3, 13}, true, "2024-03-26 00:00"},
    DueCase{"EndedBeforeTheNext", withEnd(daily(1, 2), {2024, 3, 9}), {2024, 3, 10, 14}, false, "2024-03-11 02:00"},
    DueCase{
        "EndingOnTheDayOfTheNext", withEnd(daily(1, 2), {2024, 3, 11}), {2024, 3, 10, 14}, true, "2024-03-11 02:00"},
    DueCase{"AtServerStart", withMode(Record{}, 1), {2024, 3, 10, 14}, true, "", true},
    DueCase{"OnceAhead", withMode(Record{}, 2, {2024, 3, 10, 15, 30}), {2024, 3, 10, 14}, true, "2024-03-10 15:30"},
    DueCase{"OncePassed", withMode(Record{}, 2, {2024, 3, 10, 13, 30}), {2024, 3, 10, 14}, false},
    DueCase{"NoBackup", withMode(Record{}, 0), {2024, 3, 10, 14}, false},
    DueCase{"UnknownMode", withMode(Record{}, 7), {2024, 3, 10, 14}, false},
    DueCase{"UnknownRecurrence", changed(Record{}, [](Record& r) { r.kind = 3; }), {2024, 3, 10, 14}, false},
    DueCase{"EveryZeroDays", changed(Record{}, [](Record& r) { r.everyN = 0; }), {2024, 3, 10, 14}, false},
    DueCase{"EveryZeroHours", changed(hourly(), [](Record& r) { r.everyHours = 0; }), {2024, 3, 10, 14}, false},
    DueCase{"LastTimeBeforeTheFirst",
            changed(hourly(),
                    [](Record& r) {
                      r.last = {1980, 1, 1, 6};
                    }),
            {2024, 3, 10, 14},
            false},
    DueCase{"DayThirtyTwo", monthly({2024, 1, 1}, 32), {2024, 3, 10, 14}, false},
    DueCase{"AThirtyFirstThatNeverComes",
            changed(monthly({2024, 4, 1}, 31), [](Record& r) { r.everyN = 12; }),
            {2024, 4, 10, 14},
            false},
    DueCase{"StartIsNoDate", withMode(Record{}, 3, {2024, 2, 30}), {2024, 3, 10, 14}, false}};

INSTANTIATE_TEST_SUITE_P(Cases, BackupSettingsDue, ::testing::ValuesIn(kDueCases),
                         [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// The ordinary recurrences of the table again, each against python3-dateutil's rrule of
// the same calendar: its first occurrence at or after now (rrule(...).after(now, True))
// is the next backup. The start-ahead and capped-ordinal cases, where the record's own
// rule differs from a calendar rule, are left to the table above.
struct RruleCase {
  const char* name;  // the case of kDueCases
  const char* rule;  // the rrule call, without dtstart
};

class BackupSettingsRrule : public ::testing::TestWithParam<RruleCase> {
 protected:
  void TearDown() override { plat::setClock(nullptr); }
};

TEST_P(BackupSettingsRrule, AgreesWithDateutil) {
  const RruleCase& r = GetParam();
  const auto c =
      std::find_if(kDueCases.begin(), kDueCases.end(), [&](const DueCase& d) { return std::string(d.name) == r.name; });
  ASSERT_NE(c, kDueCases.end()) << r.name;
  plat::testing::FakeClock clock(
      plat::testing::localTimeNs(c->now.year, c->now.month, c->now.day, c->now.hour, c->now.minute, c->now.second));
  plat::setClock(&clock);
  CVBackupSettings settings;
  const std::vector<uint8_t> bytes = c->record.bytes();
  settings.mvSetRecord(bytes.data(), bytes.size());
  SYSTEMTIME next{};
  bool immediate = false;
  ASSERT_TRUE(settings.mbIsBackupDue(next, immediate));
  char code[512];
  std::snprintf(code, sizeof code,
                "from datetime import datetime\n"
                "from dateutil.rrule import *\n"
                "r = %s, dtstart=datetime(%d, %d, %d))\n"
                "print(r.after(datetime(%d, %d, %d, %d, %d, %d), True).strftime('%%Y-%%m-%%d %%H:%%M'))",
                r.rule, c->record.start.year, c->record.start.month, c->record.start.day, c->now.year, c->now.month,
                c->now.day, c->now.hour, c->now.minute, c->now.second);
  std::string expected = plat::testing::pythonOutput(code);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(text(next), expected) << r.rule;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupSettingsRrule,
    ::testing::Values(RruleCase{"Daily", "rrule(DAILY, byhour=2, byminute=0, bysecond=0"},
                      RruleCase{"EveryThreeDays", "rrule(DAILY, interval=3, byhour=2, byminute=0, bysecond=0"},
                      RruleCase{"EveryTwoHours", "rrule(DAILY, byhour=range(8, 18, 2), byminute=0, bysecond=0"},
                      RruleCase{"EveryTwoHoursAfterTheLastOfTheDay",
                                "rrule(DAILY, byhour=range(8, 18, 2), byminute=0, bysecond=0"},
                      RruleCase{"Weekly", "rrule(WEEKLY, byweekday=(MO, TH), byhour=21, byminute=30, bysecond=0"},
                      RruleCase{"MonthlySkipsAShortMonth", "rrule(MONTHLY, bymonthday=31"},
                      RruleCase{"MonthlyAtOneInTheMorning", "rrule(MONTHLY, bymonthday=15, byhour=1"},
                      RruleCase{"SecondTuesday", "rrule(MONTHLY, byweekday=TU(+2)"},
                      RruleCase{"SecondTuesdayOfTheNextMonth", "rrule(MONTHLY, byweekday=TU(+2)"}),
    [](const ::testing::TestParamInfo<RruleCase>& info) { return std::string(info.param.name); });

// The record a new object holds, with the clock fixed at Sunday 10 March 2024 14:05:06:
// recurring daily at 00:00 from that day for every vault, no folder, an end date a year
// on (not in force), once a day from 1980-01-01 00:00 to 23:59:59, every hour; the padding
// bytes 0. Against the same fields packed by python3's struct.
TEST(BackupSettings, TheDefaultRecordIsTheGoldenOne) {
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2024, 3, 10, 14, 5, 6));
  plat::setClock(&clock);
  CVBackupSettings settings;
  plat::setClock(nullptr);
  const plat::testing::Bytes golden = plat::testing::pythonBytes(
      "struct.pack('<IBx520s8H2xIi7sxiBx8HBB8H8Hi', 3, 1, b'', 2024, 3, 0, 10, 0, 0, 0, 0, 0, 1, b'\\x01', 1, 0,"
      " 2025, 3, 0, 10, 0, 0, 0, 0, 0, 1, 1980, 1, 2, 1, 0, 0, 0, 0, 1980, 1, 2, 1, 23, 59, 59, 0, 1)");
  ASSERT_EQ(golden.size(), CVBackupSettings::kRecordSize);
  EXPECT_EQ(plat::testing::hex(std::vector<uint8_t>(settings.record().begin(), settings.record().end())),
            plat::testing::hex(golden));
}

// An ordinal above 4 is kept as 4 in the record in memory.
TEST(BackupSettings, AnOrdinalAboveFourBecomesFour) {
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2024, 3, 13, 0, 0, 0));
  plat::setClock(&clock);
  CVBackupSettings settings;
  const std::vector<uint8_t> bytes = secondTuesday(5).bytes();
  settings.mvSetRecord(bytes.data(), bytes.size());
  SYSTEMTIME next{};
  bool immediate = false;
  EXPECT_TRUE(settings.mbIsBackupDue(next, immediate));
  plat::setClock(nullptr);
  EXPECT_EQ(settings.record()[560], 4);
}

class BackupSettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { plat::resetRegistryForTests(); }
  void TearDown() override { plat::resetRegistryForTests(); }
  const std::string key_ = std::string(kServerKey) + "\\BackupSettings";
  plat::testing::TempStateRoot root_;
};

// The load takes the record, the update count and the vault list; a change of the count
// is seen; a record longer than 620 bytes or a missing count makes the load fail.
TEST_F(BackupSettingsStore, LoadsTheRecordAndNoticesANewUpdateCount) {
  CVBackupSettings settings;
  EXPECT_FALSE(settings.mbLoad()) << "no key";
  const std::vector<uint8_t> once = withMode(Record{}, 2, {2024, 3, 10, 15, 30}).bytes();
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key_, "Settings", REG_BINARY, once), ERROR_SUCCESS);
  EXPECT_FALSE(settings.mbLoad()) << "no update count";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key_, "UpdateCount", 7), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key_, "Vaults", REG_MULTI_SZ, plat::toMultiString({"A", "B"})),
            ERROR_SUCCESS);
  ASSERT_TRUE(settings.mbLoad());
  EXPECT_EQ(std::vector<uint8_t>(settings.record().begin(), settings.record().end()), once);
  EXPECT_EQ(settings.vaults(), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(settings.mbUpdateCountChanged());
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key_, "UpdateCount", 8), ERROR_SUCCESS);
  EXPECT_TRUE(settings.mbUpdateCountChanged());

  // A shorter record replaces the first bytes only: here the mode.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key_, "Settings", REG_BINARY, {1, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_TRUE(settings.mbLoad());
  EXPECT_EQ(settings.record()[0], 1);
  EXPECT_TRUE(std::equal(settings.record().begin() + 4, settings.record().end(), once.begin() + 4));
  std::vector<uint8_t> longer = once;
  longer.push_back(0);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key_, "Settings", REG_BINARY, longer), ERROR_SUCCESS);
  EXPECT_FALSE(settings.mbLoad());
  EXPECT_EQ(settings.record()[0], 1);
}

// A save writes the record, the raised count and the vault list that a load in another
// object reads back; the setters place their fields at the record's offsets.
TEST_F(BackupSettingsStore, SavesWhatALoadReadsBack) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key_, "UpdateCount", 41), ERROR_SUCCESS);
  CVBackupSettings saved;
  saved.mvSetMode(2);
  saved.mvSetAllVaults(false);
  saved.mvSetFolder(std::string(300, 'f'));
  saved.mvSetVaults({"Demo", "Parts"});
  saved.mvSetTimes(false, SYSTEMTIME{1980, 1, 2, 1, 8, 0, 0, 0}, SYSTEMTIME{1980, 1, 2, 1, 17, 0, 0, 0}, 2);
  ASSERT_TRUE(saved.mbSave());
  DWORD count = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, key_, "UpdateCount", count), ERROR_SUCCESS);
  EXPECT_EQ(count, 42u);
  CVBackupSettings loaded;
  ASSERT_TRUE(loaded.mbLoad());
  EXPECT_EQ(loaded.record(), saved.record());
  EXPECT_EQ(loaded.muiGetMode(), 2u);
  EXPECT_FALSE(loaded.mbGetAllVaults());
  EXPECT_EQ(loaded.mzGetFolder(), std::string(259, 'f'));
  EXPECT_EQ(loaded.vaults(), (std::vector<std::string>{"Demo", "Parts"}));
  EXPECT_EQ(loaded.record()[583], 0);
  EXPECT_EQ(loaded.record()[584 + 8], 8);
  EXPECT_EQ(loaded.record()[600 + 8], 17);
  EXPECT_EQ(loaded.record()[616], 2);
}

// A backup without a folder is not made: a failure code and a text that says why.
TEST(BackupSettings, RunningABackupWithoutAFolderSaysWhy) {
  CVBackupSettings settings;
  EXPECT_TRUE(settings.mzGetFailure().empty());
  settings.mvSetPassword("pw");
  EXPECT_EQ(settings.mhRunBackup(), E_INVALIDARG);
  EXPECT_NE(settings.mzGetFailure().find("No backup folder is set"), std::string::npos) << settings.mzGetFailure();
}

}  // namespace
