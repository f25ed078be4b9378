// Fuzz target of the reading of a replication request's asking server and its waiting
// servers (giAskingServer, gvWaitingServers): the first byte is the log kind, the rest
// the first log text. A server read back is positive, the waiting ones are ids within
// the bound, and they mark a request that reads the same asking server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  const std::vector<int32_t> waiting = gvWaitingServers(kind, text);
  if (waiting.size() > kMaxWaitingServers) fault("more waiting servers than the bound");
  for (int32_t w : waiting)
    if (w <= 0) fault("a waiting server that is no id");
  cvclient::FileRequest again;
  gvMarkPeerRequest(again, id, waiting);
  // Repeats are dropped when marking, so the text reads the same only without them.
  if (giAskingServer(again.logKind, again.logText1) != id) fault("the mark of the server read does not read the same");
  return 0;
}
