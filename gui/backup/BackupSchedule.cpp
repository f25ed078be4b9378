/*
 * Moves the settings backup's schedule between the stored record, the plain fields of the two
 * dialogs and a one-line summary. Each presenter fills its fields from the record in open(), lets
 * the caller change them, and in accept() loads the record again, overwrites the schedule parts it
 * owns and saves it with the vault list it read. The two presenters exchange the schedule through
 * the stored record alone, so a recurring schedule must be accepted before the outer one if the
 * outer summary is to include it.
 */
#include "backup/BackupSchedule.h"

#include <algorithm>

#include "backup/BackupStore.h"
#include "kit/Prompter.h"
#include "kit/Strings.h"

namespace gui::backup {

namespace {

QString ts(int number, const char* english) {
  return strings::text(number, QStringLiteral("TS"), QString::fromUtf8(english));
}

// Takes 0 for Sunday to 6 for Saturday; the text numbers run alongside, so Tuesday (2) is text 98.
QString weekdayName(int day) {
  static const char* const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return ts(96 + day, kNames[day]);
}

QString weekWord(int number) {
  if (number <= 1) return ts(103, "1st");
  if (number == 2) return ts(104, "2nd");
  if (number == 3) return ts(105, "3rd");
  return ts(106, "4th");
}

QString clock(const SYSTEMTIME& t) { return QString::asprintf("%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond); }

bool inRange(Prompter& prompter, int value, int low, int high) {
  if (value >= low && value <= high) return true;
  prompter.error(QStringLiteral("Please enter an integer between %1 and %2.").arg(low).arg(high));
  return false;
}

// Writes the record together with the vault list the caller loaded, so a schedule change leaves
// the vaults as they were. The store's own failure text goes on a second line.
bool saved(BackupStore& store, const BackupSettingsRecord& record, const QStringList& vaults, Prompter& prompter) {
  QString failure;
  if (SUCCEEDED(store.save(record, vaults, failure))) return true;
  prompter.error(QStringLiteral("Failed saving schedule to registry!") +
                 (failure.isEmpty() ? QString() : QStringLiteral("\n") + failure));
  return false;
}

}  // namespace

SYSTEMTIME systemTimeOf(const QDate& date, const QTime& time) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(date.year());
  t.wMonth = static_cast<WORD>(date.month());
  // Qt counts Monday 1 to Sunday 7, SYSTEMTIME Sunday 0 to Saturday 6; the remainder turns 7 into
  // 0 and leaves the rest alone.
  t.wDayOfWeek = static_cast<WORD>(date.dayOfWeek() % 7);
  t.wDay = static_cast<WORD>(date.day());
  t.wHour = static_cast<WORD>(time.hour());
  t.wMinute = static_cast<WORD>(time.minute());
  t.wSecond = static_cast<WORD>(time.second());
  return t;
}

QDate dateOf(const SYSTEMTIME& t) { return QDate(t.wYear, t.wMonth, t.wDay); }
// The remainders keep an out-of-range stored time from giving an invalid QTime: hour 24 becomes 0.
QTime timeOf(const SYSTEMTIME& t) { return QTime(t.wHour % 24, t.wMinute % 60, t.wSecond % 60); }

BackupSettingsRecord defaultRecord(const QDate& today) {
  return BackupSettingsRecord::defaults(systemTimeOf(today, QTime(0, 0)));
}

QString recurringSummary(const BackupSettingsRecord& r) {
  // The translated text is the printf format itself, so a translation must keep the same
  // conversions in the same order.
  QString s = QString::asprintf(ts(88, "Occurs every %d ").toUtf8().constData(), r.everyN);
  if (r.kind == RecurringSchedule::Daily) {
    s += ts(89, "day(s), ");
  } else if (r.kind == RecurringSchedule::Weekly) {
    s += ts(90, "week(s) on ");
    for (int day = 0; day < 7; ++day)
      if (r.weekdays[static_cast<size_t>(day)]) s += weekdayName(day) + QStringLiteral(", ");
  } else {
    s += ts(91, "month(s) on ");
    if (r.byWeekday) {
      int first = -1;
      for (int day = 0; day < 7 && first < 0; ++day)
        if (r.weekdays[static_cast<size_t>(day)]) first = day;
      s += ts(92, "the ") + weekWord(r.dayOrOrdinal) + QLatin1Char(' ') +
           (first < 0 ? QStringLiteral("?") : weekdayName(first));
    } else {
      s += ts(93, "day ") + QString::number(r.dayOrOrdinal);
    }
    s += ts(94, " of that month, ");
  }
  if (r.onceADay) {
    s += ts(107, "at ") + clock(r.first) + QLatin1Char('.');
  } else {
    s += QString::asprintf(ts(95, "every %d hour(s) between %02d:%02d:%02d and %02d:%02d:%02d.").toUtf8().constData(),
                           r.everyHours, r.first.wHour, r.first.wMinute, r.first.wSecond, r.last.wHour, r.last.wMinute,
                           r.last.wSecond);
  }
  return s;
}

QString backupModeSummary(const BackupSettingsRecord& r) {
  switch (r.mode) {
    case 1:
      return ts(81, "Start when server starts.");
    case 2:
      return QString::asprintf(ts(82, "Start on %d-%02d-%02d %02d:%02d:%02d.").toUtf8().constData(), r.start.wYear,
                               r.start.wMonth, r.start.wDay, r.start.wHour, r.start.wMinute, r.start.wSecond);
    case 3:
      return recurringSummary(r);
    // Mode 0 and unknown modes give an empty string, which BackupSettings::setScheduleOn takes as
    // no schedule stored.
    default:
      return {};
  }
}

// Cuts to the hour and adds 3600 seconds: 14:00:00 gives 15:00, and 23:40 gives 00:00 with the
// date carried to the next day.
QDateTime nextFullHour(const QDateTime& now) {
  const QDateTime hour(now.date(), QTime(now.time().hour(), 0, 0));
  return hour.addSecs(3600);
}

RecurringSchedule::RecurringSchedule(BackupStore& store, QDate today) : store_(store), today_(today) {
  BackupSettingsRecord record;
  QStringList vaults;
  store_.load(defaultRecord(today_), record, vaults);
  summary_ = recurringSummary(record);
}

void RecurringSchedule::open() {
  BackupSettingsRecord r;
  QStringList vaults;
  // The record is usable on false too, since load fills in the defaults; only the two dates are
  // replaced, by today and a year from today.
  if (store_.load(defaultRecord(today_), r, vaults)) {
    startDate = dateOf(r.start);
    endDate = dateOf(r.end);
  } else {
    startDate = today_;
    endDate = today_.addYears(1);
  }
  timeOfDay = windowStart = timeOf(r.first);
  windowEnd = timeOf(r.last);
  everyHours = r.everyHours;
  kind_ = r.kind == Weekly ? Weekly : r.kind == Monthly ? Monthly : Daily;
  hasEnd = r.endInForce;
  onceADay = r.onceADay;
  byWeekday = r.byWeekday;
  // dayOrOrdinal has two meanings: 3 is the third such weekday of the month when byWeekday is set,
  // else day 3. The field not in use restarts at 1.
  if (byWeekday) {
    weekNumber = std::clamp(r.dayOrOrdinal, 1, 4);
    dayOfMonth = 1;
  } else {
    dayOfMonth = r.dayOrOrdinal;
    weekNumber = 1;
  }
  weekday = -1;
  for (int day = 0; day < 7; ++day) {
    weekdays[static_cast<size_t>(day)] = r.weekdays[static_cast<size_t>(day)] != 0;
    if (weekday < 0 && weekdays[static_cast<size_t>(day)]) weekday = day;
  }
  if (kind_ == Monthly)
    (byWeekday ? monthsByWeekday : monthsByDay) = r.everyN;
  else
    everyN = r.everyN;
  rememberedDaily_ = rememberedWeekly_ = 1;
}

// Carries everyN across a switch: after opening on weekly 3, Daily remembers the 3 and shows 1,
// and going back to Weekly brings the 3 again. Monthly has two fields of its own and leaves everyN
// alone.
void RecurringSchedule::setKind(Kind kind) {
  if (kind == kind_) return;
  if (kind_ == Daily) rememberedDaily_ = everyN;
  if (kind_ == Weekly) rememberedWeekly_ = everyN;
  if (kind == Daily) everyN = rememberedDaily_;
  if (kind == Weekly) everyN = rememberedWeekly_;
  kind_ = kind;
}

bool RecurringSchedule::accept(Prompter& prompter) {
  if (kind_ != Monthly && !inRange(prompter, everyN, 1, kind_ == Weekly ? 52 : 366)) return false;
  if (kind_ == Monthly && !byWeekday &&
      (!inRange(prompter, dayOfMonth, 1, 31) || !inRange(prompter, monthsByDay, 1, 12)))
    return false;
  if (kind_ == Monthly && byWeekday &&
      (!inRange(prompter, weekNumber, 1, 4) || !inRange(prompter, monthsByWeekday, 1, 12)))
    return false;
  if (!onceADay && !inRange(prompter, everyHours, 1, 23)) return false;
  BackupSettingsRecord r;
  QStringList vaults;
  // Starts from the stored record so that the folder and the vault choice, which are not edited
  // here, survive the save.
  store_.load(defaultRecord(today_), r, vaults);
  r.mode = 3;
  r.kind = static_cast<uint32_t>(kind_);
  r.everyN = kind_ == Monthly ? (byWeekday ? monthsByWeekday : monthsByDay) : everyN;
  r.everyHours = everyHours;
  r.onceADay = onceADay;
  r.start = systemTimeOf(startDate, QTime(0, 0));
  r.end = systemTimeOf(endDate, QTime(0, 0));
  r.endInForce = hasEnd;
  const QDate timeDate(1980, 1, 1);
  r.first = systemTimeOf(timeDate, onceADay ? timeOfDay : windowStart);
  r.last = systemTimeOf(timeDate, windowEnd);
  // Monthly keeps its single weekday in the array that weekly uses for its days: weekday 2 sets
  // element 2 and clears the others, and open() finds it again as the first set day.
  for (size_t day = 0; day < 7; ++day)
    r.weekdays[day] = kind_ == Monthly ? (static_cast<int>(day) == weekday ? 1 : 0) : (weekdays[day] ? 1 : 0);
  r.dayOrOrdinal = kind_ == Monthly && byWeekday ? weekNumber : dayOfMonth;
  r.byWeekday = kind_ == Monthly && byWeekday;
  if (!saved(store_, r, vaults, prompter)) return false;
  summary_ = recurringSummary(r);
  return true;
}

BackupSchedule::BackupSchedule(BackupStore& store, QDate today)
    : store_(store), today_(today), recurring_(store, today) {
  BackupSettingsRecord record;
  QStringList vaults;
  store_.load(defaultRecord(today_), record, vaults);
  summary_ = backupModeSummary(record);
}

void BackupSchedule::open(const QDateTime& now) {
  const QDateTime proposed = nextFullHour(now);
  date = proposed.date();
  time = proposed.time();
  BackupSettingsRecord r;
  QStringList vaults;
  store_.load(defaultRecord(today_), r, vaults);
  if (r.mode == 1) choice = AtServerStart;
  if (r.mode == 2) {
    choice = OneTime;
    date = dateOf(r.start);
    time = timeOf(r.start);
  }
  if (r.mode == 3 || r.mode == 0) choice = Recurring;
}

bool BackupSchedule::accept(Prompter& prompter) {
  BackupSettingsRecord r;
  QStringList vaults;
  // Read again here, not kept from open(), because the recurring dialog may have saved its part in
  // between.
  store_.load(defaultRecord(today_), r, vaults);
  if (choice == AtServerStart) r.mode = 1;
  if (choice == OneTime) {
    r.mode = 2;
    r.start = systemTimeOf(date, time);
  }
  if (choice == Recurring) r.mode = 3;
  if (!saved(store_, r, vaults, prompter)) return false;
  summary_ = backupModeSummary(r);
  return true;
}

}  // namespace gui::backup
