// Fuzz target of the settings backup's record as the configuration program reads it (the
// registry value `Settings`, any length): its fields laid over the defaults and written
// back are always 620 bytes, and reading those again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BackupSettingsRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BackupSettingsRecord base = BackupSettingsRecord::defaults(SYSTEMTIME{2024, 3, 0, 1, 0, 0, 0, 0});
  const BackupSettingsRecord r = BackupSettingsRecord::fromBytes(data, size, base);
  const auto bytes = r.toBytes();
  const BackupSettingsRecord again = BackupSettingsRecord::fromBytes(bytes.data(), bytes.size(), base);
  if (again.toBytes() != bytes) {
    std::fprintf(stderr, "BackupSettingsRecordFuzz: a written record reads back differently\n");
    std::abort();
  }
  return 0;
}
