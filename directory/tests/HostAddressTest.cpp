// Host address resolution: numeric addresses without a lookup, names from the host
// table, a reserved name that cannot exist, an IPv6 literal, and the error codes.
#include <netdb.h>

#include <gtest/gtest.h>

#include <string>

#include "HostAddress.h"
#include "platform/Types.h"

namespace {

TEST(HostAddress, ResolvesToDottedIpv4Text) {
  struct Case {
    const char* name;
    bool ok;
    const char* text;  // the result on success
    int error;         // the error code on failure
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 0},
      {"192.168.0.10", true, "192.168.0.10", 0},
      {"255.254.128.200", true, "255.254.128.200", 0},
      {"10.1", true, "10.0.0.1", 0},  // short forms are normalised
      {"0x7f.1", true, "127.0.0.1", 0},
      {"localhost", true, "127.0.0.1", 0},
      {"::1", false, nullptr, WSANO_DATA},  // an address, but no IPv4 one
      {"fe80::1", false, nullptr, WSANO_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result = "previous";
    int error = -1;
    EXPECT_EQ(gbResolveHostAddress(c.name, &result, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(result, c.text);
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_EQ(result, "previous");
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(HostAddress, UnknownNameFailsAndLeavesTheResult) {
  // ".invalid" is reserved never to resolve. Without a reachable name service the
  // answer is "try again" rather than "not found"; both mean the host cannot be found.
  for (const char* name : {"corvane-host.invalid", "no such host.invalid"}) {
    std::string result = "previous";
    int error = 0;
    EXPECT_FALSE(gbResolveHostAddress(name, &result, &error)) << name;
    EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN) << name << ": " << error;
    EXPECT_EQ(result, "previous");
  }
}

TEST(HostAddress, MissingPlacesTouchNothing) {
  std::string result = "previous";
  int error = -7;
  EXPECT_FALSE(gbResolveHostAddress("127.0.0.1", nullptr, &error));
  EXPECT_EQ(error, -7);
  EXPECT_FALSE(gbResolveHostAddress(nullptr, &result, &error));
  EXPECT_EQ(error, -7);
  EXPECT_EQ(result, "previous");
  // Without a place for the error code the answer is the same.
  EXPECT_TRUE(gbResolveHostAddress("127.0.0.1", &result));
  EXPECT_EQ(result, "127.0.0.1");
  EXPECT_FALSE(gbResolveHostAddress("::1", &result));
}

TEST(HostAddress, ErrorCodesOfTheNameService) {
  const std::pair<int, int> table[] = {
      {0, 0},
      {EAI_NONAME, WSAHOST_NOT_FOUND},
      {EAI_NODATA, WSANO_DATA},
      {EAI_ADDRFAMILY, WSANO_DATA},
      {EAI_AGAIN, WSATRY_AGAIN},
      {EAI_FAIL, WSANO_RECOVERY},
      {EAI_MEMORY, WSANO_RECOVERY},
      {EAI_SYSTEM, WSANO_RECOVERY},
  };
  for (const auto& [gai, code] : table) EXPECT_EQ(gnResolveErrorOfGai(gai), code) << gai;
}

}  // namespace
