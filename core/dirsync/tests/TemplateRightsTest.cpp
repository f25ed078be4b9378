// A new user takes the template user's memberships, rights, options, permissions and
// settings; without a template, the seven default block warnings. The template is saved
// to and read back from a vault database on SQLite, and the new user is saved and read
// back too.
#include <gtest/gtest.h>

#include "dirsync/CardMapping.h"
#include "dirsync/TemplateRights.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"
#include "querrow/SpUserMgr.h"

namespace {

class TemplateRights : public ::testing::Test {
 protected:
  void SetUp() override {
    session = SpMgrPtr::make();
    session->mvSetLocalFolder(dir.path());
    ASSERT_EQ(session->mhCreate(1, "", "vault.db", "", "", "Vault", "", -1), S_OK) << session->moGetLastError();
    SpUmUserGroup group;
    group.mvSetName("Designers");
    Lst<SpUmUserGroup> groups;
    groups.AddTail(group);
    ASSERT_EQ(SpUserMgr(*session.get()).mhSaveGroups(1, groups, true, 1, 0), S_OK);
    groupId = groups.GetHead().miGetId();
  }

  SpUmUser savedTemplate() {
    SpUmUser t;
    t.mvSetName("template");
    t.mvAddMembership(groupId, "Designers", 2, true);
    t.mvAddFolderRights(7, "$/Designs", 5);
    t.mvSetStatusRights(2, "Released", 9);
    t.mvSetTransitionRights(4, 2, 1);
    t.mvAddBlockWarning({44, 4});
    t.mvAddBlockWarning({77, 1});
    t.mvSetSearchCardRights(11, "Card", true);
    t.mvSetBOMRights(12, "BOM", 1, 2);
    t.mvSetTemplateRights(13, "Template", true);
    t.mvSetTaskRights(14, "Task", false);
    t.mvAddFolderCacheOption(7, "$/Designs", 1);
    t.mvAddFolderCopyTreeOption(7, "$/Designs", 2);
    t.mvAddCustomColumnSet(15, true);
    t.mvAddFolderBranchOption(8, "$/Old", 3);
    t.mvAddDefaultFilePermission(6);
    t.mvAddDefaultFilePermission(2);
    Lst<int32_t> permissions;
    permissions.AddTail(0x10);
    t.mvSetSystemPermissions(permissions);
    t.mvSetSettingsVarMap({{3, "list"}, {9, "on"}});
    Lst<SpUmUser> list;
    list.AddTail(t);
    EXPECT_EQ(SpUserMgr(*session.get()).mhSaveUsers(1, 0, list, 0, true, true, 1, 0, 8), S_OK);
    Lst<SpUmUser> read;
    EXPECT_EQ(SpUserMgr(*session.get()).mhGetUsers(read, true, list.GetHead().miGetId(), "", 0, 0), S_OK);
    return read.GetHead();
  }

  plat::testing::TempDir dir;
  SpMgrPtr session;
  int32_t groupId = 0;
};

}  // namespace

TEST_F(TemplateRights, WithoutATemplateTheSevenDefaultBlockWarnings) {
  SpUmUser u;
  u.mvSetName("new");
  u.mvAddBlockWarning({55, 4}, false);  // one of them already there: not twice
  gvCopyTemplatePermissions(u, nullptr, session);
  Lst<SpBlockWarning> expected;
  for (SpBlockWarning w : {SpBlockWarning{55, 4}, {44, 4}, {44, 2}, {10007, 4}, {10008, 4}, {44, 3}, {66, 3}})
    expected.AddTail(w);
  EXPECT_TRUE(u.moGetBlockWarnings() == expected);
  EXPECT_EQ(u.moGetMemberships().GetCount(), 0u);
  EXPECT_EQ(u.moGetDefaultFilePermissions().GetCount(), 0u);
  SpUmUser fresh;
  gvCopyTemplatePermissions(fresh, nullptr, {});
  EXPECT_EQ(fresh.moGetBlockWarnings().GetCount(), 7u);
}

TEST_F(TemplateRights, TheTemplatesRightsArriveAndAreSaved) {
  SpUmUser t = savedTemplate();
  SpUmUser u;
  u.mvSetName("new");
  u.mvSetUserType(2);
  u.mvAddBlockWarning({44, 4}, false);
  gvCopyTemplatePermissions(u, &t, session);
  EXPECT_EQ(u.meGetModifiedFlag(), SpUmObj::Modified);

  // Every list equals the template's, block warnings merged without doubles.
  EXPECT_TRUE(u.moGetMemberships() == t.moGetMemberships());
  EXPECT_TRUE(u.moGetFolderRights() == t.moGetFolderRights());
  EXPECT_TRUE(u.moGetStatusRights() == t.moGetStatusRights());
  EXPECT_TRUE(u.moGetTransitionRights() == t.moGetTransitionRights());
  EXPECT_TRUE(u.moGetBlockWarnings() == t.moGetBlockWarnings());
  EXPECT_TRUE(u.moGetSearchCardRights() == t.moGetSearchCardRights());
  EXPECT_TRUE(u.moGetBOMRights() == t.moGetBOMRights());
  EXPECT_TRUE(u.moGetTemplateRights() == t.moGetTemplateRights());
  EXPECT_TRUE(u.moGetTaskRights() == t.moGetTaskRights());
  EXPECT_TRUE(u.moGetFolderCacheOptions() == t.moGetFolderCacheOptions());
  EXPECT_TRUE(u.moGetFolderCopyTreeOptions() == t.moGetFolderCopyTreeOptions());
  EXPECT_TRUE(u.moGetFolderBranchOptions() == t.moGetFolderBranchOptions());
  EXPECT_TRUE(u.moGetCustomColumnSets() == t.moGetCustomColumnSets());
  EXPECT_TRUE(u.moGetDefaultFilePermissions() == t.moGetDefaultFilePermissions());
  EXPECT_TRUE(u.moGetSystemPermissions() == t.moGetSystemPermissions());
  EXPECT_EQ(u.moGetSettingsVarMap(), t.moGetSettingsVarMap());

  // Saved and read back, the new user holds them in the vault.
  Lst<SpUmUser> list;
  list.AddTail(u);
  ASSERT_EQ(SpUserMgr(*session.get()).mhSaveUsers(1, 0, list, t.miGetId(), true, true, 1, 5, 8), S_OK);
  Lst<SpUmUser> read;
  ASSERT_EQ(SpUserMgr(*session.get()).mhGetUsers(read, true, 0, "NEW", 0, 0), S_OK);
  ASSERT_EQ(read.GetCount(), 1u);
  EXPECT_TRUE(read.GetHead() == list.GetHead());
  EXPECT_TRUE(read.GetHead().mbIsMemberOf2(groupId));
}

// The default file permissions come from the database: without a session, or for a
// template the vault does not have, they are skipped and the rest is copied.
TEST_F(TemplateRights, UnreadableDefaultPermissionsAreSkipped) {
  SpUmUser t = savedTemplate();
  SpUmUser unsaved = t;
  unsaved.mvSetId(999);
  struct Case {
    const char* what;
    const SpUmUser* templateUser;
    SpMgrPtr session;
  } cases[] = {{"no session", &t, {}}, {"template not in the vault", &unsaved, session}};
  for (const Case& c : cases) {
    SpUmUser u;
    gvCopyTemplatePermissions(u, c.templateUser, c.session);
    EXPECT_EQ(u.moGetDefaultFilePermissions().GetCount(), 0u) << c.what;
    EXPECT_TRUE(u.moGetFolderRights() == t.moGetFolderRights()) << c.what;
    EXPECT_EQ(u.moGetSettingsVarMap(), t.moGetSettingsVarMap()) << c.what;
  }
}
