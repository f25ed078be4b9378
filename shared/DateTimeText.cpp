/*
 * Turns automation dates into numbered text forms and reads one of those forms back. Writing first
 * splits the date into calendar fields, then picks a printf-style pattern by form number, and
 * finally adds a time suffix where the form has none of its own. Reading works the other way: it
 * checks the text's shape, extracts the numbers, converts them, and converts the result back to
 * prove that the time exists. Both directions hand over their result only on success, so a
 * caller's variable keeps its old value after a false return.
 */
#include "DateTimeText.h"

#include <cstdio>

namespace {

const char* const kLong[12] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The defaults are what gets printed when the date cannot be converted; the texts are empty
// strings rather than null because they go straight to %s.
struct Fields {
  int yyyy = -1, yy = -1, mm = -1, dd = -1, hh = -1, h12 = -1, mi = -1, ss = -1;
  const char* mon = "";
  const char* month = "";
  const char* ap = "AM";
};

Fields fieldsOf(DATE date) {
  Fields f;
  SYSTEMTIME t;
  if (!VariantTimeToSystemTime(date, &t)) return f;
  f.yyyy = t.wYear;
  // 2005 gives 5, which the %02d patterns print as "05".
  f.yy = t.wYear % 100;
  f.mm = t.wMonth;
  f.dd = t.wDay;
  f.hh = t.wHour;
  f.h12 = t.wHour > 12 ? t.wHour - 12 : t.wHour;
  f.mi = t.wMinute;
  f.ss = t.wSecond;
  // Month numbers start at 1 and the tables at 0, so this check keeps the index within 0 to 11.
  if (t.wMonth >= 1 && t.wMonth <= 12) {
    f.mon = kShort[t.wMonth - 1];
    f.month = kLong[t.wMonth - 1];
  }
  f.ap = t.wHour > 12 ? "PM" : "AM";
  return f;
}

// The pattern and its arguments must be matched by hand, an int for each %d and a C string for
// each %s. Text beyond 127 characters would be cut off.
template <class... A>
std::string format(const char* pattern, A... args) {
  char out[128];
  std::snprintf(out, sizeof out, pattern, args...);
  return out;
}

}  // namespace

bool gsFormatDateTime(std::string& target, DATE date, uint32_t form, int32_t timeMode) {
  if (date == 0.0) return false;
  const Fields f = fieldsOf(date);
  const bool dateOnly = timeMode == 2;
  // Set by forms that carry their own time, so that modes 1 and 3 do not append a second one after
  // the switch.
  bool hasTime = false;
  std::string text;
  switch (form) {
    case 0:
    case 100:
      hasTime = true;
      text = dateOnly ? format("%s %02d %04d", f.mon, f.dd, f.yyyy)
                      : format("%s %02d %04d %02d:%02d %s", f.mon, f.dd, f.yyyy, f.h12, f.mi, f.ap);
      break;
    case 1:
      text = format("%02d/%02d/%02d", f.mm, f.dd, f.yy);
      break;
    case 2:
      text = format("%02d.%02d.%02d", f.yy, f.mm, f.dd);
      break;
    case 3:
      text = format("%02d/%02d/%02d", f.dd, f.mm, f.yy);
      break;
    case 4:
      text = format("%02d.%02d.%02d", f.dd, f.mm, f.yy);
      break;
    case 5:
      text = format("%02d-%02d-%02d", f.dd, f.mm, f.yy);
      break;
    case 6:
      text = format("%02d %s %02d", f.dd, f.mon, f.yy);
      break;
    case 7:
      text = format("%s %02d, %02d", f.mon, f.dd, f.yy);
      break;
    case 10:
      text = format("%02d-%02d-%02d", f.mm, f.dd, f.yy);
      break;
    case 11:
      text = format("%02d/%02d/%02d", f.yy, f.mm, f.dd);
      break;
    case 12:
      text = format("%02d%02d%02d", f.yy, f.mm, f.dd);
      break;
    case 101:
      text = format("%02d/%02d/%04d", f.mm, f.dd, f.yyyy);
      break;
    case 102:
      text = format("%04d.%02d.%02d", f.yyyy, f.mm, f.dd);
      break;
    case 103:
      text = format("%02d/%02d/%04d", f.dd, f.mm, f.yyyy);
      break;
    case 104:
      text = format("%02d.%02d.%04d", f.dd, f.mm, f.yyyy);
      break;
    case 105:
      text = format("%02d-%02d-%04d", f.dd, f.mm, f.yyyy);
      break;
    case 106:
      text = format("%02d %s %04d", f.dd, f.mon, f.yyyy);
      break;
    case 107:
      text = format("%s %02d, %04d", f.mon, f.dd, f.yyyy);
      break;
    case 109:
      hasTime = true;
      text = dateOnly ? format("%s %02d %04d", f.mon, f.dd, f.yyyy)
                      : format("%s %02d %04d %02d:%02d:%02d:000 %s", f.mon, f.dd, f.yyyy, f.h12, f.mi, f.ss, f.ap);
      break;
    case 110:
      text = format("%02d-%02d-%04d", f.mm, f.dd, f.yyyy);
      break;
    case 111:
      text = format("%04d/%02d/%02d", f.yyyy, f.mm, f.dd);
      break;
    case 112:
      text = format("%04d%02d%02d", f.yyyy, f.mm, f.dd);
      break;
    case 113:
      hasTime = true;
      text = dateOnly ? format("%02d %s %04d", f.dd, f.month, f.yyyy)
                      : format("%02d %s %04d %02d:%02d:%02d:000", f.dd, f.month, f.yyyy, f.hh, f.mi, f.ss);
      break;
    case 120:
      text = format("%04d-%02d-%02d", f.yyyy, f.mm, f.dd);
      break;
    case 121:
      hasTime = true;
      // The milliseconds are a literal ".000", which is what gbParseDateTime121 requires; the
      // date-only text has 10 characters and is refused there.
      text = dateOnly ? format("%04d-%02d-%02d", f.yyyy, f.mm, f.dd)
                      : format("%04d-%02d-%02d %02d:%02d:%02d.000", f.yyyy, f.mm, f.dd, f.hh, f.mi, f.ss);
      break;
    default:
      // Time mode 2 has no effect here, unlike in form 113.
      hasTime = true;
      text = format("%02d %s %04d %02d:%02d:%02d:000", f.dd, f.month, f.yyyy, f.hh, f.mi, f.ss);
      break;
  }
  if (!hasTime) {
    // Form 112 at 14:05:09 on 7 March 2024 gives "20240307 14:05:09" with mode 1 and "20240307
    // 14:05" with mode 3.
    if (timeMode == 1) text += format(" %02d:%02d:%02d", f.hh, f.mi, f.ss);
    if (timeMode == 3) text += format(" %02d:%02d", f.hh, f.mi);
  }
  target = std::move(text);
  return true;
}

bool gbParseDateTime121(std::string_view text, DATE& date) {
  // yyyy-mm-dd hh:mi:ss.000
  static constexpr std::string_view shape = "0000-00-00 00:00:00.000";
  // The equal length makes every index used below valid.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '0' in the shape stands for any digit; every other character must match exactly.
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  // Does no checking of its own, so it may run only after the shape loop has proved these
  // positions to be digits. For "2024-03-07 14:05:09.000", number(5, 2) gives 3.
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  // Milliseconds are not passed on to the conversion, so a value other than 000 is refused rather
  // than silently lost.
  if (number(20, 3) != 0) return false;
  const SYSTEMTIME t =
      plat::systemTimeOf(number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2));
  DATE d = 0;
  if (!SystemTimeToVariantTime(&t, &d)) return false;
  // Only a calendar time that exists (no 31 April, no hour 24) reads back as itself.
  SYSTEMTIME back;
  if (!VariantTimeToSystemTime(d, &back) || back.wYear != t.wYear || back.wMonth != t.wMonth || back.wDay != t.wDay ||
      back.wHour != t.wHour || back.wMinute != t.wMinute || back.wSecond != t.wSecond)
    return false;
  date = d;
  return true;
}
