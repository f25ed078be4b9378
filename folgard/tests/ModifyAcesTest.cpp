// ModifyAces over a temporary vault tree. The library runs in a process of its own
// under nss_wrapper, where the test accounts exist; the results are read back with
// getfacl and the access they give is tried with `test` under the account's uid
// (setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Folgard.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

constexpr uid_t kServiceUid = 54321;  // "vaultsvc"
constexpr uid_t kOtherUid = 54322;    // "drafter"
constexpr gid_t kGroupGid = 54330;    // "vaultgrp"

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class FolgardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The test accounts must be able to reach the tree.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(plat::testing::writeNssWrapperFiles(
        accounts_.path(), {{"vaultsvc", kServiceUid, kServiceUid}, {"drafter", kOtherUid, kOtherUid}},
        {{"vaultgrp", kGroupGid, {"drafter"}}}, nss_));
    vault_ = dir_ / "vault";
    outside_ = dir_ / "outside";
    for (const std::string& d : {vault_, vault_ + "/sub", vault_ + "/sub/deep", outside_})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    ::chmod(vault_.c_str(), 0755);
    for (const std::string& f :
         {vault_ + "/a.txt", vault_ + "/sub/b.txt", vault_ + "/sub/deep/c.doc", outside_ + "/secret.txt"}) {
      writeText(f, "content\n");
      ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
    }
    ASSERT_EQ(::symlink(outside_.c_str(), (vault_ + "/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (vault_ + "/filelink.txt").c_str()), 0);
  }

  // Runs ModifyAces in the driver under nss_wrapper; its result code.
  long modify(const std::string& path, int keep, uint32_t flags, const std::string& trustee, uint32_t mask) {
    plat::testing::Child child;
    const std::string out = accounts_ / "out", err = accounts_ / "err";
    if (!child.Start(std::string(CV_BIN_DIR) + "/folgard_driver",
                     {path, std::to_string(keep), std::to_string(flags), trustee, std::to_string(mask)},
                     nss_.environment, out, err))
      return -1;
    if (child.Wait(60000) != 0) return -2;
    std::ifstream in(out);
    long rc = -3;
    in >> rc;
    return rc;
  }

  // getfacl's entries of one item (numeric ids, no header).
  static std::string facl(const std::string& path) {
    return plat::testing::outputOf("getfacl -n --omit-header --absolute-names " + shellQuoted(path) + " 2>&1");
  }

  static bool rootCanSwitchUids() { return ::geteuid() == 0; }

  // `test OP path` as the uid (its own group only): the kernel's answer.
  static bool accessAs(uid_t uid, const std::string& op, const std::string& path) {
    return accessAs(uid, static_cast<gid_t>(uid), op, path);
  }
  static bool accessAs(uid_t uid, gid_t gid, const std::string& op, const std::string& path) {
    return plat::testing::run("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                              " --clear-groups test " + op + " " + shellQuoted(path)) == 0;
  }

  // What the kernel lets the uid (in the one group) do with the path, as "rwx" / "r--".
  static std::string accessOf(uid_t uid, gid_t gid, const std::string& path) {
    std::string rights;
    for (const char* op : {"-r", "-w", "-x"}) rights += accessAs(uid, gid, op, path) ? op[1] : '-';
    return rights;
  }

  plat::testing::TempDir dir_;
  plat::testing::TempDir accounts_;
  plat::testing::NssWrapperFiles nss_;
  std::string vault_;
  std::string outside_;
};

const std::string kServiceRwx = "user:54321:rwx";
const std::string kServiceDefaultRwx = "default:user:54321:rwx";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The effective rights of every entry of an item's ACLs as the acl tool reports them
// (getfacl's "#effective:" annotations, or the entry's own rights where it has none),
// by entry ("user:54322", "default:group:", ...); the masks are left out.
std::map<std::string, std::string> effectiveRights(const std::string& path) {
  std::map<std::string, std::string> rights;
  std::istringstream lines(
      plat::testing::outputOf("getfacl -n --omit-header --all-effective --absolute-names " + shellQuoted(path)));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t end = line.find_first_of(" \t");
    const std::string entry = line.substr(0, end);
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos || has(entry, "mask:")) continue;
    const size_t note = line.find("#effective:");
    rights[entry.substr(0, colon)] = note == std::string::npos ? entry.substr(colon + 1) : line.substr(note + 11, 3);
  }
  return rights;
}

}  // namespace

TEST(AccessMask, PermissionsOfTheMaskBits) {
  struct Case {
    uint32_t mask;
    acl_perm_t expected;
  } cases[] = {
      {FILE_ALL_ACCESS, ACL_READ | ACL_WRITE | ACL_EXECUTE},
      {GENERIC_ALL, ACL_READ | ACL_WRITE | ACL_EXECUTE},
      {0x80000000, ACL_READ},                     // GENERIC_READ
      {0x40000000, ACL_WRITE},                    // GENERIC_WRITE
      {0x20000000, ACL_EXECUTE},                  // GENERIC_EXECUTE
      {0x00000001, ACL_READ},                     // FILE_READ_DATA
      {0x00000002 | 0x00000004, ACL_WRITE},       // FILE_WRITE_DATA, FILE_APPEND_DATA
      {0x00010000, ACL_WRITE},                    // DELETE
      {0x00000020, ACL_EXECUTE},                  // FILE_EXECUTE
      {0x00120089, ACL_READ},                     // FILE_GENERIC_READ
      {0x00020000 | 0x00040000 | 0x00080000, 0},  // READ_CONTROL, WRITE_DAC, WRITE_OWNER
  };
  for (const Case& c : cases) EXPECT_EQ(folgard::permissionsOfMask(c.mask), c.expected) << std::hex << c.mask;
}

TEST(AccessMask, ReadingOrWritingAFolderIncludesEnteringIt) {
  struct Case {
    acl_perm_t granted;
    acl_perm_t onFolder;
  } cases[] = {
      {ACL_READ, ACL_READ | ACL_EXECUTE},
      {ACL_WRITE, ACL_WRITE | ACL_EXECUTE},
      {ACL_READ | ACL_WRITE, ACL_READ | ACL_WRITE | ACL_EXECUTE},
      {ACL_EXECUTE, ACL_EXECUTE},
      {0, 0},  // a denial stays one
  };
  for (const Case& c : cases) EXPECT_EQ(folgard::permissionsOnFolder(c.granted), c.onFolder) << c.granted;
}

TEST_F(FolgardTree, ModifyAcesGrantsTheServiceAccountTheVaultTree) {
  if (rootCanSwitchUids()) {
    EXPECT_FALSE(accessAs(kServiceUid, "-w", vault_ + "/sub/b.txt"));
  }
  ASSERT_EQ(modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  for (const std::string& folder : {vault_, vault_ + "/sub", vault_ + "/sub/deep"}) {
    const std::string acl = facl(folder);
    EXPECT_TRUE(has(acl, kServiceRwx + "\n")) << folder << ":\n" << acl;
    EXPECT_TRUE(has(acl, kServiceDefaultRwx)) << folder << ":\n" << acl;
    // The owner, the owning group and others keep what they had.
    EXPECT_TRUE(has(acl, "user::rwx\n")) << acl;
    EXPECT_TRUE(has(acl, "group::r-x\n")) << acl;
    EXPECT_TRUE(has(acl, "other::r-x\n")) << acl;
  }
  for (const std::string& file : {vault_ + "/a.txt", vault_ + "/sub/b.txt", vault_ + "/sub/deep/c.doc"}) {
    const std::string acl = facl(file);
    EXPECT_TRUE(has(acl, kServiceRwx)) << file << ":\n" << acl;
    EXPECT_FALSE(has(acl, "default:")) << acl;
    EXPECT_TRUE(has(acl, "user::rw-\n")) << acl;
    EXPECT_TRUE(has(acl, "group::r--\n")) << acl;
    EXPECT_TRUE(has(acl, "other::r--\n")) << acl;
  }
  // Links are not followed: what they point to is outside the tree.
  EXPECT_FALSE(has(facl(outside_), "54321"));
  EXPECT_FALSE(has(facl(outside_ + "/secret.txt"), "54321"));
  // What is made in the tree afterwards inherits the entry.
  writeText(vault_ + "/sub/new.txt", "later\n");
  EXPECT_TRUE(has(facl(vault_ + "/sub/new.txt"), "user:54321:rw"));

  if (!rootCanSwitchUids()) GTEST_SKIP() << "not root: setpriv cannot run test(1) as the test accounts";
  EXPECT_TRUE(accessAs(kServiceUid, "-w", vault_ + "/sub/b.txt"));
  EXPECT_TRUE(accessAs(kServiceUid, "-w", vault_ + "/sub/deep"));
  EXPECT_FALSE(accessAs(kServiceUid, "-w", outside_ + "/secret.txt"));
  // Another account keeps the access of "others", no more.
  EXPECT_TRUE(accessAs(kOtherUid, "-r", vault_ + "/sub/b.txt"));
  EXPECT_FALSE(accessAs(kOtherUid, "-w", vault_ + "/sub/b.txt"));
}

struct ModeCase {
  const char* name;
  const char* before;  // setfacl -m entries applied first, or ""
  uint32_t flags;
  uint32_t mask;
  const char* target;       // below the vault
  const char* onTarget;     // an entry the target must then show ("" for none)
  const char* notOnTarget;  // one it must not show ("" for none)
  const char* onDeeper;     // what sub/deep/c.doc must show ("" for nothing of the account)
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModifyAcesModes : public FolgardTree, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModifyAcesModes, GivesTheEntriesOfTheMode) {
  const ModeCase& c = GetParam();
  const std::string target = vault_ + "/" + c.target;
  if (*c.before) {
    ASSERT_EQ(plat::testing::run("setfacl -R -m " + std::string(c.before) + " " + shellQuoted(vault_)), 0);
  }
  ASSERT_EQ(modify(target, 2, c.flags, "vaultsvc", c.mask), 0);
  const std::string acl = facl(target);
  if (*c.onTarget) {
    EXPECT_TRUE(has(acl, c.onTarget)) << acl;
  }
  if (*c.notOnTarget) {
    EXPECT_FALSE(has(acl, c.notOnTarget)) << acl;
  }
  const std::string deeper = facl(vault_ + "/sub/deep/c.doc");
  if (*c.onDeeper) {
    EXPECT_TRUE(has(deeper, c.onDeeper)) << deeper;
  } else if (!*c.before) {
    EXPECT_FALSE(has(deeper, "54321")) << deeper;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModifyAcesModes,
    ::testing::Values(ModeCase{"SetOnAFile", "", kAceModeSet, 0x80000000, "a.txt", "user:54321:r--", "default:", ""},
                      ModeCase{"SetReplacesTheRights", "u:54321:rwx", kAceModeSet, 0x80000000, "a.txt",
                               "user:54321:r--", "user:54321:rwx", ""},
                      ModeCase{"SetOnAFolderAlone", "", kAceModeSet, 0x80000000 | 0x20000000, "sub",
                               "default:user:54321:r-x", "", ""},
                      // Reading a folder includes entering it; the files get no execute.
                      ModeCase{"SetOnAFolderTree", "", kAceModeSet | kAceFlagRecurse, 0x80000000, "sub",
                               "user:54321:r-x", "", "user:54321:r--"},
                      ModeCase{"WriteOnAFolderIncludesEntering", "", kAceModeSet, 0x40000000, "sub",
                               "default:user:54321:-wx", "user:54321:-w-", ""},
                      ModeCase{"SetWithMaskZeroDenies", "", kAceModeSet, 0, "a.txt", "user:54321:---", "", ""},
                      ModeCase{"DenyOnAFolderTree", "u:54321:rwx", kAceModeDeny | kAceFlagRecurse, FILE_ALL_ACCESS,
                               "sub", "default:user:54321:---", "user:54321:rwx", "user:54321:---"},
                      ModeCase{"RevokeOnAFile", "u:54321:rw-", kAceModeRevoke, FILE_ALL_ACCESS, "a.txt", "", "54321",
                               "user:54321:rw-"},
                      ModeCase{"RevokeOnAFolderTree", "u:54321:rwx", kAceModeRevoke | kAceFlagRecurse, FILE_ALL_ACCESS,
                               "sub", "", "54321", ""},
                      ModeCase{"MergeAddsToTheRights", "u:54321:r--", kAceModeMerge, 0x40000000, "a.txt",
                               "user:54321:rw-", "", "user:54321:r--"},
                      ModeCase{"MergeOnAFolderAlone", "", kAceModeMerge, FILE_ALL_ACCESS, "sub",
                               "default:user:54321:rwx", "", ""}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(FolgardTree, ModifyAcesDeniesAUserEvenWhereOthersMayRead) {
  ASSERT_EQ(modify(vault_ + "/a.txt", 2, kAceModeDeny, "vaultsvc", FILE_ALL_ACCESS), 0);
  EXPECT_TRUE(has(facl(vault_ + "/a.txt"), "user:54321:---"));
  if (!rootCanSwitchUids()) GTEST_SKIP() << "not root: setpriv cannot run test(1) as the test accounts";
  EXPECT_FALSE(accessAs(kServiceUid, "-r", vault_ + "/a.txt"));
  EXPECT_TRUE(accessAs(kOtherUid, "-r", vault_ + "/a.txt"));
}

// A denial keeps the account out also where the owning group has no rights and others
// may read: the kernel reads no entry of an ACL whose mask is empty, so the denial
// must not leave the mask empty. Tried by the kernel as the denied account and as
// another one, which keeps reading as others may.
struct DenyCase {
  const char* name;
  mode_t folderMode;   // of the folder d below the vault
  mode_t fileMode;     // of d/f
  const char* target;  // below d ("" for d itself)
  uint32_t flags;
  uint32_t mask;
};

void PrintTo(const DenyCase& c, std::ostream* os) { *os << c.name; }

class ModifyAcesDenies : public FolgardTree, public ::testing::WithParamInterface<DenyCase> {};

TEST_P(ModifyAcesDenies, TheAccountCannotReadWhatOthersMay) {
  const DenyCase& c = GetParam();
  const std::string folder = vault_ + "/d";
  const std::string file = folder + "/f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  writeText(file, "s\n");
  ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
  ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
  const std::string target = *c.target ? folder + "/" + c.target : folder;
  ASSERT_EQ(modify(target, 2, c.flags, "vaultsvc", c.mask), 0);
  EXPECT_TRUE(has(facl(target), "user:54321:---")) << facl(target);
  if (!rootCanSwitchUids()) GTEST_SKIP() << "not root: setpriv cannot run cat as the test accounts";
  auto catAs = [&](uid_t uid) {
    return plat::testing::run("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                              " --clear-groups cat " + shellQuoted(file) + " >/dev/null 2>&1") == 0;
  };
  EXPECT_FALSE(catAs(kServiceUid)) << facl(folder) << facl(file);
  EXPECT_TRUE(catAs(kOtherUid)) << facl(folder) << facl(file);
  // A member of the owning group keeps what the group had: the denial's mask gives it
  // nothing more.
  const std::string groupHad =
      std::string(c.fileMode & 040 ? "r" : "-") + (c.fileMode & 020 ? "w" : "-") + (c.fileMode & 010 ? "x" : "-");
  EXPECT_EQ(accessOf(54323, 0, file), groupHad) << facl(file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModifyAcesDenies,
    ::testing::Values(
        DenyCase{"OnATreeWhoseGroupHasNoRights", 0705, 0604, "", kAceModeDeny | kAceFlagRecurse, FILE_ALL_ACCESS},
        DenyCase{"OnAFileWhoseGroupHasNoRights", 0755, 0604, "f", kAceModeDeny, FILE_ALL_ACCESS},
        DenyCase{"ByASetWithMaskZero", 0755, 0604, "f", kAceModeSet, 0},
        DenyCase{"ByASetOfRightsNoEntryCanHold", 0755, 0604, "f", kAceModeSet, 0x00020000},  // READ_CONTROL
        DenyCase{"OnAFileWhoseGroupMayRead", 0755, 0644, "f", kAceModeDeny, FILE_ALL_ACCESS}),
    [](const ::testing::TestParamInfo<DenyCase>& info) { return std::string(info.param.name); });

TEST_F(FolgardTree, ModifyAcesGrantsAGroup) {
  ASSERT_EQ(modify(vault_ + "/a.txt", 2, kAceModeMerge, "vaultgrp", 0x40000000), 0);
  EXPECT_TRUE(has(facl(vault_ + "/a.txt"), "group:54330:-w-"));
  // A group entry without rights would not keep members out that another group lets in.
  EXPECT_EQ(modify(vault_ + "/a.txt", 2, kAceModeDeny, "vaultgrp", FILE_ALL_ACCESS), ERROR_NOT_SUPPORTED);
}

TEST_F(FolgardTree, ModifyAcesPatternMatchesOnlyInASubfolder) {
  // Without the walk the pattern finds nothing in the vault folder itself.
  EXPECT_EQ(modify(vault_ + "/*.doc", 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(has(facl(vault_ + "/sub/deep/c.doc"), "54321"));
  ASSERT_EQ(modify(vault_ + "/*.doc", 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  EXPECT_TRUE(has(facl(vault_ + "/sub/deep/c.doc"), kServiceRwx));
  for (const std::string& other : {vault_, vault_ + "/a.txt", vault_ + "/sub", vault_ + "/sub/b.txt"})
    EXPECT_FALSE(has(facl(other), "54321")) << other;
  // A pattern that matches nothing anywhere is no failure with the walk.
  EXPECT_EQ(modify(vault_ + "/*.none", 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
}

TEST_F(FolgardTree, ModifyAcesSkipFlagPassesOverARefusedItem) {
  // An immutable file refuses every change of its ACL, to root too.
  const std::string stuck = vault_ + "/sub/b.txt";
  std::string out;
  if (plat::testing::run("chattr +i " + shellQuoted(stuck), &out) != 0)
    GTEST_SKIP() << "chattr +i is not possible here (needs root and a file system with the flag): " << out;
  const long without = modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS);
  const long with =
      modify(vault_, 2, kAceModeMerge | kAceFlagRecurse | kAceFlagSkipDenied, "vaultsvc", FILE_ALL_ACCESS);
  const std::string deep = facl(vault_ + "/sub/deep/c.doc");
  plat::testing::run("chattr -i " + shellQuoted(stuck));
  EXPECT_EQ(without, ERROR_ACCESS_DENIED);
  EXPECT_EQ(with, 0);
  EXPECT_TRUE(has(deep, kServiceRwx)) << deep;
  EXPECT_FALSE(has(facl(stuck), "54321"));
}

TEST_F(FolgardTree, ModifyAcesRefusesBadPathsAndUnknownAccounts) {
  const std::string before = facl(vault_);
  EXPECT_EQ(modify(vault_ + "/" + std::string(5000, 'x'), 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS),
            ERROR_INVALID_NAME);
  EXPECT_EQ(modify("-", 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS), ERROR_INVALID_NAME);
  EXPECT_EQ(modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "nosuchaccount", FILE_ALL_ACCESS), ERROR_NONE_MAPPED);
  EXPECT_EQ(modify(vault_ + "/missing.txt", 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(modify(vault_ + "/missing/a.txt", 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(modify(vault_, 2, 3, "vaultsvc", FILE_ALL_ACCESS), ERROR_INVALID_PARAMETER);
  // A link named as the path is not followed either.
  EXPECT_EQ(modify(vault_ + "/filelink.txt", 2, kAceModeMerge, "vaultsvc", FILE_ALL_ACCESS),
            ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_FALSE(has(facl(outside_ + "/secret.txt"), "54321"));
  EXPECT_EQ(facl(vault_), before);
}

TEST_F(FolgardTree, ModifyAcesRepeatedGrantChangesNothing) {
  ASSERT_EQ(modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  const std::string once = plat::testing::outputOf("getfacl -R -n --absolute-names " + shellQuoted(vault_));
  struct stat first {};
  ASSERT_EQ(::stat((vault_ + "/sub/b.txt").c_str(), &first), 0);
  ASSERT_EQ(modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  EXPECT_EQ(plat::testing::outputOf("getfacl -R -n --absolute-names " + shellQuoted(vault_)), once);
  struct stat second {};
  ASSERT_EQ(::stat((vault_ + "/sub/b.txt").c_str(), &second), 0);
  // Not even rewritten: the change time stays.
  EXPECT_EQ(first.st_ctim.tv_sec, second.st_ctim.tv_sec);
  EXPECT_EQ(first.st_ctim.tv_nsec, second.st_ctim.tv_nsec);
}

TEST_F(FolgardTree, ModifyAcesReplaceDropsOtherEntriesButNotTheOwnersGroupsOrOthers) {
  const std::string file = vault_ + "/a.txt";
  ASSERT_EQ(plat::testing::run("setfacl -m u:54322:rwx,g:54330:rw- " + shellQuoted(file)), 0);
  ASSERT_EQ(modify(file, 1, kAceModeMerge, "vaultsvc", 0x80000000), 0);
  const std::string acl = facl(file);
  EXPECT_TRUE(has(acl, "user:54321:r--")) << acl;
  EXPECT_FALSE(has(acl, "54322")) << acl;
  EXPECT_FALSE(has(acl, "54330")) << acl;
  EXPECT_TRUE(has(acl, "user::rw-\n")) << acl;
  EXPECT_TRUE(has(acl, "group::r--")) << acl;
  EXPECT_TRUE(has(acl, "other::r--")) << acl;
}

TEST_F(FolgardTree, ModifyAcesRevokeAfterAGrantLeavesNoTrace) {
  ASSERT_EQ(modify(vault_, 2, kAceModeMerge | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  ASSERT_TRUE(has(plat::testing::outputOf("getfacl -R -n --absolute-names " + shellQuoted(vault_)), "54321"));
  ASSERT_EQ(modify(vault_, 2, kAceModeRevoke | kAceFlagRecurse, "vaultsvc", FILE_ALL_ACCESS), 0);
  const std::string all = plat::testing::outputOf("getfacl -R -n --absolute-names " + shellQuoted(vault_));
  EXPECT_FALSE(has(all, "54321")) << all;
}

// A change for the service account on an item whose ACL mask holds back the owning
// group and the named entries: everyone else keeps exactly the access they had, by the
// acl tool's account and by the kernel's.
struct OthersCase {
  const char* name;
  const char* target;  // below the vault
  const char* acl;     // setfacl --set text for the target first
  uint32_t flags;
  uint32_t mask;
  const char* serviceEffective;  // the service account's effective rights then ("" no entry)
};

void PrintTo(const OthersCase& c, std::ostream* os) { *os << c.name; }

class ModifyAcesOthersKeepTheirAccess : public FolgardTree, public ::testing::WithParamInterface<OthersCase> {};

// The file's: owner rw-, owning group rwx, drafter rwx, group vaultgrp rw-, all held to r--.
constexpr const char* kNarrowFileAcl = "u::rw-,g::rwx,o::---,u:54322:rwx,g:54330:rw-,m::r--";
// The folder's, and the same for what is made in it: everyone but the owner held to r-x.
constexpr const char* kNarrowFolderAcl =
    "u::rwx,g::rwx,o::---,u:54322:rwx,g:54330:rwx,m::r-x,"
    "d:u::rwx,d:g::rwx,d:o::---,d:u:54322:rwx,d:g:54330:rwx,d:m::r-x";

TEST_P(ModifyAcesOthersKeepTheirAccess, WhenTheMaskChanges) {
  const OthersCase& c = GetParam();
  const std::string target = vault_ + "/" + c.target;
  constexpr gid_t kOwningGid = 54340;
  ASSERT_EQ(::chown(target.c_str(), 0, kOwningGid), 0);
  ASSERT_EQ(plat::testing::run("setfacl --set " + std::string(c.acl) + " " + shellQuoted(target)), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  const bool folder = S_ISDIR(st.st_mode);
  // The others: a member of the owning group, the named user, a member of the named
  // group, and an account with no entry; each as uid and its one group.
  const std::vector<std::pair<uid_t, gid_t>> others = {
      {54323, kOwningGid}, {kOtherUid, kOtherUid}, {54325, kGroupGid}, {54326, 54326}};
  auto kernelView = [&](const std::string& path) {
    std::string view;
    if (rootCanSwitchUids())
      for (const auto& [uid, gid] : others) view += std::to_string(uid) + ":" + accessOf(uid, gid, path) + " ";
    return view;
  };
  const std::string madeBefore = target + "/made-before.txt";
  if (folder) writeText(madeBefore, "before\n");
  const std::map<std::string, std::string> before = effectiveRights(target);
  const std::string kernelBefore = kernelView(target);

  ASSERT_EQ(modify(target, 2, c.flags, "vaultsvc", c.mask), 0);

  std::map<std::string, std::string> after = effectiveRights(target);
  const std::string acl = facl(target);
  for (const auto& [entry, rights] : before) {
    if (has(entry, ":54321")) continue;
    EXPECT_EQ(after[entry], rights) << entry << " of " << c.target << ":\n" << acl;
  }
  EXPECT_EQ(after["user:54321"], c.serviceEffective) << acl;
  if (folder) {
    EXPECT_EQ(after["default:user:54321"], c.serviceEffective) << acl;
  }
  EXPECT_EQ(kernelView(target), kernelBefore) << acl;
  if (folder) {
    // What is made in the folder afterwards gives the others what it gave before.
    const std::string madeAfter = target + "/made-after.txt";
    writeText(madeAfter, "after\n");
    EXPECT_EQ(kernelView(madeAfter), kernelView(madeBefore)) << facl(madeAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModifyAcesOthersKeepTheirAccess,
    ::testing::Values(
        OthersCase{"GrantWithinTheMask", "a.txt", kNarrowFileAcl, kAceModeMerge, 0x80000000, "r--"},
        OthersCase{"GrantBeyondTheMask", "a.txt", kNarrowFileAcl, kAceModeMerge, FILE_ALL_ACCESS, "rwx"},
        OthersCase{"SetBeyondTheMask", "a.txt", kNarrowFileAcl, kAceModeSet, 0x40000000, "-w-"},
        OthersCase{"RevokeOfAnAccountWithoutEntry", "a.txt", kNarrowFileAcl, kAceModeRevoke, FILE_ALL_ACCESS, ""},
        OthersCase{"DenyOfAnAccountWithoutEntry", "a.txt", kNarrowFileAcl, kAceModeDeny, FILE_ALL_ACCESS, "---"},
        OthersCase{"RevokeOfTheLastNamedEntry", "a.txt", "u::rw-,g::rwx,o::---,u:54321:rw-,m::r--", kAceModeRevoke,
                   FILE_ALL_ACCESS, ""},
        OthersCase{"GrantOnAFolderWithinTheMask", "sub", kNarrowFolderAcl, kAceModeMerge, 0x80000000, "r-x"},
        OthersCase{"GrantOnAFolderBeyondTheMask", "sub", kNarrowFolderAcl, kAceModeMerge, FILE_ALL_ACCESS, "rwx"},
        OthersCase{"RevokeOnAFolder", "sub", kNarrowFolderAcl, kAceModeRevoke, FILE_ALL_ACCESS, ""}),
    [](const ::testing::TestParamInfo<OthersCase>& info) { return std::string(info.param.name); });

// A read grant on a tree closed to others lets the account list every folder and read
// every file in it, also those made after the grant, and nothing more.
TEST_F(FolgardTree, ModifyAcesReadGrantOnATreeEntersItsFolders) {
  ASSERT_EQ(plat::testing::run("chmod -R o= " + shellQuoted(vault_)), 0);
  const std::string file = vault_ + "/sub/deep/c.doc";
  if (rootCanSwitchUids()) {
    EXPECT_FALSE(accessAs(kServiceUid, "-r", file));
  }
  ASSERT_EQ(modify(vault_, 0, kAceModeSet | kAceFlagRecurse, "vaultsvc", 0x120089), 0);  // FILE_GENERIC_READ
  ASSERT_EQ(::mkdir((vault_ + "/sub/later").c_str(), 0777), 0);
  writeText(vault_ + "/sub/later/new.txt", "later\n");
  writeText(vault_ + "/sub/deep/new.txt", "later\n");

  struct Item {
    const char* path;    // below the vault
    const char* rights;  // the account's effective rights, by getfacl
  } items[] = {
      {"", "r-x"},
      {"sub", "r-x"},
      {"sub/deep", "r-x"},
      {"sub/later", "r-x"},
      {"a.txt", "r--"},
      {"sub/b.txt", "r--"},
      {"sub/deep/c.doc", "r--"},
      {"sub/deep/new.txt", "r--"},
      {"sub/later/new.txt", "r--"},
  };
  for (const Item& item : items) {
    const std::string path = vault_ + (*item.path ? "/" : "") + item.path;
    EXPECT_EQ(effectiveRights(path)["user:54321"], item.rights) << path << ":\n" << facl(path);
  }
  if (!rootCanSwitchUids()) GTEST_SKIP() << "not root: setpriv cannot run test(1) as the test accounts";
  for (const Item& item : items) {
    const std::string path = vault_ + (*item.path ? "/" : "") + item.path;
    EXPECT_EQ(accessOf(kServiceUid, kServiceUid, path), item.rights) << path << ":\n" << facl(path);
  }
  EXPECT_EQ(
      plat::testing::run("setpriv --reuid=" + std::to_string(kServiceUid) + " --regid=" + std::to_string(kServiceUid) +
                         " --clear-groups cat " + shellQuoted(vault_ + "/sub/later/new.txt") + " >/dev/null"),
      0);
  // Another account still gets nothing.
  EXPECT_FALSE(accessAs(kOtherUid, "-r", file));
}
