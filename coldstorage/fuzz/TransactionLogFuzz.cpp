// Fuzz target of the cold-storage transaction log's reader: any bytes as a log file.
// Parsing either refuses them with the I/O error code or gives a log whose items and
// operation fit the bytes, with every status between 0 and 3.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "TransactionLog.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "TransactionLogFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ColdStorage::ParsedLog log;
  try {
    log = ColdStorage::gParseTransactionLog(bytes);
  } catch (const plat::ComError& e) {
    if (e.Error() != E_ZLC_IO_ERROR) fault("a refusal with another code than E_ZLC_IO_ERROR");
    return 0;
  }
  if (16 + static_cast<uint64_t>(log.blobLength) + 20 * static_cast<uint64_t>(log.items.size()) > size)
    fault("a log larger than its bytes");
  for (const ColdStorage::LogItem& item : log.items)
    if (item.status < 0 || item.status > 3) fault("a status outside 0 to 3");
  return 0;
}
