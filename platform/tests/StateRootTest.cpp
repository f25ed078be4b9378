// How a process finds its state root, and that reading a root that has no registry
// makes nothing there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/CommandLine.h"
#include "platform/Installation.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using plat::testing::shellQuoted;
using plat::testing::TempDir;

namespace {}  // namespace

// The checkout rule on trees made here: a build folder's bin/ below a folder that holds
// scripts/run.sh, and the trees that look alike but are not.
TEST(StateRootRule, AProgramInACheckoutsBuildFolderUsesTheCheckoutsState) {
  TempDir top;
  struct Case {
    const char* name;
    const char* programFolder;  // below the temporary folder
    const char* scriptIn;       // the folder whose scripts/run.sh is made, or nullptr
    const char* expected;       // below the temporary folder; "" for none
  } cases[] = {
      {"the build folder", "co/build/bin", "co", "co/state"},
      {"another build folder", "co/build-asan/bin", "co", "co/state"},
      {"a trailing slash", "co/build/bin/", "co", "co/state"},
      {"no run script", "bare/build/bin", nullptr, ""},
      {"not a build folder", "co/out/bin", "co", ""},
      {"not bin", "co/build/lib", "co", ""},
      {"one level deeper", "co/build/x/bin", "co", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = top / c.programFolder;
    fs::create_directories(program);
    if (c.scriptIn) {
      fs::create_directories(top / c.scriptIn + "/scripts");
      std::ofstream(top / c.scriptIn + "/scripts/run.sh") << "#!/bin/sh\n";
    }
    EXPECT_EQ(plat::checkoutStateRoot(program), *c.expected ? top / c.expected : "");
  }
  // A folder named run.sh is no script; a relative program folder is never taken.
  fs::create_directories(top / "dir/scripts/run.sh");
  fs::create_directories(top / "dir/build/bin");
  EXPECT_EQ(plat::checkoutStateRoot(top / "dir/build/bin"), "");
  EXPECT_EQ(plat::checkoutStateRoot("co/build/bin"), "");
}

TEST(StateRootRule, TheOverrideAndTheEnvironmentComeFirst) {
  TempDir top;
  const std::string before = std::getenv("CORVANE_ROOT") ? std::getenv("CORVANE_ROOT") : "";
  ::setenv("CORVANE_ROOT", (top / "from-env/").c_str(), 1);
  EXPECT_EQ(plat::chooseStateRoot().path, top / "from-env");
  EXPECT_EQ(plat::chooseStateRoot().source, plat::StateRootSource::Environment);
  EXPECT_EQ(plat::stateRootDescription(), top / "from-env" + " (from CORVANE_ROOT)");
  plat::setStateRoot(top / "given");
  EXPECT_EQ(plat::chooseStateRoot().path, top / "given");
  EXPECT_EQ(plat::stateRootDescription(), top / "given" + " (given with --root)");
  plat::setStateRoot({});
  if (before.empty())
    ::unsetenv("CORVANE_ROOT");
  else
    ::setenv("CORVANE_ROOT", before.c_str(), 1);
  EXPECT_FALSE(plat::testing::pathExists(top / "from-env"));
  EXPECT_FALSE(plat::testing::pathExists(top / "given"));
}

// isStateRoot answers as a comparison with chooseStateRoot().path would, whichever rule
// chooses: the override, the environment (with or without a trailing slash), the rule's
// fixed choice; and it follows each change of them at once.
TEST(StateRootRule, IsStateRootFollowsEveryRule) {
  TempDir top;
  const std::string before = std::getenv("CORVANE_ROOT") ? std::getenv("CORVANE_ROOT") : "";
  ::unsetenv("CORVANE_ROOT");
  plat::setStateRoot({});
  const std::string fixed = plat::chooseStateRoot().path;
  struct Case {
    const char* name;
    std::string override, env;  // empty: not set
  };
  const Case cases[] = {
      {"the fixed choice", "", ""},
      {"the environment", "", top / "env"},
      {"the environment with trailing slashes", "", top / "env//"},
      {"the override over the environment", top / "given", top / "env"},
      {"the override with a trailing slash", top / "given/", ""},
      {"back to the fixed choice", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::setStateRoot(c.override);
    if (c.env.empty())
      ::unsetenv("CORVANE_ROOT");
    else
      ::setenv("CORVANE_ROOT", c.env.c_str(), 1);
    const std::string chosen = plat::chooseStateRoot().path;
    EXPECT_TRUE(plat::isStateRoot(chosen)) << chosen;
    for (const std::string& other : {fixed, top / "env", top / "given", top / "given/", std::string()})
      EXPECT_EQ(plat::isStateRoot(other), other == chosen) << other << " against " << chosen;
  }
  plat::setStateRoot({});
  if (before.empty())
    ::unsetenv("CORVANE_ROOT");
  else
    ::setenv("CORVANE_ROOT", before.c_str(), 1);
}

// A program that only reads settings (a network client) on a root that has none: the
// reads answer as an empty registry, and neither the folder nor the store is made. The
// first write makes both; a hive handle opened before it stays good.
TEST(StateRootRule, ReadingARootWithoutARegistryMakesNothing) {
  TempDir top;
  const std::string root = top / "absent/root";
  plat::resetRegistryForTests();
  plat::setStateRoot(root);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillmont", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  std::string name;
  EXPECT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name), ERROR_NO_MORE_ITEMS);
  DWORD value = 0;
  EXPECT_EQ(plat::regGetDword(HKEY_CLASSES_ROOT, "CLSID\\{x}", "v", value), ERROR_FILE_NOT_FOUND);
  HKEY hive = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &hive), ERROR_SUCCESS);
  EXPECT_FALSE(plat::testing::pathExists(top / "absent")) << "a read made the state root";

  ASSERT_EQ(plat::regSetDword(hive, "Software\\Written", "v", 7), ERROR_SUCCESS);
  EXPECT_TRUE(plat::testing::pathExists(root + "/registry.db"));
  EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Written", "v", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(RegCloseKey(hive), ERROR_SUCCESS);
  plat::resetRegistryForTests();
  plat::setStateRoot({});
}

// The tools themselves, run from this build's bin/ without CORVANE_ROOT: a key that is
// not there is reported with the root they looked in, which is the checkout's state
// folder when this build folder lies in a checkout, and the read makes no store there.
TEST(StateRootRule, AToolNamesTheRootItLookedIn) {
  const std::string bin = CV_BIN_DIR;
  const std::string checkoutRoot = plat::checkoutStateRoot(bin);
  const std::string expected =
      checkoutRoot.empty() ? "/var/lib/corvane (the default" : checkoutRoot + " (this checkout's state folder";
  const bool storeBefore =
      plat::testing::pathExists((checkoutRoot.empty() ? "/var/lib/corvane" : checkoutRoot) + "/registry.db");
  std::string out;
  EXPECT_EQ(plat::testing::run("env -u CORVANE_ROOT " + shellQuoted(bin + "/cvreg") +
                                   " query 'HKLM\\Software\\No such key of StateRootRule'",
                               &out),
            1);
  EXPECT_NE(out.find("(state root " + expected), std::string::npos) << out;
  EXPECT_EQ(plat::testing::pathExists((checkoutRoot.empty() ? "/var/lib/corvane" : checkoutRoot) + "/registry.db"),
            storeBefore);
  EXPECT_EQ(plat::testing::run("env -u CORVANE_ROOT " + shellQuoted(bin + "/cvreg") + " --help", &out), 0);
  EXPECT_NE(out.find(plat::kStateRootRule), std::string::npos) << out;
}

// A root made inside another one (a case of a table in a test with a root of its own)
// gives the outer one back when it ends, not the machine's default.
TEST(StateRootRule, ANestedTempStateRootGivesTheOuterOneBack) {
  plat::testing::TempStateRoot outer;
  {
    plat::testing::TempStateRoot inner;
    EXPECT_EQ(plat::chooseStateRoot().path, inner.path());
  }
  EXPECT_EQ(plat::chooseStateRoot().source, plat::StateRootSource::Override);
  EXPECT_EQ(plat::chooseStateRoot().path, outer.path());
}

// A fixed state root (a program run for another account, Installation.h) wins over
// --root, setStateRoot and CORVANE_ROOT; --root naming it is taken, any other refused.
TEST(StateRootRule, AFixedRootWinsAndRefusesAnotherRoot) {
  plat::testing::TempStateRoot own;
  TempDir installed;
  plat::fixStateRoot(installed.path() + "/");
  EXPECT_EQ(plat::chooseStateRoot().path, installed.path());
  EXPECT_EQ(plat::chooseStateRoot().source, plat::StateRootSource::Fixed);
  EXPECT_TRUE(plat::isStateRoot(installed.path()));
  plat::setStateRoot(own.path());
  ::setenv("CORVANE_ROOT", own.path().c_str(), 1);
  EXPECT_EQ(plat::chooseStateRoot().path, installed.path());
  struct Case {
    std::string root;
    bool taken;
  } cases[] = {{own.path(), false}, {installed.path(), true}, {installed.path() + "//", true}, {"/tmp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::string value = "--root=" + c.root;
    char program[] = "tool";
    char* argv[] = {program, value.data(), nullptr};
    std::vector<std::string> operands;
    std::string problem;
    EXPECT_EQ(
        plat::parseCommandLine(2, argv, {plat::stateRootOption()}, plat::OperandOrder::Anywhere, operands, problem),
        c.taken);
    if (!c.taken) {
      EXPECT_NE(problem.find("refused"), std::string::npos) << problem;
      EXPECT_NE(problem.find(installed.path()), std::string::npos) << problem;
    }
    EXPECT_EQ(plat::chooseStateRoot().path, installed.path());
  }
  ::unsetenv("CORVANE_ROOT");
  plat::fixStateRoot({});
  plat::setStateRoot(own.path());
  EXPECT_EQ(plat::chooseStateRoot().path, own.path());
}

// The administrators' tools of a program: the installed program (the configuration
// program in the installed library folder) runs the installed tools, the ones the polkit
// policy names (cmake/Install.cmake writes the tool folder of the packages' prefix into
// it); a program of a build folder runs the ones beside it.
TEST(InstalledLayout, AToolIsFoundWhereTheProgramsLayoutPutsIt) {
  struct Case {
    std::string programDirectory, expected;
  } cases[] = {
      {plat::kInstalledLibraryFolder, std::string(plat::kInstalledToolFolder) + "/cvbackup"},
      {std::string(plat::kInstalledLibraryFolder) + "/", std::string(plat::kInstalledToolFolder) + "/cvbackup"},
      {"/srv/checkout/build/bin", "/srv/checkout/build/bin/cvbackup"},
      {plat::kInstalledToolFolder, std::string(plat::kInstalledToolFolder) + "/cvbackup"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::toolPath("cvbackup", c.programDirectory), c.expected) << c.programDirectory;
  EXPECT_EQ(plat::toolPath("cvbackup"), std::string(CV_BIN_DIR) + "/cvbackup");
}

// Where a folder lies against a state root: the root and what holds it, the server's own
// data (its data folders, its files, and whatever reaches the root by a link unless it is
// in the vaults folder), another folder below it, or outside. A link from outside into
// the secret store counts as the store.
TEST(StateRootPlace, EachFolderIsPlacedByTextAndByIdentity) {
  TempDir top;
  const std::string root = top.path() + "/root";
  fs::create_directories(root + "/secrets");
  fs::create_directories(root + "/vaults/Demo");
  fs::create_directories(root + "/archives");
  std::ofstream(root + "/registry.db") << "x";
  fs::create_directory_symlink(root + "/secrets", top.path() + "/link-to-secrets");
  fs::create_directory_symlink(root, top.path() + "/link-to-root");
  using P = plat::StateRootPlace;
  const struct {
    std::string path;
    P place;
  } cases[] = {
      {root, P::HoldsRoot},
      {root + "/", P::HoldsRoot},
      {top.path(), P::HoldsRoot},
      {"/", P::HoldsRoot},
      {root + "/secrets", P::ServerData},
      {root + "/secrets/x", P::ServerData},
      {root + "/log", P::ServerData},
      {root + "/RfCmds/a", P::ServerData},
      {root + "/archive-moves", P::ServerData},
      {root + "/registry.db", P::ServerData},
      {root + "/vaults/../secrets", P::ServerData},
      {top.path() + "/link-to-secrets", P::ServerData},
      {top.path() + "/link-to-root/log", P::ServerData},
      {root + "/vaults", P::Inside},
      {root + "/vaults/Demo/0", P::Inside},
      {root + "/archives/Parts", P::Inside},
      {top.path() + "/link-to-root/vaults/Demo", P::Inside},
      {top.path() + "/elsewhere", P::Outside},
      {root + "x/secrets", P::Outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plat::stateRootPlace(c.path, root), c.place);
    EXPECT_EQ(plat::stateRootPlaceText(c.path, root, c.place).empty(), c.place == P::Outside);
  }
}
