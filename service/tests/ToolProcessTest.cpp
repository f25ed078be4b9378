// The tools as processes. Their use of the state root: the network clients (cvlogin,
// cvfile, cvctl) keep no machine state, so running one leaves a root that has none as it
// was; cvvault on a root without the component's registration says which root it looked
// in, on a root its account may not use, that it may not, and for an install into a
// folder that is no registered root, which roots are registered. cvctl with no terminal
// and no password says in one line how to give one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

using plat::testing::shellQuoted;
using plat::testing::TempDir;

namespace {

std::string tool(const char* name) { return shellQuoted(std::string(CV_BIN_DIR) + "/" + name); }

}  // namespace

TEST(ToolStateRoot, NetworkClientsWriteNothingInTheStateRoot) {
  TempDir top;
  const std::string root = top / "root";
  // Port 1 on the loopback: nothing listens, the connection is refused at once.
  const char* const commands[] = {
      "cvlogin --host 127.0.0.1 --port 1 --vault Demo identify",
      "cvfile --host 127.0.0.1 --port 1 nothing",
      "cvctl --host 127.0.0.1 --port 1 servername",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const std::string name(command, std::string(command).find(' '));
    std::string out;
    const int status = plat::testing::run("CORVANE_ROOT=" + shellQuoted(root) + " " + tool(name.c_str()) +
                                              std::string(command).substr(name.size()) + " </dev/null",
                                          &out);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("Could not connect to 127.0.0.1"), std::string::npos) << out;
    EXPECT_FALSE(plat::testing::pathExists(root)) << "the client made the state root " << root;
  }
}

TEST(ToolStateRoot, CvvaultNamesTheRootWithoutTheRegistration) {
  TempDir top;
  std::string out;
  EXPECT_EQ(plat::testing::run("CORVANE_ROOT=" + shellQuoted(top.path()) + " " + tool("cvvault") + " list", &out), 1);
  EXPECT_NE(out.find("0x80040154"), std::string::npos) << out;
  EXPECT_NE(out.find("cvvault: the state root looked in is " + top.path() + " (from CORVANE_ROOT)"), std::string::npos)
      << out;
}

// cvvault install into a folder that is no registered root: the roots that are
// registered are named, the exit status is that of a wrong argument, and no vault is made.
TEST(ToolStateRoot, CvvaultInstallNamesTheRegisteredRootsForAnUnknownFolder) {
  TempDir top;
  const std::string root = top / "root";
  const std::string env = "CORVANE_ROOT=" + shellQuoted(root) + " ";
  std::string out;
  ASSERT_EQ(plat::testing::run(env + tool("cvregsvr") + " " + tool("libZLControlService.so") + " 2>&1", &out), 0)
      << out;
  ASSERT_EQ(plat::testing::run(env + tool("cvvault") + " install --register-root Archives=" +
                                   shellQuoted(top / "archives") + " " + shellQuoted("<local>\\Archives\\A") + " 2>&1",
                               &out),
            0)
      << out;
  EXPECT_EQ(plat::testing::run(env + tool("cvvault") + " install " + shellQuoted("<local>\\Vaults\\B") + " 2>&1", &out),
            2);
  EXPECT_EQ(
      out,
      "cvvault: 0x80070057: The folder \"<local>\\Vaults\" lies in no registered root folder: the root folder "
      "key HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers\\<local>\\Vaults "
      "does not exist (register the root folder first).\n"
      "cvvault: the vault cannot go in \"<local>\\Vaults\" (registered root folders: <local>\\Archives); name "
      "one of them, or register the folder with --register-root NAME=/path\n");
  ASSERT_EQ(plat::testing::run(env + tool("cvvault") + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "A\n");
}

// The installed deployment: the state root belongs to the service's account, which runs
// the tools, and the archive root folder is registered below the state root (as
// "/var/lib/corvane/archives"). A vault installs there; one below the server's own data
// folders, or in a folder no root key stands for, is refused with a text that names the
// folder or the key and the reason, and nothing is made. As root the tools run as nobody
// on a root given to nobody (the kernel's permission checks are then those of an
// account that is not root).
TEST(ToolStateRoot, TheRootsOwnerInstallsAVaultInARootFolderBelowTheStateRoot) {
  TempDir top;
  const std::string root = top / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix) GTEST_SKIP() << "setpriv is needed to run the tools as an account that is not root";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  }
  const std::string as = "CORVANE_ROOT=" + shellQuoted(root) + " " + *prefix;
  std::string out;
  ASSERT_EQ(plat::testing::run(as + tool("cvregsvr") + " " + tool("libZLControlService.so") + " 2>&1", &out), 0) << out;
  ASSERT_EQ(
      plat::testing::run(as + tool("cvvault") + " install --register-root Archives=" + shellQuoted(root + "/archives") +
                             " " + shellQuoted("<local>\\Archives\\Trial") + " 2>&1",
                         &out),
      0)
      << out;
  EXPECT_NE(out.find("cvvault: vault Trial installed in " + root + "/archives/Trial "), std::string::npos) << out;
  const std::string computers =
      "HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Computers";
  const struct {
    const char* name;
    std::string command;
    int status;
    std::string says;
  } refused[] = {
      {"below the secret store",
       "install --register-root Keys=" + shellQuoted(root + "/secrets/keys") + " " + shellQuoted("<local>\\Keys\\V1"),
       1,
       "cvvault: installing the vault failed with 0x80070057: The vault folder " + root +
           "/secrets/keys/V1 lies in the server's own data in the state root " + root + ": "},
      {"no root key", "install " + shellQuoted("<local>\\Nowhere\\V2"), 2,
       "cvvault: 0x80070057: The folder \"<local>\\Nowhere\" lies in no registered root folder: the root folder "
       "key " +
           computers + "\\<local>\\Nowhere does not exist"},
      {"a vault name that is taken", "install " + shellQuoted("<local>\\Archives\\Trial"), 1,
       "cvvault: installing the vault failed with 0x80040429: A vault named \"Trial\" exists already"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::testing::run(as + tool("cvvault") + " " + c.command + " 2>&1", &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  EXPECT_FALSE(plat::testing::pathExists(root + "/secrets/keys/V1"));
  ASSERT_EQ(plat::testing::run(as + tool("cvvault") + " list 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "Trial\n");
}

// cvvault of an account that may not enter the state root's folder (the service
// account's root seen from an administrator's own account) says so, whatever code the
// step met. Run as root, the command runs as nobody (root enters every folder).
TEST(ToolStateRoot, CvvaultSaysWhenItsAccountCannotUseTheRoot) {
  TempDir top;
  const std::string root = top.path() + "/root";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix) GTEST_SKIP() << "setpriv is not installed";
  const std::string& as = *prefix;
  if (::geteuid() == 0)
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  else
    ASSERT_EQ(::chmod(root.c_str(), 0), 0);
  for (const char* verb : {"list", "remove-user T bob"}) {
    SCOPED_TRACE(verb);
    std::string out;
    EXPECT_EQ(plat::testing::run("CORVANE_ROOT=" + shellQuoted(root) + " " + as + tool("cvvault") + " " + verb, &out),
              1);
    EXPECT_NE(out.find("cvvault: this account may not read and write the state root " + root + ": run cvvault as "),
              std::string::npos)
        << out;
  }
  ::chmod(root.c_str(), 0700);
}

// Without a terminal (setsid: no controlling one) and without --password-fd or
// CORVANE_PASSWORD: one line that says how to give the password, exit status 3 (a failed
// log-in), no usage text.
TEST(CvctlWithoutTerminal, SaysHowToGiveThePasswordInOneLine) {
  std::string out;
  EXPECT_EQ(plat::testing::run("env -u CORVANE_PASSWORD setsid -w " + tool("cvctl") +
                                   " --host 127.0.0.1 --port 1 --user someone servername </dev/null",
                               &out),
            3)
      << out;
  EXPECT_EQ(out,
            "cvctl: no terminal to read the password from for someone: give it with --password-fd N or the "
            "variable CORVANE_PASSWORD\n");
}

TEST(ToolStateRoot, CveventsNamesARootWithoutAnEventLog) {
  TempDir top;
  const std::string root = top / "root";
  std::string out;
  EXPECT_EQ(plat::testing::run("CORVANE_ROOT=" + shellQuoted(root) + " " + tool("cvevents"), &out), 1);
  EXPECT_EQ(out, "cvevents: no event log in the state root " + root + " (from CORVANE_ROOT)\n");
  EXPECT_FALSE(plat::testing::pathExists(root));
}
