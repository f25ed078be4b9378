// The memory that request headers from one address may hold, end to end: 60 connections
// from one loopback address each send the largest header a client may send (a version-
// UID update with the largest payload) but its last byte, so that the server waits for
// it holding what came. The server holds at most the address's header budget for them
// (HeaderBudget::mllHeld, and the process's resident memory grows by about that much,
// not by 60 bodies); it closes the connections that do not fit, and a client from
// another address is served, a large header of its own included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "Blob.h"
#include "Connections.h"
#include "HeaderBudget.h"
#include "TransferFixture.h"
#include "platform/Bytes.h"

namespace transfertest {
namespace {

using cvclient::FileClient;

// The process's resident memory in bytes (VmRSS), 0 when it cannot be read.
int64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

std::string boundKeyOf(const char* address) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &in->sin_addr);
  return Connections::mzBoundKey(storage);
}

// The plain frame of about the largest header a client may send: Op_UpdateVersionsUIDs
// with a payload of CHeader::kMaxPayloadLength bytes and the longest texts (the vault's
// name excepted: the vault is T).
Bytes largestFrame() {
  CHeader h;
  h.mvSetOperation(Op_UpdateVersionsUIDs);
  h.mvSetVault(kVault);
  const std::string longest(CHeader::kMaxTextUnits, 'x');
  h.mvSetFileName(longest);
  h.mvSetLogTexts(longest, longest, longest);
  std::vector<BYTE> payload(static_cast<size_t>(CHeader::kMaxPayloadLength), 0x5a);
  h.mvSetPayload(std::move(payload));
  Blob body;
  h.mvWriteBody(body);
  Bytes frame(24 + body.miGetLength());
  plat::storeLittleEndian<int32_t>(frame.data() + 16, -1);
  plat::storeLittleEndian<int32_t>(frame.data() + 20, static_cast<int32_t>(body.miGetLength()));
  std::copy(body.mpGetData(), body.mpGetData() + body.miGetLength(), frame.begin() + 24);
  return frame;
}

// Whether the server has closed the connection (end of stream or reset), without waiting.
bool closedByServer(int s) {
  uint8_t b;
  const ssize_t got = ::recv(s, &b, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class HeaderBudgetEndToEnd : public TransferTest {
 protected:
  void TearDown() override {
    for (int s : held_) ::close(s);
    held_.clear();
    TransferTest::TearDown();
  }
  std::vector<int> held_;
};

TEST_P(HeaderBudgetEndToEnd, OneAddressHoldsAtMostItsBudgetAndAnotherIsServed) {
  const Bytes document = pattern(4096, 9);
  {
    FileClient add(options());
    cvclient::FileRequest r = request(9);
    r.versionUid = 901;
    ASSERT_EQ(add.AddFile(r, cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  const Bytes frame = largestFrame();
  // The vault's name is short, every other text the longest.
  const int64_t body = static_cast<int64_t>(frame.size()) - 24;
  ASSERT_EQ(body, CHeader::kMaxBodyLength - 2 * (CHeader::kMaxTextUnits - 1));
  const char* const kFrom = "127.0.0.41";
  const std::string key = boundKeyOf(kFrom);
  const int64_t before = residentBytes();

  constexpr int kConnections = 60;
  for (int i = 0; i < kConnections; ++i) {
    const int s = plat::testing::connectTo(static_cast<uint16_t>(port_), kFrom);
    ASSERT_GE(s, 0);
    held_.push_back(s);
    // All but the last byte; a connection the server closed meanwhile takes no more.
    size_t sent = 0;
    while (sent + 1 < frame.size()) {
      const ssize_t n = ::send(s, frame.data() + sent, frame.size() - 1 - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // The bodies that fit the budget wait for their last byte; every other connection is
  // closed by the server.
  const int64_t fit = HeaderBudget::kAddressBudget / body;
  const auto openOnes = [&] {
    int open = 0;
    for (int s : held_) open += !closedByServer(s);
    return open;
  };
  EXPECT_TRUE(awaitCondition([&] { return openOnes() <= fit; }, 30000)) << openOnes() << " still open";
  EXPECT_GE(openOnes(), 1);
  EXPECT_LE(HeaderBudget::instance().mllHeld(key), HeaderBudget::kAddressBudget);
  EXPECT_GT(HeaderBudget::instance().mllHeld(key), 0);
  // 60 bodies would be about 78 MiB.
  EXPECT_LT(residentBytes() - before, 24LL * 1024 * 1024);

  // A client of another address (127.0.0.1) is served meanwhile: a read, and a header
  // of its own with a payload (charged to its own address).
  FileClient get(options());
  cvclient::FileRequest r = request(9);
  r.revision = 1;
  r.versionUid = 901;
  const std::string back = outPath();
  ASSERT_EQ(get.GetFile(r, cvclient::LocalSink{-1, back}), S_OK) << get.last().text;
  EXPECT_EQ(readBytes(back), document);
  // 300 records: above the bodies the budget does not count.
  std::vector<cvclient::VersionUid> records(300, cvclient::VersionUid{9, 1, 901});
  FileClient update(options());
  EXPECT_EQ(update.UpdateVersionsUIDs(request(9), records), S_OK) << update.last().text;

  // The connections gone, the budget is whole again.
  for (int s : held_) ::close(s);
  held_.clear();
  EXPECT_TRUE(awaitCondition([&] { return HeaderBudget::instance().mllHeld(key) == 0; }, 30000));
}

// 24 addresses each send 4 of the largest headers but their last byte: each address's
// budget takes 3 of them, 72 bodies of about 1.3 MiB in all, but all addresses together
// hold at most the total budget (64 MiB): the server closes the connections past it.
// Once they are closed, the memory goes back to the system (malloc_trim after the
// bodies have gone): the process is about as large as before.
TEST_P(HeaderBudgetEndToEnd, ManyAddressesTogetherHoldAtMostTheTotalBudget) {
  const Bytes frame = largestFrame();
  const int64_t body = static_cast<int64_t>(frame.size()) - 24;
  constexpr int kAddresses = 24, kPerAddress = 4;
  std::vector<std::string> keys;
  const int64_t before = residentBytes();
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.3." + std::to_string(1 + a);
    keys.push_back(boundKeyOf(from.c_str()));
    for (int i = 0; i < kPerAddress; ++i) {
      const int s = plat::testing::connectTo(static_cast<uint16_t>(port_), from.c_str());
      ASSERT_GE(s, 0);
      held_.push_back(s);
      size_t sent = 0;
      while (sent + 1 < frame.size()) {
        const ssize_t n = ::send(s, frame.data() + sent, frame.size() - 1 - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }
  const auto heldByAll = [&] {
    int64_t all = 0;
    for (const std::string& key : keys) all += HeaderBudget::instance().mllHeld(key);
    return all;
  };
  const auto openOnes = [&] {
    int open = 0;
    for (int s : held_) open += !closedByServer(s);
    return open;
  };
  const int64_t fit = HeaderBudget::kTotalBudget / body;
  EXPECT_TRUE(awaitCondition([&] { return openOnes() <= fit; }, 30000)) << openOnes() << " still open";
  const int64_t held = heldByAll();
  const int64_t grown = residentBytes() - before;
  const int open = openOnes();
  EXPECT_LE(held, HeaderBudget::kTotalBudget);
  EXPECT_GT(held, HeaderBudget::kTotalBudget / 2);
  // 72 bodies would be about 94 MiB.
  EXPECT_LT(grown, HeaderBudget::kTotalBudget + 16LL * 1024 * 1024);

  for (int s : held_) ::close(s);
  held_.clear();
  EXPECT_TRUE(awaitCondition([&] { return heldByAll() == 0; }, 30000));
  EXPECT_TRUE(awaitCondition([&] { return HeaderBudget::instance().mullGetTrims() > 0; }, 10000));
  EXPECT_TRUE(awaitCondition([&] { return residentBytes() - before < 24LL * 1024 * 1024; }, 10000))
      << "the bodies' memory stayed with the process";
  std::printf("%d of %d bodies held (%.1f MiB), the process %.1f MiB larger; after they closed %.1f MiB larger\n", open,
              kAddresses * kPerAddress, held / 1048576.0, grown / 1048576.0, (residentBytes() - before) / 1048576.0);
}

INSTANTIATE_TEST_SUITE_P(Current, HeaderBudgetEndToEnd, ::testing::Values(Scheme{false, false}), schemeName);

}  // namespace
}  // namespace transfertest
