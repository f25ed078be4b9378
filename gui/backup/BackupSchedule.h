#pragma once
// The rules of the two schedule dialogs of the settings backup, without widgets:
//   - BackupSchedule: start the backup when the server starts, once at a date and time,
//     or on the recurring schedule;
//   - RecurringSchedule: daily, weekly (on chosen days) or monthly (on a day number, or
//     on the first, second, third or fourth of a weekday), once a day at a time or every
//     few hours within a window of the day, from a start date, with an end date or none.
// Each keeps its result in the settings backup's record through the BackupStore when
// its OK is pressed, whatever the dialog that opened it does afterwards, and each
// gives the one-line summary that the backup settings dialog shows beside "Schedule".
//
// A one-time backup proposes the next full hour; late in the evening that hour is on
// the next day, so the proposal is never a moment already past.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <array>

#include "BackupSettingsRecord.h"

namespace gui {
class Prompter;
}

namespace gui::backup {

class BackupStore;

// The summary of a record's schedule mode: empty (0), "Start when server starts." (1),
// "Start on YYYY-M-DD hh:mm:ss." (2), the recurring summary (3).
QString backupModeSummary(const BackupSettingsRecord& record);
// "Occurs every 1 week(s) on Monday, Friday, at 02:00:00." and the like.
QString recurringSummary(const BackupSettingsRecord& record);
// The next full hour after `now`: the hour raised by one, minutes and seconds 0; after
// 23:00 it is 00:00 of the next day.
QDateTime nextFullHour(const QDateTime& now);

// The record where none is stored, for a day.
BackupSettingsRecord defaultRecord(const QDate& today);
SYSTEMTIME systemTimeOf(const QDate& date, const QTime& time);
QDate dateOf(const SYSTEMTIME& t);
QTime timeOf(const SYSTEMTIME& t);

class RecurringSchedule {
 public:
  enum Kind { Daily = 0, Weekly = 1, Monthly = 2 };

  // Reads the stored record and makes the summary from it.
  RecurringSchedule(BackupStore& store, QDate today);

  // The fields the dialog shows, read again from the stored record at each opening.
  void open();

  // Switches the kind; daily and weekly each keep their own "every N".
  void setKind(Kind kind);
  Kind kind() const { return kind_; }

  // The fields the dialog edits (its widgets write them before accept()).
  int everyN = 1;                  // every N days (1-366) or weeks (1-52)
  std::array<bool, 7> weekdays{};  // Sunday first
  bool byWeekday = false;          // monthly: "The" (nth weekday) or "Day"
  int dayOfMonth = 1;              // 1-31
  int monthsByDay = 1;             // 1-12
  int weekNumber = 1;              // 1-4
  int weekday = -1;                // 0 Sunday - 6 Saturday, -1 none
  int monthsByWeekday = 1;         // 1-12
  bool onceADay = true;
  QTime timeOfDay{0, 0, 0};
  int everyHours = 1;  // 1-23
  QTime windowStart{0, 0, 0}, windowEnd{23, 59, 59};
  QDate startDate, endDate;
  bool hasEnd = false;

  // OK: checks the ranges (a message through the prompter and false when one is out),
  // stores the record (mode 3) and makes the summary; a failed save is said and false.
  bool accept(Prompter& prompter);
  QString summary() const { return summary_; }

 private:
  BackupStore& store_;
  QDate today_;
  Kind kind_ = Daily;
  int rememberedDaily_ = 1, rememberedWeekly_ = 1;
  QString summary_;
};

class BackupSchedule {
 public:
  enum Choice { AtServerStart = 0, OneTime = 1, Recurring = 2 };

  BackupSchedule(BackupStore& store, QDate today);

  // The choice and the one-time moment from the stored record; the moment proposed
  // when none is stored is the next full hour after `now`.
  void open(const QDateTime& now);
  Choice choice = Recurring;
  QDate date;
  QTime time;

  RecurringSchedule& recurring() { return recurring_; }
  // The text of the dialog's summary field: the recurring summary while "Recurring" is
  // chosen, else empty.
  QString shownSummary() const { return choice == Recurring ? recurring_.summary() : QString(); }

  // OK: stores the mode (and for one time its moment) and makes the summary; a failed
  // save is said through the prompter and false.
  bool accept(Prompter& prompter);
  // The summary for the backup settings dialog (of the stored record).
  QString summary() const { return summary_; }

 private:
  BackupStore& store_;
  QDate today_;
  RecurringSchedule recurring_;
  QString summary_;
};

}  // namespace gui::backup
