// When a vault's scheduled directory synchronisation runs next.
//
// The timing is not a schedule text: the vault's directory settings hold the first run
// (entry 5, an automation date in UTC written as a decimal text) and a repetition
// (entry 6: 0 hourly, 1 daily, 2 weekly, 3 monthly; missing means hourly). Both are read
// once, when the scheduled service is set up, so a text that is not a number or a
// repetition outside 0-3 disables the service with one reason instead of failing at
// every look at the clock.
//
// The next run is computed step by step: the first computation starts from the first
// run (converted to local time with the zone rules of that moment), later ones from the
// previous next run. A next run that still lies ahead stays as it is; once it has passed
// it moves on one repetition, to the first time after now that the repetition allows
// (never the run that has just been due, also when now is still within its second):
//   daily    today at the run's time of day when that is not yet past, else tomorrow;
//   weekly   the next day (today included, while its time is not past) on the run's
//            weekday, at its time of day;
//   monthly  the first run's day of the month in the next month (never the current
//            one), the month's last day when it is shorter, at the run's time of day
//            (the day is always the first run's, so a run on the 31st comes back to
//            the 31st after a shorter month);
//   hourly   today at the run's time of day when that is not yet past and today is the
//            run's weekday or this is the first computation; otherwise the first time
//            after now on the run's minute and second of the hour (so a run that is
//            not on a whole minute does not slip a minute each time it is late).
// Times are local wall-clock times counted by the plain conversion (base/ScheduleSpec.h):
// no daylight-saving adjustment between two local times, as the other schedules.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/Time.h"

enum class SyncRepeat : int { Hourly = 0, Daily = 1, Weekly = 2, Monthly = 3 };

// The timing of a vault's scheduled synchronisation as its settings hold it.
struct SyncTiming {
  DATE firstRunUtc = 0;
  SyncRepeat repeat = SyncRepeat::Hourly;
};

// The directory settings' keys of the first run and of the repetition.
inline constexpr int32_t kSyncFirstRunKey = 5;
inline constexpr int32_t kSyncRepeatKey = 6;

// Reads entries 5 and 6 of the directory settings. False, with the reason, when entry 5
// is missing, is not a number (the standard conversion: leading blanks, then a decimal
// number; what follows it is not read), is not finite, or is no time between the years
// 1601 and 9999; or when entry 6 is present but not a whole number from 0 to 3.
bool gbReadSyncTiming(const std::map<int32_t, std::string>& settings, SyncTiming& timing, std::string& problem);

// The next run as the scheduled service keeps it: a 100-nanosecond count of local time
// (base/ScheduleSpec.h), and whether it has been computed once.
struct SyncNextRun {
  uint64_t count = 0;
  bool computed = false;
};

// Brings the next run up to date for the local time `now` (see above).
void gvComputeSyncNextRun(const SyncTiming& timing, SyncNextRun& next, const SYSTEMTIME& now);

// The monthly step: the day of `base` in the month after `now`'s (the last day of that
// month when it has fewer days), at `base`'s time of day.
SYSTEMTIME gstNextMonthlyRun(const SYSTEMTIME& base, const SYSTEMTIME& now);

// What the scheduler asks: brings the next run up to date for the local time of the
// platform clock (plat::clock(), which tests replace) and answers the milliseconds until
// it, 0 when it is due. A wait longer than a uint32 holds (a monthly run is up to 62 days
// away) is answered 0xFFFFFFFE, so it never wraps round into an early run; the scheduler
// asks again when that wait ends.
uint32_t guSyncTimeToDue(const SyncTiming& timing, SyncNextRun& next);
