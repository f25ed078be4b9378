// Each backup dialog opens on the offscreen platform with the presenter's fields, and a
// screenshot of it is saved for a person to look at.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include "FakeBackupStore.h"
#include "backup/BackupDialogs.h"
#include "backup/BackupSettings.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"

namespace gui::backup {
namespace {

using testing::FakeBackupStore;

// Builds the real dialog widgets over an in-memory store, so that wiring between the presenter and
// the windows is checked without a registry or cvbackup. A test fills the store (or leaves it
// empty), opens a BackupSettings presenter on it, shows a dialog and then searches the child
// widgets for the texts expected. The schedule dialogs take their state from the presenter's
// schedule() and its recurring(), so one stored record reaches them all. The fixed day goes to the
// default record and the presenters alike, which keeps the expected texts independent of the
// clock.
const QDate kToday(2026, 12, 14);

// Finds a field by its whole text, not by an object name, and gives the first match or null. A
// found field proves that the text is shown somewhere in the dialog, not in which field.
QLineEdit* editShowing(QWidget& w, const QString& text) {
  for (QLineEdit* e : w.findChildren<QLineEdit*>())
    if (e->text() == text) return e;
  return nullptr;
}

TEST(BackupDialogs, EachOpensShowingItsFieldsAndIsPhotographed) {
  FakeBackupStore store;
  BackupSettingsRecord r = defaultRecord(kToday);
  r.folder = "/var/backups/corvane";
  r.kind = 1;
  // Entries count from Sunday at 0, so 1 and 5 are Monday and Friday.
  r.weekdays = {0, 1, 0, 0, 0, 1, 0};
  r.first.wHour = 2;
  store.stored = r;
  store.secret = "kept";
  gui::testing::ScriptedPrompter prompter;
  BackupSettings presenter(store, prompter, kToday);
  presenter.open({QStringLiteral("Demo"), QStringLiteral("Parts"), QStringLiteral("Drawings")},
                 QStringLiteral("/srv/vaults"));

  BackupSettingsDialog settings(presenter, prompter);
  settings.show();
  EXPECT_NE(editShowing(settings, QStringLiteral("/var/backups/corvane")), nullptr);
  EXPECT_NE(editShowing(settings, QStringLiteral("Occurs every 1 week(s) on Monday, Friday, at 02:00:00.")), nullptr);
  EXPECT_FALSE(gui::testing::saveScreenshot(settings, QStringLiteral("backup-settings")).isEmpty());

  BackupScheduleDialog schedule(presenter.schedule(), prompter);
  schedule.show();
  EXPECT_NE(editShowing(schedule, QStringLiteral("Occurs every 1 week(s) on Monday, Friday, at 02:00:00.")), nullptr);
  EXPECT_FALSE(gui::testing::saveScreenshot(schedule, QStringLiteral("backup-schedule")).isEmpty());

  RecurringScheduleDialog weekly(presenter.schedule().recurring(), prompter);
  weekly.show();
  int checkedDays = 0;
  // Each box adds 1 when both tests hold. isVisible() is true only after show() and leaves out
  // boxes on hidden pages, so 2 means Monday and Friday and no other visible box checked.
  for (QCheckBox* box : weekly.findChildren<QCheckBox*>()) checkedDays += box->isVisible() && box->isChecked();
  EXPECT_EQ(checkedDays, 2);
  EXPECT_FALSE(gui::testing::saveScreenshot(weekly, QStringLiteral("backup-recurring-weekly")).isEmpty());

  r.kind = 2;
  r.byWeekday = true;
  r.dayOrOrdinal = 2;
  r.weekdays = {0, 0, 0, 0, 0, 0, 1};
  // r is a separate copy: until this assignment the store still holds the weekly record, so it
  // comes before the monthly dialog is built.
  store.stored = r;
  RecurringScheduleDialog monthly(presenter.schedule().recurring(), prompter);
  monthly.show();
  EXPECT_FALSE(gui::testing::saveScreenshot(monthly, QStringLiteral("backup-recurring-monthly")).isEmpty());

  BackupPasswordDialog password(
      QStringLiteral("Enter the password for the backup file \"/var/backups/corvane/Backup.dat\"."));
  password.show();
  EXPECT_FALSE(gui::testing::saveScreenshot(password, QStringLiteral("backup-password")).isEmpty());
  EXPECT_EQ(prompter.asked.size(), 0u);
}

// With nothing stored: the first state of the record's defaults, photographed.
TEST(BackupDialogs, TheFirstStateWithNothingStoredIsPhotographed) {
  FakeBackupStore store;
  gui::testing::ScriptedPrompter prompter;
  BackupSettings presenter(store, prompter, kToday);
  presenter.open({QStringLiteral("Demo"), QStringLiteral("Parts")}, QStringLiteral("/srv/vaults"));
  BackupSettingsDialog settings(presenter, prompter);
  settings.show();
  QCheckBox* schedule = nullptr;
  for (QCheckBox* box : settings.findChildren<QCheckBox*>())
    if (box->text() == QStringLiteral("Schedule")) schedule = box;
  // Stops the test here when the box is missing, because the next line dereferences the pointer.
  ASSERT_NE(schedule, nullptr);
  EXPECT_TRUE(schedule->isChecked());
  EXPECT_NE(editShowing(settings, QStringLiteral("Occurs every 1 day(s), at 00:00:00.")), nullptr);
  // The default record names no folder, so the location passed to open() is shown.
  EXPECT_NE(editShowing(settings, QStringLiteral("/srv/vaults")), nullptr);
  int hinted = 0;
  // The three conditions must hold in the same field, and the password and its confirmation make
  // the 2 expected below.
  for (QLineEdit* e : settings.findChildren<QLineEdit*>())
    hinted += e->echoMode() == QLineEdit::Password && e->text().isEmpty() &&
              e->placeholderText() == QStringLiteral("None stored yet: type one");
  EXPECT_EQ(hinted, 2);
  EXPECT_FALSE(gui::testing::saveScreenshot(settings, QStringLiteral("backup-settings-first-state")).isEmpty());
  // Showing the defaults must not store them.
  EXPECT_EQ(store.saves, 0);
  EXPECT_EQ(prompter.asked.size(), 0u);
}

}  // namespace
}  // namespace gui::backup
