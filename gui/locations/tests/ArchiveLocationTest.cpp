// The archive location page: the sixteen archive-table lines grouped into locations
// (tables), the account fields of a location, and the credential check: against an
// account table, and against a real smbd share (a log-in with the right and a wrong
// password; the stored account read back from the registry and the secret store).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocationTestSupport.h"
#include "LsaPasswordStore.h"
#include "ShareConnector.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/ArchiveLocation.h"
#include "locations/Credential.h"
#include "platform/Errors.h"
#include "platform/testing/Network.h"
#include "platform/testing/SambaServer.h"

namespace {

using gui::locations::ArchiveLocation;
using gui::locations::ArchiveLocationPresenter;
using gui::testing::ScriptedPrompter;

std::vector<std::string> repeat(const std::string& folder, int n) { return std::vector<std::string>(n, folder); }
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string text(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\n";
  return t;
}

ArchiveLocation loc(std::string path, int first, int last, int count) {
  ArchiveLocation l;
  l.path = std::move(path);
  l.first = first;
  l.last = last;
  l.count = count;
  return l;
}

TEST(ArchiveLocationGrouping, LinesGroupByTheirVaultFolder) {
  struct Case {
    const char* what;
    std::string paths;
    std::vector<ArchiveLocation> expected;
  };
  const std::vector<Case> cases = {
      {"two halves",
       text(loctest::tableOf(join(repeat("/d/A/V", 8), repeat("/e/B/V", 8)))),
       {loc("/d/A/V", 0, 7, 8), loc("/e/B/V", 8, 15, 8)}},
      {"a folder that comes back counts what it holds",
       text(loctest::tableOf(join(join(repeat("/A/V", 4), repeat("/B/V", 4)), repeat("/A/V", 8)))),
       {loc("/A/V", 0, 15, 12), loc("/B/V", 4, 7, 4)}},
      {"network folders, either separator, trailing separators",
       text(join(loctest::tableOf(repeat("//fileserver01/share/V", 8)),
                 {"\\\\nas\\p\\V\\8\\", "\\\\nas\\p\\V\\9", "\\\\nas\\p\\V\\A", "\\\\nas\\p\\V\\B", "\\\\nas\\p\\V\\C",
                  "\\\\nas\\p\\V\\D", "\\\\nas\\p\\V\\E", "\\\\nas\\p\\V\\F"})),
       {loc("//fileserver01/share/V", 0, 7, 8), loc("\\\\nas\\p\\V", 8, 15, 8)}},
      {"a line without its digit names no folder",
       text(join(loctest::tableOf(repeat("/A/V", 15)), {"/elsewhere/x"})),
       {loc("/A/V", 0, 14, 15), loc("", 15, 15, 1)}},
      {"lower-case digits, CR LF, blank lines between",
       "/a/V/0\r\n\n/a/V/1\n/a/V/2\n/a/V/3\n/a/V/4\n/a/V/5\n/a/V/6\n"
       "/a/V/7\n/a/V/8\n/a/V/9\n/a/V/a\n/a/V/b\n/a/V/c\n/a/V/d\n"
       "/a/V/e\n/a/V/f",
       {loc("/a/V", 0, 15, 16)}},
      {"too few lines: the rest name no folder",
       text(loctest::tableOf(repeat("/A/V", 2))),
       {loc("/A/V", 0, 1, 2), loc("", 2, 15, 14)}},
      {"nothing at all", "", {loc("", 0, 15, 16)}},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::locations::gvGroupArchivePaths(c.paths), c.expected) << c.what;
}

TEST(ArchiveLocationGrouping, HostsAndSharesAreWhole) {
  struct Case {
    std::string path, host, share;
  };
  const std::vector<Case> cases = {
      {"//fileserver01/share/V", "fileserver01", "share"},
      // Two servers that differ after 15 characters keep keys of their own.
      {"//archive-server-north.example.com/v/V", "archive-server-north.example.com", "v"},
      {"//archive-server-south.example.com/v/V", "archive-server-south.example.com", "v"},
      {"\\\\nas\\p", "nas", "p"},
      {"/local/V", "", ""},
      {"", "", ""},
      {"/", "", ""},
      {"///x/y", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::locations::gzHostOfPath(c.path), c.host) << c.path;
    EXPECT_EQ(gui::locations::gzShareOfPath(c.path), c.share) << c.path;
  }
}

class ArchiveLocationPage : public loctest::LocationFixture {
 protected:
  void SetUp() override {
    LocationFixture::SetUp();
    check_ = std::make_shared<loctest::TableCheck>();
  }
  std::unique_ptr<ArchiveLocationPresenter> presenter(gui::Prompter& prompter) {
    auto p = std::make_unique<ArchiveLocationPresenter>("V", prompter, control_, check_);
    p->onModified = [this] { ++modified_; };
    return p;
  }
  std::shared_ptr<loctest::TableCheck> check_;
  int modified_ = 0;
};

TEST_F(ArchiveLocationPage, LocalLocationsHaveNoAccountAndTheMaskIsNoChange) {
  loctest::writeArchiveTable(
      "V", loctest::tableOf(join(repeat("/srv/a/V", 8), repeat("//archive-server-north.example.com/v/V", 8))));
  ScriptedPrompter prompter;
  auto p = presenter(prompter);
  ASSERT_TRUE(p->mbLoad());
  ASSERT_EQ(p->miCount(), 2);
  EXPECT_EQ(p->mzPath(), "/srv/a/V");
  EXPECT_FALSE(p->mbAccountEnabled());
  EXPECT_EQ(p->mzShownUsername(), "");
  EXPECT_EQ(p->mzShownPassword(), "");
  p->mvEditPassword("typed on a disabled field");
  EXPECT_EQ(modified_, 0);

  // Another server that shares the first 15 characters has an account; this one has none.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kComputersKey) + "\\archive-server-south.example.com",
                               "Username", "south\\svc"),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kComputersKey, "DefaultUsername", "admin"), ERROR_SUCCESS);
  p->mvSelect(1);
  EXPECT_TRUE(p->mbAccountEnabled());
  EXPECT_EQ(p->mzShownUsername(), "No user specified!");
  EXPECT_EQ(p->mzShownPassword(), ArchiveLocationPresenter::kPasswordMask);
  p->mvEditPassword(ArchiveLocationPresenter::kPasswordMask);  // focus in and out
  p->mvEditUsername("No user specified!");
  EXPECT_EQ(modified_, 0);
  EXPECT_FALSE(p->mvLocations()[1].changed);
  EXPECT_TRUE(p->mbSaveCredentials());  // nothing changed, nothing checked
  EXPECT_TRUE(check_->asked.empty());
  p->mvSelect(5);  // outside: nothing
  EXPECT_EQ(p->miCurrent(), 1);
  EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(ArchiveLocationPage, ChangedAccountsAreCheckedByALogInAndStoredForTheirHostOnly) {
  const std::string host = "archive-server-north.example.com";
  loctest::writeArchiveTable("V", loctest::tableOf(repeat("//" + host + "/v/V", 16)));
  check_->accepted.emplace_back(host, "v", "north\\svc", "right");

  // A changed name alone is checked with an empty password: the mask is never a password.
  {
    ScriptedPrompter prompter;
    auto p = presenter(prompter);
    ASSERT_TRUE(p->mbLoad());
    p->mvEditUsername("north\\svc");
    EXPECT_EQ(modified_, 1);
    EXPECT_FALSE(p->mbSaveCredentials());
    ASSERT_EQ(check_->asked.size(), 1u);
    EXPECT_EQ(check_->asked[0], std::make_tuple(host, std::string("v"), std::string("north\\svc"), std::string()));
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].text, "Bad username and/or password entered.");
    EXPECT_EQ(loctest::regText(std::string(kComputersKey) + "\\" + host, "Username"), "<missing>");

    p->mvEditPassword("right");
    EXPECT_TRUE(p->mbSaveCredentials());
    EXPECT_FALSE(p->mvLocations()[0].changed);
    EXPECT_TRUE(p->mvLocations()[0].password.empty());  // wiped once stored
  }
  const std::string key = std::string(kComputersKey) + "\\" + host;
  EXPECT_EQ(loctest::regText(key, "Username"), "north\\svc");
  const std::string guid = loctest::regText(key, "PWGuid");
  EXPECT_EQ(gzRetrievePrivateData(guid), "right");
  // No default account and no cut-down key were written.
  EXPECT_EQ(loctest::regText(kComputersKey, "DefaultUsername"), "<missing>");
  EXPECT_EQ(loctest::regText(std::string(kComputersKey) + "\\archive-server-", "Username"), "<missing>");

  // Read back for display; a second store replaces the secret and removes the old one.
  ScriptedPrompter prompter;
  auto p = presenter(prompter);
  ASSERT_TRUE(p->mbLoad());
  EXPECT_EQ(p->mzShownUsername(), "north\\svc");
  EXPECT_EQ(p->mzShownPassword(), ArchiveLocationPresenter::kPasswordMask);
  check_->accepted.emplace_back(host, "v", "north\\svc", "newer");
  p->mvEditPassword("newer");
  EXPECT_TRUE(p->mbSaveCredentials());
  EXPECT_NE(loctest::regText(key, "PWGuid"), guid);
  EXPECT_THROW(gzRetrievePrivateData(guid), plat::ComError);
  EXPECT_EQ(gzRetrievePrivateData(loctest::regText(key, "PWGuid")), "newer");
}

TEST_F(ArchiveLocationPage, ALoadFailureIsToldOnceWithItsCode) {
  ScriptedPrompter prompter;
  auto p = presenter(prompter);
  EXPECT_FALSE(p->mbLoad());  // vault V has no archive table
  EXPECT_EQ(p->miCount(), 0);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.startsWith(QStringLiteral("Failed to load archive paths!\n\n0x8004")))
      << prompter.asked[0].text.toStdString();
}

// The real check: an SMB log-in to a throwaway smbd's share.
class ArchiveLocationSmb : public loctest::LocationFixture {};

TEST_F(ArchiveLocationSmb, TheRightPasswordIsStoredAndAWrongOneRefused) {
  plat::testing::SambaServer smb;
  if (plat::testing::SambaServer::smbdPath().empty()) GTEST_SKIP() << "smbd is not installed";
  ASSERT_TRUE(smb.start("location-pw-1")) << smb.log();
  gvSetShareConnector(std::make_shared<SmbShareConnector>(smb.port(), 5000));
  loctest::writeArchiveTable("V", loctest::tableOf(repeat("//127.0.0.1/data/V", 16)));
  const std::string key = std::string(kComputersKey) + "\\127.0.0.1";

  struct Case {
    std::string password;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"wrong", false}, {"location-pw-1", true}}) {
    ScriptedPrompter prompter;
    ArchiveLocationPresenter p("V", prompter, control_);  // the real check
    ASSERT_TRUE(p.mbLoad());
    p.mvEditUsername(smb.account());
    p.mvEditPassword(c.password);
    EXPECT_EQ(p.mbSaveCredentials(), c.accepted) << c.password;
    EXPECT_EQ(prompter.asked.size(), c.accepted ? 0u : 1u);
    EXPECT_EQ(loctest::regText(key, "Username"), c.accepted ? smb.account() : "<missing>");
  }
  EXPECT_EQ(gzRetrievePrivateData(loctest::regText(key, "PWGuid")), "location-pw-1");
  gvSetShareConnector(nullptr);
}

// The account dialog of a new root folder on another computer, checked by the real SMB
// client: a computer no name service knows and one that does not answer for file
// sharing (a port of this computer where nothing listens) are told as such, never as a
// wrong password, and nothing is stored for them.
TEST_F(ArchiveLocationSmb, AnUnknownOrSilentComputerIsNotToldAsAWrongPassword) {
  gvSetShareConnector(std::make_shared<SmbShareConnector>(plat::testing::freePort(), 5000));
  struct Case {
    std::string path;
    std::string told;
  };
  for (const Case& c : {Case{"//nosuchhost.invalid/projects/vaults", "is unknown"},
                        Case{"//127.0.0.1/projects/vaults", "does not answer for file sharing"}}) {
    ScriptedPrompter prompter;
    gui::locations::CredentialForm form(gui::locations::CredentialForm::Mode::CheckAndStore, c.path);  // the real check
    form.password = "a password";
    EXPECT_FALSE(form.mbOk(prompter)) << c.path;
    ASSERT_EQ(prompter.asked.size(), 1u) << c.path;
    EXPECT_NE(prompter.asked[0].text.toStdString().find(c.told), std::string::npos)
        << c.path << ": " << prompter.asked[0].text.toStdString();
    EXPECT_EQ(gui::locations::gzStoredUsername(gui::locations::gzHostOfPath(c.path)), "") << c.path;
  }
  gvSetShareConnector(nullptr);
}

}  // namespace
