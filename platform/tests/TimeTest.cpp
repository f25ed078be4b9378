#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/Time.h"
#include "platform/testing/Commands.h"

namespace {

std::string runPython(const std::string& code) { return plat::testing::pythonOutput(code); }

SYSTEMTIME st(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME t;
  t.wYear = static_cast<WORD>(y);
  t.wMonth = static_cast<WORD>(mo);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(h);
  t.wMinute = static_cast<WORD>(mi);
  t.wSecond = static_cast<WORD>(s);
  t.wMilliseconds = static_cast<WORD>(ms);
  return t;
}

// OLE dates computed independently with Python's datetime for a table of calendar times.
TEST(OleDate, AgreesWithPythonDatetime) {
  struct Case {
    int y, mo, d, h, mi, s;
  } cases[] = {{1899, 12, 30, 0, 0, 0}, {1900, 1, 1, 0, 0, 0},   {1899, 12, 29, 6, 0, 0},
               {1800, 3, 1, 18, 30, 0}, {2038, 1, 19, 3, 14, 7}, {9999, 12, 31, 23, 59, 59},
               {100, 1, 1, 0, 0, 0},    {2000, 2, 29, 12, 0, 0}, {2026, 12, 13, 13, 47, 16}};
  std::string code;
  code =
      "import datetime\n"
      "e=datetime.date(1899,12,30)\n"
      "for c in [";
  for (auto& c : cases) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d,%d,%d),", c.y, c.mo, c.d, c.h, c.mi, c.s);
    code += buf;
  }
  code +=
      "]:\n"
      " day=(datetime.date(c[0],c[1],c[2])-e).days; f=(c[3]*3600+c[4]*60+c[5])/86400\n"
      " print(repr(day+f if day>=0 else day-f))\n";
  std::string out = runPython(code);
  size_t pos = 0;
  for (auto& c : cases) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    double expect = std::strtod(out.substr(pos, nl - pos).c_str(), nullptr);
    pos = nl + 1;
    SYSTEMTIME t = st(c.y, c.mo, c.d, c.h, c.mi, c.s);
    DATE d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&t, &d)) << c.y;
    EXPECT_NEAR(d, expect, 1e-9) << c.y << "-" << c.mo << "-" << c.d;
    SYSTEMTIME back;
    ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
    EXPECT_EQ(back.wYear, t.wYear);
    EXPECT_EQ(back.wMonth, t.wMonth);
    EXPECT_EQ(back.wDay, t.wDay);
    EXPECT_EQ(back.wHour, t.wHour);
    EXPECT_EQ(back.wMinute, t.wMinute);
    EXPECT_EQ(back.wSecond, t.wSecond);
  }
}

TEST(OleDate, NegativeDateKeepsTimeOfDayForward) {
  SYSTEMTIME t;
  ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &t));
  EXPECT_EQ(t.wYear, 1899);
  EXPECT_EQ(t.wMonth, 12);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wHour, 6);
}

// Minutes added to calendar times through OLE dates, against Python's datetime plus a
// timedelta: across midnight, a month's end, a leap day, the year's end, and on both
// sides of 1899-12-30, where a date's fraction counts forward from its day.
TEST(OleDate, AddedDaysAgreeWithPythonDatetime) {
  struct Case {
    int y, mo, d, h, mi, minutes;
  } cases[] = {{2026, 12, 13, 23, 30, 60},  {2026, 1, 31, 23, 0, 120},  {2024, 2, 28, 23, 15, 60},
               {2026, 12, 31, 23, 59, 1},   {2026, 3, 5, 2, 0, 57600},  {1899, 12, 29, 23, 30, 60},
               {1899, 12, 28, 22, 0, 180},  {1899, 12, 30, 0, 30, -60}, {1899, 12, 29, 6, 0, 1440},
               {1800, 3, 1, 18, 30, -1500}, {2026, 3, 1, 0, 10, -20}};
  std::string code =
      "import datetime\n"
      "for c in [";
  for (auto& c : cases) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d,%d,%d),", c.y, c.mo, c.d, c.h, c.mi, c.minutes);
    code += buf;
  }
  code +=
      "]:\n"
      " t=datetime.datetime(c[0],c[1],c[2],c[3],c[4])+datetime.timedelta(minutes=c[5])\n"
      " print(t.strftime('%Y-%m-%d %H:%M:%S'))\n";
  const std::string out = runPython(code);
  size_t pos = 0;
  for (auto& c : cases) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string expect = out.substr(pos, nl - pos);
    pos = nl + 1;
    SYSTEMTIME t = st(c.y, c.mo, c.d, c.h, c.mi);
    DATE d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&t, &d));
    SYSTEMTIME sum;
    ASSERT_TRUE(VariantTimeToSystemTime(plat::oleDateAddDays(d, c.minutes / 1440.0), &sum));
    char got[64];
    std::snprintf(got, sizeof got, "%04d-%02d-%02d %02d:%02d:%02d", sum.wYear, sum.wMonth, sum.wDay, sum.wHour,
                  sum.wMinute, sum.wSecond);
    EXPECT_EQ(got, expect) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << " + " << c.minutes;
  }
  EXPECT_DOUBLE_EQ(plat::oleDateAddDays(-1.25, 1.0), 0.25);
  EXPECT_DOUBLE_EQ(plat::oleDateAddDays(0.25, -1.0), -1.25);
}

TEST(OleDate, OutOfRangeIsRefused) {
  SYSTEMTIME bad = st(99, 12, 31);
  DATE d;
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
  SYSTEMTIME feb30 = st(2001, 2, 29);
  EXPECT_FALSE(SystemTimeToVariantTime(&feb30, &d));
  SYSTEMTIME out;
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(NAN, &out));
}

TEST(CalendarTime, FieldsAreNarrowedIntoTheirPlaces) {
  SYSTEMTIME t = plat::systemTimeOf(2024, 2, 29, 23, 59, 58, 999);
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDayOfWeek, 0);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wHour, 23);
  EXPECT_EQ(t.wMinute, 59);
  EXPECT_EQ(t.wSecond, 58);
  EXPECT_EQ(t.wMilliseconds, 999);
  SYSTEMTIME bare = plat::systemTimeOf(1970, 1, 1);
  EXPECT_EQ(bare.wHour + bare.wMinute + bare.wSecond + bare.wMilliseconds, 0);
  EXPECT_EQ(plat::systemTimeOf(65536 + 7, 1, 1).wYear, 7);  // narrowed as a WORD is
}

// Broken-down UTC times checked against Python's datetime: week day (0 = Sunday), day of
// the year (0 = January 1) and the fields themselves.
TEST(CalendarTime, BrokenDownTimeAgreesWithPythonDatetime) {
  struct Case {
    int y, mo, d, h, mi, s;
  } cases[] = {{1899, 12, 30, 0, 0, 0}, {1969, 12, 31, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
               {2000, 2, 29, 12, 0, 0}, {2026, 12, 13, 13, 47, 16}, {9999, 12, 31, 23, 59, 59},
               {100, 1, 1, 0, 0, 0},    {1600, 12, 31, 6, 30, 0},   {2038, 1, 19, 3, 14, 8}};
  std::string code = "import datetime\nfor c in [";
  for (auto& c : cases) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%d,%d,%d,%d,%d,%d),", c.y, c.mo, c.d, c.h, c.mi, c.s);
    code += buf;
  }
  code +=
      "]:\n"
      " t=datetime.datetime(*c).timetuple()\n"
      " print(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (t.tm_wday+1)%7, t.tm_yday-1)\n";
  const std::string out = runPython(code);
  std::string got;
  for (auto& c : cases) {
    std::tm tm{};
    ASSERT_TRUE(plat::systemTimeToTm(st(c.y, c.mo, c.d, c.h, c.mi, c.s), tm)) << c.y;
    char line[128];
    std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday);
    got += line;
    EXPECT_EQ(tm.tm_isdst, 0);
  }
  EXPECT_EQ(got, out);
}

TEST(CalendarTime, BrokenDownTimeOfAKnownDateAndInvalidOnes) {
  std::tm tm{};
  ASSERT_TRUE(plat::systemTimeToTm(st(2026, 12, 13, 13, 47, 16), tm));
  EXPECT_EQ(tm.tm_wday, 0);  // a Sunday
  EXPECT_EQ(tm.tm_yday, 346);
  char text[64];
  ASSERT_GT(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a", &tm), 0u);
  EXPECT_STREQ(text, "2026-12-13 13:47:16 Sun");
  EXPECT_FALSE(plat::systemTimeToTm(st(2001, 2, 29), tm));
  EXPECT_FALSE(plat::systemTimeToTm(st(2001, 13, 1), tm));
  EXPECT_FALSE(plat::systemTimeToTm(st(2001, 1, 1, 24), tm));
}

TEST(FileTime, KnownValuesAndRoundTrip) {
  // 1970-01-01 is 116444736000000000 intervals after 1601-01-01.
  SYSTEMTIME epoch = st(1970, 1, 1);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
  EXPECT_EQ(plat::fileTimeToU64(ft), 116444736000000000ull);
  EXPECT_EQ(plat::unixNsToFileTime(0), 116444736000000000ull);

  SYSTEMTIME t = st(2024, 2, 29, 23, 59, 58, 999), back;
  ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wMilliseconds, 999);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday

  SYSTEMTIME before1601 = st(1600, 12, 31);
  EXPECT_FALSE(SystemTimeToFileTime(&before1601, &ft));
}

TEST(FileTime, LocalConversionFollowsTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  SYSTEMTIME summer = st(2026, 7, 1, 12, 0, 0), local;
  ASSERT_TRUE(plat::utcToLocal(summer, local));
  EXPECT_EQ(local.wHour, 14);
  FILETIME u, l, u2;
  ASSERT_TRUE(SystemTimeToFileTime(&summer, &u));
  ASSERT_TRUE(FileTimeToLocalFileTime(&u, &l));
  EXPECT_EQ(plat::fileTimeToU64(l) - plat::fileTimeToU64(u), 2ull * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&l, &u2));
  EXPECT_EQ(CompareFileTime(&u, &u2), 0);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
