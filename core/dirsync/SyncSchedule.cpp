#include "dirsync/SyncSchedule.h"

#include <cmath>
#include <stdexcept>

#include "base/ScheduleSpec.h"

namespace {

// Hour, minute and second as one number, for comparing times of day.
int timeOfDay(const SYSTEMTIME& t) { return t.wHour * 3600 + t.wMinute * 60 + t.wSecond; }

// `day` with the time of day of `base`; the day of the week stays the day's.
SYSTEMTIME atTimeOf(SYSTEMTIME day, const SYSTEMTIME& base) {
  day.wHour = base.wHour;
  day.wMinute = base.wMinute;
  day.wSecond = base.wSecond;
  day.wMilliseconds = base.wMilliseconds;
  return day;
}

SYSTEMTIME plusCounts(const SYSTEMTIME& t, uint64_t counts) {
  return gstCountToLocalTime(gullLocalTimeToCount(t) + counts);
}

// The day of the week filled in from the date.
SYSTEMTIME normalised(const SYSTEMTIME& t) { return gstCountToLocalTime(gullLocalTimeToCount(t)); }

// The first run as a local time: the UTC date turned into local time with today's zone
// rules; the date as it is when it is not above 0 or a conversion fails.
SYSTEMTIME firstRunLocal(DATE utc) {
  DATE date = utc;
  SYSTEMTIME u, l;
  DATE converted;
  if (utc > 0 && VariantTimeToSystemTime(utc, &u) && plat::utcToLocal(u, l) && SystemTimeToVariantTime(&l, &converted))
    date = converted;
  SYSTEMTIME base;
  if (!VariantTimeToSystemTime(date, &base)) VariantTimeToSystemTime(utc, &base);
  return normalised(base);
}

}  // namespace

bool gbReadSyncTiming(const std::map<int32_t, std::string>& settings, SyncTiming& timing, std::string& problem) {
  const auto first = settings.find(kSyncFirstRunKey);
  if (first == settings.end()) {
    problem = "The directory settings have no first run time.";
    return false;
  }
  double value;
  try {
    value = std::stod(first->second);
  } catch (const std::exception&) {
    problem = "The first run time '" + first->second + "' is not a number.";
    return false;
  }
  SYSTEMTIME t;
  if (!std::isfinite(value) || !VariantTimeToSystemTime(value, &t) || t.wYear < 1601) {
    problem = "The first run time '" + first->second + "' is not a time this server can schedule.";
    return false;
  }
  int repeat = 0;
  const auto kind = settings.find(kSyncRepeatKey);
  if (kind != settings.end()) {
    try {
      repeat = std::stoi(kind->second);
    } catch (const std::exception&) {
      repeat = -1;
    }
    if (repeat < 0 || repeat > 3) {
      problem = "The repetition '" + kind->second + "' is none of hourly (0), daily (1), weekly (2) or monthly (3).";
      return false;
    }
  }
  timing.firstRunUtc = value;
  timing.repeat = static_cast<SyncRepeat>(repeat);
  return true;
}

SYSTEMTIME gstNextMonthlyRun(const SYSTEMTIME& base, const SYSTEMTIME& now) {
  int year = now.wYear, month = now.wMonth + 1;
  if (month > 12) {
    month = 1;
    ++year;
  }
  int days = 31;
  if (month == 2)
    days = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
  else if (month == 4 || month == 6 || month == 9 || month == 11)
    days = 30;
  SYSTEMTIME run = plat::systemTimeOf(year, month, base.wDay < days ? base.wDay : days);
  return normalised(atTimeOf(run, base));
}

void gvComputeSyncNextRun(const SyncTiming& timing, SyncNextRun& next, const SYSTEMTIME& now) {
  const bool first = !next.computed;
  const SYSTEMTIME base = first ? firstRunLocal(timing.firstRunUtc) : gstCountToLocalTime(next.count);
  const SYSTEMTIME today = normalised(now);
  const uint64_t nowCount = gullLocalTimeToCount(today), baseCount = gullLocalTimeToCount(base);
  SYSTEMTIME run = base;
  if (nowCount > baseCount) {
    // Today at the run's time of day is still to come: not yet past, and another day
    // than the run just due (a run that ended within the second it started would else
    // be due again at once).
    const bool notPast = timeOfDay(today) <= timeOfDay(base) &&
                         (today.wYear != base.wYear || today.wMonth != base.wMonth || today.wDay != base.wDay);
    switch (timing.repeat) {
      case SyncRepeat::Daily:
        run = atTimeOf(notPast ? today : plusCounts(today, kCountDay), base);
        break;
      case SyncRepeat::Weekly: {
        SYSTEMTIME day = today;
        if (day.wDayOfWeek == base.wDayOfWeek && !notPast)
          day = plusCounts(today, 7 * kCountDay);
        else
          while (day.wDayOfWeek != base.wDayOfWeek) day = plusCounts(day, kCountDay);
        run = atTimeOf(day, base);
        break;
      }
      case SyncRepeat::Monthly: {
        // The day of the month is always the first run's: taken from the previous run it
        // would stay at the 28th for good after a February.
        SYSTEMTIME day = base;
        day.wDay = firstRunLocal(timing.firstRunUtc).wDay;
        run = gstNextMonthlyRun(day, today);
        break;
      }
      case SyncRepeat::Hourly:
        if ((today.wDayOfWeek == base.wDayOfWeek || first) && notPast) {
          run = atTimeOf(today, base);
        } else {
          // The first time after now on the run's minute and second of the hour: now
          // (in whole seconds) plus what is left of the hour begun at the run's.
          const uint64_t nowWhole = nowCount - today.wMilliseconds * 10000ull;
          const uint64_t baseWhole = baseCount - base.wMilliseconds * 10000ull;
          const uint64_t seconds = (nowWhole - baseWhole) / 10000000ull;
          run = gstCountToLocalTime(nowWhole + (3600 - seconds % 3600) * 10000000ull);
          run.wMilliseconds = base.wMilliseconds;
        }
        break;
    }
  }
  next.count = gullLocalTimeToCount(run);
  next.computed = true;
}

uint32_t guSyncTimeToDue(const SyncTiming& timing, SyncNextRun& next) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  gvComputeSyncNextRun(timing, next, now);
  const uint64_t nowCount = gullLocalTimeToCount(now);
  if (next.count <= nowCount) return 0;
  const uint64_t ms = (next.count - nowCount) / 10000;
  return ms >= 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
}
