/*
 * Matches a connection to a vault's linked servers by host key, and picks the source address for
 * outgoing peer requests. The peer's address becomes one key; the servers' names are resolved in
 * turn, each to a set of keys, until a set holds the peer's. No result is kept here between calls.
 */
#include "replication/VaultPeers.h"

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "CWinSocket.h"
#include "Connections.h"
#include "platform/Errors.h"
#include "replication/PeerFetchClient.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

// The host keys (Connections::mzHostKey) of the addresses a server's name stands for.
std::set<std::string> hostKeys(const std::string& name) {
  std::set<std::string> keys;
  AddrInfoList list;
  // A numeric address needs no resolver; a host name does.
  if (ghGetStreamAddrInfo(name, "0", list, AI_NUMERICHOST) != 0 && ghGetStreamAddrInfo(name, "0", list) != 0)
    return keys;
  for (size_t i = 0; i < list.miGetCount(); ++i) {
    sockaddr_storage address{};
    // The copy is capped at the smaller size; bytes beyond a shorter address stay zero.
    std::memcpy(&address, list[i].ai_addr, std::min<size_t>(list[i].ai_addrlen, sizeof address));
    const std::string key = Connections::mzHostKey(address);
    if (!key.empty()) keys.insert(key);
  }
  return keys;
}

}  // namespace

bool gbIsVaultPeerAddress(const std::string& vault, const sockaddr_storage& peer, std::string& detail) {
  detail.clear();
  const std::string peerKey = Connections::mzHostKey(peer);
  if (peerKey.empty()) {
    detail = "the peer's address is unknown";
    return false;
  }
  Lst<SpCorvaneInfo> servers;
  try {
    SpArchiveRef session(vault);
    session.mhGetNeighbours(servers);
  } catch (const plat::ComError& e) {
    char code[16];
    // The cast prints a negative code as eight hex digits: ten characters and the terminator fit
    // the 16 bytes.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.Error()));
    detail = std::string("the vault's servers could not be read (") + code + ")";
    return false;
  }
  std::string names;
  for (LstPosition pos = servers.GetHeadPosition(); pos;) {
    const SpCorvaneInfo& server = servers.GetNext(pos);
    const std::string name = gzTrimAddress(server.moName.str());
    if (name.empty()) continue;
    names += (names.empty() ? "" : ", ") + name;
    // A name that does not resolve gives an empty set, so the search moves on to the next server.
    // On a match `detail` stays empty.
    if (hostKeys(name).count(peerKey)) return true;
  }
  detail = names.empty() ? "the vault database links no other server with this one"
                         : "the servers linked with this one are " + names;
  return false;
}

std::string gzPeerSourceAddress(const std::string& serverName) {
  const std::string name = gzTrimAddress(serverName);
  AddrInfoList list;
  // With AI_NUMERICHOST a host name fails here without a resolver query, giving the empty result.
  if (name.empty() || ghGetStreamAddrInfo(name, "0", list, AI_NUMERICHOST) != 0) return {};
  return name;
}
