/*
 * Turns the vault's server links into an ordered list of neighbours to fetch from. Loading
 * replaces the links and computes the routes from this server at once, so later questions only
 * read stored distances and predecessors. Questions that must avoid certain servers cannot use
 * those routes and compute new ones on a temporary graph built from the kept links. ServerGraph
 * does no locking itself; ReplicatorRouter guards the shared graph, its links and its start with
 * graphLock_, and the neighbour list separately with neighbourLock_.
 */
#include "replication/ReplicatorRouter.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

#include "vaultdb/SpArchiveRef.h"

// ---- ServerGraph ----

ServerGraph::Node& ServerGraph::node(int32_t id) {
  auto [at, added] = nodes_.try_emplace(id);
  // Only a new node needs its id filled in; a known one keeps its links and its route.
  if (added) at->second.id = id;
  return at->second;
}

void ServerGraph::mvClear() { nodes_.clear(); }

void ServerGraph::mvAddLink(int32_t from, int32_t to, int32_t cost) {
  Node& source = node(from);
  // Adding this node cannot invalidate `source`, because a std::map never moves its elements. The
  // raw pointers in links and predecessors rely on the same guarantee.
  Node& target = node(to);
  if (cost < 0) return;  // the nodes are known, the link is not one
  source.links.emplace_back(&target, cost);
}

void ServerGraph::mvComputeRoutes(int32_t start) {
  start_ = start;
  for (auto& [id, n] : nodes_) {
    n.distance = kUnreachable;
    n.predecessor = nullptr;
    n.visited = false;
  }
  // Creates the start if no link names it, so it counts as a known server even in a vault without
  // links.
  Node& first = node(start);
  first.distance = 0;
  using Entry = std::pair<int32_t, Node*>;  // (distance, node), the smallest on top
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  heap.emplace(0, &first);
  size_t settled = 0;
  while (settled < nodes_.size() && !heap.empty()) {
    Node* n = heap.top().second;
    heap.pop();
    // A node is pushed again each time its distance improves, and the older entries stay in the
    // heap. With links 1 to 2 at cost 10, 1 to 3 at cost 2 and 3 to 2 at cost 3, server 2 is
    // pushed with 10 and then with 5; it settles at 5 and an entry popped later would be skipped
    // here.
    if (n->visited) continue;
    n->visited = true;
    ++settled;
    for (const auto& [target, cost] : n->links) {
      // Summed in 64 bits, because a distance just below kUnreachable plus a large cost would
      // overflow 32. The strict comparison below keeps the route found first when two cost the
      // same.
      const int64_t d = static_cast<int64_t>(n->distance) + cost;
      if (d < target->distance) {  // below kUnreachable, so it fits
        target->distance = static_cast<int32_t>(d);
        target->predecessor = n;
        heap.emplace(target->distance, target);
      }
    }
  }
}

bool ServerGraph::mbGetNextHop(int32_t target, int32_t& hop, int32_t& distance) {
  auto found = nodes_.find(target);
  if (found == nodes_.end()) return false;
  const Node* n = &found->second;
  // The start has no predecessor, as costs are never negative and nothing improves on its 0. The
  // walk back therefore stops at the node right after it.
  if (n->distance >= kUnreachable || n->id == start_ || !n->predecessor) return false;
  while (n->predecessor && n->predecessor->id != start_) n = n->predecessor;
  hop = n->id;
  // By now n is the hop, so this is the hop's distance and not that of the whole route. With links
  // 1 to 2 at cost 5 and 2 to 4 at cost 20, asking from 1 for target 4 gives hop 2 and distance 5.
  distance = n->distance;
  return true;
}

bool ServerGraph::mbGetLinkCost(int32_t target, int32_t from, int32_t& cost) {
  auto found = nodes_.find(from);
  if (found == nodes_.end()) return false;
  const Node& n = found->second;
  if (n.distance >= kUnreachable) return false;
  for (const auto& [to, c] : n.links)
    if (to->id == target) {
      cost = c;
      return true;
    }
  return false;
}

int32_t ServerGraph::miGetDistance(int32_t id) const {
  auto at = nodes_.find(id);
  return at == nodes_.end() ? kUnreachable : at->second.distance;
}

// ---- ReplicatorRouter ----

namespace {
// Ids ordered by their cost; equal costs keep their order.
std::vector<int32_t> byCost(std::vector<std::pair<int32_t, int32_t>> pairs) {
  // Compares the cost alone; comparing whole pairs would order equal costs by server id and lose
  // the holders' order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int32_t> ids;
  ids.reserve(pairs.size());
  for (const auto& p : pairs) ids.push_back(p.second);
  return ids;
}
}  // namespace

void ReplicatorRouter::mvLoadLinks(SpArchiveRef& session) {
  Lst<SpServerLink> links;
  session.mhGetLinks(links);  // before the graph is touched
  mvSetLinks(session.miGetServerId(), links);
}

void ReplicatorRouter::mvSetLinks(int32_t thisServer, const Lst<SpServerLink>& links) {
  std::lock_guard hold(graphLock_);
  graph_.mvClear();
  links_.clear();
  thisServer_ = thisServer;
  for (LstPosition at = links.GetHeadPosition(); at;) {
    const SpServerLink& link = links.GetNext(at);
    graph_.mvAddLink(link.miFromServerId, link.miToServerId, link.miCost);
    // Kept as read, including links of negative cost, since mvAddLink filters them again when a
    // graph is rebuilt around avoided servers.
    links_.push_back(link);
  }
  graph_.mvComputeRoutes(thisServer);
}

void ReplicatorRouter::mvLoadNeighbours(SpArchiveRef& session) {
  Lst<SpCorvaneInfo> servers;
  session.mhGetNeighbours(servers);  // before the list is touched
  mvSetNeighbours(servers);
}

void ReplicatorRouter::mvSetNeighbours(const Lst<SpCorvaneInfo>& servers) {
  // Built before the lock is taken, so readers wait only for the swap. The old list ends up in
  // `fresh`, which is destroyed after the lock is released.
  std::map<int32_t, SpCorvaneInfo> fresh;
  for (LstPosition at = servers.GetHeadPosition(); at;) {
    const SpCorvaneInfo& server = servers.GetNext(at);
    fresh.try_emplace(server.miServerId, server);  // the first entry of an id stays
  }
  std::lock_guard hold(neighbourLock_);
  neighbours_.swap(fresh);
}

bool ReplicatorRouter::mbGetNeighbour(int32_t serverId, SpCorvaneInfo& out) {
  std::lock_guard hold(neighbourLock_);
  auto at = neighbours_.find(serverId);
  if (at == neighbours_.end()) return false;
  out = at->second;
  return true;
}

std::shared_ptr<repl::ServerInfo> ReplicatorRouter::mpoGetServerInfo(int32_t serverId) {
  SpCorvaneInfo entry;
  if (!mbGetNeighbour(serverId, entry)) return nullptr;
  // Needs no lock: `entry` is already a private copy made by mbGetNeighbour.
  return std::make_shared<repl::ServerInfo>(repl::ServerInfo{entry.moName.str(), entry.miPort, entry.moAddress.str()});
}

size_t ReplicatorRouter::muiGetNeighbourCount() {
  std::lock_guard hold(neighbourLock_);
  return neighbours_.size();
}

bool ReplicatorRouter::mbKnowsServers(const std::vector<int32_t>& serverIds) {
  std::lock_guard hold(graphLock_);
  return std::all_of(serverIds.begin(), serverIds.end(), [this](int32_t id) { return graph_.mbHasNode(id); });
}

std::vector<int32_t> ReplicatorRouter::mvDirectSources(int32_t thisServer, const std::vector<int32_t>& holders) {
  std::lock_guard hold(graphLock_);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t holder : holders) {
    int32_t cost = 0;
    // Uses the cost of the direct link even where a detour would be cheaper, and drops holders
    // without such a link.
    if (graph_.mbGetLinkCost(holder, thisServer, cost)) pairs.emplace_back(cost, holder);
  }
  return byCost(std::move(pairs));
}

std::vector<int32_t> ReplicatorRouter::mvRouteSources(const std::vector<int32_t>& holders) {
  std::lock_guard hold(graphLock_);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t holder : holders) {
    int32_t hop = 0, distance = 0;
    // This server itself, unknown holders and unreachable ones yield no hop and are left out, so
    // the result may be empty.
    if (graph_.mbGetNextHop(holder, hop, distance)) pairs.emplace_back(distance, hop);
  }
  return byCost(std::move(pairs));
}

std::vector<int32_t> ReplicatorRouter::mvRouteSources(const std::vector<int32_t>& holders, int32_t avoid) {
  if (avoid == 0) return mvRouteSources(holders);
  return mvRouteSources(holders, std::vector<int32_t>{avoid});
}

std::vector<int32_t> ReplicatorRouter::mvRouteSources(const std::vector<int32_t>& holders,
                                                      const std::vector<int32_t>& avoid) {
  const auto avoided = [&avoid](int32_t id) { return std::find(avoid.begin(), avoid.end(), id) != avoid.end(); };
  // Has to come before the lock below: the plain overload locks graphLock_ itself, and a
  // std::mutex must not be locked twice by one thread.
  if (std::none_of(avoid.begin(), avoid.end(), [](int32_t id) { return id != 0; })) return mvRouteSources(holders);
  std::lock_guard hold(graphLock_);
  if (avoided(thisServer_)) return {};
  // Striking avoided hops from the stored routes would lose detours, so the routes are computed
  // again without those servers. With links 1 to 2 and 2 to 4 at cost 1, and 1 to 3 and 3 to 4 at
  // cost 5, server 1 normally reaches 4 through 2; avoiding 2, it gets hop 3 at distance 5.
  ServerGraph without;
  for (const SpServerLink& link : links_)
    if (!avoided(link.miFromServerId) && !avoided(link.miToServerId))
      without.mvAddLink(link.miFromServerId, link.miToServerId, link.miCost);
  without.mvComputeRoutes(thisServer_);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t holder : holders) {
    int32_t hop = 0, distance = 0;
    if (!avoided(holder) && without.mbGetNextHop(holder, hop, distance)) pairs.emplace_back(distance, hop);
  }
  return byCost(std::move(pairs));
}
