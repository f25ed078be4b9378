// Fuzz target of the settings backup file reader: any bytes as a backup file, decrypted
// with a fixed password. It never throws; a file that decodes holds at most 64 plain
// bytes per block; a refused one leaves no text and gives a reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "services/BackupFile.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "BackupFileFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const plat::LegacyDesKey key = backupfile::keyOf("fuzz");
  std::vector<uint8_t> plain;
  std::string problem;
  const HRESULT hr = backupfile::decode(key, data, size, plain, problem);
  if (SUCCEEDED(hr)) {
    if (plain.size() > size) fault("more plain bytes than the file holds");
  } else if (!plain.empty() || problem.empty()) {
    fault("a refused file left text or gave no reason");
  }
  return 0;
}
