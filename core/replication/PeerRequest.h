// How a server of a vault says, in a file request it makes of another server of the
// vault for replication, which server asks: the request's log kind is 0 (the asked
// server's retrieval log keeps nothing of it) and its first log text is
// "replication for server <id>", <id> the asking server's id in the vault database
// (decimal, 1 to 2147483647), followed by the ids of the servers that wait for the
// item through the asking server, each after one blank (at most kMaxWaitingServers;
// the asking server adds its own waiters when it forwards a request it could not serve
// itself). The request's bytes are those of any file request.
//
// The asked server uses it for two things only, so a client that claims it gains
// nothing a client could not have:
// - it never fetches over a route that leads back through the asking server or one of
//   the servers waiting through it (each is waiting for this one: they would wait for
//   each other, however many servers the circle passes), and never lets the request
//   wait for a download of its own that goes only such a way;
// - a request for a document's index (revision 0) that names a version UID is the
//   index as it is once this server holds that version: a server that does not hold
//   it fetches it on demand first, as it does for a read of the version itself, so
//   that a version can travel through servers that do not hold it yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CHeader;
namespace cvclient {
struct FileRequest;
}

// The most waiting servers a request names; a longer chain keeps its first ones.
constexpr size_t kMaxWaitingServers = 32;

// Marks the request as made for replication by the server with the id (> 0), for
// itself and for the waiting servers (ids > 0; repeats and the asking server left out).
void gvMarkPeerRequest(cvclient::FileRequest& request, int32_t askingServer,
                       const std::vector<int32_t>& waitingServers = {});
// The asking server's id of a request so marked; 0 for any other request.
int32_t giAskingServer(const CHeader& header);
// The same read of the two fields (the log kind and the first log text).
int32_t giAskingServer(int32_t logKind, const std::string& logText1);
// The waiting servers a marked request names (none for any other request).
std::vector<int32_t> gvWaitingServers(const CHeader& header);
std::vector<int32_t> gvWaitingServers(int32_t logKind, const std::string& logText1);
