// Schedule texts: three fields (minute, hour, weekday) in the manner of a crontab line
// without day of month and month, and the next local time that such a text allows.
//
// A field is a star, a star with a step ("*/20"), or a comma list of numbers, ranges
// ("8-18") and ranges with a step ("1-10/3"); after a comma a star or a star with a step
// may follow too. Minutes run 0-59, hours 0-23, weekdays 0-7 (0 and 7 are Sunday). A
// number selects bit (n mod 64) and bits beyond a field's width are dropped, so 60
// minutes or 24 hours leave that field empty. A step of 0 is refused.
//
// Schedule texts come from the registry and from vault databases that other servers
// and SQL accounts write, so a text is read with bounds: one longer than
// kMaxTextLength is refused before it is read, and the reader keeps no state per
// element of a list (no recursion), so no text can exhaust a thread's stack.
//
// Times are local wall-clock times; for comparison they become 100-nanosecond counts
// by the plain conversion (no time-zone or daylight-saving adjustment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/Time.h"

// How the scheduled services report a text that they cannot use: it does not parse, or
// it parses but allows no time at all.
class ScheduleParseError : public std::exception {
 public:
  const char* what() const noexcept override { return "Could not parse the schedule."; }
};

class ScheduleSpec {
 public:
  // The longest text that is read at all. Every minute, hour and weekday listed one by
  // one, with a blank after each comma, takes about 350 characters.
  static constexpr size_t kMaxTextLength = 1024;

  // A text as a log line shows it: as it is when short, else its first 80 characters
  // and its length.
  static std::string mzShown(const std::string& text);
  // Why an owner refuses a text it could not use, for its log line: the length when it
  // is longer than kMaxTextLength, else ScheduleParseError's text.
  static std::string mzRefusal(const std::string& text);

  // Keeps the text and parses it into the three masks. An empty text gives three empty
  // masks and true. False on any error or on anything but whitespace after the third
  // field, or when the text is longer than kMaxTextLength; the masks are then not to be
  // used. Never throws for a bad text.
  bool mbParse(const std::string& text);

  // Moves `t` (whose day of week must be right) to the next allowed minute, always
  // strictly after the minute of `t`. False, with `t` unchanged, when a mask is empty.
  bool mbAdvance(SYSTEMTIME& t) const;

  // For owners that keep a one-time start beside the schedule (`pending`, a year of 0
  // meaning none): the earlier of the advanced time and the pending start; `usedPending`
  // (may be null) tells which.
  bool mbGetNextTime(SYSTEMTIME& t, const SYSTEMTIME& pending, bool* usedPending = nullptr) const;

  const std::string& text() const { return text_; }
  uint64_t minutes() const { return minutes_; }
  uint64_t hours() const { return hours_; }
  uint64_t weekdays() const { return weekdays_; }

 private:
  std::string text_;
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t weekdays_ = 0;
};

// A minute, an hour and a day as 100-nanosecond counts.
inline constexpr uint64_t kCountMinute = 600000000ull;
inline constexpr uint64_t kCountHour = 60 * kCountMinute;
inline constexpr uint64_t kCountDay = 24 * kCountHour;

// The 100-nanosecond count of a local time by the plain conversion, and back.
uint64_t gullLocalTimeToCount(const SYSTEMTIME& t);
SYSTEMTIME gstCountToLocalTime(uint64_t count);
