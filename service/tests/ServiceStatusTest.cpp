// The status tool reads the server's port the way the server does: a REG_DWORD or a
// REG_DWORD_BIG_ENDIAN of four bytes; anything else is the default port.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "ServiceStatus.h"
#include "platform/Registry.h"
#include "platform/testing/TempStateRoot.h"

namespace {

TEST(ServiceStatusPort, ReadsTheServerPortAsTheServerDoes) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
    uint32_t port;
  };
  const std::vector<Case> cases = {
      {"little-endian", REG_DWORD, {0xD7, 0x0B, 0, 0}, 3031},
      {"big-endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0x0B, 0xD8}, 3032},
      {"too short", REG_DWORD, {0xD7, 0x0B}, 3030},
      {"a text", REG_SZ, {'9', 0, 0, 0}, 3030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", c.type, c.data), ERROR_SUCCESS);
    const ServiceStatus status = gatherServiceStatus(root.path(), 200);
    EXPECT_TRUE(status.settings);
    EXPECT_EQ(status.port, c.port);
  }
}

}  // namespace
