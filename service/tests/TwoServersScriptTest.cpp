// scripts/two-servers.sh as an administrator runs it, with three servers on 127.0.0.2,
// .3 and .4 and a throwaway PostgreSQL cluster: the servers start, the control connection
// logs the administrator in on each (their PAM stack is the test's, handed to the servers
// alone through CORVANE_SERVER_ENV), each reads its links again (command 167), Admin logs
// in to the vault on each with the password the script kept, the vault on A got its own
// user lists once, and a user added on A logs in on B and C (the users file). A second
// start leaves the running servers and the users file alone, and so does a second
// setup-users of the administrator; stop ends them, as cvstatus
// (the independent side, the pid file's lock) says.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

const std::string kBin = CV_BIN_DIR;
constexpr const char* kVault = "Parts";
constexpr const char* kControlPassword = "sys-pass-7";
const std::vector<std::string> kAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const std::vector<std::string> kNames = {"a", "b", "c"};

using plat::testing::currentAccount;

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : " ") + e;
  return out;
}

class TwoServersScript : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("script_user", "script-pass", "script_db");
    ASSERT_EQ(plat::writeFileAtomic(file("sql-pw"), "script-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(file("pam"), "corvane", {{currentAccount(), kControlPassword}}, pam_));
    for (size_t i = 0; i < kAddresses.size(); ++i) ports_.push_back(plat::testing::freePort());
  }
  void TearDown() override { script("stop", nullptr); }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string root(size_t i) const { return file("servers/" + kNames[i]); }

  // The script as the administrator runs it; its exit status.
  int script(const std::string& verb, std::string* out) {
    std::string command = "env CORVANE_BUILD_DIR=" + shellQuoted(std::string(CV_BIN_DIR) + "/..") +
                          " CORVANE_ADMIN_ACCOUNT=" + shellQuoted(currentAccount()) +
                          " CORVANE_PASSWORD=" + shellQuoted(kControlPassword) +
                          " CORVANE_ADMIN_PASSWORD=admin-secret-5" +
                          " CORVANE_SERVER_ENV=" + shellQuoted(joined(pam_.environment)) + " timeout 120 bash " +
                          shellQuoted(std::string(CV_SOURCE_DIR) + "/scripts/two-servers.sh") + " " + verb + " --dir " +
                          shellQuoted(file("servers"));
    if (verb == "start") {
      command += " --database-server 127.0.0.1:" + std::to_string(plat::testing::programCluster().port()) +
                 " --database-name script_db --sql-user script_user --sql-password-file " +
                 shellQuoted(file("sql-pw")) + " --servers 3 --ports " + std::to_string(ports_[0]) + "," +
                 std::to_string(ports_[1]) + "," + std::to_string(ports_[2]);
    }
    return plat::testing::run(command + " </dev/null 2>&1", out);
  }
  int cvctl(size_t i, const std::string& command, std::string* out) {
    return plat::testing::run("env CORVANE_PASSWORD=" + shellQuoted(kControlPassword) + " " +
                                  shellQuoted(kBin + "/cvctl") + " --host " + kAddresses[i] + " --port " +
                                  std::to_string(ports_[i]) + " --user " + shellQuoted(currentAccount()) + " " +
                                  command + " </dev/null 2>&1",
                              out);
  }
  int cvlogin(size_t i, const std::string& command, std::string* out) {
    return plat::testing::run(shellQuoted(kBin + "/cvlogin") + " --host " + kAddresses[i] + " --port " +
                                  std::to_string(ports_[i]) + " --vault " + kVault + " " + command + " 2>&1",
                              out);
  }
  int cvstatus(size_t i) {
    return plat::testing::run(shellQuoted(kBin + "/cvstatus") + " --root " + shellQuoted(root(i)) + " >/dev/null 2>&1");
  }
  std::string events(size_t i) {
    std::string out;
    plat::testing::run(shellQuoted(kBin + "/cvevents") + " --root " + shellQuoted(root(i)) + " 2>&1", &out);
    return out;
  }
  std::string sql(const std::string& statement) { return plat::testing::programCluster().psql("script_db", statement); }
  // The users file's generations in A's first archive root.
  std::string usersFiles() {
    return plat::testing::outputOf("ls " + shellQuoted(root(0) + "/vaults/" + kVault) +
                                   "/*/ 2>/dev/null | "
                                   "grep '^users.dat' || true");
  }

  plat::testing::TempDir dir_;
  plat::testing::PamWrapperStack pam_;
  std::vector<uint16_t> ports_;
};

TEST_F(TwoServersScript, ThreeServersStartWithAdministratorsUsersAndLinks) {
  std::string out;
  ASSERT_EQ(script("start", &out), 0) << out;
  for (size_t i = 0; i < kAddresses.size(); ++i) {
    SCOPED_TRACE(kAddresses[i]);
    EXPECT_NE(out.find("server " + std::string(1, static_cast<char>('A' + i)) + ": " + kAddresses[i] + ":" +
                       std::to_string(ports_[i])),
              std::string::npos)
        << out;
    EXPECT_EQ(cvstatus(i), 0);
    std::string login;
    EXPECT_EQ(cvctl(i, "login", &login), 0) << login;
    EXPECT_NE(login.find("create"), std::string::npos) << login;
    EXPECT_EQ(cvlogin(i, "login --user Admin --password-file " + shellQuoted(file("servers/admin-password")), &login),
              0)
        << login << events(i);
  }
  // The control steps ran (reload-replication on each, setup-users on A): none is left
  // for the administrator.
  EXPECT_EQ(out.find("run these yourself"), std::string::npos) << out;
  EXPECT_EQ(sql("SELECT count(*) FROM cv_server_links;"), "6\n");
  EXPECT_EQ(sql("SELECT count(*) FROM cv_servers WHERE port > 0;"), "3\n");
  EXPECT_EQ(plat::testing::outputOf("stat -c %a " + shellQuoted(file("servers/admin-password"))), "600\n");

  // A user added on A logs in on B and C: the users set-up works as it stands.
  ASSERT_EQ(plat::writeFileAtomic(file("bob-pw"), "bob-secret-9\n", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  const std::string asBob = "--user bob --password-file " + shellQuoted(file("bob-pw"));
  ASSERT_EQ(cvlogin(0,
                    "add-user " + asBob + " --admin Admin --admin-password-file " +
                        shellQuoted(file("servers/admin-password")),
                    &out),
            0)
      << out << events(0);
  for (size_t i = 1; i < kAddresses.size(); ++i)
    EXPECT_EQ(cvlogin(i, "login " + asBob, &out), 0) << kAddresses[i] << ": " << out << events(i);

  // A second start leaves the servers and the vault's users file as they are.
  const std::string files = usersFiles(), latest =
                                              sql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND "
                                                  "item_type = 4;");
  std::string pidA;
  ASSERT_EQ(plat::readFile(root(0) + "/server.pid", pidA), 0);
  // A root whose Admin has no password (as an older version of the script left them)
  // gets it at the next start.
  const std::string adminValue = shellQuoted(std::string("HKLM\\") + kServerKey + "\\VelloranUsers") + " /v Admin";
  ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root(2)) + " delete " +
                               adminValue + " /f >/dev/null 2>&1"),
            0);
  ASSERT_EQ(script("start", &out), 0) << out;
  EXPECT_EQ(plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root(2)) + " query " +
                               adminValue + " >/dev/null 2>&1"),
            0)
      << out;
  std::string pidAgain;
  ASSERT_EQ(plat::readFile(root(0) + "/server.pid", pidAgain), 0);
  EXPECT_EQ(pidAgain, pidA);
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(usersFiles(), files);
  EXPECT_EQ(sql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"), latest);
  EXPECT_EQ(sql("SELECT count(*) FROM cv_server_links;"), "6\n");

  // Nor does the administrator's own second setup-users write a generation of the users
  // file that the vault database does not name.
  EXPECT_EQ(cvctl(0, std::string("setup-users ") + kVault, &out), 0) << out;
  EXPECT_EQ(usersFiles(), files);
  EXPECT_EQ(sql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;"), latest);
  EXPECT_NE(events(0).find("has its own user lists already"), std::string::npos);

  ASSERT_EQ(script("stop", &out), 0) << out;
  for (size_t i = 0; i < kAddresses.size(); ++i) EXPECT_EQ(cvstatus(i), 3) << kAddresses[i];
}

}  // namespace
