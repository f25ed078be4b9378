/*
 * Checks how a given path is turned into a UNC form and a local folder, and which accounts are
 * sent to a server when that folder cannot be used yet. The fixture replaces what the conversion
 * depends on: the registry is reset, the kernel's mount table is a file the test writes, and the
 * share connector is a fake that records its calls. Tests first set up mappings, mounts and
 * accounts, then build a ConvertPath, ask it for a usable path and compare the result, the failure
 * and the recorded calls. The connector, the mount table path and the list of connected shares are
 * process-wide, so they are put back around each test.
 */
#include "ConvertPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "ShareConnector.h"
#include "platform/MountInfo.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;

// A connector that answers from the test's rule and records every check.
class FakeConnector : public IShareConnector {
 public:
  struct Call {
    std::string host, share, user, password;
  };
  // Refusing by default makes the code go through its whole order of accounts, which is what the
  // order tests need to see.
  std::function<ShareAccess(const Call&)> rule = [](const Call&) { return ShareAccess::WrongPassword; };
  std::vector<Call> calls;

  ShareAccess check(const std::string& host, const std::string& share, const std::string& user,
                    const std::string& password, std::string& detail) override {
    // The call is stored before the rule runs, and the rule gets a reference into the vector, so a
    // rule must not change calls itself.
    calls.push_back({host, share, user, password});
    ShareAccess a = rule(calls.back());
    detail = gzShareAccessText(a);
    return a;
  }
  // An anonymous logon arrives as an empty user name; it is given a visible name here so that
  // expected lists and failure output stay readable.
  std::vector<std::string> users() const {
    std::vector<std::string> u;
    for (const auto& c : calls) u.push_back(c.user.empty() ? "<anonymous>" : c.user);
    return u;
  }
};

const std::string kComputers = kComputersKey;

class ConvertPathTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown keeps a test independent of what ran earlier in the same
  // process. The table file is written before its path is announced, so a reader finds at least
  // the root mount.
  void SetUp() override {
    plat::resetRegistryForTests();
    mountInfo_ = tmp_ / "mountinfo";
    writeMountInfo({});
    plat::setMountInfoPathForTests(mountInfo_);
    connector_ = std::make_shared<FakeConnector>();
    gvSetShareConnector(connector_);
    ConvertPath::gvForgetConnectedShares();
  }
  // Runs before the fixture's members are destroyed, so the process no longer refers to the fake
  // connector or to the table file in tmp_ once they go.
  void TearDown() override {
    gvSetShareConnector(nullptr);
    plat::setMountInfoPathForTests({});
    ConvertPath::gvForgetConnectedShares();
    plat::resetRegistryForTests();
  }

  // The fake kernel table: each line a mount point, file system type and source,
  // escaped the way the kernel escapes them.
  struct Mount {
    std::string mountPoint, fsType, source;
  };
  // Covers only the blank and the backslash, as three-digit octal codes: "my media" becomes
  // "my\040media". Without it the blank would end the mount point field early and shift the fields
  // after it.
  static std::string escaped(const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == ' ')
        r += "\\040";
      else if (c == '\\')
        r += "\\134";
      else
        r += c;
    }
    return r;
  }
  void writeMountInfo(const std::vector<Mount>& mounts) {
    // Truncating means each call replaces the whole table; calling it with an empty list therefore
    // unmounts everything but the root.
    std::ofstream f(mountInfo_, std::ios::trunc);
    f << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    int id = 90;
    for (const auto& m : mounts) {
      // Mount id, parent, device, root, mount point and options come first, then optional fields
      // up to the lone "-", and after it type, source and the file system's own options. Numbering
      // from 90 gives each entry its own id and device.
      f << id << " 22 0:" << id << " / " << escaped(m.mountPoint) << " rw,relatime shared:7 - " << m.fsType << " "
        << escaped(m.source) << " rw,vers=3.1.1\n";
      ++id;
    }
  }
  static void mapShare(const std::string& host, const std::string& share, const std::string& mountPoint) {
    // The mapping is a key per host and share with the folder in its MountPoint value. ASSERT_EQ
    // needs a function returning void and leaves only this helper, so a failure here does not stop
    // the calling test at once.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kSharesKey) + "\\" + host + "\\" + share, "MountPoint",
                                 mountPoint),
              ERROR_SUCCESS);
  }
  static void storeAccount(const std::string& key, const std::string& userValue, const std::string& guidValue,
                           const std::string& user, const std::string& password) {
    // The registry gets only the user name and a GUID; the password goes to the private store
    // under that GUID. A new GUID for each call keeps accounts from sharing a password entry. The
    // value names are parameters because the default account and the per-host accounts use
    // different ones.
    std::string guid = plat::guidToString(plat::newGuid(), false, false);
    gvStorePrivateData(guid, password);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, userValue, user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, guidValue, guid), ERROR_SUCCESS);
  }
  static void setFlag(const std::string& key, const std::string& name, DWORD value) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, value), ERROR_SUCCESS);
  }

  // \\files\projects mapped to a mount point that the kernel table lists; the folder
  // itself is made by the test when the share should be reachable.
  std::string mappedShare() {
    std::string mp = tmp_ / "projects";
    // The registry spells the names "Files" and "Projects" while the table has them in lower case,
    // so tests built on this also rely on matching in any letter case.
    mapShare("Files", "Projects", mp);
    writeMountInfo({{mp, "cifs", "//files/projects"}});
    return mp;
  }

  plat::testing::TempStateRoot root_;
  plat::testing::TempDir tmp_;
  std::string mountInfo_;
  std::shared_ptr<FakeConnector> connector_;
};

// One input with both expected forms. An empty unc or local means that this form does not exist
// for the input, which is not always a failure: a plain local folder simply has no UNC form.
struct ConversionCase {
  std::string given;
  std::string unc;
  std::string local;
  PathFailure failure;
};

TEST_F(ConvertPathTest, ConversionTable) {
  const std::string mp = tmp_ / "projects";
  const std::string media = tmp_ / "my media";
  const std::string sub = tmp_ / "sub";
  mapShare("Files", "Projects", mp);
  // The "other" row also offers //files/projects, but the expected results lead to mp, so a
  // registry mapping goes before the kernel table. The "Deep" row lies inside //nas/media and must
  // win for paths below it, as the longer match. The nfs row must be ignored.
  writeMountInfo({{media, "cifs", "//nas/media"},
                  {sub, "smb3", "//NAS/Media/Deep"},
                  {tmp_ / "nfs", "nfs4", "nas:/media"},
                  {tmp_ / "other", "cifs", "//files/projects"}});
  // The cases put the limit at 274 UTF-16 units: "/" plus 273 letters passes, and one letter more
  // is too long. "//" plus 273 letters is 275 and fails too.
  const std::string aLongName(273, 'a');
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units
  std::string clefs;
  // 137 clefs are 274 units, so with the leading "/" they make 275 and are refused. Dropping one
  // clef (four bytes) and adding "a" gives 1 + 272 + 1 = 274, which passes although it is well
  // over 500 bytes long. The limit thus counts units, not bytes.
  for (int i = 0; i < 137; ++i) clefs += clef;
  // A UNC input keeps its own letter case, while a local path gets the spelling of the mapping or
  // the mount source. Folder names must match as a whole, so mp + "x/a" does not belong to the
  // share at mp. A ".." is refused, since it could lead out of the share. The single letter "x"
  // and the empty text give neither form and yet no failure.
  const std::vector<ConversionCase> cases = {
      {"/srv/vaults", "", "/srv/vaults", PathFailure::None},
      {"\\\\Files\\Projects\\a\\b", "\\\\Files\\Projects\\a\\b", mp + "/a/b", PathFailure::None},
      {"//files/projects/a/b", "\\\\files\\projects\\a\\b", mp + "/a/b", PathFailure::None},
      {"\\\\files/PROJECTS\\a/b\\", "\\\\files\\PROJECTS\\a\\b\\", mp + "/a/b", PathFailure::None},
      {"\\\\files\\projects", "\\\\files\\projects", mp, PathFailure::None},
      {"//nas/media/x y", "\\\\nas\\media\\x y", media + "/x y", PathFailure::None},
      {"//nas/media/deep/x", "\\\\nas\\media\\deep\\x", sub + "/x", PathFailure::None},
      {mp + "/a/b", "\\\\Files\\Projects\\a\\b", mp + "/a/b", PathFailure::None},
      {mp, "\\\\Files\\Projects\\", mp, PathFailure::None},
      {media + "/x", "\\\\nas\\media\\x", media + "/x", PathFailure::None},
      {sub + "/x", "\\\\NAS\\Media\\Deep\\x", sub + "/x", PathFailure::None},
      {tmp_ / "nfs/x", "", tmp_ / "nfs/x", PathFailure::None},
      {mp + "x/a", "", mp + "x/a", PathFailure::None},
      {"\\\\elsewhere\\share\\x", "\\\\elsewhere\\share\\x", "", PathFailure::NotMounted},
      {"\\\\files\\projects\\..\\..\\etc", "\\\\files\\projects\\..\\..\\etc", "", PathFailure::Invalid},
      {"\\\\host", "\\\\host", "", PathFailure::Invalid},
      {"\\\\\\share", "\\\\\\share", "", PathFailure::Invalid},
      {"relative/path", "", "", PathFailure::Invalid},
      {"C:\\vaults", "", "", PathFailure::Invalid},
      {"x", "", "", PathFailure::None},
      {"", "", "", PathFailure::None},
      {"/" + aLongName, "", "/" + aLongName, PathFailure::None},
      {"/" + aLongName + "a", "", "", PathFailure::TooLong},
      {"//" + aLongName, "", "", PathFailure::TooLong},
      {"/" + clefs.substr(0, clefs.size() - 4) + "a", "", "/" + clefs.substr(0, clefs.size() - 4) + "a",
       PathFailure::None},
      {"/" + clefs, "", "", PathFailure::TooLong},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes so that the rows near the length limit do not flood the output.
    SCOPED_TRACE(c.given.substr(0, 80));
    ConvertPath p(c.given);
    EXPECT_EQ(p.mzGetUncPath(), c.unc);
    EXPECT_EQ(p.mzGetLocalPath(), c.local);
    EXPECT_EQ(p.meLastFailure(), c.failure) << p.mzLastError();
    // The error text must be empty exactly when no failure is reported, so callers can rely on
    // either one.
    EXPECT_EQ(p.mzLastError().empty(), c.failure == PathFailure::None);
  }
}

TEST_F(ConvertPathTest, ShareOfThisComputerGivesItsFolder) {
  const std::string self = ComputerName::gzGetName();
  ASSERT_FALSE(self.empty());
  // A share of this computer is a list value named after the share, and its "Path=" entry gives
  // the folder. The trailing slash in the entry must not end up doubled when "a/b" is added.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kLanmanSharesKey, "Vaults", REG_MULTI_SZ,
                              plat::toMultiString({"CSCFlags=0", "MaxUses=4294967295", "Path=/srv/vault store/",
                                                   "Permissions=0", "Type=0"})),
            ERROR_SUCCESS);
  // Written as one string instead of a list, so the "path=" in it must not be taken for a folder.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kLanmanSharesKey, "Text", "path=/not/a/list"), ERROR_SUCCESS);
  const struct {
    std::string given, local;
  } cases[] = {
      {"\\\\" + plat::asciiLower(self) + "\\vaults\\a\\b", "/srv/vault store/a/b"},
      {"//" + self + "/VAULTS", "/srv/vault store"},
      {"\\\\" + self + "\\nope\\x", ""},
      {"\\\\" + self + "\\Text\\x", ""},
      {"\\\\" + self + "x\\vaults\\a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ConvertPath p(c.given);
    EXPECT_EQ(p.mzGetLocalPath(), c.local);
    std::string usable = "untouched";
    // Success is expected without the test creating the folder, so a share of this computer is
    // passed on from its entry alone. The output is written only on success, which the starting
    // value "untouched" makes visible.
    EXPECT_EQ(p.mhConnectPath(usable, "", ""), !c.local.empty());
    EXPECT_EQ(usable, c.local.empty() ? "untouched" : c.local);
  }
  // The share of this computer is never a reason to connect anywhere; the others had no
  // account to try.
  EXPECT_TRUE(connector_->calls.empty());
}

TEST_F(ConvertPathTest, ReachableMountIsUsedWithoutAnyCheck) {
  std::string mp = mappedShare();
  // The kernel table lists the mount and the folder exists. Together these are enough, so the
  // credentials given below go unused and the share does not enter the connected list.
  fs::create_directories(mp);
  ConvertPath p("\\\\FILES\\projects\\docs");
  std::string usable;
  ASSERT_TRUE(p.mhConnectPath(usable, "bob", "pw")) << p.mzLastError();
  EXPECT_EQ(usable, mp + "/docs");
  EXPECT_TRUE(connector_->calls.empty());
  EXPECT_TRUE(ConvertPath::gvConnectedShares().empty());
}

TEST_F(ConvertPathTest, RightPasswordMakesTheMountedShareUsable) {
  std::string mp = mappedShare();
  // The check reaches the server; an automount would make the folder appear then.
  connector_->rule = [&](const FakeConnector::Call& c) {
    if (c.password != "right") return ShareAccess::WrongPassword;
    // Creating the folder during the check means it was missing when mhConnectPath began. The call
    // succeeds only if the folder is looked at again after the credentials are accepted.
    fs::create_directories(mp);
    return ShareAccess::Granted;
  };
  ConvertPath p("//files/projects/docs");
  std::string usable;
  ASSERT_TRUE(p.mhConnectPath(usable, "CORP\\bob", "right")) << p.mzLastError();
  EXPECT_EQ(usable, mp + "/docs");
  ASSERT_EQ(connector_->calls.size(), 1u);
  EXPECT_EQ(connector_->calls[0].host, "files");
  EXPECT_EQ(connector_->calls[0].share, "projects");
  EXPECT_EQ(connector_->calls[0].user, "CORP\\bob");
  // The list holds the share alone, in backslash form and without the "docs" folder below it.
  EXPECT_EQ(ConvertPath::gvConnectedShares(), std::vector<std::string>{"\\\\files\\projects"});
}

TEST_F(ConvertPathTest, WrongPasswordIsReportedAsSuchAndNeverShown) {
  mappedShare();
  ConvertPath p("//files/projects/docs");
  std::string usable = "untouched";
  EXPECT_FALSE(p.mhConnectPath(usable, "bob", "S3cret-given"));
  EXPECT_EQ(usable, "untouched");
  EXPECT_EQ(p.meLastFailure(), PathFailure::WrongPassword);
  EXPECT_NE(p.mzLastError().find("wrong user name or password"), std::string::npos) << p.mzLastError();
  EXPECT_NE(p.mzLastError().find("\"bob\""), std::string::npos) << p.mzLastError();
  // Searching for the beginning of the password also catches a message that shows only part of it.
  EXPECT_EQ(p.mzLastError().find("S3cret"), std::string::npos);
  EXPECT_TRUE(ConvertPath::gvConnectedShares().empty());
}

// Which accounts are tried, in which order, for the host "files".
struct OrderCase {
  const char* name;
  std::function<void()> configure;
  std::string givenUser;
  std::vector<std::string> tried;
  PathFailure failure;
};

TEST_F(ConvertPathTest, CredentialOrder) {
  const std::string files = kComputers + "\\files";
  const std::string other = kComputers + "\\other";
  // Both helpers write only when called, so each case can choose which accounts exist after the
  // registry has been cleaned.
  auto defaults = [&] { storeAccount(kComputers, "DefaultUsername", "DefaultPWGuid", "svc", "pw-default"); };
  auto hostAccount = [&] { storeAccount(files, "Username", "PWGuid", "filesuser", "pw-files"); };
  // The full order is the given user, the default account if the host asks for it, the host's own
  // account, then anonymous if allowed. A candidate that is missing or not permitted is left out
  // without changing the order of the rest. With nothing to send the failure is NoCredentials,
  // otherwise it is the refusal. In the last row 130 letters take 260 bytes as UTF-16, and the
  // terminator takes them over the limit.
  const std::vector<OrderCase> cases = {
      {"everything, default first when configured for the host",
       [&] {
         defaults();
         hostAccount();
         setFlag(files, "UseDefaultAccount", 1);
         setFlag(kComputers, "AllowAnonymous", 1);
       },
       "bob",
       {"bob", "svc", "filesuser", "<anonymous>"},
       PathFailure::WrongPassword},
      {"the default account is not used for a host that did not ask for it",
       [&] {
         defaults();
         hostAccount();
       },
       "",
       {"filesuser"},
       PathFailure::WrongPassword},
      {"another host's account is never used",
       [&] {
         defaults();
         storeAccount(other, "Username", "PWGuid", "otheruser", "pw-other");
         // The flag belongs to the other host, so it must not make the default account available
         // to "files".
         setFlag(other, "UseDefaultAccount", 1);
       },
       "",
       {},
       PathFailure::NoCredentials},
      {"the host key matches in any letter case, the per-host account needs no default",
       [&] { storeAccount(kComputers + "\\FILES", "Username", "PWGuid", "filesuser", "pw-files"); },
       "",
       {"filesuser"},
       PathFailure::WrongPassword},
      {"no anonymous logon unless allowed", [] {}, "bob", {"bob"}, PathFailure::WrongPassword},
      {"anonymous allowed for the host",
       [&] { setFlag(files, "AllowAnonymous", 1); },
       "",
       {"<anonymous>"},
       PathFailure::WrongPassword},
      {"the host's own setting overrides the general one",
       [&] {
         setFlag(kComputers, "AllowAnonymous", 1);
         setFlag(files, "AllowAnonymous", 0);
       },
       "",
       {},
       PathFailure::NoCredentials},
      {"a password missing from the secret store skips its account",
       [&] {
         ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, files, "Username", "filesuser"), ERROR_SUCCESS);
         // No password was stored under this GUID, so the account has a name but no secret and is
         // passed over; it is not sent with an empty password.
         ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, files, "PWGuid", "0b7e5a52-0000-4000-8000-000000000001"),
                   ERROR_SUCCESS);
       },
       "bob",
       {"bob"},
       PathFailure::WrongPassword},
      {"a user name of more than 260 bytes is not read",
       [&] { storeAccount(files, "Username", "PWGuid", std::string(130, 'u'), "pw"); },
       "",
       {},
       PathFailure::NoCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CRegKey server;
      ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, kServerKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
      // Removes the accounts and flags of the previous case, which would otherwise add to the
      // order of the next. Passwords stored earlier are not removed here, but with the keys gone
      // nothing in the registry leads to them. The braces end the key object's life before the new
      // settings are written.
      gbDeleteKeyTree(server, "Computers");
    }
    mappedShare();
    c.configure();
    connector_->calls.clear();
    ConvertPath p("\\\\files\\projects\\docs");
    std::string usable;
    // In cases with an empty user name the password is still passed, and the expected lists show
    // that it is not tried on its own.
    EXPECT_FALSE(p.mhConnectPath(usable, c.givenUser, "pw-given"));
    EXPECT_EQ(connector_->users(), c.tried);
    EXPECT_EQ(p.meLastFailure(), c.failure) << p.mzLastError();
    for (const char* secret : {"pw-given", "pw-default", "pw-files", "pw-other"})
      EXPECT_EQ(p.mzLastError().find(secret), std::string::npos) << p.mzLastError();
    // Each account is sent with its own password.
    for (const auto& call : connector_->calls) {
      // Pairing each user with its password catches a mix-up that the list of names alone would
      // not show.
      if (call.user == "svc") {
        EXPECT_EQ(call.password, "pw-default");
      }
      if (call.user == "filesuser") {
        EXPECT_EQ(call.password, "pw-files");
      }
      if (call.user.empty()) {
        EXPECT_EQ(call.password, "");
      }
    }
  }
}

TEST_F(ConvertPathTest, FirstAcceptedAccountEndsTheOrderAndServerTroubleEndsItEarly) {
  const std::string files = kComputers + "\\files";
  storeAccount(kComputers, "DefaultUsername", "DefaultPWGuid", "svc", "pw-default");
  storeAccount(files, "Username", "PWGuid", "filesuser", "pw-files");
  setFlag(files, "UseDefaultAccount", 1);
  // Granted ends the search, but without a mount the result is still NotMounted. Unreachable and
  // NoSuchShare do not depend on the account, so "filesuser" is not tried after them. AccessDenied
  // does depend on it, so the search goes on.
  const struct {
    ShareAccess forSvc;
    std::vector<std::string> tried;
    PathFailure failure;
  } cases[] = {
      {ShareAccess::Granted, {"bob", "svc"}, PathFailure::NotMounted},
      {ShareAccess::Unreachable, {"bob", "svc"}, PathFailure::Unreachable},
      {ShareAccess::NoSuchShare, {"bob", "svc"}, PathFailure::NoSuchShare},
      {ShareAccess::AccessDenied, {"bob", "svc", "filesuser"}, PathFailure::WrongPassword},
  };
  for (const auto& c : cases) {
    connector_->calls.clear();
    // The rule refers to c by reference and is valid only within this pass; the next pass replaces
    // it before making another call.
    connector_->rule = [&](const FakeConnector::Call& call) {
      return call.user == "svc" ? c.forSvc : ShareAccess::WrongPassword;
    };
    // No mount at all: accepted credentials still leave the share out of reach.
    ConvertPath p("\\\\files\\projects\\docs");
    std::string usable;
    EXPECT_FALSE(p.mhConnectPath(usable, "bob", "pw"));
    EXPECT_EQ(connector_->users(), c.tried);
    EXPECT_EQ(p.meLastFailure(), c.failure) << p.mzLastError();
  }
}

TEST_F(ConvertPathTest, UnreachableShareIsCheckedAgainEveryTime) {
  std::string mp = mappedShare();
  connector_->rule = [](const FakeConnector::Call&) { return ShareAccess::Granted; };
  std::string usable;
  // Accepted, but the mount point is not there: not usable, and said so.
  {
    ConvertPath p("//files/projects/docs");
    EXPECT_FALSE(p.mhConnectPath(usable, "bob", "pw"));
    // MountUnreadable differs from NotMounted: the table lists the mount point, but its folder
    // cannot be used. The message names that folder so the user knows where to look.
    EXPECT_EQ(p.meLastFailure(), PathFailure::MountUnreadable) << p.mzLastError();
    EXPECT_NE(p.mzLastError().find(mp), std::string::npos);
  }
  EXPECT_EQ(connector_->calls.size(), 1u);
  // An accepted check is recorded even though the path could not be used. The next block shows
  // that this record does not replace a new check.
  EXPECT_EQ(ConvertPath::gvConnectedShares().size(), 1u);
  // Still unreachable: the earlier acceptance counts for nothing, it is checked again.
  {
    ConvertPath p("//files/projects/docs");
    EXPECT_FALSE(p.mhConnectPath(usable, "bob", "pw"));
  }
  EXPECT_EQ(connector_->calls.size(), 2u);
  // Mounted now: used without a check.
  fs::create_directories(mp);
  {
    ConvertPath p("//files/projects/docs");
    EXPECT_TRUE(p.mhConnectPath(usable, "bob", "pw"));
    EXPECT_EQ(usable, mp + "/docs");
  }
  EXPECT_EQ(connector_->calls.size(), 2u);
  // Gone again (unmounted: the kernel no longer lists it) and the password changed on
  // the server: reported, and the share is no longer in the list.
  writeMountInfo({});
  // The folder made above still exists on disk and the mapping is still in the registry. That a
  // check follows shows that the kernel table decides whether the share counts as mounted.
  connector_->rule = [](const FakeConnector::Call&) { return ShareAccess::WrongPassword; };
  {
    ConvertPath p("//files/projects/docs");
    EXPECT_FALSE(p.mhConnectPath(usable, "bob", "pw"));
    EXPECT_EQ(p.meLastFailure(), PathFailure::WrongPassword);
  }
  EXPECT_EQ(connector_->calls.size(), 3u);
  // A refused check takes the share out of the list that the first acceptance had put it in.
  EXPECT_TRUE(ConvertPath::gvConnectedShares().empty());
}

TEST_F(ConvertPathTest, UsablePathsOfTooManyCharactersAreRefused) {
  std::string mp = mappedShare();
  fs::create_directories(mp);
  // kMaxUsablePath includes one place beyond the text, so the longest usable path has
  // kMaxUsablePath - 1 characters. Taking off mp and its "/" leaves room for the name. The size
  // counts bytes, which equals characters as long as the temporary folder's path is ASCII.
  const size_t room = ConvertPath::kMaxUsablePath - 1 - (mp.size() + 1);  // what fits behind "mp/"
  const struct {
    std::string given;
    bool usable;
  } cases[] = {
      {"/" + std::string(ConvertPath::kMaxUsablePath - 2, 'a'), true},
      {"/" + std::string(ConvertPath::kMaxUsablePath - 1, 'a'), false},
      {"//files/projects/" + std::string(room, 'b'), true},
      {"//files/projects/" + std::string(room + 1, 'b'), false},
  };
  // The share rows are measured by the resulting local path, not by the path given. Both kinds of
  // refusal must leave the output alone and report TooLong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.size());
    ConvertPath p(c.given);
    std::string usable = "untouched";
    EXPECT_EQ(p.mhConnectPath(usable, "", ""), c.usable);
    if (!c.usable) {
      EXPECT_EQ(usable, "untouched");
      EXPECT_EQ(p.meLastFailure(), PathFailure::TooLong);
    }
  }
}

}  // namespace
