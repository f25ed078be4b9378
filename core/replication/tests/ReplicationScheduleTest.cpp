// The replication schedules of a vault on the platform's test clock: which rows load, when
// each entry's turns come (runs and window ends, across midnight, a month's and a year's
// end and a leap day), and what a turn does with the vault's controller (a recording
// stand-in here). The expected times are written out by hand from the calendar; the OLE
// date arithmetic under the windows is checked against Python in the platform's tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "replication/ReplicationSchedule.h"

namespace {

SpArchive::Schedule row(int32_t id, const std::string& text, int32_t duration, int32_t source = 2) {
  SpArchive::Schedule r;
  r.miScheduleId = id;
  r.miSourceServerId = source;
  r.moScope = "";
  r.moSchedule = text;
  r.miDuration = duration;
  return r;
}

std::string text(const SYSTEMTIME& t) {
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return out;
}

// The controller's side of a run: two missing versions, the jobs queued and dropped.
struct RecordingTarget : FullReplicationTarget {
  size_t muiQueuedJobs() override { return queued.size(); }
  std::vector<SpArchiveRef::ObsoleteFile> mvMissingItems(const ReplicationSchedule& s) override {
    listedFrom.push_back(s.sourceServer);
    if (listingFails) plat::throwComError(E_KESH_DATABASE_ACCESS);
    SpArchiveRef::ObsoleteFile a, b;
    a.itemId = 7;
    b.itemId = 8;
    return {a, b};
  }
  void mvQueueScheduleJob(const SpArchiveRef::ObsoleteFile& item, int32_t scheduleId) override {
    queued.emplace_back(item.itemId, scheduleId);
  }
  void mvDropScheduleJobs(int32_t scheduleId) override {
    dropped.push_back(scheduleId);
    std::erase_if(queued, [&](const auto& job) { return job.second == scheduleId; });
  }
  bool listingFails = false;
  std::vector<int32_t> listedFrom;
  std::vector<std::pair<int32_t, int32_t>> queued;  // (file id, schedule id)
  std::vector<int32_t> dropped;
};

class ReplicationSchedules : public ::testing::Test {
 protected:
  void TearDown() override { plat::setClock(nullptr); }

  void startClock(int y, int mo, int d, int h, int mi) {
    clock_ = std::make_unique<plat::testing::FakeClock>(plat::testing::localTimeNs(y, mo, d, h, mi, 0));
    plat::setClock(clock_.get());
  }
  static SYSTEMTIME now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return t;
  }
  // Moves the clock to the table's next turn; its time as text ("never" when none).
  std::string toNextTurn(const ReplicationScheduleTable& table) {
    const uint64_t next = table.mullNextTurnTime();
    if (next == ~uint64_t{0}) return "never";
    const uint64_t at = gullLocalTimeToCount(now());
    if (next > at) clock_->advanceMs((next - at) / 10000);
    return text(gstCountToLocalTime(next));
  }

  std::unique_ptr<plat::testing::FakeClock> clock_;
};

// Each case: a schedule loaded at a time, then its turns in order, each with what the
// turn did ("run": the missing versions queued as jobs of the schedule; "end": the
// window closed and its queued jobs were dropped).
TEST_F(ReplicationSchedules, TurnsComeAtTheAllowedMinutesAndWindowsCloseOnTheCalendar) {
  struct Case {
    const char* name;
    int y, mo, d, h, mi;  // the load
    const char* schedule;
    int32_t duration;
    std::vector<std::pair<std::string, std::string>> turns;  // (time, "run" or "end")
  } cases[] = {
      {"at 02:00 for an hour, loaded at 13:00",
       2026,
       12,
       14,
       13,
       0,
       "0 2 *",
       60,
       {{"2026-12-15 02:00", "run"}, {"2026-12-15 03:00", "end"}, {"2026-12-16 02:00", "run"}}},
      {"a window across midnight",
       2026,
       12,
       14,
       12,
       0,
       "30 23 *",
       90,
       {{"2026-12-14 23:30", "run"}, {"2026-12-15 01:00", "end"}, {"2026-12-15 23:30", "run"}}},
      {"a window into the next month",
       2026,
       1,
       31,
       12,
       0,
       "0 23 *",
       120,
       {{"2026-01-31 23:00", "run"}, {"2026-02-01 01:00", "end"}, {"2026-02-01 23:00", "run"}}},
      {"a window into the next year",
       2026,
       12,
       31,
       8,
       0,
       "45 23 *",
       30,
       {{"2026-12-31 23:45", "run"}, {"2027-01-01 00:15", "end"}, {"2027-01-01 23:45", "run"}}},
      {"a window over a leap day",
       2028,
       2,
       28,
       23,
       0,
       "0 22 *",
       180,
       {{"2028-02-29 22:00", "run"}, {"2028-03-01 01:00", "end"}, {"2028-03-01 22:00", "run"}}},
      {"a window of two days (48 hours and 30 minutes) outlasts the next allowed minute",
       2026,
       12,
       14,
       0,
       0,
       "0 1 *",
       2910,
       {{"2026-12-14 01:00", "run"}, {"2026-12-15 01:00", "run"}, {"2026-12-16 01:00", "run"}}},
      {"Mondays only, loaded on a Friday",
       2026,
       12,
       11,
       9,
       0,
       "15 6 1",
       45,
       {{"2026-12-14 06:15", "run"}, {"2026-12-14 07:00", "end"}, {"2026-12-21 06:15", "run"}}},
      {"no window",
       2026,
       12,
       14,
       2,
       0,
       "*/30 * *",
       0,
       {{"2026-12-14 02:30", "run"}, {"2026-12-14 03:00", "run"}, {"2026-12-14 03:30", "run"}}},
      {"an empty text never comes round", 2026, 12, 14, 2, 0, "", 30, {{"never", ""}}},
      {"a text that allows no hour never comes round", 2026, 12, 14, 2, 0, "0 24 *", 30, {{"never", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startClock(c.y, c.mo, c.d, c.h, c.mi);
    ReplicationScheduleTable table;
    ASSERT_EQ(table.muiLoad("T", {row(4, c.schedule, c.duration)}, now()), 0u);
    RecordingTarget target;
    for (const auto& [when, what] : c.turns) {
      ASSERT_EQ(toNextTurn(table), when);
      if (when == "never") break;
      const size_t runs = target.listedFrom.size();
      gvRunReplicationTurn("T", table, target);
      if (what == "run") {
        EXPECT_EQ(target.listedFrom.size(), runs + 1) << when;
        EXPECT_EQ(target.queued, (std::vector<std::pair<int32_t, int32_t>>{{7, 4}, {8, 4}})) << when;
      } else {
        EXPECT_EQ(target.listedFrom.size(), runs) << when;
        EXPECT_EQ(target.dropped.back(), 4) << when;
        EXPECT_TRUE(target.queued.empty()) << when;
      }
      target.queued.clear();
    }
    clock_.reset();
    plat::setClock(nullptr);
  }
}

// Which rows of the database become schedules: "off" in any letter case stays out
// silently, an empty text is kept (and never comes round), and a row that cannot be
// used stays out with a warning naming it while every other row stays in force.
TEST_F(ReplicationSchedules, AnUnusableRowIsLeftOutWithAWarningAndTheOthersStay) {
  startClock(2026, 12, 14, 13, 0);
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  struct Case {
    SpArchive::Schedule row;
    bool kept;
    const char* warning;  // empty: none
  } cases[] = {
      {row(1, "0 2 *", 60), true, ""},
      {row(2, "off", 0), false, ""},
      {row(3, "OFF", 0), false, ""},
      {row(4, "Off", 10), false, ""},
      {row(5, "", 0), true, ""},
      {row(6, "every night", 0), false,
       "Replication schedule 6 of vault 'T' is left out: its schedule text 'every night'"},
      {row(7, "0 2 * 3", 0), false, "Replication schedule 7 of vault 'T' is left out: its schedule text '0 2 * 3'"},
      {row(8, "*/0 * *", 0), false, "Replication schedule 8 of vault 'T' is left out"},
      {row(9, "30 3 *", -5), false, "Replication schedule 9 of vault 'T' is left out: its window of -5 minutes"},
      {row(10, "30 1 *", 0), true, ""},
  };
  std::vector<SpArchive::Schedule> rows;
  for (const Case& c : cases) rows.push_back(c.row);
  ReplicationScheduleTable table;
  EXPECT_EQ(table.muiLoad("T", rows, now()), 4u);
  std::vector<int32_t> kept, expected;
  for (const ReplicationSchedule& s : table.mvEntries()) kept.push_back(s.id);
  for (const Case& c : cases) {
    if (c.kept) expected.push_back(c.row.miScheduleId);
    if (*c.warning) {
      EXPECT_TRUE(host->has(c.warning)) << c.warning;
    }
  }
  EXPECT_EQ(kept, expected);
  size_t warnings = 0;
  for (const auto& e : host->entries())
    if (e.kind == 'W' && e.code == E_ZLC_SCHEDULE_PARSE_ERROR) ++warnings;
  EXPECT_EQ(warnings, 4u);
  // The earliest of the kept schedules comes round: 01:30 the next day.
  EXPECT_EQ(toNextTurn(table), "2026-12-15 01:30");
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// A run whose listing fails is logged with the vault and the cause; the schedule still
// comes round again at its next allowed minute. Two schedules due at the same minute run
// one after the other, one per turn.
TEST_F(ReplicationSchedules, AFailedRunIsLoggedAndTheScheduleComesRoundAgain) {
  startClock(2026, 12, 14, 13, 0);
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  ReplicationScheduleTable table;
  ASSERT_EQ(table.muiLoad("T", {row(1, "0 2 *", 0, 5), row(2, "0 2 *", 0, 6)}, now()), 0u);
  RecordingTarget target;
  target.listingFails = true;
  EXPECT_EQ(toNextTurn(table), "2026-12-15 02:00");
  gvRunReplicationTurn("T", table, target);
  EXPECT_TRUE(host->has("Replication of vault \"T\" failed.\nCause: "));
  EXPECT_EQ(toNextTurn(table), "2026-12-15 02:00") << "the other schedule of that minute";
  gvRunReplicationTurn("T", table, target);
  EXPECT_EQ(target.listedFrom, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(toNextTurn(table), "2026-12-16 02:00");
  EXPECT_EQ(table.muiCount(), 2u);
  gpoGetUserInterface()->mvSetHost(nullptr);
  host->Release();
}

// A load while a run is under way stands: the run's entry does not come back beside the
// new rows.
TEST_F(ReplicationSchedules, AReloadDuringARunKeepsTheNewRows) {
  startClock(2026, 12, 14, 13, 0);
  ReplicationScheduleTable table;
  ASSERT_EQ(table.muiLoad("T", {row(1, "0 2 *", 60)}, now()), 0u);
  EXPECT_EQ(toNextTurn(table), "2026-12-15 02:00");
  const ReplicationScheduleTable::Turn turn = table.moTakeTurn();
  ASSERT_EQ(turn.kind, ReplicationScheduleTable::Turn::kRun);
  EXPECT_EQ(text(turn.schedule.windowEnd), "2026-12-15 03:00");
  ASSERT_EQ(table.muiLoad("T", {row(2, "0 4 *", 0)}, now()), 0u);
  table.mvRunDone(turn, now());
  ASSERT_EQ(table.muiCount(), 1u);
  EXPECT_EQ(table.mvEntries().front().id, 2);
}

// The window's end by OLE date arithmetic, and no window when the start does not come
// back from an OLE date as the same second.
TEST(ReplicationWindow, EndsByCalendarAndNeedsAStartThatSurvivesTheOleDate) {
  struct Case {
    SYSTEMTIME start;
    int32_t minutes;
    const char* end;  // empty: no window
  } cases[] = {
      {plat::systemTimeOf(2026, 12, 14, 2, 0), 60, "2026-12-14 03:00"},
      {plat::systemTimeOf(2026, 2, 28, 23, 30), 61, "2026-03-01 00:31"},
      {plat::systemTimeOf(2026, 12, 31, 23, 0), 23 * 60 + 59, "2027-01-01 22:59"},
      {plat::systemTimeOf(1899, 12, 29, 23, 30), 45, "1899-12-30 00:15"},
      {plat::systemTimeOf(2026, 2, 30, 1, 0), 60, ""},
      {plat::systemTimeOf(99, 12, 31, 1, 0), 60, ""},
  };
  for (const Case& c : cases) {
    SYSTEMTIME end{};
    const bool made = gbReplicationWindowEnd(c.start, c.minutes, end);
    EXPECT_EQ(made, *c.end != '\0') << c.end;
    if (made) {
      EXPECT_EQ(text(end), c.end);
    }
  }
}

}  // namespace
