// The schedule dialogs' rules without a display: the summary texts, the proposal of a
// one-time backup, and the record that each dialog's OK stores.
#include <gtest/gtest.h>

#include "FakeBackupStore.h"
#include "backup/BackupSchedule.h"
#include "kit/testing/ScriptedPrompter.h"

namespace gui::backup {
namespace {

using testing::FakeBackupStore;

// Checks the schedule rules as plain data: records go straight into the summary functions, and the
// BackupSchedule and RecurringSchedule presenters are opened, changed through their fields and
// accepted over an in-memory store. What accept() wrote is then read from store.stored and
// compared with the summary text. The case tables hold lambdas without captures as plain function
// pointers, so that one loop can run them. Each test, and each case that saves, has a store of its
// own, so nothing carries over from one to the next.
const QDate kToday(2026, 12, 14);

// Sets 02:00 before shape runs, so a case may replace it, as the window case does with 08:00. A
// case that changes nothing is the default daily backup at 02:00.
BackupSettingsRecord at2am(void (*shape)(BackupSettingsRecord&)) {
  BackupSettingsRecord r = defaultRecord(kToday);
  r.first.wHour = 2;
  shape(r);
  return r;
}

// The mode chooses the sentence: 0 gives an empty text, 1 the server's start, 2 the moment in
// start, and the default 3 a recurrence whose kind is 0 for days, 1 for weeks and 2 for months.
TEST(BackupScheduleSummary, TextsAreThoseOfTheStringTable) {
  struct Case {
    const char* name;
    BackupSettingsRecord record;
    const char* summary;
  } cases[] = {
      {"none", at2am([](BackupSettingsRecord& r) { r.mode = 0; }), ""},
      {"at server start", at2am([](BackupSettingsRecord& r) { r.mode = 1; }), "Start when server starts."},
      {"one time", at2am([](BackupSettingsRecord& r) {
         r.mode = 2;
         // A one-time backup is described from start alone; the 02:00 that at2am put into first
         // does not appear.
         r.start = systemTimeOf(QDate(2026, 12, 24), QTime(18, 5, 9));
       }),
       "Start on 2026-12-24 18:05:09."},
      {"daily", at2am([](BackupSettingsRecord&) {}), "Occurs every 1 day(s), at 02:00:00."},
      {"weekly Mon/Fri 02:00", at2am([](BackupSettingsRecord& r) {
         r.kind = 1;
         r.weekdays = {0, 1, 0, 0, 0, 1, 0};
       }),
       "Occurs every 1 week(s) on Monday, Friday, at 02:00:00."},
      {"weekly on no day", at2am([](BackupSettingsRecord& r) {
         r.kind = 1;
         // An empty set of days leaves nothing between "on" and "at".
         r.weekdays = {};
       }),
       "Occurs every 1 week(s) on at 02:00:00."},
      {"2nd Saturday", at2am([](BackupSettingsRecord& r) {
         r.kind = 2;
         r.byWeekday = true;
         r.dayOrOrdinal = 2;
         r.weekdays = {0, 0, 0, 0, 0, 0, 1};
       }),
       "Occurs every 1 month(s) on the 2nd Saturday of that month, at 02:00:00."},
      {"nth weekday with none set, ordinal 7", at2am([](BackupSettingsRecord& r) {
         r.kind = 2;
         r.everyN = 3;
         r.byWeekday = true;
         // A week number above 4 reads as the 4th, and a record with no weekday set gives "?" for
         // its name; neither stops the summary.
         r.dayOrOrdinal = 7;
         r.weekdays = {};
       }),
       "Occurs every 3 month(s) on the 4th ? of that month, at 02:00:00."},
      {"monthly on day 15", at2am([](BackupSettingsRecord& r) {
         r.kind = 2;
         r.everyN = 2;
         // byWeekday stays false here, so the number is a day of the month. With byWeekday true
         // the same field is the ordinal, as in the 2nd Saturday above.
         r.dayOrOrdinal = 15;
       }),
       "Occurs every 2 month(s) on day 15 of that month, at 02:00:00."},
      {"every 2 hours in a window", at2am([](BackupSettingsRecord& r) {
         r.everyN = 3;
         // Turns first from the single time of day into the start of a window that ends at last,
         // with everyHours as the step between backups.
         r.onceADay = false;
         r.everyHours = 2;
         r.first.wHour = 8;
         // Only the time of day reaches the text, so the date given here has no effect on it.
         r.last = systemTimeOf(QDate(1980, 1, 1), QTime(17, 30, 0));
       }),
       "Occurs every 3 day(s), every 2 hour(s) between 08:00:00 and 17:30:00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backupModeSummary(c.record).toStdString(), c.summary);
  }
}

// The proposal is strictly later than now: 22:00:00 exactly gives 23:00 and not itself, and from
// 23:00 on the hour rolls over to the next day, and on 31 December to the next year.
TEST(BackupScheduleOneTime, ProposesTheNextFullHourNeverOneAlreadyPast) {
  struct Case {
    QDateTime now, proposed;
  } cases[] = {
      {QDateTime(kToday, QTime(9, 15, 30)), QDateTime(kToday, QTime(10, 0))},
      {QDateTime(kToday, QTime(22, 0, 0)), QDateTime(kToday, QTime(23, 0))},
      {QDateTime(kToday, QTime(23, 40, 0)), QDateTime(kToday.addDays(1), QTime(0, 0))},
      {QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)), QDateTime(QDate(2027, 1, 1), QTime(0, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.toString(Qt::ISODate).toStdString());
    EXPECT_EQ(nextFullHour(c.now), c.proposed);
    // States the rule apart from the table, so a wrong expected value in a row cannot hide a
    // proposal that is not in the future.
    EXPECT_GT(nextFullHour(c.now), c.now);
  }
  // The dialog opened at 23:40 with nothing stored proposes 00:00 of the next day.
  FakeBackupStore store;
  BackupSchedule schedule(store, kToday);
  // The current time is passed in, so the proposal does not depend on when the test runs.
  schedule.open(QDateTime(kToday, QTime(23, 40)));
  EXPECT_EQ(schedule.date, kToday.addDays(1));
  EXPECT_EQ(schedule.time, QTime(0, 0));
}

TEST(BackupScheduleOneTime, OkStoresModeTwoWithTheMomentAndKeepsTheRest) {
  FakeBackupStore store;
  BackupSettingsRecord stored = defaultRecord(kToday);
  stored.folder = "/srv/backups";
  // Differs from the default of all vaults, so a save that rebuilt the record from defaults
  // instead of the stored one would be noticed. The folder and the vault list serve the same end.
  stored.allVaults = false;
  store.stored = stored;
  store.storedVaults = {QStringLiteral("Demo")};
  gui::testing::ScriptedPrompter prompter;
  BackupSchedule schedule(store, kToday);
  schedule.open(QDateTime(kToday, QTime(9, 0)));
  schedule.choice = BackupSchedule::OneTime;
  schedule.date = QDate(2026, 12, 24);
  schedule.time = QTime(18, 0);
  ASSERT_TRUE(schedule.accept(prompter));
  // stored is optional and is dereferenced from here on, so the test must end when nothing was
  // saved.
  ASSERT_TRUE(store.stored);
  EXPECT_EQ(store.stored->mode, 2u);
  EXPECT_EQ(store.stored->start.wDay, 24);
  EXPECT_EQ(store.stored->start.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(store.stored->folder, "/srv/backups");
  EXPECT_FALSE(store.stored->allVaults);
  EXPECT_EQ(store.storedVaults, QStringList{QStringLiteral("Demo")});
  EXPECT_EQ(schedule.summary(), QStringLiteral("Start on 2026-12-24 18:00:00."));
  // Opened again, it shows the stored moment.
  BackupSchedule again(store, kToday);
  // With nothing stored, 09:00 would propose 10:00 today, so the 24th at 18:00 can only come from
  // the store.
  again.open(QDateTime(kToday, QTime(9, 0)));
  EXPECT_EQ(again.choice, BackupSchedule::OneTime);
  EXPECT_EQ(again.date, QDate(2026, 12, 24));
  EXPECT_EQ(again.time, QTime(18, 0));
  EXPECT_EQ(prompter.asked.size(), 0u);
}

// Every case opens on an empty store, so whatever choose() leaves alone has its default, such as a
// count of 1 or midnight. The text is compared twice, from the presenter and from the stored
// record, because the two must agree after OK.
TEST(RecurringScheduleDialog, OkStoresTheChosenRecurrence) {
  struct Case {
    const char* name;
    void (*choose)(RecurringSchedule&);
    void (*check)(const BackupSettingsRecord&);
    const char* summary;
  } cases[] = {
      {"weekly Mon/Fri 02:00",
       [](RecurringSchedule& s) {
         s.setKind(RecurringSchedule::Weekly);
         s.weekdays = {false, true, false, false, false, true, false};
         s.timeOfDay = QTime(2, 0);
       },
       [](const BackupSettingsRecord& r) {
         EXPECT_EQ(r.kind, 1u);
         EXPECT_EQ(r.weekdays, (std::array<uint8_t, 7>{0, 1, 0, 0, 0, 1, 0}));
       },
       "Occurs every 1 week(s) on Monday, Friday, at 02:00:00."},
      {"the 2nd Saturday",
       [](RecurringSchedule& s) {
         s.setKind(RecurringSchedule::Monthly);
         s.byWeekday = true;
         s.weekNumber = 2;
         // The presenter keeps one index, with Sunday at 0, where the record has seven flags: 6 is
         // stored as a 1 in the last place.
         s.weekday = 6;
         s.timeOfDay = QTime(2, 0);
       },
       [](const BackupSettingsRecord& r) {
         EXPECT_EQ(r.kind, 2u);
         EXPECT_EQ(r.dayOrOrdinal, 2);
         EXPECT_TRUE(r.byWeekday);
         EXPECT_EQ(r.weekdays, (std::array<uint8_t, 7>{0, 0, 0, 0, 0, 0, 1}));
       },
       "Occurs every 1 month(s) on the 2nd Saturday of that month, at 02:00:00."},
      {"monthly with no weekday chosen",
       [](RecurringSchedule& s) {
         s.setKind(RecurringSchedule::Monthly);
         s.byWeekday = true;
         // -1 stands for no weekday chosen. OK accepts it and stores seven zeros, which the
         // summary shows as "?".
         s.weekday = -1;
       },
       [](const BackupSettingsRecord& r) { EXPECT_EQ(r.weekdays, (std::array<uint8_t, 7>{})); },
       "Occurs every 1 month(s) on the 1st ? of that month, at 00:00:00."},
      {"every 4 hours from 08:00 to 18:00, ending",
       [](RecurringSchedule& s) {
         s.onceADay = false;
         s.everyHours = 4;
         s.windowStart = QTime(8, 0);
         s.windowEnd = QTime(18, 0);
         // Becomes endInForce in the record. The date alone does not put an end in force.
         s.hasEnd = true;
         s.endDate = QDate(2027, 6, 30);
       },
       [](const BackupSettingsRecord& r) {
         EXPECT_FALSE(r.onceADay);
         EXPECT_EQ(r.everyHours, 4);
         EXPECT_TRUE(r.endInForce);
         EXPECT_EQ(r.end.wMonth, 6);
       },
       "Occurs every 1 day(s), every 4 hour(s) between 08:00:00 and 18:00:00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackupStore store;
    gui::testing::ScriptedPrompter prompter;
    RecurringSchedule schedule(store, kToday);
    schedule.open();
    c.choose(schedule);
    ASSERT_TRUE(schedule.accept(prompter));
    ASSERT_TRUE(store.stored);
    // OK in this dialog sets the recurring mode whatever the kind, so choosing a recurrence also
    // switches the schedule to it.
    EXPECT_EQ(store.stored->mode, 3u);
    c.check(*store.stored);
    EXPECT_EQ(schedule.summary().toStdString(), c.summary);
    EXPECT_EQ(recurringSummary(*store.stored).toStdString(), c.summary);
  }
}

// setKind puts away the count of the kind being left and brings back that of the kind chosen.
// Daily is set to 5, weekly starts at 1 and is set to 3, and going back and forth then shows 5 and
// 3 again.
TEST(RecurringScheduleDialog, DailyAndWeeklyKeepTheirOwnCount) {
  FakeBackupStore store;
  RecurringSchedule schedule(store, kToday);
  schedule.open();
  schedule.everyN = 5;
  schedule.setKind(RecurringSchedule::Weekly);
  EXPECT_EQ(schedule.everyN, 1);
  schedule.everyN = 3;
  schedule.setKind(RecurringSchedule::Daily);
  EXPECT_EQ(schedule.everyN, 5);
  schedule.setKind(RecurringSchedule::Weekly);
  EXPECT_EQ(schedule.everyN, 3);
}

// The number is brought down to 4 on opening, in step with what the summary shows for such a
// record. The weekday is the index of the one flag set, here 3 for Wednesday.
TEST(RecurringScheduleDialog, OpensAStoredWeekNumberAboveFourAsTheFourth) {
  FakeBackupStore store;
  BackupSettingsRecord r = defaultRecord(kToday);
  r.kind = 2;
  r.byWeekday = true;
  r.dayOrOrdinal = 7;
  r.weekdays = {0, 0, 0, 1, 0, 0, 0};
  store.stored = r;
  RecurringSchedule schedule(store, kToday);
  schedule.open();
  EXPECT_EQ(schedule.kind(), RecurringSchedule::Monthly);
  EXPECT_EQ(schedule.weekNumber, 4);
  EXPECT_EQ(schedule.weekday, 3);
}

TEST(RecurringScheduleDialog, OutOfRangeOrFailedSaveKeepsTheDialogOpen) {
  FakeBackupStore store;
  gui::testing::ScriptedPrompter prompter;
  RecurringSchedule schedule(store, kToday);
  schedule.open();
  schedule.setKind(RecurringSchedule::Weekly);
  // 53 weeks is out of range and is refused before the store is called, which is why saves stays
  // 0.
  schedule.everyN = 53;
  EXPECT_FALSE(schedule.accept(prompter));
  EXPECT_EQ(store.saves, 0);
  // A count in range is needed to get past that check, so that the second refusal comes from the
  // failing store and gives the second message.
  schedule.everyN = 2;
  store.failSave = true;
  EXPECT_FALSE(schedule.accept(prompter));
  ASSERT_EQ(prompter.asked.size(), 2u);
  EXPECT_TRUE(prompter.asked[1].text.startsWith(QStringLiteral("Failed saving schedule to registry!")));
}

}  // namespace
}  // namespace gui::backup
