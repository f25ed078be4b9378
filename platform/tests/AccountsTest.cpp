// Accounts by name, against what `id` says of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/Accounts.h"
#include "platform/testing/Commands.h"

namespace {

TEST(Accounts, IdsAgreeWithId) {
  const std::string me = plat::testing::outputOf("id -un | tr -d '\\n'");
  uid_t uid = 12345;
  ASSERT_TRUE(plat::userIdOf(me, uid));
  EXPECT_EQ(std::to_string(uid), plat::testing::outputOf("id -u | tr -d '\\n'"));
  gid_t gid = 12345;
  ASSERT_TRUE(plat::groupIdOf(plat::testing::outputOf("id -gn | tr -d '\\n'"), gid));
  EXPECT_EQ(std::to_string(gid), plat::testing::outputOf("id -g | tr -d '\\n'"));
  EXPECT_FALSE(plat::userIdOf("no-such-account-x", uid));
  EXPECT_FALSE(plat::groupIdOf("no-such-group-x", gid));
  EXPECT_FALSE(plat::userIdOf("", uid));
  // The service's well-known name, which no account of this machine carries.
  ASSERT_NE(plat::testing::run("getent passwd SYSTEM >/dev/null"), 0);
  uid = 12345;
  EXPECT_TRUE(plat::userIdOf("SYSTEM", uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_TRUE(plat::userIdOf("system", uid));
}

}  // namespace
