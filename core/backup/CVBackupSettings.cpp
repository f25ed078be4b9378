/*
 * Keeps the backup settings as one fixed-size byte record beside a list of vault names, works out
 * from them when the next backup falls, writes the encrypted backup file and restores the settings
 * from one. Loading or the setters fill the record; the due check hands it to Recurrence, which
 * may change it. A run needs the password set beforehand, then exports the registry to text,
 * encrypts it and renames the file into place. A restore goes the other way: decrypt, parse, check
 * the folders against the state root, and only then write. Both leave the reason of a failure in
 * failure_.
 */
#include "backup/CVBackupSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BackupSettingsRecord.h"
#include "ConvertPath.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "backup/BackupFile.h"
#include "backup/BackupText.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Installation.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

// One day in FILETIME units of 100 ns: 86400 seconds times 10,000,000.
constexpr uint64_t kDay = 864000000000ull;

// The record's layout (shared with the configuration program's backup dialogs).
using namespace backup_record;

// Any other mode, 0 included, makes mbIsBackupDue return false.
constexpr uint32_t kModeAtStart = 1, kModeOnce = 2, kModeRecurring = 3;
// The unit that everyN counts: days, weeks or months. Recurrence refuses every kind above
// kMonthly, so monthly has to stay the highest number.
constexpr uint32_t kDaily = 0, kWeekly = 1, kMonthly = 2;

// Bounds the work of one due check, so that a record whose values never reach the
// wanted time (a day 31 every twelve months from April) ends as unusable.
constexpr int kMaxMoves = 100000;

std::string settingsKey() { return settings::gzSettingKey(settings::kBackupRecord); }

// The record's change count (settings::kBackupUpdateCount): ERROR_SUCCESS and the count,
// or the read's failure.
LONG readUpdateCount(DWORD& count) {
  // The optional carries no error code, so every failed read is reported as a missing value; the
  // callers only tell success from failure.
  const std::optional<DWORD> value = settings::goReadMachineDword(settings::kBackupUpdateCount);
  if (!value) return ERROR_FILE_NOT_FOUND;
  count = *value;
  return ERROR_SUCCESS;
}

// A record whose values make no schedule.
struct Unusable {};

// Doubles as the check of a date: the conversion refuses one that does not exist, such as 31
// April, and the due check then ends as unusable. It ignores wDayOfWeek.
uint64_t countOf(const SYSTEMTIME& t) {
  FILETIME f;
  if (!SystemTimeToFileTime(&t, &f)) throw Unusable{};
  return plat::fileTimeToU64(f);
}

// Fills in wDayOfWeek from the date, so timeOf(countOf(t)) is the way used below to correct the
// weekday after a day was changed by hand.
SYSTEMTIME timeOf(uint64_t count) {
  const FILETIME f = plat::u64ToFileTime(count);
  SYSTEMTIME t;
  if (!FileTimeToSystemTime(&f, &t)) throw Unusable{};
  countOf(t);  // a year beyond the conversion's range
  return t;
}

// Counts in ticks, so the time of day stays and month and year ends need no care. A negative
// number of days goes back.
SYSTEMTIME addDays(const SYSTEMTIME& t, int64_t days) {
  const uint64_t from = countOf(t);
  if (days >= 0) {
    // Divides the room that is left instead of multiplying the days, so the check itself cannot
    // overflow.
    if (static_cast<uint64_t>(days) > (std::numeric_limits<uint64_t>::max() - from) / kDay) throw Unusable{};
    return timeOf(from + static_cast<uint64_t>(days) * kDay);
  }
  const uint64_t back = static_cast<uint64_t>(-days);
  if (back > from / kDay) throw Unusable{};
  return timeOf(from - back * kDay);
}

bool before(const SYSTEMTIME& a, const SYSTEMTIME& b) { return countOf(a) < countOf(b); }

// Takes the date from x and the time from t. An empty SYSTEMTIME as t therefore gives midnight of
// x's day.
SYSTEMTIME withTimeOfDay(SYSTEMTIME x, const SYSTEMTIME& t) {
  x.wHour = t.wHour;
  x.wMinute = t.wMinute;
  x.wSecond = t.wSecond;
  x.wMilliseconds = t.wMilliseconds;
  return x;
}

// Reads the month and the year alone, so the day in t may be anything. February has 29 days in
// 2000 and 2024, but 28 in 1900.
int monthLength(const SYSTEMTIME& t) {
  switch (t.wMonth) {
    case 2: {
      const int y = t.wYear;
      return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// The recurrence of mode 3 over the record, which it changes as the due check does:
// the start's time of day becomes midnight, a week ordinal above 4 becomes 4.
class Recurrence {
 public:
  explicit Recurrence(std::array<uint8_t, CVBackupSettings::kRecordSize>& record) : record_(record) {
    const uint8_t* r = record.data();
    kind_ = plat::loadLittleEndian<uint32_t>(r + kKind);
    everyN_ = plat::loadLittleEndian<int32_t>(r + kEveryN);
    // Index 0 is Sunday, the same numbering as wDayOfWeek, with which the steps compare these
    // indexes.
    std::memcpy(weekdays_, r + kWeekdays, 7);
    byWeekday_ = r[kByWeekday] != 0;
    onceADay_ = r[kOnceADay] != 0;
    first_ = loadTime(r + kFirst);
    last_ = loadTime(r + kLast);
    everyHours_ = plat::loadLittleEndian<int32_t>(r + kEveryHours);
    const int32_t dayOrOrdinal = plat::loadLittleEndian<int32_t>(r + kDayOrOrdinal);
    // An everyN below 1 would divide by zero in next() and could not move the schedule forward.
    if (kind_ > kMonthly || everyN_ < 1) throw Unusable{};
    // A week ordinal has no upper bound here because targetDay cuts it to 4; a day of the month
    // has to lie in 1 to 31.
    if (kind_ == kMonthly && (dayOrOrdinal < 1 || (!byWeekday_ && dayOrOrdinal > 31))) throw Unusable{};
    if (!onceADay_) {
      // everyHours_ is a divisor in step(), hence at least 1. With one backup a day neither it nor
      // last_ is used, so they are not checked.
      if (everyHours_ < 1 || first_.wHour > 23 || last_.wHour > 23) throw Unusable{};
      // Both times are put on the same day (count 0 is 1 January 1601), so that the comparison
      // sees the time of day alone. Equal times pass and give one backup a day.
      SYSTEMTIME a = withTimeOfDay(timeOf(0), first_), b = withTimeOfDay(timeOf(0), last_);
      if (before(b, a)) throw Unusable{};
    }
  }

  // Gives the first occurrence that is not before the later of now and the start. It jumps close
  // to that time by arithmetic, then walks there with step(). An occurrence equal to now is still
  // returned; the backup loop runs it once now is past it, and the next call then gives a later
  // one.
  SYSTEMTIME next(const SYSTEMTIME& now) {
    SYSTEMTIME start = loadTime(record_.data() + kStart);
    const SYSTEMTIME base = before(now, start) ? start : now;
    start = withTimeOfDay(start, SYSTEMTIME{});
    storeTime(record_.data() + kStart, start);
    // The round trip sets the weekday from the date, whatever the record holds there; weeklyStep
    // depends on it.
    SYSTEMTIME next = timeOf(countOf(start));
    // Whole days between two midnights. The base is not before the start, so the unsigned
    // subtraction cannot wrap.
    int64_t days = static_cast<int64_t>((countOf(withTimeOfDay(base, SYSTEMTIME{})) - countOf(start)) / kDay);
    if (kind_ == kDaily) {
      // Goes to the last day of the pattern that is not after the base's day. With everyN 3 and 10
      // days gone, 10 - 10 % 3 = 9 days are added, and the walk below does the rest.
      next = addDays(next, days - days % everyN_);
    } else if (kind_ == kWeekly) {
      // The same in periods of whole weeks: with everyN 2 and 31 days gone, 28 are added. The
      // product is made in 64 bits because 7 * everyN can exceed an int.
      next = addDays(next, days - days % (7 * static_cast<int64_t>(everyN_)));
    } else {
      // A rough jump by the present month's length times everyN, which need not keep the day of
      // the month: every three months from 1 January adds 93 days and gives 4 April in a common
      // year. It stops while next is still not after the base's day.
      for (;;) {
        const int64_t span = static_cast<int64_t>(monthLength(next)) * everyN_;
        if (days <= span) break;
        next = addDays(next, span);
        days -= span;
        move();
      }
    }
    while (before(next, base)) {
      const SYSTEMTIME later = step(next);
      // Each step has to lead to a later time; a step that stands still would keep this loop
      // running, so it ends the schedule as unusable.
      if (!before(next, later)) throw Unusable{};
      next = later;
      move();
    }
    return next;
  }

 private:
  // Counts the moves of next() and monthlyStep() together, so nested loops share one bound. The
  // due check makes a new Recurrence each time, which starts the count again.
  void move() {
    if (++moves_ > kMaxMoves) throw Unusable{};
  }

  // With no weekday marked the answer is Sunday, so a weekly or by-weekday schedule still has a
  // day to aim at.
  int lowestWeekday() const {
    for (int i = 0; i < 7; ++i)
      if (weekdays_[i]) return i;
    return 0;
  }

  // Gives the candidate after cur: first_ on the same day if that is still ahead, then the further
  // hours of that day, then first_ on the next day of the pattern.
  SYSTEMTIME step(const SYSTEMTIME& cur) {
    SYSTEMTIME t = withTimeOfDay(cur, first_);
    if (before(cur, t)) return t;
    if (!onceADay_) {
      // The last slot of the day, counted from first_ in whole intervals. From 08:00 to 18:00
      // every 4 hours it is 8 + 10 / 4 * 4 = 16:00.
      t.wHour = static_cast<WORD>(t.wHour + (last_.wHour - first_.wHour) / everyHours_ * everyHours_);
      // The line above counts hours without minutes, so the slot can pass last_: from 08:30 to
      // 18:15 every 5 hours gives 18:30, which goes back to 13:30.
      if (before(withTimeOfDay(cur, last_), t)) t.wHour = static_cast<WORD>(t.wHour - everyHours_);
      if (before(t, withTimeOfDay(cur, first_))) t = withTimeOfDay(t, first_);
      // Before the last slot the next one is a whole interval on. cur lies on a slot already,
      // since the first step of a day lands on first_.
      if (before(cur, t)) {
        SYSTEMTIME later = cur;
        if (cur.wHour + everyHours_ > 23) throw Unusable{};
        later.wHour = static_cast<WORD>(cur.wHour + everyHours_);
        return later;
      }
    }
    if (kind_ == kDaily) return withTimeOfDay(addDays(cur, everyN_), first_);
    if (kind_ == kWeekly) return withTimeOfDay(weeklyStep(cur), first_);
    return withTimeOfDay(monthlyStep(cur), first_);
  }

  // Weeks run from Sunday to Saturday. A marked weekday later in this week comes first, without
  // regard to everyN.
  SYSTEMTIME weeklyStep(const SYSTEMTIME& cur) const {
    for (int i = 0; i < 7; ++i)
      if (weekdays_[i] && i > cur.wDayOfWeek) return addDays(cur, i - cur.wDayOfWeek);
    // Back to the lowest marked weekday of this week, then everyN weeks on. With Monday and
    // Thursday marked and everyN 2, a Thursday goes back 3 days and on 14, to the Monday 11 days
    // later.
    return addDays(addDays(cur, lowestWeekday() - cur.wDayOfWeek), 7 * static_cast<int64_t>(everyN_));
  }

  // The day wanted in the month of d: the number itself, or the day on which the lowest marked
  // weekday falls for the value-th time. Other marked weekdays do not count here. The plain number
  // may exceed the month's length, which the caller checks.
  int targetDay(const SYSTEMTIME& d) {
    int32_t value = plat::loadLittleEndian<int32_t>(record_.data() + kDayOrOrdinal);
    if (!byWeekday_) return value;
    // Every month has four of each weekday but not always five. With 4 as the limit the result is
    // at most 1 + 6 + 21 = 28, which fits any month.
    if (value > 4) {
      value = 4;
      plat::storeLittleEndian(record_.data() + kDayOrOrdinal, value);
    }
    SYSTEMTIME first = d;
    first.wDay = 1;
    // first still carries the weekday of d; the round trip replaces it by that of the 1st, from
    // which the offset is counted.
    first = timeOf(countOf(first));
    const int w = lowestWeekday();
    const int offset = w >= first.wDayOfWeek ? w - first.wDayOfWeek : w - first.wDayOfWeek + 7;
    // For the second Tuesday (w 2) of a month that begins on a Friday (5), the offset is 2 - 5 + 7
    // = 4 and the day 1 + 4 + 7 = 12.
    return 1 + offset + (value - 1) * 7;
  }

  // Corrects the weekday for the new day, and throws Unusable when the month has no such day.
  SYSTEMTIME onDay(SYSTEMTIME t, int day) const {
    t.wDay = static_cast<WORD>(day);
    return timeOf(countOf(t));
  }

  SYSTEMTIME monthlyStep(SYSTEMTIME cur) {
    const int target = targetDay(cur);
    // Strictly later: a target equal to today's day is the occurrence the walk is leaving.
    if (target > cur.wDay && target <= monthLength(cur)) return onDay(cur, target);
    // From the 1st, adding a month's length lands on the 1st of the following month; from 31
    // January it would skip February.
    cur = onDay(cur, 1);
    for (;;) {
      for (int32_t i = 0; i < everyN_; ++i) {
        cur = addDays(cur, monthLength(cur));
        move();
      }
      const int day = targetDay(cur);
      // A month too short for the day is passed over, not given an earlier day: day 31 of every
      // month goes from 31 January to 31 March.
      if (day <= monthLength(cur)) return onDay(cur, day);
    }
  }

  // The owner's record, not a copy: it has to outlive this object, and the changes made here are
  // part of what a later mbSave stores.
  std::array<uint8_t, CVBackupSettings::kRecordSize>& record_;
  uint32_t kind_ = 0;
  int32_t everyN_ = 1;
  uint8_t weekdays_[7] = {};
  bool byWeekday_ = false;
  bool onceADay_ = true;
  SYSTEMTIME first_{}, last_{};
  int32_t everyHours_ = 1;
  int moves_ = 0;
};

}  // namespace

// Defaults for a record that was not loaded or set: every day from today on, once a day at
// midnight, with all vaults.
CVBackupSettings::CVBackupSettings() {
  SYSTEMTIME today;
  GetLocalTime(&today);
  today = withTimeOfDay(today, SYSTEMTIME{});
  SYSTEMTIME end = today;
  end.wYear = static_cast<WORD>(end.wYear + 1);
  // Only the time of day of these two is used by the schedule; the date, Tuesday 1 January 1980,
  // just makes them valid times.
  SYSTEMTIME first{1980, 1, 2, 1, 0, 0, 0, 0};
  SYSTEMTIME last{1980, 1, 2, 1, 23, 59, 59, 0};
  uint8_t* r = record_.data();
  plat::storeLittleEndian<uint32_t>(r + kMode, kModeRecurring);
  r[kAllVaults] = 1;
  storeTime(r + kStart, today);
  plat::storeLittleEndian<uint32_t>(r + kKind, kDaily);
  plat::storeLittleEndian<int32_t>(r + kEveryN, 1);
  r[kWeekdays] = 1;  // Sunday
  plat::storeLittleEndian<int32_t>(r + kDayOrOrdinal, 1);
  storeTime(r + kEnd, end);
  r[kOnceADay] = 1;
  storeTime(r + kFirst, first);
  storeTime(r + kLast, last);
  plat::storeLittleEndian<int32_t>(r + kEveryHours, 1);
}

// Data shorter than the record leaves the remaining bytes as they were, the constructor's defaults
// for instance; longer data is cut.
void CVBackupSettings::mvSetRecord(const uint8_t* data, size_t size) {
  std::memcpy(record_.data(), data, std::min(size, kRecordSize));
}

// A missing or oversized record leaves everything as it was. A missing update count also gives
// false, but by then the record and the vault list have been replaced.
bool CVBackupSettings::mbLoad() {
  const std::optional<std::vector<uint8_t>> data = settings::goReadMachineBinary(settings::kBackupRecord);
  if (!data || data->size() > kRecordSize) return false;
  mvSetRecord(data->data(), data->size());
  DWORD count = 0;
  const bool counted = readUpdateCount(count) == ERROR_SUCCESS;
  if (counted) updateCount_ = count;
  vaults_.clear();
  for (const std::string& name :
       settings::goReadMachineList(settings::kBackupVaults).value_or(std::vector<std::string>{})) {
    if (name.empty()) break;
    vaults_.push_back(name);
  }
  return counted;
}

// Raises the stored count by one, which is how a running backup loop notices the change. Without a
// stored count it goes on from the one last seen here.
bool CVBackupSettings::mbSave() {
  DWORD stored = 0;
  const DWORD count = (readUpdateCount(stored) == ERROR_SUCCESS ? stored : updateCount_) + 1;
  plat::RegistryTransaction transaction;
  if (transaction.result() != ERROR_SUCCESS) return false;
  std::vector<std::string> list;
  // An empty string ends a multi-string list, and mbLoad stops at one, so an empty name would hide
  // the names after it.
  for (const std::string& name : vaults_)
    if (!name.empty()) list.push_back(name);
  if (plat::regSetValue(HKEY_LOCAL_MACHINE, settingsKey(), settings::kBackupRecord.value, REG_BINARY,
                        std::vector<uint8_t>(record_.begin(), record_.end())) != ERROR_SUCCESS ||
      plat::regSetDword(HKEY_LOCAL_MACHINE, settingsKey(), settings::kBackupUpdateCount.value, count) !=
          ERROR_SUCCESS ||
      plat::regSetValue(HKEY_LOCAL_MACHINE, settingsKey(), settings::kBackupVaults.value, REG_MULTI_SZ,
                        plat::toMultiString(list)) != ERROR_SUCCESS ||
      transaction.commit() != ERROR_SUCCESS)
    return false;
  // Taken over only after the commit, so mbUpdateCountChanged does not report this object's own
  // save as a change.
  updateCount_ = count;
  return true;
}

void CVBackupSettings::mvSetMode(uint32_t mode) { plat::storeLittleEndian<uint32_t>(record_.data() + kMode, mode); }
uint32_t CVBackupSettings::muiGetMode() const { return plat::loadLittleEndian<uint32_t>(record_.data() + kMode); }
void CVBackupSettings::mvSetAllVaults(bool all) { record_[kAllVaults] = all ? 1 : 0; }

void CVBackupSettings::mvSetFolder(const std::string& folder) {
  std::u16string units = plat::utf8ToUtf16(folder);
  // Leaves room for a terminating NUL. The whole field is cleared next, so nothing of a longer
  // earlier path stays behind the new one.
  if (units.size() > kFolderUnits - 1) units.resize(kFolderUnits - 1);
  std::memset(record_.data() + kFolder, 0, kFolderUnits * 2);
  for (size_t i = 0; i < units.size(); ++i)
    plat::storeLittleEndian<uint16_t>(record_.data() + kFolder + 2 * i, static_cast<uint16_t>(units[i]));
}

std::string CVBackupSettings::mzGetFolder() const {
  std::u16string units;
  // Bounded by the field's size as well as by the NUL, since a record from the registry may have
  // none.
  for (size_t i = 0; i < kFolderUnits; ++i) {
    const uint16_t u = plat::loadLittleEndian<uint16_t>(record_.data() + kFolder + 2 * i);
    if (u == 0) break;
    units.push_back(static_cast<char16_t>(u));
  }
  return plat::utf16ToUtf8(units);
}

void CVBackupSettings::mvSetStart(const SYSTEMTIME& start) { storeTime(record_.data() + kStart, start); }

// Stores the numbers unchecked, like the other schedule setters; values that make no schedule show
// up as false from mbIsBackupDue.
void CVBackupSettings::mvSetRecurrence(uint32_t kind, int32_t everyN) {
  plat::storeLittleEndian<uint32_t>(record_.data() + kKind, kind);
  plat::storeLittleEndian<int32_t>(record_.data() + kEveryN, everyN);
}

void CVBackupSettings::mvSetWeekdays(const uint8_t flags[7]) {
  for (int i = 0; i < 7; ++i) record_[kWeekdays + i] = flags[i] ? 1 : 0;
}

void CVBackupSettings::mvSetDayOfMonth(int32_t dayOrOrdinal, bool byWeekday) {
  plat::storeLittleEndian<int32_t>(record_.data() + kDayOrOrdinal, dayOrOrdinal);
  record_[kByWeekday] = byWeekday ? 1 : 0;
}

void CVBackupSettings::mvSetEnd(const SYSTEMTIME& end, bool inForce) {
  storeTime(record_.data() + kEnd, end);
  record_[kEndInForce] = inForce ? 1 : 0;
}

void CVBackupSettings::mvSetTimes(bool onceADay, const SYSTEMTIME& first, const SYSTEMTIME& last, int32_t everyHours) {
  record_[kOnceADay] = onceADay ? 1 : 0;
  storeTime(record_.data() + kFirst, first);
  storeTime(record_.data() + kLast, last);
  plat::storeLittleEndian<int32_t>(record_.data() + kEveryHours, everyHours);
}

// A count that cannot be read counts as unchanged. The test is for inequality, so a count that
// wrapped or was set back is noticed too.
bool CVBackupSettings::mbUpdateCountChanged() {
  DWORD count = 0;
  return readUpdateCount(count) == ERROR_SUCCESS && count != updateCount_;
}

// True means that a backup is still to come, not that it must run now: the caller waits until next
// has passed, or acts on immediate. An unusable record gives false.
bool CVBackupSettings::mbIsBackupDue(SYSTEMTIME& next, bool& immediate) {
  immediate = false;
  SYSTEMTIME now;
  GetLocalTime(&now);
  try {
    switch (plat::loadLittleEndian<uint32_t>(record_.data() + kMode)) {
      case kModeAtStart:
        immediate = true;
        return true;
      case kModeOnce:
        next = loadTime(record_.data() + kStart);
        // Once the start has passed this is false, so the backup is not scheduled again after its
        // run.
        return !before(next, now);
      case kModeRecurring: {
        const SYSTEMTIME occurrence = Recurrence(record_).next(now);
        next = occurrence;
        if (!record_[kEndInForce]) return true;
        // The end day itself still counts: with an end of 10 June 00:00, a backup at 23:00 that
        // day is before 11 June 00:00 and is made.
        return before(occurrence, addDays(loadTime(record_.data() + kEnd), 1));
      }
      default:
        return false;
    }
  } catch (const Unusable&) {
    return false;
  }
}

CVBackupSettings::~CVBackupSettings() { plat::wipeSecret(password_); }

// A secret that cannot be retrieved gives an empty password, which mhRunBackup refuses with its
// own message. The caller wipes the copy it gets.
std::string CVBackupSettings::mzGetPassword(const std::string& name) {
  try {
    return gzRetrievePrivateData(name);
  } catch (const std::exception&) {
    return {};
  }
}

// The old password is wiped before the assignment, which may otherwise leave it in a released
// buffer. The argument must not refer to password_ itself.
void CVBackupSettings::mvSetPassword(const std::string& password) {
  plat::wipeSecret(password_);
  password_ = password;
}

namespace {

// Writes `bytes` to "<dir>/_Backup.dat" (0600), flushes it and renames it to
// "<dir>/Backup.dat", then syncs the folder; 0 or the errno. The temporary file is
// removed on failure.
int putInPlace(const std::string& dir, const std::vector<uint8_t>& bytes, std::string& failure) {
  // Both names lie in the same folder, so the rename stays within one file system and replaces the
  // earlier backup in one step.
  const std::string temporary = dir + "/_Backup.dat", final = dir + "/Backup.dat";
  // A temporary file left by an interrupted run is emptied and used again; a symbolic link under
  // that name is refused.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    failure = "cannot write " + temporary + ": " + std::strerror(err);
    return err;
  }
  // The first error is kept while the descriptor is closed in any case. The flush comes before the
  // rename, so that a crash does not leave the final name on unfinished contents; close can still
  // report a failed write.
  int err = plat::writeAll(fd, bytes.data(), bytes.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // The server's backups: the service account's, also when root runs cvbackup now (a
  // share that keeps its own owners may refuse; the backup is made all the same).
  if (err == 0) plat::giveToStateRootOwner(temporary);
  if (err == 0 && ::rename(temporary.c_str(), final.c_str()) != 0) err = errno;
  if (err != 0) {
    failure = "cannot write " + temporary + ": " + std::strerror(err);
    ::unlink(temporary.c_str());
    return err;
  }
  // Makes the rename itself last through a crash. Its result is not used: the backup is in place
  // by now.
  plat::syncDirectory(dir);
  return 0;
}

}  // namespace

// Expects mvSetPassword to have been called. Nothing is written to the backup folder until the
// whole text has been exported and encrypted, so a failure before that leaves the previous backup
// there.
HRESULT CVBackupSettings::mhRunBackup() {
  failure_.clear();
  std::string folder = mzGetFolder();
  if (folder.empty()) {
    failure_ = "No backup folder is set.";
    return E_INVALIDARG;
  }
  if (password_.empty()) {
    failure_ =
        "No backup password is set (the BackupSettings value PWGuid and the secret it names): a backup "
        "without one would be readable by anyone.";
    return E_ACCESSDENIED;
  }
  ConvertPath path(folder);
  std::string usable;
  if (!path.mhConnectPath(usable, "", "")) {
    failure_ = "The backup folder " + folder + " cannot be used: " + path.mzLastError();
    return E_ACCESSDENIED;
  }
  while (usable.size() > 1 && (usable.back() == '/' || usable.back() == '\\')) usable.pop_back();
  if (!plat::makeServiceDirs(usable, 0700)) {
    failure_ = "The backup folder " + usable + " cannot be made: " + std::strerror(errno);
    return E_INVALIDARG;
  }
  std::u16string text;
  std::string problem;
  // Leaves the vault keys out, because the choice between all vaults and the listed ones is made
  // below.
  bool ok = backuptext::exportKey(kServerKey, false, text, problem);
  if (ok && mbGetAllVaults()) {
    HKEY vaults = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVaultsKey, 0, KEY_READ, &vaults) == ERROR_SUCCESS) {  // none: no vaults
      RegCloseKey(vaults);
      ok = backuptext::exportKey(kVaultsKey, true, text, problem);
    }
  } else if (ok) {
    // A listed vault whose key cannot be opened fails the whole backup, whereas a missing Vaults
    // key above just means there is nothing to add.
    for (const std::string& vault : vaults_) {
      if (!backuptext::exportKey(std::string(kVaultsKey) + "\\" + vault, true, text, problem)) {
        ok = false;
        break;
      }
    }
  }
  std::vector<uint8_t> plain = plat::toUtf16le(std::u16string_view(text));
  // The text holds the secrets in plain form. It is overwritten ahead of the check of ok, so a
  // failed export does not skip this.
  std::fill(text.begin(), text.end(), u'\0');
  if (!ok) {
    plat::wipeSecret(plain);
    failure_ = "The settings cannot be exported: " + problem + ".";
    return E_FAIL;
  }
  std::vector<uint8_t> file;
  try {
    file = backupfile::encode(backupfile::keyOf(password_), plain);
  } catch (const plat::ComError& e) {
    plat::wipeSecret(plain);
    failure_ = std::string("The backup file cannot be encrypted: ") + e.what();
    return E_FAIL;
  }
  plat::wipeSecret(plain);
  if (putInPlace(usable, file, failure_) != 0) return E_ACCESSDENIED;
  return S_OK;
}

namespace {

// The archive roots the sections would change to a text that names no folder of this
// machine (one that does not exist, or is not a folder), one sentence each, compared
// with the registry as it is before the restore. A root the restore leaves as it is is
// not named: it was not the backup's doing.
std::vector<std::string> rootsWithoutFolder(const std::vector<backuptext::Section>& sections) {
  std::vector<std::string> lines;
  const std::string vaults = std::string(kVaultsKey) + "\\";
  for (const backuptext::Section& s : sections) {
    if (!plat::asciiStartsWithNoCase(s.path, vaults)) continue;
    // Without a further backslash find gives npos, and the count is then so large that substr
    // takes the rest of the path.
    const std::string vault = s.path.substr(vaults.size(), s.path.find('\\', vaults.size()) - vaults.size());
    if (vault.empty() || !plat::asciiIEquals(s.path, settings::gzSettingKey(settings::kArchiveTable, 0, vault)))
      continue;
    for (const backuptext::Value& v : s.values) {
      if (v.type != REG_SZ) continue;
      bool isRoot = false;
      for (unsigned i = 0; i < settings::kArchiveTableValues && !isRoot; ++i)
        isRoot = plat::asciiIEquals(v.name, settings::gzArchiveTableValue(i));
      if (!isRoot) continue;
      const std::string folder = plat::fromUtf16leToNul(v.data);
      std::string current;
      // A failed read leaves current empty; the value then counts as changed, and the sentence
      // leaves out what it named before.
      if (plat::regGetString(HKEY_LOCAL_MACHINE, s.path, v.name, current) == ERROR_SUCCESS && current == folder)
        continue;
      struct stat st {};
      // A relative path is reported without asking the file system, as its meaning would depend on
      // the current directory.
      if (!folder.empty() && folder[0] == '/' && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      lines.push_back("archive root " + v.name + " of vault '" + vault + "' now names \"" + folder +
                      "\", which is no folder of this computer" +
                      (current.empty() ? std::string() : " (it named \"" + current + "\")"));
    }
  }
  return lines;
}

// Whether a value of the sections names a folder of the server's data: an archive root of
// a vault (ArchiveTable0..f), a vault's folder (its key's default value) or a root
// folder's path (the default value of a key below Computers\<computer>).
bool namesAFolder(const std::string& path, const backuptext::Value& v) {
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
  const std::string vaults = std::string(kVaultsKey) + "\\";
  if (plat::asciiStartsWithNoCase(path, vaults)) {
    const size_t slash = path.find('\\', vaults.size());
    const std::string vault = path.substr(vaults.size(), slash - vaults.size());
    if (vault.empty()) return false;
    // The vault's own key: only its default value is a folder. Deeper keys have to be the vault's
    // archive table.
    if (slash == std::string::npos) return v.name.empty();
    if (!plat::asciiIEquals(path, settings::gzSettingKey(settings::kArchiveTable, 0, vault))) return false;
    for (unsigned i = 0; i < settings::kArchiveTableValues; ++i)
      if (plat::asciiIEquals(v.name, settings::gzArchiveTableValue(i))) return true;
    return false;
  }
  const std::string computers = std::string(kComputersKey) + "\\";
  if (!plat::asciiStartsWithNoCase(path, computers)) return false;
  const size_t slash = path.find('\\', computers.size());
  // The key of a computer itself does not count; there has to be a name after its backslash, at
  // any depth.
  return slash != std::string::npos && slash + 1 < path.size() && v.name.empty();
}

// The folders the sections would set that are, or hold, the state root or lie in the
// server's own data there (plat::stateRootPlace), one sentence each. A restore that
// wrote one would let the configuration program's relocation (run for an administrator
// with the service's rights) move the secrets and keys out of the state root and
// delete them there.
std::vector<std::string> foldersInServerData(const std::vector<backuptext::Section>& sections) {
  std::vector<std::string> lines;
  const std::string root = plat::chooseStateRoot().path;
  for (const backuptext::Section& s : sections)
    for (const backuptext::Value& v : s.values) {
      if (!namesAFolder(s.path, v)) continue;
      std::string folder = plat::fromUtf16leToNul(v.data);
      // Expanded before the test, since a text that begins with a variable shows its real place
      // only afterwards.
      if (v.type == REG_EXPAND_SZ) folder = ExpandEnvironmentStrings(folder);
      if (folder.empty() || folder[0] != '/') continue;
      const plat::StateRootPlace place = plat::stateRootPlace(folder, root);
      if (place != plat::StateRootPlace::HoldsRoot && place != plat::StateRootPlace::ServerData) continue;
      lines.push_back("the value " + (v.name.empty() ? std::string("(default)") : v.name) + " of " + s.path + ": " +
                      plat::stateRootPlaceText(folder, root, place));
    }
  return lines;
}

// The archive roots the sections change, as "ArchiveTableN of vault 'V' to "folder""
// texts, for the event log's line of the restore.
std::vector<std::string> changedArchiveRoots(const std::vector<backuptext::Section>& sections) {
  std::vector<std::string> changed;
  const std::string vaults = std::string(kVaultsKey) + "\\";
  for (const backuptext::Section& s : sections) {
    // Leaves out the vault's own key, so of the folders namesAFolder knows only archive roots
    // remain here.
    if (!plat::asciiStartsWithNoCase(s.path, vaults) || s.path.find('\\', vaults.size()) == std::string::npos) continue;
    for (const backuptext::Value& v : s.values) {
      if (!namesAFolder(s.path, v)) continue;
      const std::string folder = plat::fromUtf16leToNul(v.data);
      std::string current;
      if (plat::regGetString(HKEY_LOCAL_MACHINE, s.path, v.name, current) == ERROR_SUCCESS && current == folder)
        continue;
      const size_t slash = s.path.find('\\', vaults.size());
      changed.push_back(v.name + " of vault '" + s.path.substr(vaults.size(), slash - vaults.size()) + "' to \"" +
                        folder + "\"");
    }
  }
  return changed;
}

}  // namespace

HRESULT CVBackupSettings::mhRestoreSettings(const std::string& path) {
  failure_.clear();
  // Cleared with the failure text, so a restore that fails early does not show the results of an
  // earlier one.
  dropped_.clear();
  missingRoots_.clear();
  std::string bytes;
  const int err = plat::readFile(path, bytes, backupfile::kMaxFileSize + 1);
  if (err != 0) {
    failure_ = "The backup file " + path + " cannot be read: " + std::strerror(err);
    return E_ZLC_FILE_NOT_FOUND;
  }
  std::vector<uint8_t> plain;
  std::string problem;
  HRESULT hr = backupfile::decode(backupfile::keyOf(password_), reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size(), plain, problem);
  // Passed on as it is, so that the caller can tell a password that does not fit from a damaged
  // file, which becomes E_INVALIDARG.
  if (hr == E_ACCESSDENIED) {
    failure_ = "The backup file does not decrypt with this password (" + problem + ").";
    return hr;
  }
  if (FAILED(hr)) {
    failure_ = "The backup file is damaged: " + problem + ".";
    return E_INVALIDARG;
  }
  std::vector<backuptext::Section> sections;
  hr = backuptext::parse(plain, sections, problem);
  // Wiped whether or not the parse succeeded. From here the sections carry the secrets, and each
  // later way out calls wipe.
  plat::wipeSecret(plain);
  if (FAILED(hr)) {
    failure_ = "The backup's text cannot be restored: " + problem + ".";
    return hr;
  }
  const auto wipe = [&sections] {
    for (backuptext::Section& s : sections)
      for (backuptext::Value& v : s.values) plat::wipeSecret(v.secret);
  };
  const std::string who = plat::callingAccount();
  const std::string what = "Restore of the settings from " + path + " into the state root " +
                           plat::chooseStateRoot().path + " by '" + who + "'";
  // Has to come before apply: one refused folder stops the whole restore while nothing has been
  // written.
  if (const std::vector<std::string> refused = foldersInServerData(sections); !refused.empty()) {
    wipe();
    std::string list;
    for (const std::string& line : refused) list += (list.empty() ? "" : "; ") + line;
    failure_ = "The backup cannot be restored: " + list +
               ". No folder of the server's data may lie there; nothing was written.";
    plat::eventLogToolEntry(EVENTLOG_WARNING_TYPE, what + ": refused: " + list + ".");
    return E_INVALIDARG;
  }
  // Both lists compare the sections with the registry's present values, so they have to be made
  // before apply changes them.
  std::vector<std::string> missingRoots = rootsWithoutFolder(sections);
  const std::vector<std::string> changedRoots = changedArchiveRoots(sections);
  hr = backuptext::apply(sections, problem, dropped_);
  // S_FALSE counts as success here: the values were written, and dropped_ names the secret lines
  // that were left out.
  if (SUCCEEDED(hr)) missingRoots_ = std::move(missingRoots);
  wipe();
  if (FAILED(hr)) failure_ = "The backup cannot be restored: " + problem + ".";
  std::string roots;
  for (const std::string& line : changedRoots) roots += (roots.empty() ? "" : ", ") + line;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  plat::eventLogToolEntry(
      FAILED(hr) ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE,
      what + (FAILED(hr)
                  ? ": failed with " + std::string(code) + ", nothing was written."
                  : std::string(": done") + (hr == S_FALSE ? " except secrets the store cannot keep" : "") +
                        (roots.empty() ? "; no archive root changed." : "; archive roots changed: " + roots + ".")));
  return hr;
}
