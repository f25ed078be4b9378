/*
 * Turns a schedule text into three bit masks and steps a local time to the next minute they allow.
 * mbParse reads the three fields in order with one FieldReader and cuts each mask to its field's
 * width. mbAdvance works on the masks alone, and mbGetNextTime sets its result against a one-time
 * start.
 */
#include "base/ScheduleSpec.h"

#include <cctype>

namespace {

struct ParseFailure {};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

class FieldReader {
 public:
  explicit FieldReader(const std::string& text) : s_(text) {}

  // At most nine digits; a tenth stays in the text.
  uint64_t readNumber() {
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) throw ParseFailure{};
    uint64_t n = 0;
    for (int digits = 0; digits < 9 && pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])); ++digits)
      n = n * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
    return n;
  }

  // One field: its comma list is read element by element in this loop (never by a call
  // per element, so that no text can make the reader's stack grow with its length).
  uint64_t readField() {
    uint64_t mask = 0;
    for (;;) {
      skipSpace();
      if (peek() == '*') {
        ++pos_;
        // A plain star sets all 64 bits and ends the field, so in "*,5" the comma is read as the
        // start of the next field and fails.
        if (peek() != '/') return ~uint64_t{0};
        ++pos_;
        const uint64_t step = readNumber();
        if (step == 0) throw ParseFailure{};
        for (uint64_t v = 0; v <= 64; v += step) mask |= bit(v);
        return mask;
      }
      const uint64_t a = readNumber();
      const char next = peek();
      if (next == '\0' || next == ' ') return mask | bit(a);
      if (next == ',') {
        ++pos_;
        mask |= bit(a);
        continue;
      }
      if (next != '-') throw ParseFailure{};
      ++pos_;
      const uint64_t b = readNumber();
      uint64_t step = 1;
      if (peek() == '/') {
        ++pos_;
        step = readNumber();
        if (step == 0) throw ParseFailure{};
      }
      // After 64 values every bit the range can reach has been visited.
      uint64_t visited = 0;
      // "1-10/3" sets 1, 4, 7 and 10. A range that starts above its end, such as "22-6", sets
      // nothing.
      for (uint64_t v = a; v <= b && visited < 64; v += step, ++visited) mask |= bit(v);
      if (peek() != ',') return mask;
      ++pos_;
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }

 private:
  // The remainder keeps the shift below 64; a shift by the full width would be undefined.
  static uint64_t bit(uint64_t n) { return uint64_t{1} << (n % 64); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // Only a reference, so the text must outlive the reader; mbParse passes its own member text_.
  const std::string& s_;
  size_t pos_ = 0;
};

int lowestBit(uint64_t mask) {
  for (int i = 0; i < 64; ++i)
    if (mask & (uint64_t{1} << i)) return i;
  return -1;
}

// The smallest set bit above `after` among bits 0..limit, or -1.
int nextBit(uint64_t mask, int after, int limit) {
  for (int i = after + 1; i <= limit; ++i)
    if (mask & (uint64_t{1} << i)) return i;
  return -1;
}

constexpr uint64_t kDay = kCountDay;

}  // namespace

uint64_t gullLocalTimeToCount(const SYSTEMTIME& t) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&t, &ft)) return 0;
  return plat::fileTimeToU64(ft);
}

SYSTEMTIME gstCountToLocalTime(uint64_t count) {
  FILETIME ft = plat::u64ToFileTime(count);
  SYSTEMTIME t;
  FileTimeToSystemTime(&ft, &t);
  return t;
}

std::string ScheduleSpec::mzShown(const std::string& text) {
  constexpr size_t kShown = 80;
  if (text.size() <= kShown) return text;
  size_t cut = kShown;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string ScheduleSpec::mzRefusal(const std::string& text) {
  if (text.size() > kMaxTextLength)
    return "The text is " + std::to_string(text.size()) + " characters long; a schedule text may have at most " +
           std::to_string(kMaxTextLength) + ".";
  return ScheduleParseError().what();
}

bool ScheduleSpec::mbParse(const std::string& text) {
  text_ = text;
  minutes_ = hours_ = weekdays_ = 0;
  if (text.empty()) return true;
  if (text.size() > kMaxTextLength) return false;
  try {
    FieldReader r(text_);
    const uint64_t m = r.readField() & ((uint64_t{1} << 60) - 1);
    const uint64_t h = r.readField() & ((uint64_t{1} << 24) - 1);
    uint64_t d = r.readField() & 0xFF;
    // Sunday as 7 also needs bit 0, because wDayOfWeek is 0 on a Sunday.
    if (d & 0x80) d |= 1;
    r.skipSpace();
    // Stored only once all three fields are read, so a ParseFailure leaves the masks at 0; text
    // left over after the third field still returns false with them set.
    minutes_ = m;
    hours_ = h;
    weekdays_ = d;
    return r.atEnd();
  } catch (const ParseFailure&) {
    return false;
  }
}

bool ScheduleSpec::mbAdvance(SYSTEMTIME& t) const {
  if (minutes_ == 0 || hours_ == 0 || weekdays_ == 0) return false;
  t.wSecond = 0;
  t.wMilliseconds = 0;
  bool minuteDone = false, hourDone = false;
  if (!(weekdays_ & (uint64_t{1} << t.wDayOfWeek))) {
    // On a day that is not allowed, the rest of that day is skipped: the search goes straight to
    // the next allowed day at the lowest hour and minute.
    minuteDone = hourDone = true;
  } else if (!(hours_ & (uint64_t{1} << t.wHour))) {
    minuteDone = true;
  }
  if (!minuteDone) {
    const int m = nextBit(minutes_, t.wMinute, 59);
    if (m >= 0) {
      t.wMinute = static_cast<WORD>(m);
      return true;
    }
  }
  // No minute is left in this hour, so the minute restarts at the lowest one. With "0,30 8 1-5",
  // Friday 08:30 finds no later minute, hour or weekday; days becomes 1 + 7 - 5 = 3, which gives
  // Monday 08:00.
  t.wMinute = static_cast<WORD>(lowestBit(minutes_));
  if (!hourDone) {
    const int h = nextBit(hours_, t.wHour, 23);
    if (h >= 0) {
      t.wHour = static_cast<WORD>(h);
      return true;
    }
  }
  t.wHour = static_cast<WORD>(lowestBit(hours_));
  const int w = t.wDayOfWeek;
  int d = nextBit(weekdays_, w, 7);
  int days;
  if (d >= 0) {
    days = d - w;
  } else {
    days = lowestBit(weekdays_) + 7 - w;
  }
  // Going through the count carries the date over month and year ends and sets wDayOfWeek anew for
  // the next call.
  t = gstCountToLocalTime(gullLocalTimeToCount(t) + static_cast<uint64_t>(days) * kDay);
  return true;
}

bool ScheduleSpec::mbGetNextTime(SYSTEMTIME& t, const SYSTEMTIME& pending, bool* usedPending) const {
  const bool advanced = mbAdvance(t);
  // On a tie the schedule's own time is taken and `usedPending` is false.
  const bool earlier = pending.wYear != 0 && (!advanced || gullLocalTimeToCount(pending) < gullLocalTimeToCount(t));
  if (usedPending) *usedPending = earlier;
  if (earlier) {
    t = pending;
    return true;
  }
  return advanced;
}
