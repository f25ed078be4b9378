/*
 * Pins the exact output of the event formatting helpers: the binary data block, the console header
 * line and the category names. The block is a little-endian result code, a little-endian byte
 * length, then the source text in UTF-16LE.
 */
#include "EventData.h"

#include <gtest/gtest.h>

TEST(EventData, ANullSourceGivesEightBytesWithALengthOfZero) {
  std::vector<uint8_t> d = gvBuildEventData(static_cast<HRESULT>(0x80004005u), "");
  EXPECT_EQ(d, (std::vector<uint8_t>{0x05, 0x40, 0x00, 0x80, 0, 0, 0, 0}));
}

TEST(EventData, TheSourceFollowsInUtf16WithItsByteLength) {
  // "A", "é" (one unit), "€" (one unit), "𝄞" (two units): 5 units, 10 bytes.
  std::vector<uint8_t> d = gvBuildEventData(0x12345678, "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
  // The length counts bytes, not characters or units. U+1D11E less 0x10000 is 0xD11E, which splits
  // into the surrogates 0xD834 and 0xDD1E, stored low byte first.
  std::vector<uint8_t> want{0x78, 0x56, 0x34, 0x12, 10, 0, 0, 0, 'A', 0, 0xE9, 0, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD};
  EXPECT_EQ(d, want);
}

TEST(EventData, ConsoleHeaderLine) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 7;
  EXPECT_EQ(gzConsoleHeader(t, 0, "MainClass::mhStartup"), "2026-01-02 13:45:07 [0x0] (MainClass::mhStartup)");
  EXPECT_EQ(gzConsoleHeader(t, static_cast<HRESULT>(0x8007007Eu), ""), "2026-01-02 13:45:07 [0x8007007E]");
  t.tm_year = 2009 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 0;
  EXPECT_EQ(gzConsoleHeader(t, 0xABC, "x"), "2009-12-31 00:45:07 [0xABC] (x)");
}

TEST(EventData, CategoryNames) {
  EXPECT_STREQ(gzCategoryName(0), "");
  EXPECT_STREQ(gzCategoryName(1), "Startup");
  EXPECT_STREQ(gzCategoryName(2), "Shutdown");
  EXPECT_STREQ(gzCategoryName(9), "Server control");
  EXPECT_STREQ(gzCategoryName(11), "Active directory sync");
  EXPECT_STREQ(gzCategoryName(12), "");
}
