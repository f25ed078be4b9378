// Which servers this server may fetch an item from, and in which order. The servers of
// a vault are joined by directed links with costs, which the vault database keeps; a
// server fetches only from a server it has a link to (a neighbour), and an item that
// only a farther server holds comes over the neighbour that lies first on the cheapest
// route to it.
//
// ServerGraph holds the links and the cheapest routes from one start server (Dijkstra
// over a binary heap); a server that no route reaches has the distance kUnreachable. A
// link of negative cost is not a link (it would break the cheapest routes), and a route
// whose cost would reach kUnreachable counts as none.
//
// ReplicatorRouter keeps, for one vault's controller, the graph and the neighbour list
// (each under a lock of its own, never both at once) and is the controller's source of
// server records for its server queues.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "querrow/Lst.h"
#include "querrow/SpRecords.h"

class SpArchiveRef;

namespace repl {

// Where a neighbour server is: a separate copy, valid after the list is reloaded.
struct ServerInfo {
  std::string serverName;  // the host name or address the database lists
  int32_t port = 0;
  std::string secondText;  // the entry's second text (a display address)
};

class ServerInfoRetriever {
 public:
  virtual ~ServerInfoRetriever() = default;
  // The record of a neighbour server; empty when the id is none.
  virtual std::shared_ptr<ServerInfo> mpoGetServerInfo(int32_t serverId) = 0;
};

}  // namespace repl

class ServerGraph {
 public:
  static constexpr int32_t kUnreachable = 0x0FFFFFFF;

  void mvClear();
  // Appends the link to the list of `from`'s node, making either node when needed.
  void mvAddLink(int32_t from, int32_t to, int32_t cost);
  // The cheapest routes from the start server.
  void mvComputeRoutes(int32_t start);
  // The server after the start on the route to the target (the target itself when it is
  // a neighbour) and that server's distance; false when the target is unreachable or is
  // the start. The questions add no server: an id that no link names stays unknown, so
  // a later request naming it still makes the controller reload the servers.
  bool mbGetNextHop(int32_t target, int32_t& hop, int32_t& distance);
  // The cost of `from`'s first link to the target; false when there is none or `from`
  // is unreachable from the start.
  bool mbGetLinkCost(int32_t target, int32_t from, int32_t& cost);
  bool mbHasNode(int32_t id) const { return nodes_.count(id) != 0; }
  // kUnreachable for a server that no route reaches or that is unknown.
  int32_t miGetDistance(int32_t id) const;

 private:
  struct Node {
    int32_t id = 0;
    int32_t distance = kUnreachable;
    Node* predecessor = nullptr;
    bool visited = false;
    std::vector<std::pair<Node*, int32_t>> links;  // in the order they were added
  };
  Node& node(int32_t id);

  std::map<int32_t, Node> nodes_;  // a map's nodes stay where they are
  int32_t start_ = 0;
};

class ReplicatorRouter : public repl::ServerInfoRetriever {
 public:
  // Reads the vault's links and replaces the graph with them, routes computed from this
  // server. A failing query throws its code and leaves the graph as it was.
  void mvLoadLinks(SpArchiveRef& session);
  void mvSetLinks(int32_t thisServer, const Lst<SpServerLink>& links);
  // Reads this server's neighbours and replaces the list; of two entries with one id
  // the first stays. A failing query throws and leaves the list as it was.
  void mvLoadNeighbours(SpArchiveRef& session);
  void mvSetNeighbours(const Lst<SpCorvaneInfo>& servers);

  bool mbGetNeighbour(int32_t serverId, SpCorvaneInfo& out);
  std::shared_ptr<repl::ServerInfo> mpoGetServerInfo(int32_t serverId) override;
  size_t muiGetNeighbourCount();
  // True when every id is a server of the graph (an empty list is).
  bool mbKnowsServers(const std::vector<int32_t>& serverIds);
  // The holders this server has a link to, cheapest link first (equal costs keep the
  // holders' order).
  std::vector<int32_t> mvDirectSources(int32_t thisServer, const std::vector<int32_t>& holders);
  // For each holder a route reaches, the first server after this one on it, nearest
  // first (equal distances keep the holders' order); one neighbour may come more than
  // once.
  std::vector<int32_t> mvRouteSources(const std::vector<int32_t>& holders);
  // The same over the routes that do not pass through the server `avoid` (a server that
  // asked this one for the item and waits for it: a route back through it would be a
  // loop); that server is neither a hop nor a holder. 0 avoids none.
  std::vector<int32_t> mvRouteSources(const std::vector<int32_t>& holders, int32_t avoid);
  // The same avoiding every server of the list (the asking server and the servers that
  // wait through it: a route through any of them closes a circle of waits). A list that
  // names this server gives none.
  std::vector<int32_t> mvRouteSources(const std::vector<int32_t>& holders, const std::vector<int32_t>& avoid);

 private:
  std::mutex graphLock_;
  ServerGraph graph_;
  // The links and the start the graph was made from (under graphLock_).
  std::vector<SpServerLink> links_;
  int32_t thisServer_ = 0;
  std::mutex neighbourLock_;
  std::map<int32_t, SpCorvaneInfo> neighbours_;
};
