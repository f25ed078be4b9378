// The share check against a real Samba server started for the test
// (platform/testing/SambaServer.h), and the credential order of ConvertPath end to end
// through it.
#include "ShareConnector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConvertPath.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "platform/MountInfo.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/Network.h"
#include "platform/testing/SambaServer.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

const std::string kPassword = "Right-Pa55 word";

class SmbShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new plat::testing::SambaServer;
    if (!server_->start(kPassword)) reason_ = server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!reason_.empty()) GTEST_FAIL() << "the Samba server did not start: " << reason_;
  }

  static plat::testing::SambaServer* server_;
  static std::string reason_;
};
plat::testing::SambaServer* SmbShare::server_ = nullptr;
std::string SmbShare::reason_;

TEST_F(SmbShare, ChecksTellTheOutcomesApart) {
  SmbShareConnector connector(server_->port(), 5000);
  const std::string account = server_->account();
  const struct {
    const char* name;
    std::string host, share, user, password;
    ShareAccess expected;
  } cases[] = {
      {"right password", "127.0.0.1", "data", account, kPassword, ShareAccess::Granted},
      {"host by name, share in other case", "localhost", "DATA", account, kPassword, ShareAccess::Granted},
      {"user with a domain", "127.0.0.1", "data", "CVTEST\\" + account, kPassword, ShareAccess::Granted},
      {"wrong password", "127.0.0.1", "data", account, "wrong", ShareAccess::WrongPassword},
      {"unknown user", "127.0.0.1", "data", "nosuchuser", kPassword, ShareAccess::WrongPassword},
      {"anonymous is refused", "127.0.0.1", "data", "", "", ShareAccess::WrongPassword},
      {"no such share", "127.0.0.1", "nosuch", account, kPassword, ShareAccess::NoSuchShare},
      {"the share refuses the account", "127.0.0.1", "locked", account, kPassword, ShareAccess::AccessDenied},
      {"a wrong password at that share is still a wrong password", "127.0.0.1", "locked", account, "wrong",
       ShareAccess::WrongPassword},
      {"a name that would change the address", "127.0.0.1", "data/../x", account, kPassword, ShareAccess::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(connector.check(c.host, c.share, c.user, c.password, detail), c.expected) << detail;
    EXPECT_EQ(detail.find(kPassword), std::string::npos);
  }
  // A right password after a wrong one, and a wrong one after a right one: nothing is
  // reused from an earlier check.
  std::string detail;
  EXPECT_EQ(connector.check("127.0.0.1", "data", account, kPassword, detail), ShareAccess::Granted);
  EXPECT_EQ(connector.check("127.0.0.1", "data", account, "wrong", detail), ShareAccess::WrongPassword);
}

TEST_F(SmbShare, NoServerIsUnreachable) {
  SmbShareConnector connector(plat::testing::freePort(), 3000);
  std::string detail;
  EXPECT_EQ(connector.check("127.0.0.1", "data", server_->account(), kPassword, detail), ShareAccess::Unreachable)
      << detail;
}

// The stored accounts against the real server: the account stored for 127.0.0.1 is
// right, the one stored for localhost (the same server under another name) is wrong,
// and neither is used for the other host.
TEST_F(SmbShare, StoredAccountsGoOnlyToTheirHost) {
  plat::testing::TempStateRoot root;
  plat::resetRegistryForTests();
  plat::testing::TempDir tmp;
  plat::setMountInfoPathForTests(tmp / "mountinfo-none");
  gvSetShareConnector(std::make_shared<SmbShareConnector>(server_->port(), 5000));
  ConvertPath::gvForgetConnectedShares();
  auto store = [](const std::string& host, const std::string& password) {
    std::string key = std::string(kComputersKey) + "\\" + host;
    std::string guid = plat::guidToString(plat::newGuid(), false, false);
    gvStorePrivateData(guid, password);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Username", server_->account()), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "PWGuid", guid), ERROR_SUCCESS);
  };
  store("127.0.0.1", kPassword);
  store("localhost", "stale password");
  std::string usable = "untouched";
  {
    // Right credentials, but nothing is mounted: the reason says so.
    ConvertPath p("\\\\127.0.0.1\\data\\docs");
    EXPECT_FALSE(p.mhConnectPath(usable, "", ""));
    EXPECT_EQ(p.meLastFailure(), PathFailure::NotMounted) << p.mzLastError();
  }
  {
    ConvertPath p("//localhost/data/docs");
    EXPECT_FALSE(p.mhConnectPath(usable, "", ""));
    EXPECT_EQ(p.meLastFailure(), PathFailure::WrongPassword) << p.mzLastError();
    EXPECT_EQ(p.mzLastError().find("stale"), std::string::npos);
  }
  {
    // A right given account is enough for localhost too.
    ConvertPath p("//localhost/data/docs");
    EXPECT_FALSE(p.mhConnectPath(usable, server_->account(), kPassword));
    EXPECT_EQ(p.meLastFailure(), PathFailure::NotMounted) << p.mzLastError();
  }
  EXPECT_EQ(usable, "untouched");
  EXPECT_EQ(ConvertPath::gvConnectedShares().size(), 2u);
  gvSetShareConnector(nullptr);
  plat::setMountInfoPathForTests({});
  ConvertPath::gvForgetConnectedShares();
  plat::resetRegistryForTests();
}

}  // namespace
