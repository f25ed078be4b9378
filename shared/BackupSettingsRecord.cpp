/*
 * Converts the backup settings between their fixed byte layout and named fields. toBytes writes
 * the layout; fromBytes starts from the bytes of a base record and lays the stored ones over them.
 * Equality also compares the output of toBytes, so a change to a field's place or form must be
 * made in both directions.
 */
#include "BackupSettingsRecord.h"

#include <algorithm>
#include <cstring>

#include "platform/Bytes.h"
#include "platform/Text.h"

namespace backup_record {

// Reads 16 bytes, which the caller must have. Going field by field keeps the result independent of
// the machine's byte order.
SYSTEMTIME loadTime(const uint8_t* p) {
  SYSTEMTIME t;
  t.wYear = plat::loadLittleEndian<uint16_t>(p);
  t.wMonth = plat::loadLittleEndian<uint16_t>(p + 2);
  t.wDayOfWeek = plat::loadLittleEndian<uint16_t>(p + 4);
  t.wDay = plat::loadLittleEndian<uint16_t>(p + 6);
  t.wHour = plat::loadLittleEndian<uint16_t>(p + 8);
  t.wMinute = plat::loadLittleEndian<uint16_t>(p + 10);
  t.wSecond = plat::loadLittleEndian<uint16_t>(p + 12);
  t.wMilliseconds = plat::loadLittleEndian<uint16_t>(p + 14);
  return t;
}

void storeTime(uint8_t* p, const SYSTEMTIME& t) {
  const uint16_t fields[8] = {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  for (int i = 0; i < 8; ++i) plat::storeLittleEndian(p + 2 * i, fields[i]);
}

}  // namespace backup_record

using namespace backup_record;

BackupSettingsRecord BackupSettingsRecord::defaults(const SYSTEMTIME& today) {
  BackupSettingsRecord r;
  r.start = today;
  r.start.wHour = r.start.wMinute = r.start.wSecond = r.start.wMilliseconds = 0;
  r.end = r.start;
  // endInForce keeps its initial false, so this date is stored but marked as not in force.
  r.end.wYear = static_cast<WORD>(r.end.wYear + 1);
  return r;
}

BackupSettingsRecord BackupSettingsRecord::fromBytes(const uint8_t* data, size_t size,
                                                     const BackupSettingsRecord& base) {
  // Starting from a full record lets every field below be read without a length check. With a size
  // of 548, the fields up to kind come from the data and those from everyN on come from the base.
  std::array<uint8_t, kSize> b = base.toBytes();
  std::memcpy(b.data(), data, std::min(size, kSize));
  BackupSettingsRecord r;
  r.mode = plat::loadLittleEndian<uint32_t>(b.data() + kMode);
  r.allVaults = b[kAllVaults] != 0;
  std::u16string units;
  // Stops after 259 units even without a NUL, so the folder cannot run on into the start time.
  for (size_t i = 0; i < kFolderUnits - 1; ++i) {
    const uint16_t u = plat::loadLittleEndian<uint16_t>(b.data() + kFolder + 2 * i);
    if (u == 0) break;
    units.push_back(static_cast<char16_t>(u));
  }
  r.folder = plat::utf16ToUtf8(units);
  r.start = loadTime(b.data() + kStart);
  r.kind = plat::loadLittleEndian<uint32_t>(b.data() + kKind);
  r.everyN = plat::loadLittleEndian<int32_t>(b.data() + kEveryN);
  // Copied as they are, so a flag may hold a value other than 1; toBytes writes any nonzero flag
  // as 1.
  std::memcpy(r.weekdays.data(), b.data() + kWeekdays, 7);
  r.dayOrOrdinal = plat::loadLittleEndian<int32_t>(b.data() + kDayOrOrdinal);
  r.byWeekday = b[kByWeekday] != 0;
  r.end = loadTime(b.data() + kEnd);
  r.endInForce = b[kEndInForce] != 0;
  r.onceADay = b[kOnceADay] != 0;
  r.first = loadTime(b.data() + kFirst);
  r.last = loadTime(b.data() + kLast);
  r.everyHours = plat::loadLittleEndian<int32_t>(b.data() + kEveryHours);
  return r;
}

std::array<uint8_t, kSize> BackupSettingsRecord::toBytes() const {
  // The zeros end the folder text and fill its unused rest. Equality compares these arrays, so no
  // byte may stay undefined.
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  plat::storeLittleEndian<uint32_t>(p + kMode, mode);
  p[kAllVaults] = allVaults ? 1 : 0;
  std::u16string units = plat::utf8ToUtf16(folder);
  // Leaves room for the NUL: 259 units take 518 of the field's 520 bytes.
  if (units.size() > kFolderUnits - 1) units.resize(kFolderUnits - 1);
  for (size_t i = 0; i < units.size(); ++i)
    plat::storeLittleEndian<uint16_t>(p + kFolder + 2 * i, static_cast<uint16_t>(units[i]));
  storeTime(p + kStart, start);
  plat::storeLittleEndian<uint32_t>(p + kKind, kind);
  plat::storeLittleEndian<int32_t>(p + kEveryN, everyN);
  for (size_t i = 0; i < 7; ++i) p[kWeekdays + i] = weekdays[i] ? 1 : 0;
  plat::storeLittleEndian<int32_t>(p + kDayOrOrdinal, dayOrOrdinal);
  p[kByWeekday] = byWeekday ? 1 : 0;
  storeTime(p + kEnd, end);
  p[kEndInForce] = endInForce ? 1 : 0;
  p[kOnceADay] = onceADay ? 1 : 0;
  storeTime(p + kFirst, first);
  storeTime(p + kLast, last);
  plat::storeLittleEndian<int32_t>(p + kEveryHours, everyHours);
  return b;
}
