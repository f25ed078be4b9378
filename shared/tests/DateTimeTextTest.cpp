// The date texts: every form (the 26 numbered ones and the catch-all) in every time mode
// against python3's datetime, which writes the same dates from its own calendar; and
// the reading of form 121.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DateTimeText.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

// python3 writes, for each date, form and mode, one line "form mode text". Its table is
// written from the forms' descriptions, not from our code.
const char* kReference = R"PY(
import datetime, sys
def h12(h): return h - 12 if h > 12 else h
def ap(h): return "PM" if h > 12 else "AM"
FORMS = {
  0: lambda d: "%s %02d %04d %02d:%02d %s" % (d.strftime("%b"), d.day, d.year, h12(d.hour), d.minute, ap(d.hour)),
  1: lambda d: d.strftime("%m/%d/%y"), 2: lambda d: d.strftime("%y.%m.%d"), 3: lambda d: d.strftime("%d/%m/%y"),
  4: lambda d: d.strftime("%d.%m.%y"), 5: lambda d: d.strftime("%d-%m-%y"), 6: lambda d: d.strftime("%d %b %y"),
  7: lambda d: d.strftime("%b %d, %y"), 10: lambda d: d.strftime("%m-%d-%y"), 11: lambda d: d.strftime("%y/%m/%d"),
  12: lambda d: d.strftime("%y%m%d"), 101: lambda d: d.strftime("%m/%d/%Y"), 102: lambda d: d.strftime("%Y.%m.%d"),
  103: lambda d: d.strftime("%d/%m/%Y"), 104: lambda d: d.strftime("%d.%m.%Y"), 105: lambda d: d.strftime("%d-%m-%Y"),
  106: lambda d: d.strftime("%d %b %Y"), 107: lambda d: d.strftime("%b %d, %Y"),
  109: lambda d: "%s %02d %04d %02d:%02d:%02d:000 %s" % (d.strftime("%b"), d.day, d.year, h12(d.hour), d.minute,
                                                         d.second, ap(d.hour)),
  110: lambda d: d.strftime("%m-%d-%Y"), 111: lambda d: d.strftime("%Y/%m/%d"), 112: lambda d: d.strftime("%Y%m%d"),
  113: lambda d: d.strftime("%d %B %Y %H:%M:%S:000"), 120: lambda d: d.strftime("%Y-%m-%d"),
  121: lambda d: d.strftime("%Y-%m-%d %H:%M:%S.000"),
}
FORMS[100] = FORMS[0]
DATE_ONLY = {0: "%b %d %Y", 100: "%b %d %Y", 109: "%b %d %Y", 113: "%d %B %Y", 121: "%Y-%m-%d"}
for stamp in sys.argv[1:]:
  d = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
  for form in sorted(FORMS) + [50]:
    for mode in (0, 1, 2, 3):
      if form == 50:
        text = FORMS[113](d)
      elif form in DATE_ONLY:
        text = d.strftime(DATE_ONLY[form]) if mode == 2 else FORMS[form](d)
      else:
        text = FORMS[form](d) + {1: d.strftime(" %H:%M:%S"), 3: d.strftime(" %H:%M")}.get(mode, "")
      print(form, mode, text)
)PY";

// EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value. A
// failed conversion is therefore recorded, but the test goes on with the date as it is.
DATE oleDate(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME t = plat::systemTimeOf(y, mo, d, h, mi, s);
  DATE date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&t, &date));
  return date;
}

}  // namespace

TEST(DateTimeText, EveryFormInEveryModeAsPythonWritesIt) {
  plat::testing::TempDir dir;
  const std::string script = dir.path() + "/forms.py";
  ASSERT_TRUE(plat::testing::writeWhole(script, kReference));
  struct Moment {
    int y, mo, d, h, mi, s;
  };
  // The times sit around the 12-hour rule of the reference, which writes PM only from hour 13:
  // 00:30 gives "00:30 AM", 12:30 gives "12:30 AM" and 13:30 gives "01:30 PM". Changing that rule
  // on one side alone breaks these rows.
  const std::vector<Moment> moments = {
      {2024, 3, 15, 14, 5, 9}, {2009, 1, 5, 0, 30, 0}, {2024, 12, 1, 12, 30, 45}, {1999, 7, 4, 13, 30, 59}};
  // 50 is no numbered form and stands for the catch-all, which the reference writes like 113 in
  // each mode, even the one that drops the time elsewhere.
  const std::vector<uint32_t> forms = {0,   1,   2,   3,   4,   5,   6,   7,   10,  11,  12,  100, 101, 102,
                                       103, 104, 105, 106, 107, 109, 110, 111, 112, 113, 120, 121, 50};
  ASSERT_EQ(forms.size(), 27u);
  for (const Moment& m : moments) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", m.y, m.mo, m.d, m.h, m.mi, m.s);
    SCOPED_TRACE(stamp);
    // The stamp contains a blank, so it needs quoting to reach the script as one argument.
    std::istringstream reference(plat::testing::outputOf("python3 " + plat::testing::shellQuoted(script) + " " +
                                                         plat::testing::shellQuoted(stamp)));
    const DATE date = oleDate(m.y, m.mo, m.d, m.h, m.mi, m.s);
    int lines = 0;
    for (std::string line; std::getline(reference, line); ++lines) {
      std::istringstream fields(line);
      uint32_t form = 0;
      // Modes 1 and 3 add the time, with or without seconds, to forms that lack one: form 112 goes
      // from "20240315" to "20240315 14:05:09" or "20240315 14:05". Mode 2 strips the time from
      // forms that have one, except the catch-all.
      int32_t mode = 0;
      fields >> form >> mode;
      std::string expected;
      std::getline(fields, expected);
      // Only the one separating blank is removed. The rest is compared as it stands, since the
      // texts contain blanks themselves and >> would stop at the first.
      expected.erase(0, 1);
      std::string ours = "before";
      ASSERT_TRUE(gsFormatDateTime(ours, date, form, mode));
      EXPECT_EQ(ours, expected) << "form " << form << " mode " << mode;
    }
    // 27 forms in 4 modes make 108 lines. Without this count a script that printed nothing would
    // skip the loop and pass.
    EXPECT_EQ(lines, 27 * 4);
  }
}

TEST(DateTimeText, ZeroDateAndDatesOutOfRange) {
  std::string text = "kept";
  EXPECT_FALSE(gsFormatDateTime(text, 0.0, 121, 0));
  EXPECT_EQ(text, "kept");
  // A date beyond the calendar still reports success, with each number as -1 and the month name
  // empty. That explains the two blanks after the day in form 113 and the leading blank in form 0.
  // The zero date above is refused instead, and the text stays unchanged.
  ASSERT_TRUE(gsFormatDateTime(text, 1e9, 113, 0));
  EXPECT_EQ(text, "-1  -001 -1:-1:-1:000");
  ASSERT_TRUE(gsFormatDateTime(text, 1e9, 0, 0));
  EXPECT_EQ(text, " -1 -001 -1:-1 AM");
}

TEST(DateTimeText, Form121ReadsBackExactlyWhatItWrites) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Accepted are only real dates in the exact form with zero milliseconds. 2000 is a leap year and
  // 2023 is not, so only the first has a 29 February. A blank in front, a "T" in the middle or
  // text after the end is refused.
  const std::vector<Case> cases = {
      {"2024-03-15 14:05:09.000", true},   {"2000-02-29 23:59:59.000", true},       {"2023-02-29 00:00:00.000", false},
      {"2024-04-31 00:00:00.000", false},  {"2024-03-15 24:00:00.000", false},      {"2024-03-15 14:60:00.000", false},
      {"2024-03-15 14:05:09.001", false},  {"2024-03-15 14:05:09", false},          {"2024-03-15T14:05:09.000", false},
      {" 2024-03-15 14:05:09.000", false}, {"2024-03-15 14:05:09.000'; --", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DATE date = -1;
    EXPECT_EQ(gbParseDateTime121(c.text, date), c.reads);
    if (!c.reads) continue;
    std::string back;
    // A second has no exact value as a fraction of a day, so writing the date back shows that
    // 23:59:59 survives the conversion without slipping to a neighbouring second.
    ASSERT_TRUE(gsFormatDateTime(back, date, 121, 0));
    EXPECT_EQ(back, c.text);
  }
}
