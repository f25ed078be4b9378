#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Connections.h"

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

}  // namespace
