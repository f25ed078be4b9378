#include "replication/PeerRequest.h"

#include "CHeader.h"
#include "FileClient.h"

namespace {
constexpr const char kPrefix[] = "replication for server ";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
}  // namespace

void gvMarkPeerRequest(cvclient::FileRequest& request, int32_t askingServer) {
  if (askingServer <= 0) return;
  request.logKind = 0;
  request.logText1 = kPrefix + std::to_string(askingServer);
}

int32_t giAskingServer(const CHeader& header) {
  return giAskingServer(header.mlGetLogKind(), header.mzGetLogText1());
}

int32_t giAskingServer(int32_t logKind, const std::string& logText1) {
  if (logKind != 0 || logText1.size() <= kPrefixLength || logText1.size() > kPrefixLength + 10 ||
      logText1.compare(0, kPrefixLength, kPrefix) != 0)
    return 0;
  int64_t id = 0;
  for (size_t at = kPrefixLength; at < logText1.size(); ++at) {
    const char c = logText1[at];
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  // No leading zero, and within the ids a database gives.
  if (logText1[kPrefixLength] == '0' || id > INT32_MAX) return 0;
  return static_cast<int32_t>(id);
}
