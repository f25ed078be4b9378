// Fuzz target of the backup settings record (the registry value `Settings`): the first
// 620 bytes are the record (a shorter input fills its first bytes over the defaults),
// the next eight, when there are any, the time of the check (nanoseconds since 1970,
// kept within the years 1990-2100). The due check ends, never throws, and a pending
// backup at a time is never in the past.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/CVBackupSettings.h"
#include "platform/Bytes.h"
#include "platform/Sync.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "BackupSettingsFuzz: %s\n", what);
  std::abort();
}

// A clock that stands at one time.
class StillClock : public plat::Clock {
 public:
  explicit StillClock(int64_t ns) : ns_(ns) {}
  uint64_t monotonicMs() override { return 1000000; }
  int64_t realtimeNs() override { return ns_; }

 private:
  int64_t ns_;
};

uint64_t countOf(const SYSTEMTIME& t) {
  FILETIME f;
  if (!SystemTimeToFileTime(&t, &f)) fault("a pending time is no time");
  return plat::fileTimeToU64(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t recordBytes = size < CVBackupSettings::kRecordSize ? size : CVBackupSettings::kRecordSize;
  int64_t ns = 1733900000LL * 1000000000LL;  // December 2024
  if (size >= CVBackupSettings::kRecordSize + 8) {
    const uint64_t raw = plat::loadLittleEndian<uint64_t>(data + CVBackupSettings::kRecordSize);
    constexpr uint64_t kSpan = (4102444800ull - 631152000ull) * 1000000000ull;  // 1990 to 2100
    ns = static_cast<int64_t>(631152000ull * 1000000000ull + raw % kSpan);
  }
  StillClock clock(ns);
  plat::setClock(&clock);
  {
    CVBackupSettings settings;
    settings.mvSetRecord(data, recordBytes);
    SYSTEMTIME now;
    GetLocalTime(&now);
    SYSTEMTIME next{};
    bool immediate = false;
    const bool due = settings.mbIsBackupDue(next, immediate);
    const uint32_t mode = plat::loadLittleEndian<uint32_t>(settings.record().data());
    if (immediate && (!due || mode != 1)) fault("run-now outside mode 1");
    if (due && (mode == 2 || mode == 3) && countOf(next) < countOf(now)) fault("a pending backup lies in the past");
    // A second check on the changed record agrees with the first.
    SYSTEMTIME again{};
    bool immediateAgain = false;
    if (settings.mbIsBackupDue(again, immediateAgain) != due && mode != 3) fault("the answer changed");
  }
  plat::setClock(nullptr);
  return 0;
}
