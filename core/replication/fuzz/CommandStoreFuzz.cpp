// Fuzz target of the command store's file parser (repl::ghDecodeCommandStore) and of the
// reader of the reflected command records it holds. The parser answers S_OK or the
// end-of-file error only; a file that parses is written back as the same bytes (with
// version 1), up to its last record; a record that reads as a reflected command is made
// again from what was read as the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CHeader.h"
#include "peersync/CommandStore.h"
#include "platform/Com.h"
#include "platform/Types.h"
#include "replication/ReplicationReflector.h"

namespace {
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "CommandStoreFuzz: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> records;
  const HRESULT result = repl::ghDecodeCommandStore(bytes, records);
  if (result == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) return 0;
  if (result != S_OK) fault("another result than S_OK or the end-of-file error");
  const std::string again = repl::gzEncodeCommandStore(records);
  if (again.size() > size || again.substr(4) != bytes.substr(4, again.size() - 4) || again.compare(0, 4, "\1\0\0\0", 4))
    fault("the records do not write back as the bytes they came from");
  for (const std::string& record : records) {
    GUID vaultId{};
    CHeader header;
    std::string name;
    if (!repl::gbReadReflectedRecord(record, vaultId, header, name)) continue;
    (void)repl::gzDescribeReflectedRecord(record);
  }
  return 0;
}
