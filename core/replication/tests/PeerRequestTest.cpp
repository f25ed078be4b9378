// The asking server of a replication request: the reading of the two header fields,
// and a request marked by a fetching server read back from the header bytes the
// client library sends.
#include <gtest/gtest.h>

#include <string>

#include "Blob.h"
#include "CHeader.h"
#include "FileClient.h"
#include "replication/PeerRequest.h"

namespace {

TEST(PeerRequest, ReadsTheAskingServerOnlyFromTheExactMark) {
  const struct {
    int32_t kind;
    const char* text;
    int32_t id;
  } cases[] = {
      {0, "replication for server 12", 12},
      {0, "replication for server 2147483647", 2147483647},
      {0, "replication for server 2147483648", 0},   // beyond the ids a database gives
      {0, "replication for server 99999999999", 0},  // too long
      {0, "replication for server 0", 0},
      {0, "replication for server 012", 0},
      {0, "replication for server -3", 0},
      {0, "replication for server 12 ", 0},
      {0, "replication for server 12  7", 0},
      {0, "replication for server 12 07", 0},
      {0, "replication for server 12 7x", 0},
      {0, "replication for server 12 7 3", 12},  // with the servers waiting through 12
      {0, "replication for server ", 0},
      {0, "Replication for server 12", 0},
      {1, "replication for server 12", 0},  // a retrieval to be logged is a client's
      {0, "", 0},
      {0, "jdoe", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(giAskingServer(c.kind, c.text), c.id) << c.text;
  // A text with a NUL inside is not the mark.
  EXPECT_EQ(giAskingServer(0, std::string("replication for server 1\0"
                                          "2",
                                          25)),
            0);
}

// A request forwarded for waiting servers names them after the asking server, each
// once; a chain longer than the bound keeps its first servers.
TEST(PeerRequest, TheServersWaitingThroughTheAskerTravelWithIt) {
  std::vector<int32_t> many;
  for (int32_t id = 100; id < 100 + static_cast<int32_t>(kMaxWaitingServers) + 5; ++id) many.push_back(id);
  std::vector<int32_t> kept(many.begin(), many.begin() + kMaxWaitingServers);
  const struct {
    std::vector<int32_t> waiting;
    std::vector<int32_t> read;
  } cases[] = {
      {{}, {}},
      {{3, 9}, {3, 9}},
      {{3, 12, 3, 0, -4, 9}, {3, 9}},  // no repeat, not the asker, only ids
      {many, kept},
  };
  for (const auto& c : cases) {
    cvclient::FileRequest r;
    gvMarkPeerRequest(r, 12, c.waiting);
    Blob bytes;
    cvclient::gBuildHeader(Op_GetFile, r, 0).mvWriteBody(bytes);
    bytes.mvSetPosition(0);
    CHeader back;
    ASSERT_TRUE(back.mbParseBody(bytes));
    EXPECT_EQ(giAskingServer(back), 12) << r.logText1;
    EXPECT_EQ(gvWaitingServers(back), c.read) << r.logText1;
  }
  EXPECT_TRUE(gvWaitingServers(0, "replication for server 12 07").empty());
  EXPECT_TRUE(gvWaitingServers(1, "replication for server 12 7").empty());
}

TEST(PeerRequest, AMarkedRequestTravelsInTheHeaderBytes) {
  for (const int32_t id : {1, 7, 40000}) {
    cvclient::FileRequest r;
    r.vault = "T";
    r.fileId = 81;
    r.logKind = 3;
    r.logText1 = "jdoe";
    gvMarkPeerRequest(r, id);
    Blob bytes;
    cvclient::gBuildHeader(Op_GetFile, r, 0).mvWriteBody(bytes);
    bytes.mvSetPosition(0);
    CHeader back;
    ASSERT_TRUE(back.mbParseBody(bytes));
    EXPECT_EQ(giAskingServer(back), id);
    EXPECT_EQ(back.mlGetLogKind(), 0);
  }
  cvclient::FileRequest plain;
  gvMarkPeerRequest(plain, 0);  // no server: nothing marked
  EXPECT_EQ(giAskingServer(cvclient::gBuildHeader(Op_GetFile, plain, 0)), 0);
}

}  // namespace
