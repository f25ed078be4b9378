/*
 * Converts between FILETIME ticks, SYSTEMTIME fields, Unix time and OLE DATE values. Conversions
 * that involve a SYSTEMTIME count days from 1970-01-01 with daysFromCivil and civilFromDays, then
 * shift to the other epoch by a fixed number of days. Fields are checked by validSystemTime before
 * any arithmetic, and failure is reported through the return value. Local time goes through the C
 * library's time zone rules, and the current time comes from plat::clock().
 */
#include "platform/Time.h"

#include <cmath>
#include <ctime>

#include "platform/Sync.h"

namespace plat {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month formula
  // needs no leap case. 1970-01-01 becomes day 306 of year 1969: era 4, yoe 369, doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days counted in doe before dividing by 365; otherwise the last days of a
  // 400-year era would give a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so the calendar year is one
  // higher.
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool validSystemTime(const SYSTEMTIME& st) {
  // The month test must come before daysInMonth, which indexes its table with m - 1 and has no
  // check of its own.
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= daysInMonth(st.wYear, st.wMonth) &&
         st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int64_t kDaysFrom1899To1970 = 25569;  // 1899-12-30 .. 1970-01-01
constexpr int64_t kTicksPerSecond = 10000000;

}  // namespace

uint64_t fileTimeToU64(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

FILETIME u64ToFileTime(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

uint64_t unixNsToFileTime(int64_t ns) {
  int64_t ticks = ns / 100 + kDaysFrom1601To1970 * 86400 * kTicksPerSecond;
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

// Nanoseconds in an int64_t reach about 292 years either side of 1970, so the tick count must lie
// within that span.
int64_t fileTimeToUnixNs(uint64_t ft) {
  return (static_cast<int64_t>(ft) - kDaysFrom1601To1970 * 86400 * kTicksPerSecond) * 100;
}

bool systemTimeToUnix(const SYSTEMTIME& st, int64_t& unixSeconds) {
  if (!validSystemTime(st)) return false;
  // Milliseconds are dropped here; callers that need them carry them separately.
  unixSeconds = daysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return true;
}

void unixToSystemTime(int64_t unixSeconds, int milliseconds, SYSTEMTIME& st) {
  // Rounds down, so that secs stays within 0..86399 before 1970 too: -1 gives day -1 and second
  // 86399, which is 1969-12-31 23:59:59.
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
  int64_t secs = unixSeconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // The remainder can be as low as -6, so 11 (4 for Thursday plus 7) keeps the sum positive. Day 0
  // gives 4, day -1 gives 3, with Sunday as 0.
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<WORD>(secs / 3600);
  st.wMinute = static_cast<WORD>(secs / 60 % 60);
  st.wSecond = static_cast<WORD>(secs % 60);
  st.wMilliseconds = static_cast<WORD>(milliseconds);
}

SYSTEMTIME systemTimeOf(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  st.wMilliseconds = static_cast<WORD>(milliseconds);
  return st;
}

bool systemTimeToTm(const SYSTEMTIME& st, std::tm& tm) {
  int64_t secs;
  if (!systemTimeToUnix(st, secs)) return false;
  const time_t t = static_cast<time_t>(secs);
  // gmtime_r also fills in the weekday and day of the year, which the SYSTEMTIME fields are not
  // consulted for.
  return gmtime_r(&t, &tm) != nullptr;
}

bool localToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  if (!validSystemTime(local)) return false;
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  // mktime returns -1 on failure but also for the second before the Unix epoch, so -1 is accepted
  // when the local date is 1969-12-31.
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return false;
  unixToSystemTime(static_cast<int64_t>(t), local.wMilliseconds, utc);
  return true;
}

bool utcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  int64_t secs;
  if (!systemTimeToUnix(utc, secs)) return false;
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  local.wYear = static_cast<WORD>(tm.tm_year + 1900);
  local.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  local.wDay = static_cast<WORD>(tm.tm_mday);
  local.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  local.wHour = static_cast<WORD>(tm.tm_hour);
  local.wMinute = static_cast<WORD>(tm.tm_min);
  local.wSecond = static_cast<WORD>(tm.tm_sec);
  local.wMilliseconds = utc.wMilliseconds;
  return true;
}

DATE oleDateAddDays(DATE date, double days) {
  // Half a second in days: the dates above it count as 1899-12-30 itself.
  constexpr double kHalfSecond = -5.787037037037037e-6;
  // Negative dates store the time of day away from zero, so they are unfolded to a straight scale
  // before adding. For -1.25 (06:00 on 1899-12-29) linear is -0.75; adding 0.5 gives -0.25, which
  // folds back to -1.75, 18:00 the same day.
  const double linear = date <= kHalfSecond ? 2 * std::ceil(date) - date : date;
  const double sum = linear + days;
  return sum <= kHalfSecond ? 2 * std::floor(sum) - sum : sum;
}

}  // namespace plat

using namespace plat;

BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out) {
  if (!st || !out || st->wYear < 100 || st->wYear > 9999 || !validSystemTime(*st)) return 0;
  int64_t day = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1899To1970;
  double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  // Before the epoch the time of day counts away from zero: 1899-12-29 06:00 is -1.25.
  *out = day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
  return 1;
}

BOOL VariantTimeToSystemTime(DATE d, SYSTEMTIME* out) {
  if (!out || !std::isfinite(d)) return 0;
  // 100-01-01 .. 9999-12-31 23:59:59
  if (d < -657434.0 || d >= 2958466.0) return 0;
  double dayPart = std::trunc(d);
  double frac = std::fabs(d - dayPart);
  int64_t day = static_cast<int64_t>(dayPart);
  // Most seconds have no exact binary fraction of a day, so truncating could lose one; rounding
  // recovers it.
  int64_t secs = static_cast<int64_t>(std::llround(frac * 86400.0));
  if (secs >= 86400) {
    secs -= 86400;
    day += day >= 0 ? 1 : -1;
  }
  unixToSystemTime((day - kDaysFrom1899To1970) * 86400 + secs, 0, *out);
  // Rounding can carry the last half second of 9999 into year 10000, so the year is checked again;
  // *out has been written by then even when this returns 0.
  return out->wYear >= 100 && out->wYear <= 9999;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* out) {
  // From 1601 on, the day count is never negative, so its unsigned cast holds; up to year 30827,
  // the ticks stay below 2^63, the limit FileTimeToSystemTime accepts.
  if (!st || !out || st->wYear < 1601 || st->wYear > 30827 || !validSystemTime(*st)) return 0;
  int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  uint64_t ticks = (static_cast<uint64_t>(days) * 86400 + st->wHour * 3600u + st->wMinute * 60u + st->wSecond) *
                       static_cast<uint64_t>(kTicksPerSecond) +
                   st->wMilliseconds * 10000ull;
  *out = u64ToFileTime(ticks);
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* out) {
  if (!ft || !out) return 0;
  uint64_t v = fileTimeToU64(*ft);
  if (v >= 0x8000000000000000ull) return 0;
  // The cast to signed comes before the subtraction because times before 1970 give negative
  // seconds: zero ticks become -11644473600, 1601-01-01.
  int64_t secs = static_cast<int64_t>(v / kTicksPerSecond) - kDaysFrom1601To1970 * 86400;
  int ms = static_cast<int>(v % kTicksPerSecond / 10000);
  unixToSystemTime(secs, ms, *out);
  return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  SYSTEMTIME su, sl;
  if (!utc || !local || !FileTimeToSystemTime(utc, &su) || !utcToLocal(su, sl)) return 0;
  uint64_t sub = fileTimeToU64(*utc) % 10000;  // keep the sub-millisecond part
  FILETIME f;
  // The zone shift can leave the accepted years: tick 0 in a zone behind UTC falls in 1600 and
  // fails. *local is written only after success, so both pointers may name the same object.
  if (!SystemTimeToFileTime(&sl, &f)) return 0;
  *local = u64ToFileTime(fileTimeToU64(f) + sub);
  return 1;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  SYSTEMTIME sl, su;
  if (!local || !utc || !FileTimeToSystemTime(local, &sl) || !localToUtc(sl, su)) return 0;
  // SYSTEMTIME holds whole milliseconds, so the ticks below one are saved here and added back
  // after the conversion.
  uint64_t sub = fileTimeToU64(*local) % 10000;
  FILETIME f;
  if (!SystemTimeToFileTime(&su, &f)) return 0;
  *utc = u64ToFileTime(fileTimeToU64(f) + sub);
  return 1;
}

void GetSystemTime(SYSTEMTIME* out) {
  int64_t ns = plat::clock().realtimeNs();
  // Rounds down as unixToSystemTime does, keeping the milliseconds within 0..999: -1 ns gives
  // second -1 and 999 ms.
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  unixToSystemTime(secs, static_cast<int>((ns - secs * 1000000000) / 1000000), *out);
}

void GetLocalTime(SYSTEMTIME* out) {
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  // Falls back to UTC when the zone conversion fails, so the caller gets a filled structure either
  // way.
  if (!utcToLocal(utc, *out)) *out = utc;
}

void GetSystemTimeAsFileTime(FILETIME* out) { *out = u64ToFileTime(unixNsToFileTime(plat::clock().realtimeNs())); }

// Both pointers must be valid. The halves are joined first, so the high part decides and the
// comparison is unsigned.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  uint64_t x = fileTimeToU64(*a), y = fileTimeToU64(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}
