// The settings backup's record against an independent encoder: Python's struct module
// lays out each case from its fields, and our bytes must equal its bytes.
#include <gtest/gtest.h>

#include <string>

#include "BackupSettingsRecord.h"
#include "platform/testing/PythonBytes.h"

namespace {

using plat::testing::pythonBytes;

std::string pyTime(const SYSTEMTIME& t) {
  return "struct.pack('<8H'," + std::to_string(t.wYear) + "," + std::to_string(t.wMonth) + "," +
         std::to_string(t.wDayOfWeek) + "," + std::to_string(t.wDay) + "," + std::to_string(t.wHour) + "," +
         std::to_string(t.wMinute) + "," + std::to_string(t.wSecond) + "," + std::to_string(t.wMilliseconds) + ")";
}

// The record as Python lays it out; the folder as a Python text literal.
std::string pyRecord(const BackupSettingsRecord& r, const std::string& pyFolder) {
  std::string days;
  for (uint8_t d : r.weekdays) days += std::to_string(d) + ",";
  return "struct.pack('<IBB'," + std::to_string(r.mode) + "," + std::to_string(r.allVaults) + ",0) + " + pyFolder +
         ".encode('utf-16-le')[:518].ljust(520, b'\\0') + " + pyTime(r.start) + " + b'\\0\\0' + struct.pack('<Ii'," +
         std::to_string(r.kind) + "," + std::to_string(r.everyN) + ") + bytes([" + days + "]) + b'\\0' + " +
         "struct.pack('<iBB'," + std::to_string(r.dayOrOrdinal) + "," + std::to_string(r.byWeekday) + ",0) + " +
         pyTime(r.end) + " + bytes([" + std::to_string(r.endInForce) + "," + std::to_string(r.onceADay) + "]) + " +
         pyTime(r.first) + " + " + pyTime(r.last) + " + struct.pack('<i'," + std::to_string(r.everyHours) + ")";
}

struct Case {
  const char* name;
  std::string folder, pyFolder;
  void (*shape)(BackupSettingsRecord&);
};

TEST(BackupSettingsRecord, BytesEqualPythonStructEncoding) {
  const Case cases[] = {
      {"defaults", "", "''", [](BackupSettingsRecord&) {}},
      {"weekly Mon/Fri 02:00", "/var/backups/corvane", "'/var/backups/corvane'",
       [](BackupSettingsRecord& r) {
         r.kind = 1;
         r.weekdays = {0, 1, 0, 0, 0, 1, 0};
         r.first.wHour = 2;
       }},
      {"2nd Saturday of every month",
       "/srv/b\xc3\xa4"
       "ckup",
       "'/srv/b\\u00e4ckup'",
       [](BackupSettingsRecord& r) {
         r.kind = 2;
         r.byWeekday = true;
         r.dayOrOrdinal = 2;
         r.weekdays = {0, 0, 0, 0, 0, 0, 1};
         r.first.wHour = 2;
       }},
      {"one time", "/b", "'/b'",
       [](BackupSettingsRecord& r) {
         r.mode = 2;
         r.allVaults = false;
         r.start = SYSTEMTIME{2026, 12, 2, 15, 0, 0, 0, 0};
       }},
      {"every 3 hours in a window, ended", "/b", "'/b'",
       [](BackupSettingsRecord& r) {
         r.mode = 3;
         r.everyN = 366;
         r.onceADay = false;
         r.first.wHour = 8;
         r.last = SYSTEMTIME{1980, 1, 2, 1, 17, 30, 0, 0};
         r.everyHours = 3;
         r.endInForce = true;
       }},
      {"folder of 300 characters, cut to 259", std::string(300, 'x'), "('x' * 300)", [](BackupSettingsRecord&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupSettingsRecord r = BackupSettingsRecord::defaults(SYSTEMTIME{2026, 12, 1, 14, 21, 10, 5, 7});
    r.folder = c.folder;
    c.shape(r);
    const auto ours = r.toBytes();
    const plat::testing::Bytes golden = pythonBytes(pyRecord(r, c.pyFolder));
    ASSERT_EQ(golden.size(), 620u);
    EXPECT_EQ(plat::testing::hex(ours.data(), ours.size()), plat::testing::hex(golden));
    // And Python's bytes read back as the same fields.
    const BackupSettingsRecord back = BackupSettingsRecord::fromBytes(golden.data(), golden.size(), {});
    EXPECT_EQ(back, r);
  }
}

TEST(BackupSettingsRecord, DefaultsStartTodayAtMidnightForOneYear) {
  const BackupSettingsRecord r = BackupSettingsRecord::defaults(SYSTEMTIME{2026, 12, 1, 14, 21, 10, 5, 7});
  EXPECT_EQ(r.mode, 3u);
  EXPECT_TRUE(r.allVaults);
  EXPECT_EQ(r.start.wYear, 2026);
  EXPECT_EQ(r.start.wHour, 0);
  EXPECT_EQ(r.end.wYear, 2027);
  EXPECT_EQ(r.weekdays[0], 1);
}

}  // namespace
