// The router: cheapest routes over the vault's links, direct sources, next hops and the
// neighbour records; checked against a second shortest-path computation
// (Floyd-Warshall) on many graphs, and loaded from a real vault database.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "VaultDbFixture.h"
#include "replication/ReplicatorRouter.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

// Rows go in with AddTail in the order they are written. A case can therefore depend on which of
// two links comes first, as the one with two links from 1 to 2 does.
Lst<SpServerLink> linksOf(const std::vector<SpServerLink>& rows) {
  Lst<SpServerLink> links;
  for (const auto& r : rows) links.AddTail(r);
  return links;
}

// The distance expected both for a server that no route reaches and for an id that no link names.
constexpr int32_t kFar = ServerGraph::kUnreachable;

// Each case runs the same links through a router and through a bare ServerGraph. In the first case
// 2 costs 5 directly but 1 + 1 = 2 through 3, and 3 costs 1. Sorted by direct cost, the holders
// {2, 3} become {3, 2}. Sorted by route cost, 3 comes first with hop 3, then 2, also with hop 3,
// so the hops are {3, 3}.
TEST(ReplicatorRouter, RoutesDirectSourcesAndNextHops) {
  const struct {
    const char* name;
    std::vector<SpServerLink> links;
    int32_t self;
    std::vector<int32_t> holders;
    std::vector<int32_t> direct;  // mvDirectSources
    std::vector<int32_t> routed;  // mvRouteSources
    std::vector<std::pair<int32_t, int32_t>> distances;
  } cases[] = {
      {"the far holder comes through the cheap neighbour",
       {{1, 2, 5, ""}, {1, 3, 1, ""}, {3, 2, 1, ""}},
       1,
       {2, 3},
       {3, 2},
       {3, 3},
       {{1, 0}, {2, 2}, {3, 1}}},
      {"only holder 2, reached through 3", {{1, 2, 5, ""}, {1, 3, 1, ""}, {3, 2, 1, ""}}, 1, {2}, {2}, {3}, {}},
      {"a holder no route reaches is left out",
       {{1, 2, 1, ""}, {3, 1, 1, ""}},
       1,
       {3, 2},
       {2},
       {2},
       {{3, kFar}, {2, 1}}},
      {"an unknown holder is left out", {{1, 2, 1, ""}}, 1, {9}, {}, {}, {{9, kFar}}},
      {"this server has no outgoing link", {{2, 1, 1, ""}, {2, 3, 1, ""}}, 1, {2, 3}, {}, {}, {{2, kFar}}},
      {"no links at all", {}, 1, {2}, {}, {}, {}},
      {"a holder that is this server has no hop", {{1, 2, 1, ""}}, 1, {1}, {}, {}, {{1, 0}}},
      {"equal costs keep the holders' order",
       {{1, 4, 2, ""}, {1, 2, 2, ""}, {1, 3, 1, ""}},
       1,
       {4, 2, 3},
       {3, 4, 2},
       {3, 4, 2},
       {}},
      {"a longer route of cheaper links wins",
       {{1, 2, 10, ""}, {1, 3, 2, ""}, {3, 4, 2, ""}, {4, 2, 2, ""}, {3, 2, 9, ""}},
       1,
       {2},
       {2},
       {3},
       {{2, 6}, {4, 4}}},
      {"a negative cost is no link", {{1, 2, -5, ""}, {1, 3, 4, ""}, {3, 2, 4, ""}}, 1, {2}, {}, {3}, {{2, 8}}},
      {"a route whose cost reaches the unreachable value is none",
       {{1, 2, 0x0FFFFFF0, ""}, {2, 3, 0x20, ""}},
       1,
       {3, 2},
       {2},
       {2},
       {{3, kFar}, {2, 0x0FFFFFF0}}},
      {"two holders behind one neighbour give it twice",
       {{1, 2, 1, ""}, {2, 3, 1, ""}, {2, 4, 1, ""}},
       1,
       {3, 4},
       {},
       {2, 2},
       {}},
      {"the first of two links to one server gives the direct cost",
       {{1, 2, 7, ""}, {1, 2, 1, ""}, {1, 3, 3, ""}},
       1,
       {2, 3},
       {3, 2},
       {2, 3},
       {{2, 1}}},
  };
  // In the case of two links to one server, the two lists use different costs for 2. The direct
  // list takes the first link, 7, and puts 3 (cost 3) ahead. The routed list takes the cheaper
  // link, 1, and puts 2 ahead.
  for (const auto& c : cases) {
    ReplicatorRouter router;
    router.mvSetLinks(c.self, linksOf(c.links));
    EXPECT_EQ(router.mvDirectSources(c.self, c.holders), c.direct) << c.name;
    EXPECT_EQ(router.mvRouteSources(c.holders), c.routed) << c.name;
    ServerGraph graph;
    // Costs go in unfiltered, so the graph itself has to ignore a negative one: with -5 from 1 to
    // 2, the distance of 2 must be 4 + 4 = 8.
    for (const auto& l : c.links) graph.mvAddLink(l.miFromServerId, l.miToServerId, l.miCost);
    // Distances are relative to the server given here, so this has to run after the last link is
    // added and before any distance is read.
    graph.mvComputeRoutes(c.self);
    for (const auto& [id, distance] : c.distances) EXPECT_EQ(graph.miGetDistance(id), distance) << c.name << " " << id;
  }
}

TEST(ReplicatorRouter, KnowsOnlyTheServersOfTheLinks) {
  ReplicatorRouter router;
  // Before any links are set, the empty list already counts as known, because it holds no id that
  // could be missing. Any real id is unknown.
  EXPECT_TRUE(router.mbKnowsServers({}));
  EXPECT_FALSE(router.mbKnowsServers({1}));
  router.mvSetLinks(1, linksOf({{1, 2, 5, ""}, {3, 4, 1, ""}}));
  const struct {
    std::vector<int32_t> ids;
    bool known;
  } cases[] = {{{}, true}, {{1, 2}, true}, {{3, 4}, true}, {{2, 9}, false}, {{9}, false}};
  // One unknown id makes the whole list unknown, as {2, 9} shows. Being at either end of a link is
  // enough to be known: 4 is only ever a target.
  for (const auto& c : cases) EXPECT_EQ(router.mbKnowsServers(c.ids), c.known) << ::testing::PrintToString(c.ids);
  // Asking for routes to an unknown server does not make it known.
  EXPECT_TRUE(router.mvRouteSources({9}).empty());
  // The unknown id is the starting server here, so a lookup that inserts a missing node would show
  // up in the next check.
  EXPECT_TRUE(router.mvDirectSources(9, {2}).empty());
  EXPECT_FALSE(router.mbKnowsServers({9}));
  // A reload replaces the graph whole.
  router.mvSetLinks(1, linksOf({{1, 9, 1, ""}}));
  EXPECT_TRUE(router.mbKnowsServers({9}));
  EXPECT_FALSE(router.mbKnowsServers({3}));
}

TEST(ReplicatorRouter, NeighbourRecordsFirstRowOfAnIdWins) {
  ReplicatorRouter router;
  EXPECT_EQ(router.mpoGetServerInfo(2), nullptr);
  Lst<SpCorvaneInfo> rows;
  rows.AddTail({2, "127.0.0.2", 3030, "beta"});
  rows.AddTail({3, "127.0.0.3", 3031, ""});
  rows.AddTail({2, "127.0.0.9", 9999, "late"});
  router.mvSetNeighbours(rows);
  // Three rows with two distinct ids give two neighbours; the late row for 2 is neither counted
  // nor merged into the first.
  EXPECT_EQ(router.muiGetNeighbourCount(), 2u);
  // This record is held across the reload below, so it must not be changed in place or freed when
  // the neighbours are replaced.
  const auto info = router.mpoGetServerInfo(2);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->serverName, "127.0.0.2");
  EXPECT_EQ(info->port, 3030);
  EXPECT_EQ(info->secondText, "beta");
  SpCorvaneInfo entry;
  ASSERT_TRUE(router.mbGetNeighbour(3, entry));
  EXPECT_EQ(entry, (SpCorvaneInfo{3, "127.0.0.3", 3031, ""}));
  EXPECT_FALSE(router.mbGetNeighbour(4, entry));
  // A record handed out stays as it was after a reload.
  router.mvSetNeighbours(Lst<SpCorvaneInfo>());
  EXPECT_EQ(router.muiGetNeighbourCount(), 0u);
  EXPECT_EQ(info->serverName, "127.0.0.2");
  EXPECT_EQ(router.mpoGetServerInfo(2), nullptr);
}

// Distances of a second computation: Floyd-Warshall over the same links (negative
// costs are no links, as for the router).
std::vector<std::vector<int64_t>> allPairs(int n, const std::vector<SpServerLink>& links) {
  // Larger than any route these tests can build, yet small enough that adding two of them in the
  // inner loop stays far from int64_t overflow.
  const int64_t inf = int64_t{1} << 40;
  // One extra row and column let server ids 1 to n index the table directly; index 0 stays unused.
  std::vector<std::vector<int64_t>> d(n + 1, std::vector<int64_t>(n + 1, inf));
  // Set before the links are read, so a link from a server to itself can't raise its distance
  // above 0.
  for (int i = 1; i <= n; ++i) d[i][i] = 0;
  // Of several links between the same two servers the cheapest counts, whatever their order.
  for (const auto& l : links)
    if (l.miCost >= 0)
      d[l.miFromServerId][l.miToServerId] = std::min<int64_t>(d[l.miFromServerId][l.miToServerId], l.miCost);
  // The intermediate server k must be the outermost loop. After round k, d[i][j] is the cheapest
  // route that passes only through servers 1 to k, and the next round builds on that.
  for (int k = 1; k <= n; ++k)
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
  return d;
}

TEST(ReplicatorRouter, RoutesAgreeWithASecondShortestPathComputation) {
  // A fixed seed, with the raw output reduced by % and no library distribution, gives the same
  // graphs on every run, so a failing round can be reproduced.
  std::mt19937 random(20261214);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(random() % 9);
    std::vector<SpServerLink> links;
    // Between 0 and 3n - 1 links, so graphs without links and graphs with unreachable servers come
    // up too.
    const int count = static_cast<int>(random() % (n * 3));
    // Costs run from -1 to 10: -1 must be treated as no link, while 0 is a valid cost. Self-links
    // and parallel links can occur.
    for (int i = 0; i < count; ++i)
      links.push_back({1 + static_cast<int32_t>(random() % n), 1 + static_cast<int32_t>(random() % n),
                       static_cast<int32_t>(random() % 12) - 1, ""});
    const auto d = allPairs(n, links);
    ServerGraph graph;
    for (const auto& l : links) graph.mvAddLink(l.miFromServerId, l.miToServerId, l.miCost);
    graph.mvComputeRoutes(1);
    ReplicatorRouter router;
    router.mvSetLinks(1, linksOf(links));
    for (int target = 2; target <= n; ++target) {
      const bool reachable = d[1][target] < (int64_t{1} << 40);
      // A server drawn into no link need not be a node of the graph, so its distance is compared
      // only when it is one.
      if (graph.mbHasNode(target)) {
        EXPECT_EQ(graph.miGetDistance(target), reachable ? d[1][target] : kFar);
      }
      int32_t hop = 0, distance = 0;
      // The distance returned belongs to the hop, not to the target.
      ASSERT_EQ(graph.mbGetNextHop(target, hop, distance), reachable) << round << " " << target;
      if (!reachable) continue;
      // The hop is a neighbour at its cheapest distance, and the route through it is a
      // cheapest route to the target.
      EXPECT_EQ(distance, d[1][hop]);
      // Equally cheap routes may start with different hops, so the test checks that the hop lies
      // on some cheapest route instead of expecting a particular id.
      EXPECT_EQ(d[1][hop] + d[hop][target], d[1][target]) << round << " " << target;
      EXPECT_TRUE(std::any_of(links.begin(), links.end(), [&](const SpServerLink& l) {
        return l.miFromServerId == 1 && l.miToServerId == hop && l.miCost == distance;
      }));
      // The router must settle ties as the graph does, since both got the same links in the same
      // order.
      EXPECT_EQ(router.mvRouteSources({target}), (std::vector<int32_t>{hop}));
    }
  }
}

// A server that asked this one for an item waits for it: no route goes back through it.
TEST(ReplicatorRouter, RoutesAvoidTheAskingServer) {
  const struct {
    const char* name;
    std::vector<SpServerLink> links;
    int32_t self, asker;
    std::vector<int32_t> holders;
    std::vector<int32_t> routed;
  } cases[] = {
      {"the cheap route through the asker gives way to the dear direct one",
       {{3, 1, 1, ""}, {1, 2, 1, ""}, {3, 2, 10, ""}},
       3,
       1,
       {2},
       {2}},
      {"the same without an asker takes the cheap route",
       {{3, 1, 1, ""}, {1, 2, 1, ""}, {3, 2, 10, ""}},
       3,
       0,
       {2},
       {1}},
      {"the only route leads back", {{3, 1, 1, ""}, {1, 2, 1, ""}}, 3, 1, {2}, {}},
      {"the asker as holder is not asked", {{3, 1, 1, ""}, {1, 3, 1, ""}}, 3, 1, {1}, {}},
      {"another holder's route stays", {{3, 1, 1, ""}, {1, 2, 1, ""}, {3, 4, 3, ""}}, 3, 1, {2, 4}, {4}},
      {"an asker no link names changes nothing", {{3, 1, 1, ""}, {1, 2, 1, ""}}, 3, 7, {2}, {1}},
  };
  for (const auto& c : cases) {
    ReplicatorRouter router;
    router.mvSetLinks(c.self, linksOf(c.links));
    // An asker of 0 means none. From 3, server 2 costs 1 + 1 = 2 through 1, or 10 directly. With
    // asker 1 the answer is {2}; with 0 it is {1}.
    EXPECT_EQ(router.mvRouteSources(c.holders, c.asker), c.routed) << c.name;
  }
}

// Checked against Floyd-Warshall over the links without the asking server.
TEST(ReplicatorRouter, RoutesAvoidingTheAskerAgreeWithASecondShortestPathComputation) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    const int n = 3 + static_cast<int>(random() % 8);
    // Falls between 2 and n, so the asker is never server 1, from which the routes start.
    const int32_t asker = 2 + static_cast<int32_t>(random() % (n - 1));
    std::vector<SpServerLink> links, without;
    const int count = static_cast<int>(random() % (n * 3));
    for (int i = 0; i < count; ++i) {
      links.push_back({1 + static_cast<int32_t>(random() % n), 1 + static_cast<int32_t>(random() % n),
                       static_cast<int32_t>(random() % 12), ""});
      // Dropping each link that touches the asker isolates it while the other ids keep their
      // numbers, so the table can still be indexed by id.
      if (links.back().miFromServerId != asker && links.back().miToServerId != asker) without.push_back(links.back());
    }
    const auto d = allPairs(n, without);
    ReplicatorRouter router;
    router.mvSetLinks(1, linksOf(links));
    for (int target = 2; target <= n; ++target) {
      const std::vector<int32_t> routed = router.mvRouteSources({target}, asker);
      const bool reachable = target != asker && d[1][target] < (int64_t{1} << 40);
      // A single holder gives one hop or none. The assertion stops the test on a mismatch, because
      // routed[0] is read next.
      ASSERT_EQ(routed.size(), reachable ? 1u : 0u) << round << " " << target;
      if (!reachable) continue;
      const int32_t hop = routed[0];
      EXPECT_NE(hop, asker);
      // The table was built without the asker's links, so equality here shows that a cheapest
      // route avoiding the asker continues from this hop, not only that the hop differs from it.
      EXPECT_EQ(d[1][hop] + d[hop][target], d[1][target]) << round << " " << target;
      EXPECT_TRUE(std::any_of(without.begin(), without.end(), [&](const SpServerLink& l) {
        return l.miFromServerId == 1 && l.miToServerId == hop && l.miCost == d[1][hop];
      }));
    }
  }
}

using vaultdb_testing::VaultDbFixture;
using VaultSessions = VaultDbFixture;

TEST_F(VaultSessions, RouterLoadsTheLinksAndNeighboursOfTheVaultDatabase) {
  const std::string folder = vaultdb_testing::VaultDbFixture::addSqliteVault("Mirror");
  SpArchiveRef session("Mirror");
  // The database assigns this id, so the links inserted below are built from it instead of a fixed
  // number.
  const int32_t self = session.miGetServerId();
  const std::string s = std::to_string(self);
  // Servers B and C and the links A->B 5, A->C 1, C->B 1, written by the database's own
  // client.
  vaultdb_testing::sqlite(folder + "/Mirror.sqlite",
                          "INSERT INTO cv_servers (server_id, name, name_key, port, address) VALUES"
                          " (901, '127.0.0.2', '127.0.0.2', 3030, 'b'), (902, '127.0.0.3', '127.0.0.3', 3031, '');"
                          "INSERT INTO cv_server_links (from_server, to_server, cost, note) VALUES"
                          " (" +
                              s + ", 901, 5, ''), (" + s + ", 902, 1, ''), (902, 901, 1, '');");
  ReplicatorRouter router;
  router.mvLoadLinks(session);
  router.mvLoadNeighbours(session);
  // B costs 5 directly but 1 + 1 = 2 through C, so the hop is 902. The direct list below ignores
  // that route and sorts by the links' own costs, 1 before 5.
  EXPECT_EQ(router.mvRouteSources({901}), (std::vector<int32_t>{902}));
  EXPECT_EQ(router.mvDirectSources(self, {901, 902}), (std::vector<int32_t>{902, 901}));
  EXPECT_EQ(router.muiGetNeighbourCount(), 2u);
  const auto b = router.mpoGetServerInfo(901);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->serverName, "127.0.0.2");
  EXPECT_EQ(b->port, 3030);
  EXPECT_EQ(b->secondText, "b");
  // A dropped link and a reload: B is reached directly again.
  vaultdb_testing::sqlite(folder + "/Mirror.sqlite", "DELETE FROM cv_server_links WHERE from_server = 902;");
  // The reload must discard the old C->B link, not merge into the earlier graph; then only the
  // direct link of cost 5 leads to B.
  router.mvLoadLinks(session);
  EXPECT_EQ(router.mvRouteSources({901}), (std::vector<int32_t>{901}));
}

}  // namespace
