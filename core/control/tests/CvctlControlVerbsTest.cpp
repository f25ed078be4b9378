// cvctl's verbs of control commands 141 (sql-account), 143 (remove-users) and 154
// (call-db), run as the administrators run them against a server of ours as a process
// of its own (core/testing/PeerServer.h). What each did is read back from outside: the
// vault's keys through cvreg, the SQL account through `cvctl sqlinfo`, the users file in
// the archive folder, and the bytes a database-server component registered on another
// control connection received and answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "PeerServer.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kPassword = "verbs-pass";
constexpr const char* kSqlPassword = "Sql-Pw-of-cvctl";
const std::string kBin = CV_BIN_DIR;
const std::string kVaultKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\T";

class CvctlControlVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    server_ = peertest::startAdministeredServer(dir_.path() + "/pam", kPassword, failure);
    ASSERT_TRUE(server_) << failure;
  }

  // `cvctl ARGS` as the administrator (the log-in's password in the environment): its
  // exit status, its output in `out`.
  int cvctl(const std::string& args, std::string& out, const std::string& before = "") {
    return plat::testing::run(before + " CORVANE_PASSWORD=" + shellQuoted(kPassword) + " env -u LD_PRELOAD " +
                                  shellQuoted(kBin + "/cvctl") + " --host 127.0.0.1 --port " +
                                  std::to_string(server_->port()) + " --user " +
                                  shellQuoted(plat::testing::currentAccount()) + " " + args + " 2>&1",
                              &out);
  }
  // A value of the vault's key as cvreg reads it from the server's state root; empty when
  // there is none.
  std::string vaultValue(const std::string& key, const std::string& name) {
    std::string out;
    if (plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " query " +
                               shellQuoted(key) + " /v " + name + " 2>/dev/null",
                           &out) != 0)
      return {};
    return out;
  }
  bool keyExists(const std::string& key) {
    std::string out;
    return plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " query " +
                                  shellQuoted(key) + " 2>/dev/null",
                              &out) == 0;
  }
  // The users-file generations in the vault's archive folder 0.
  int usersFiles() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server_->root() + "/vaults/T/0", ec))
      n += e.path().filename().string().rfind("users.dat", 0) == 0;
    return n;
  }

  plat::testing::TempDir dir_;
  std::unique_ptr<peertest::PeerServer> server_;
};

// sql-account (141): the password from its own descriptor, never from the command line;
// the vault's key names the account, sqlinfo (153) answers account and password, and
// the event log's line names the vault but not the password.
TEST_F(CvctlControlVerbs, SqlAccountGivesTheVaultTheAccountAndKeepsThePasswordSecret) {
  const std::string file = dir_.path() + "/sql-password";
  ASSERT_EQ(plat::writeFileAtomic(file, std::string(kSqlPassword) + "\n", 0600, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  std::string out;
  ASSERT_EQ(cvctl("sql-account T vault-sql-9 --sql-password-fd 3 3<" + shellQuoted(file), out), 0) << out;
  EXPECT_EQ(out.find(kSqlPassword), std::string::npos) << out;
  EXPECT_NE(vaultValue(kVaultKey, "SqlUsername").find("vault-sql-9"), std::string::npos);
  ASSERT_EQ(cvctl("sqlinfo T --show-password", out), 0) << out;
  EXPECT_NE(out.find("vault-sql-9"), std::string::npos) << out;
  EXPECT_NE(out.find(kSqlPassword), std::string::npos) << out;
  ASSERT_EQ(cvctl("eventlog", out), 0) << out;
  EXPECT_NE(out.find("Set the SQL account 'T'"), std::string::npos) << out;
  EXPECT_EQ(out.find(kSqlPassword), std::string::npos) << "the event log holds the SQL password";
  // The same from the environment; a shortened option naming a password is refused.
  ASSERT_EQ(cvctl("sql-account T vault-sql-10", out, "CORVANE_SQL_PASSWORD=other-secret"), 0) << out;
  ASSERT_EQ(cvctl("sqlinfo T --show-password", out), 0) << out;
  EXPECT_NE(out.find("other-secret"), std::string::npos) << out;
  EXPECT_EQ(cvctl("sql-account T u --sql-password x", out), 2) << out;
}

// remove-users (143): after setup-users (142) made the vault's own lists and its users
// file, the file goes and the lists stay; with --server-users the lists go too.
TEST_F(CvctlControlVerbs, RemoveUsersTakesTheUsersFileAndOnRequestTheLists) {
  std::string out;
  ASSERT_EQ(cvctl("setup-users T", out), 0) << out;
  ASSERT_GT(usersFiles(), 0) << "setup-users wrote no users file";
  ASSERT_TRUE(keyExists(kVaultKey + "\\VelloranUsers"));
  ASSERT_EQ(cvctl("remove-users T", out), 0) << out;
  EXPECT_EQ(usersFiles(), 0) << "the users file is still there";
  EXPECT_TRUE(keyExists(kVaultKey + "\\VelloranUsers")) << "without --server-users the lists stay";
  ASSERT_EQ(cvctl("remove-users T --server-users", out), 0) << out;
  EXPECT_FALSE(keyExists(kVaultKey + "\\VelloranUsers")) << "the lists are still there";
  EXPECT_NE(vaultValue(kVaultKey, "UseDefaultUsers").find("0x1"), std::string::npos)
      << vaultValue(kVaultKey, "UseDefaultUsers");
  EXPECT_EQ(cvctl("remove-users T --server-users --server-users X", out), 2) << out;
}

// call-db (154): a component registered for the vault on another control connection
// receives the bytes and its reply is printed; a vault nobody registered is refused.
TEST_F(CvctlControlVerbs, CallDbCarriesBytesToTheRegisteredComponentAndBack) {
  std::string out;
  ASSERT_EQ(cvctl("info T VaultID", out), 0) << out;
  const size_t eq = out.find("VaultID=");
  ASSERT_NE(eq, std::string::npos) << out;
  std::string idText = out.substr(eq + 8);
  idText = idText.substr(0, idText.find('\n'));
  GUID vaultId{};
  ASSERT_TRUE(plat::guidFromString(idText, vaultId)) << idText;

  EXPECT_EQ(cvctl("call-db " + shellQuoted(idText) + " 0a0b0c", out), 1) << out;
  EXPECT_NE(out.find("call-db failed"), std::string::npos) << out;

  cvclient::ClientOptions o;
  o.port = server_->port();
  cvclient::ControlClient listener(o);
  ASSERT_EQ(listener.mhOpen(), S_OK) << listener.mzLastText();
  uint32_t rights = 0;
  ASSERT_GE(listener.mhLogin(plat::testing::currentAccount(), kPassword, "", false, rights), 0)
      << listener.mzLastText();
  ASSERT_GE(listener.mhAddVaultListeners({vaultId}), 0) << listener.mzLastText();
  auto served = std::async(std::launch::async, [&] {
    std::vector<uint8_t> command;
    if (listener.mhGetDbServerCmd(command) < 0) return std::vector<uint8_t>{0xff};
    listener.mhReturnDbServerCmd({0xbe, 0xef, 0x01, 0x54});
    return command;
  });
  EXPECT_EQ(cvctl("call-db " + shellQuoted(idText) + " 0a0B0c", out), 0) << out;
  EXPECT_EQ(out, "beef0154\n");
  EXPECT_EQ(served.get(), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
  listener.mhClose();
  EXPECT_EQ(cvctl("call-db " + shellQuoted(idText) + " 0a0", out), 2) << out;
  EXPECT_EQ(cvctl("call-db not-an-id 00", out), 2) << out;
}

}  // namespace
