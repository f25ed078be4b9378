// Fuzz target of the schedule-text parser: any bytes as a schedule text. Parsing never
// throws and never parses a text longer than the bound (the long-list seed is such a
// comma list, which must not exhaust the stack either); a text that parses either allows no time (the advance refuses
// and leaves the time alone) or gives, from a fixed start, a time strictly later and at most a week and a day ahead, on
// an allowed minute, hour and weekday.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/ScheduleSpec.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ScheduleSpecFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ScheduleSpec schedule;
  const bool parsed = schedule.mbParse(text);
  if (parsed && text.size() > ScheduleSpec::kMaxTextLength) fault("a text longer than the bound parsed");
  if (!parsed) return 0;
  SYSTEMTIME start;
  start.wYear = 2026;
  start.wMonth = 12;
  start.wDay = 12;
  start.wHour = static_cast<WORD>(size % 24);
  start.wMinute = static_cast<WORD>(size % 60);
  start = gstCountToLocalTime(gullLocalTimeToCount(start));
  SYSTEMTIME t = start;
  const bool empty = schedule.minutes() == 0 || schedule.hours() == 0 || schedule.weekdays() == 0;
  if (!schedule.mbAdvance(t)) {
    if (!empty) fault("a schedule with times refused to advance");
    if (gullLocalTimeToCount(t) != gullLocalTimeToCount(start)) fault("a refused advance changed the time");
    return 0;
  }
  if (empty) fault("a schedule without times advanced");
  const uint64_t from = gullLocalTimeToCount(start), to = gullLocalTimeToCount(t);
  if (to <= from || to - from > 8ull * 864000000000ull) fault("the next time is not within the next eight days");
  if (!(schedule.minutes() >> t.wMinute & 1) || !(schedule.hours() >> t.wHour & 1) ||
      !(schedule.weekdays() >> t.wDayOfWeek & 1))
    fault("the next time is not an allowed one");
  return 0;
}
