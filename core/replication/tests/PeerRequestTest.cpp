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
      {0, "replication for server ", 0},
      {0, "Replication for server 12", 0},
      {1, "replication for server 12", 0},  // a retrieval to be logged is a client's
      {0, "", 0},
      {0, "jdoe", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(giAskingServer(c.kind, c.text), c.id) << c.text;
  // A text with a NUL inside is not the mark.
  EXPECT_EQ(giAskingServer(0, std::string("replication for server 1\0" "2", 25)), 0);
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
