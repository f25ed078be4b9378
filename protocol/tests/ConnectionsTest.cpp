#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "CHeader.h"
#include "Connection.h"
#include "Connections.h"
#include "Operations.h"

namespace {

sockaddr_storage v4(const char* text, uint16_t port) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, text, &in.sin_addr);
  return out;
}

sockaddr_storage v6(const char* text, uint16_t port) {
  sockaddr_storage out{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return out;
}

// The key that pairs data sockets and counts connections per address: the host only.
TEST(ConnectionsHostKey, SameHostAnyPortAndMappedFormsAgree) {
  const std::string a = Connections::mzHostKey(v4("127.0.0.1", 1000));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, Connections::mzHostKey(v4("127.0.0.1", 2000)));
  EXPECT_EQ(a, Connections::mzHostKey(v6("::ffff:127.0.0.1", 3000)));
  EXPECT_NE(a, Connections::mzHostKey(v4("127.0.0.2", 1000)));
  EXPECT_NE(a, Connections::mzHostKey(v6("::1", 1000)));
  EXPECT_EQ(Connections::mzHostKey(v6("::1", 1)), Connections::mzHostKey(v6("::1", 2)));
  EXPECT_NE(Connections::mzHostKey(v6("::1", 1)), Connections::mzHostKey(v6("::2", 1)));
  sockaddr_storage none{};
  none.ss_family = AF_UNIX;
  EXPECT_TRUE(Connections::mzHostKey(none).empty());
  EXPECT_TRUE(Connections::mzPeerHostKey(INVALID_SOCKET).empty());
}

// The key of the per-host connection bound: an IPv4 host, or an IPv6 /64.
TEST(ConnectionsHostKey, BoundKeyTakesAnIpv6SlashSixtyFourAsOneHost) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"::1", "::2", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe81::1", false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Connections::mzBoundKey(v6(c.a, 1)) == Connections::mzBoundKey(v6(c.b, 2)), c.same)
        << c.a << " and " << c.b;
  EXPECT_EQ(Connections::mzBoundKey(v4("127.0.0.1", 1)), Connections::mzHostKey(v4("127.0.0.1", 1)));
  EXPECT_EQ(Connections::mzBoundKey(v6("::ffff:127.0.0.1", 1)), Connections::mzBoundKey(v4("127.0.0.1", 9)));
  EXPECT_NE(Connections::mzBoundKey(v6("::1", 1)), Connections::mzBoundKey(v4("0.0.0.0", 1)));
  sockaddr_storage none{};
  none.ss_family = AF_UNIX;
  EXPECT_TRUE(Connections::mzBoundKey(none).empty());
  EXPECT_TRUE(Connections::mzPeerBoundKey(INVALID_SOCKET).empty());
}

// A request made on one end of a socket pair: its header names the transfer GUID.
class Request {
 public:
  explicit Request(uint8_t tag, uint32_t guidData1 = 0) {
    int ends[2];
    ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    if (!ok_) return;
    connection_.mvSetControlSocket(ends[0]);
    client_ = ends[1];
    guid_.Data1 = guidData1 != 0 ? guidData1 : 0x5eed0000u + tag;
    CWinSocket client(client_);
    CHeader header;
    header.mvSetOperation(Op_GetFile);
    header.mvSetTransferGuid(guid_);
    header.mvSendHeader(client, 5);
    client.mvSetHandle(INVALID_SOCKET);  // the descriptor stays this object's
    ok_ = connection_.mbReceiveHeader(5);
  }
  ~Request() {
    if (client_ >= 0) ::close(client_);
  }
  bool ok() const { return ok_; }
  Connection& connection() { return connection_; }
  const GUID& guid() const { return guid_; }

 private:
  Connection connection_;
  int client_ = -1;
  GUID guid_{};
  bool ok_ = false;
};

// A data socket that waits for its request is woken by the registration of that request
// only: the registrations of other requests leave it waiting (each of them used to wake
// every waiting data socket).
TEST(ConnectionsWaitForEntry, ARegistrationWakesOnlyTheWaitForItsOwnRequest) {
  Connections& registry = *Connections::mpoGetInstance();
  constexpr int kWaiters = 3;
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < kWaiters; ++i) {
    requests.push_back(std::make_unique<Request>(static_cast<uint8_t>(i)));
    ASSERT_TRUE(requests.back()->ok()) << i;
  }
  const uint64_t woken = registry.mullGetWaitsWoken();
  const uint64_t seen = registry.mullGetAddedCount();
  std::atomic<int> returned[kWaiters] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      if (registry.mbWaitForEntry(requests[static_cast<size_t>(i)]->guid(), seen, 60000))
        returned[i] = 1;
      else
        returned[i] = -1;
    });
  // Until every waiter waits (the count is the registry's own).
  while (registry.muGetWaiting() < kWaiters) std::this_thread::yield();

  uint64_t added = 0;
  for (int i : {1, 0, 2}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(registry.mbAddEntry(&requests[static_cast<size_t>(i)]->connection()));
    // Counted under the registry's lock as the registration wakes: its own wait only.
    EXPECT_EQ(registry.mullGetWaitsWoken() - woken, ++added);
    waiters[static_cast<size_t>(i)].join();
    EXPECT_EQ(returned[i].load(), 1);
    int stillWaiting = 0;
    for (int j = 0; j < kWaiters; ++j) stillWaiting += returned[j].load() == 0 ? 1 : 0;
    EXPECT_EQ(registry.muGetWaiting(), static_cast<size_t>(stillWaiting));
  }
  EXPECT_EQ(registry.mullGetWaitsWoken() - woken, static_cast<uint64_t>(kWaiters));
  // A wait that begins after an addition it has not seen returns at once.
  EXPECT_TRUE(registry.mbWaitForEntry(requests[0]->guid(), seen, 60000));
  for (auto& r : requests) EXPECT_TRUE(registry.mbRemoveEntry(&r->connection()));
}

// 400 requests registered (two under each of 200 GUIDs), then removed in a scattered
// order: each GUID finds the first of its requests still registered, the count follows
// every step, a request registered already is not registered again, and a request
// removed already is not found to remove. (The registry is looked up by request and by
// GUID; ten thousand log-ins at once are registered in a flood.)
TEST(ConnectionsRegistry, ManyRequestsAreFoundByGuidAndRemovedInAnyOrder) {
  Connections& registry = *Connections::mpoGetInstance();
  constexpr int kGuids = 200;  // two socket pairs a GUID: within the default descriptor limit
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < 2 * kGuids; ++i) {
    requests.push_back(std::make_unique<Request>(static_cast<uint8_t>(i % 251), 0x7a000000u + i % kGuids));
    ASSERT_TRUE(requests.back()->ok()) << i;
  }
  const int32_t before = registry.miGetCount();
  for (auto& r : requests) ASSERT_TRUE(registry.mbAddEntry(&r->connection()));
  EXPECT_EQ(registry.miGetCount(), before + 2 * kGuids);
  EXPECT_FALSE(registry.mbAddEntry(&requests[7]->connection())) << "registered twice";
  EXPECT_EQ(registry.miGetCount(), before + 2 * kGuids);
  for (int g = 0; g < kGuids; ++g)
    ASSERT_EQ(registry.mpoGetConnection(requests[static_cast<size_t>(g)]->guid()),
              &requests[static_cast<size_t>(g)]->connection())
        << g;
  // Every third request goes first (the first of some GUIDs, the second of others).
  std::vector<bool> removed(requests.size(), false);
  for (size_t i = 0; i < requests.size(); i += 3) {
    ASSERT_TRUE(registry.mbRemoveEntry(&requests[i]->connection())) << i;
    removed[i] = true;
  }
  EXPECT_FALSE(registry.mbRemoveEntry(&requests[0]->connection())) << "removed twice";
  for (int g = 0; g < kGuids; ++g) {
    const size_t first = static_cast<size_t>(g), second = first + kGuids;
    Connection* expected = !removed[first]    ? &requests[first]->connection()
                           : !removed[second] ? &requests[second]->connection()
                                              : nullptr;
    ASSERT_EQ(registry.mpoGetConnection(requests[first]->guid()), expected) << g;
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!removed[i]) {
      ASSERT_TRUE(registry.mbRemoveEntry(&requests[i]->connection())) << i;
    }
  }
  EXPECT_EQ(registry.miGetCount(), before);
  EXPECT_EQ(registry.mpoGetConnection(requests[0]->guid()), nullptr);
}

}  // namespace
