// The settings backup's record: the REG_BINARY value "Settings" under the server key's
// "BackupSettings", 620 bytes, which the server's backup thread (backup/CVBackupSettings)
// and the configuration program's backup dialogs both read and write. One layout, kept
// here once, so that the two can never disagree.
//
// Little-endian; a SYSTEMTIME is eight 16-bit fields (year, month, weekday, day, hour,
// minute, second, milliseconds):
//   0 u32 mode: 0 none, 1 once when the server starts, 2 once at the start time,
//     3 recurring          4 u8 all vaults         6 UTF-16[260] backup folder
//   526 SYSTEMTIME start   544 u32 recurrence: 0 daily, 1 weekly, 2 monthly
//   548 i32 every N days, weeks or months           552 u8[7] weekday flags (Sunday 0)
//   560 i32 day of the month, or the week ordinal (1-4) when monthly by weekday
//   564 u8 monthly by weekday                       566 SYSTEMTIME end date
//   582 u8 end date in force   583 u8 once a day (else every N hours)
//   584 SYSTEMTIME first time of day   600 SYSTEMTIME last time of day
//   616 i32 every N hours
// The padding bytes (5, 542-543, 559, 565) are written as zero and never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Time.h"

namespace backup_record {

inline constexpr size_t kSize = 620;
inline constexpr size_t kMode = 0, kAllVaults = 4, kFolder = 6, kFolderUnits = 260, kStart = 526, kKind = 544,
                        kEveryN = 548, kWeekdays = 552, kDayOrOrdinal = 560, kByWeekday = 564, kEnd = 566,
                        kEndInForce = 582, kOnceADay = 583, kFirst = 584, kLast = 600, kEveryHours = 616;

SYSTEMTIME loadTime(const uint8_t* p);
void storeTime(uint8_t* p, const SYSTEMTIME& t);

}  // namespace backup_record

// The record's fields by name.
struct BackupSettingsRecord {
  uint32_t mode = 3;
  bool allVaults = true;
  std::string folder;  // UTF-8; at most 259 UTF-16 units are stored
  SYSTEMTIME start{};
  uint32_t kind = 0;
  int32_t everyN = 1;
  std::array<uint8_t, 7> weekdays{1, 0, 0, 0, 0, 0, 0};
  int32_t dayOrOrdinal = 1;
  bool byWeekday = false;
  SYSTEMTIME end{};
  bool endInForce = false;
  bool onceADay = true;
  SYSTEMTIME first{1980, 1, 2, 1, 0, 0, 0, 0};
  SYSTEMTIME last{1980, 1, 2, 1, 23, 59, 59, 0};
  int32_t everyHours = 1;

  // The record where none is stored: recurring daily at 00:00 from `today` (its time of
  // day set to midnight), for one year, for every vault.
  static BackupSettingsRecord defaults(const SYSTEMTIME& today);
  // The fields of stored bytes laid over `base`: a value shorter than 620 bytes
  // replaces only its first bytes; bytes past 620 are not read.
  static BackupSettingsRecord fromBytes(const uint8_t* data, size_t size, const BackupSettingsRecord& base);
  std::array<uint8_t, backup_record::kSize> toBytes() const;

  bool operator==(const BackupSettingsRecord& other) const { return toBytes() == other.toBytes(); }
};
