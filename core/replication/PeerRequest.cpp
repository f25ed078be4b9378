/*
 * Writes and reads the text that marks a file request as one server's replication request to
 * another. The writer puts the asking server's id first and the waiting ids after it; the readers
 * all go through one strict parser, so a text with any flaw counts as unmarked as a whole. For
 * example, "replication for server 7 12" gives 7 as the asking server and 12 as the one waiting.
 */
#include "replication/PeerRequest.h"

#include <algorithm>

#include "CHeader.h"
#include "FileClient.h"

namespace {
constexpr const char kPrefix[] = "replication for server ";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// The ids of a marked text, the asking server first; empty when the text is not one.
std::vector<int32_t> parse(int32_t logKind, const std::string& text) {
  // Each id takes at most ten digits and one blank, hence 11 characters for each of the 33
  // possible ids.
  if (logKind != 0 || text.size() <= kPrefixLength || text.size() > kPrefixLength + 11 * (kMaxWaitingServers + 1) ||
      text.compare(0, kPrefixLength, kPrefix) != 0)
    return {};
  std::vector<int32_t> ids;
  size_t at = kPrefixLength;
  for (;;) {
    // An empty field is refused below, which covers two blanks in a row and a blank at the end.
    const size_t end = std::min(text.find(' ', at), text.size());
    // One id: digits only, no leading zero, within the ids a database gives.
    if (end == at || end - at > 10 || text[at] == '0') return {};
    // Ten digits can reach 9999999999, which overflows 32 bits, so the sum is kept in 64 and
    // compared with INT32_MAX afterwards.
    int64_t id = 0;
    for (size_t i = at; i < end; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return {};
      id = id * 10 + (c - '0');
    }
    if (id > INT32_MAX) return {};
    ids.push_back(static_cast<int32_t>(id));
    if (ids.size() > kMaxWaitingServers + 1) return {};
    if (end == text.size()) return ids;
    at = end + 1;
  }
}
}  // namespace

void gvMarkPeerRequest(cvclient::FileRequest& request, int32_t askingServer,
                       const std::vector<int32_t>& waitingServers) {
  if (askingServer <= 0) return;
  request.logKind = 0;
  request.logText1 = kPrefix + std::to_string(askingServer);
  // Starting the list with the asking server lets one search drop both repeats and the asking
  // server itself.
  std::vector<int32_t> named{askingServer};
  for (int32_t id : waitingServers) {
    if (id <= 0 || std::find(named.begin(), named.end(), id) != named.end()) continue;
    // The list counts the asking server too, so 33 entries mean 32 waiting servers are already
    // written.
    if (named.size() > kMaxWaitingServers) break;
    named.push_back(id);
    request.logText1 += " " + std::to_string(id);
  }
}

int32_t giAskingServer(const CHeader& header) { return giAskingServer(header.mlGetLogKind(), header.mzGetLogText1()); }

int32_t giAskingServer(int32_t logKind, const std::string& logText1) {
  const std::vector<int32_t> ids = parse(logKind, logText1);
  return ids.empty() ? 0 : ids.front();
}

std::vector<int32_t> gvWaitingServers(const CHeader& header) {
  return gvWaitingServers(header.mlGetLogKind(), header.mzGetLogText1());
}

std::vector<int32_t> gvWaitingServers(int32_t logKind, const std::string& logText1) {
  std::vector<int32_t> ids = parse(logKind, logText1);
  if (!ids.empty()) ids.erase(ids.begin());
  return ids;
}
