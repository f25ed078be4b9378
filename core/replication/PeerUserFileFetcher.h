// The users file's fetch from the vault's other servers for UserFileSync
// (peersync/UserFileSync.h), over the file protocol and the vault's links.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peersync/UserFileSync.h"
#include "replication/PeerFetchClient.h"
#include "replication/StopSignal.h"

class SpArchiveRef;

// A server to fetch from, as the vault database lists it.
struct UserFileSource {
  int32_t id = 0;
  std::string address;
  int32_t port = 0;
};

// The fetch over the file protocol, over the vault's links as a version travels: the
// sources (for each holder, the server after this one on the cheapest route to it,
// Replicator.cpp) are tried in turn, each with one fetch attempt (ItemFetch: only a
// server the vault database lists, nothing kept of a failed attempt); a source that
// does not hold the version takes it first itself (Replicator::mvTakeUserFileForPeer).
// The requests name this server as the asking one and `waiting` as the servers waiting
// through it (PeerRequest.h). The last failure is thrown when none delivered. No source
// at all is E_ZLC_COULD_NOT_REPLICATE.
//
// With a deadline (a time on plat::clock()'s monotonic milliseconds; 0: none) the
// attempts end there: a transfer still running is cut, no further source is tried, and
// the failure is HRESULT_FROM_WIN32(ERROR_TIMEOUT) naming the server that did not
// answer (a source the time ran out before is named too). `noteSource` (may be empty)
// hears, as an attempt begins, what a waiter that gives up on it says ("Server ID
// (HOST:PORT) did not deliver version V of the users file of vault 'NAME'"), and ""
// after it.
class PeerUserFileFetcher : public UserFileFetcher {
 public:
  using SourceList = std::function<std::vector<UserFileSource>(const std::vector<int32_t>& holders)>;
  // A download client whose every socket step waits at most `timeoutSeconds` (0: the
  // client's own time-out).
  using ClientMaker = std::function<std::unique_ptr<PeerFetchClient>(int timeoutSeconds)>;
  PeerUserFileFetcher(std::string vault, SpArchiveRef& session, SourceList sources, ClientMaker makeClient,
                      std::shared_ptr<StopSignal> stop, std::vector<int32_t> waiting = {}, uint64_t deadlineMs = 0,
                      std::function<void(const std::string&)> noteSource = {});
  void mvFetch(int32_t version, const std::vector<int32_t>& holders) override;

 private:
  std::string vault_;
  SpArchiveRef& session_;
  SourceList sources_;
  ClientMaker makeClient_;
  std::shared_ptr<StopSignal> stop_;
  std::vector<int32_t> waiting_;
  uint64_t deadlineMs_ = 0;
  std::function<void(const std::string&)> noteSource_;
};
