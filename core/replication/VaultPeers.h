// Which connections come from another server of a vault, for the one item that only a
// server of the vault may fetch: the vault's users file (archive type 3), which holds
// every own user's password under the vault's cipher.
//
// A server of the vault does not log in to fetch the file (a file request carries no
// log-in, and the replication clients of every server speak the file protocol as any
// client does), so a peer proves itself by its address alone: the connection's peer
// address must be an address of a server the vault database links with this one (a row
// of `cv_servers` with a link from or to this server, `mhGetNeighbours`), its name
// resolved (a numeric address as it is, a host name through the resolver). That is as
// strong as the protocol allows: it keeps out every host that is not a listed server,
// but not another program on a listed server's machine, nor a host that can take a
// listed server's address on the network in between.
//
// The fetching side leaves from the address it is listed under when that is a numeric
// address of its own machine (`gzPeerSourceAddress`), so that a machine with several
// addresses (and the test rigs, whose servers share one machine) is seen under it.
#pragma once

#include <sys/socket.h>

#include <string>

// True when `peer` is an address of a server that the vault's database links with this
// server. `detail` gets the servers looked at (for the refusal's log line) or why none
// could be. A failure to open the vault's database is false, never an exception.
bool gbIsVaultPeerAddress(const std::string& vault, const sockaddr_storage& peer, std::string& detail);

// The source address this server's peer requests leave from: its name in the vault
// database when that is a numeric address, else empty (the system chooses).
std::string gzPeerSourceAddress(const std::string& serverName);
