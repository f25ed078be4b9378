// Full access for the service account on a folder tree (kit/ServiceAccountAccess.h), on real POSIX ACLs of a
// temporary tree, read back with getfacl. The account is "nobody", which every
// system's account database has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "kit/ServiceAccountAccess.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::outputOf;
using plat::testing::shellQuoted;

// Numeric ids (-n) let the tests look for 65534 whatever the account is called, and -p keeps the
// leading slash, so a "# file:" line holds the path exactly as passed. Errors are merged in and
// show up in the failure text.
std::string facl(const std::string& path) { return outputOf("getfacl -R -n -p " + shellQuoted(path) + " 2>&1"); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Each case gets a fresh tree of three nested folders and one file, prepares its entries, grants
// once and reads all items back, then grants again and compares.
TEST(ServiceAccountAccess, EveryItemOfTheTreeGetsFullAccessOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before;
  } cases[] = {
      {"no entry of the account", [](const std::string&) {}},
      {"an entry that denies the account everything",
       [](const std::string& tree) {
         // Set on the top folder only, without -R: the grant has to replace this entry there and
         // still add new ones further down.
         ASSERT_EQ(plat::testing::run("setfacl -m u:nobody:--- " + shellQuoted(tree)), 0);
       }},
      {"full access there already",
       [](const std::string& tree) {
         // The d: part gives the folders the default entry too, so the grant finds its whole
         // result in place.
         ASSERT_EQ(plat::testing::run("setfacl -R -m u:nobody:rwx,d:u:nobody:rwx " + shellQuoted(tree)), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempDir dir;
    const std::string tree = dir.path() + "/root";
    std::filesystem::create_directories(tree + "/Parts/sub");
    ASSERT_TRUE(plat::testing::writeWhole(tree + "/Parts/sub/00000001", "version\n"));
    c.before(tree);
    ASSERT_EQ(guiGrantFullAccess(tree, "nobody"), 0u);
    const std::string granted = facl(tree);
    for (const std::string& item : {tree, tree + "/Parts", tree + "/Parts/sub"}) {
      const size_t at = granted.find("# file: " + item + "\n");
      ASSERT_NE(at, std::string::npos) << granted;
      // Cuts out one item's block, from its header to the blank line getfacl puts after it, so
      // that an entry of the next item cannot satisfy the checks.
      const std::string entry = granted.substr(at, granted.find("\n\n", at) - at);
      EXPECT_TRUE(has(entry, "\nuser:65534:rwx")) << entry;
      EXPECT_TRUE(has(entry, "\ndefault:user:65534:rwx")) << entry;
      // getfacl adds "#effective" to an entry whose rights the mask cuts down; rwx in the entry
      // alone would not prove access.
      EXPECT_FALSE(has(entry, "#effective")) << entry;  // the mask lets it all through
    }
    const size_t file = granted.find("# file: " + tree + "/Parts/sub/00000001\n");
    ASSERT_NE(file, std::string::npos);
    // No default entry is expected here, since only folders can carry one.
    EXPECT_TRUE(has(granted.substr(file), "\nuser:65534:rwx")) << granted;
    // A second grant changes nothing.
    ASSERT_EQ(guiGrantFullAccess(tree, "nobody"), 0u);
    // Comparing the whole text also catches a doubled entry or a changed mask or default anywhere
    // in the tree.
    EXPECT_EQ(facl(tree), granted);
  }
}

TEST(ServiceAccountAccess, TheSuperuserNeedsNoEntryAndAMissingFolderFails) {
  plat::testing::TempDir dir;
  const std::string before = facl(dir.path());
  // Success has to come without touching the ACL, which the comparison with the earlier text
  // shows.
  EXPECT_EQ(guiGrantFullAccess(dir.path(), "root"), 0u);
  EXPECT_EQ(facl(dir.path()), before);
  EXPECT_NE(guiGrantFullAccess(dir.path() + "/not-there", "nobody"), 0u);
  EXPECT_NE(guiGrantFullAccess(dir.path(), "no-such-account-here"), 0u);
}

TEST(ServiceAccountAccess, TheServiceAccountOwnsTheStateRoot) {
  // Only root may hand a folder to another owner, so the chown below would fail for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the state root cannot be given to another account";
  plat::testing::TempStateRoot root;
  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(gzServiceAccountName(), "nobody");
  // Changing the owner back within one process shows that the name follows the current owner; an
  // answer remembered from the first call would fail here.
  ASSERT_EQ(::chown(root.path().c_str(), 0, 0), 0);
  EXPECT_EQ(gzServiceAccountName(), "root");
}
