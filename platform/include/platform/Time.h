// OLE DATE, FILETIME and SYSTEMTIME conversions, local and UTC.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/Types.h"

// Days since 1899-12-30 00:00; the fraction is the time of day. For negative values the
// fraction counts forward from the day (-1.25 is 1899-12-29 06:00).
using DATE = double;

// 100-nanosecond intervals since 1601-01-01 00:00.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;      // 1..12
  WORD wDayOfWeek = 0;  // 0 = Sunday
  WORD wDay = 0;        // 1..31
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

namespace plat {

uint64_t fileTimeToU64(const FILETIME& ft);
FILETIME u64ToFileTime(uint64_t v);
// Unix time in nanoseconds <-> FILETIME value.
uint64_t unixNsToFileTime(int64_t ns);
int64_t fileTimeToUnixNs(uint64_t ft);

// Seconds since 1970 of a UTC calendar time; the calendar time of a Unix time.
bool systemTimeToUnix(const SYSTEMTIME& st, int64_t& unixSeconds);
void unixToSystemTime(int64_t unixSeconds, int milliseconds, SYSTEMTIME& st);
// A calendar time from its fields, each narrowed to its SYSTEMTIME field; the day of the
// week is left 0.
SYSTEMTIME systemTimeOf(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int milliseconds = 0);
// The C library's broken-down time of a UTC calendar time, the day of the week and of the
// year included, as gmtime_r gives it; false for an invalid calendar time.
bool systemTimeToTm(const SYSTEMTIME& st, std::tm& tm);
// Local time of the machine's time zone <-> UTC.
bool localToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc);
bool utcToLocal(const SYSTEMTIME& utc, SYSTEMTIME& local);

// Calendar arithmetic on OLE dates: the date plus a number of days (whole or not). A date
// before 1899-12-30 counts its time of day forward from its day (see DATE), so plain
// addition would run backwards there: a date at or below minus half a second is made
// linear first (2 * ceil(d) - d), the days are added, and a sum at or below minus half a
// second is turned back (2 * floor(s) - s). 1899-12-29 06:00 (-1.25) plus a day is
// 1899-12-30 06:00 (0.25).
DATE oleDateAddDays(DATE date, double days);

}  // namespace plat

// Windows-compatible conversions. They return FALSE (0) for out-of-range input
// (years outside 100..9999 for DATE, 1601..30827 for FILETIME).
BOOL SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* out);
BOOL VariantTimeToSystemTime(DATE d, SYSTEMTIME* out);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* out);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* out);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTimeAsFileTime(FILETIME* out);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
