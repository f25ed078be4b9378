// The access an account has in a folder, read from its ACLs, against the kernel's own
// decision: for each fixture (made with chmod and setfacl) the account "nobody" runs
// test(1) in a process of its own (setpriv) on the folder and on a folder that root
// makes in it afterwards.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FolderAccess.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::run;
using plat::testing::shellQuoted;

TEST(FolderAccess, FullAccessAgreesWithTheKernel) {
  passwd* nobody = getpwnam("nobody");
  if (!nobody || getuid() != 0) GTEST_SKIP() << "needs root and the account nobody";
  const std::string account = "nobody";
  const std::string asNobody = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                               " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
  struct Case {
    const char* name;
    const char* mode;
    const char* acl;  // setfacl -m argument, or empty
    bool full;
    // The folder is the account's (as the setup wizard makes a root folder for the
    // service account); what is made in it later is then the account's own too.
    bool owned = false;
  };
  const std::vector<Case> cases = {
      {"owner only", "0700", "", false},
      {"named entry with its default", "0700", "u:nobody:rwx,d:u:nobody:rwx", true},
      {"everyone full, inherited too", "0777", "d:o::rwx", true},
      {"a deny entry wins over everyone full", "0777", "u:nobody:---,d:o::rwx,d:u:nobody:---", false},
      {"a deny entry in the default only", "0777", "u:nobody:rwx,d:u:nobody:---,d:o::rwx", false},
      {"no default: what others make is closed", "0700", "u:nobody:rwx", false},
      {"a mask that clips the entry", "0700", "u:nobody:rwx,m::r-x,d:u:nobody:rwx", false},
      {"the account's own folder, no ACL", "0700", "", true, true},
      {"the account's own folder closed to its owner", "0500", "", false, true},
  };
  plat::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path() + "/" + std::to_string(&c - cases.data());
    ASSERT_EQ(run("mkdir " + shellQuoted(folder) + " && chmod " + c.mode + " " + shellQuoted(folder)), 0);
    if (*c.acl) {
      ASSERT_EQ(run("setfacl -m " + std::string(c.acl) + " " + shellQuoted(folder)), 0);
    }
    if (c.owned) {
      // Made in the account's own folder by the account (while its owner may write it).
      ASSERT_EQ(run("chown nobody " + shellQuoted(folder) + " && chmod u+w " + shellQuoted(folder)), 0);
      ASSERT_EQ(run(asNobody + "mkdir " + shellQuoted(folder + "/later")), 0);
      ASSERT_EQ(run("chmod " + std::string(c.mode) + " " + shellQuoted(folder)), 0);
    } else {
      ASSERT_EQ(run("mkdir " + shellQuoted(folder + "/later")), 0);  // made by another account (root)
    }
    const std::string all = "test -r D -a -w D -a -x D";
    auto rwx = [&](const std::string& path) {
      std::string t = all;
      // Each D of the template once: the path itself may hold a D.
      const std::string quoted = shellQuoted(path);
      for (size_t at = 0; (at = t.find('D', at)) != std::string::npos; at += quoted.size()) t.replace(at, 1, quoted);
      return t;
    };
    const int kernel = run(asNobody + "sh -c " + shellQuoted(rwx(folder) + " && " + rwx(folder + "/later")));
    EXPECT_EQ(kernel == 0, c.full) << "the kernel's answer";
    ASSERT_EQ(run("rmdir " + shellQuoted(folder + "/later")), 0);
    EXPECT_EQ(folgard::gbHasFullAccess(folder, account), c.full) << "ours";
  }
  EXPECT_TRUE(folgard::gbHasFullAccess(dir.path(), "root"));
  EXPECT_FALSE(folgard::gbHasFullAccess(dir.path() + "/missing", account));
  EXPECT_FALSE(folgard::gbHasFullAccess(dir.path(), "no-such-account-here"));
}

}  // namespace
