// Fuzz target of the reading of a replication request's asking server
// (giAskingServer): the first byte is the log kind, the rest the first log text. A
// server read back is positive and marks a request that reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileClient.h"
#include "replication/PeerRequest.h"

namespace {
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "PeerRequestFuzz: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t kind = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t id = giAskingServer(kind, text);
  if (id < 0) fault("a negative server id");
  if (id == 0) return 0;
  if (kind != 0) fault("a server read from a logged retrieval");
  cvclient::FileRequest again;
  gvMarkPeerRequest(again, id);
  if (again.logText1 != text || giAskingServer(again.logKind, again.logText1) != id)
    fault("the mark of the server read does not read the same");
  return 0;
}
