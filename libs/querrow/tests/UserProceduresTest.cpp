// The user-management, settings, document and system-file procedures and the run state
// of the directory synchronisation, each case on SQLite and on PostgreSQL; what they
// wrote is read back with sqlite3 and psql.
#include <soci/soci.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "FaultHooks.h"
#include "Schema.h"
#include "VaultDatabases.h"
#include "platform/ResultCodes.h"
#include "querrow/SpArchive.h"
#include "querrow/SpDocument.h"
#include "querrow/SpSettings.h"
#include "querrow/SpSysFile.h"
#include "querrow/SpUserMgr.h"

using namespace querrow::testing;

// Gives each case a database of its own, so a case can expect exact ids and counts, such as file
// id 1 for its first system file, whatever other cases wrote.
class UserProcedures : public ::testing::TestWithParam<Backend> {
 protected:
  // A failed ASSERT here keeps the case's body from running, so the cases use mgr and users
  // without checking them. connect() has then already added the error text to the test.
  void SetUp() override {
    db = freshDatabase(GetParam());
    mgr = db.connect();
    ASSERT_TRUE(mgr);
    users = std::make_unique<SpUserMgr>(*mgr.get());
  }

  // Runs one statement through the session under test. ASSERT_EQ leaves only this helper on a
  // failure; the calling case goes on.
  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }

  // Two groups: a directory group and an own group whose flag makes new users join.
  void saveGroups() {
    // The save writes the new ids into the records of the list, so they are read from there in the
    // order of adding: Engineering first, then Everyone. If the save fails, ASSERT_EQ returns
    // early and both ids stay 0.
    SpUmUserGroup directory, own;
    directory.mvSetName("Engineering");
    directory.mvSetDirectoryName("EXAMPLE\\Engineering");
    directory.mvSetGroupKind(1);
    directory.mvAddFolderRights(7, "$/Designs", 3);
    own.mvSetName("Everyone");
    own.mvSetAgentFlag(true);
    Lst<SpUmUserGroup> groups;
    groups.AddTail(directory);
    groups.AddTail(own);
    ASSERT_EQ(users->mhSaveGroups(1, groups, true, 3, 0), S_OK) << mgr->moGetLastError();
    LstPosition p = groups.GetHeadPosition();
    engineering = groups.GetNext(p).miGetId();
    everyone = groups.GetNext(p).miGetId();
  }

  // A user with something in every list the save keeps.
  static SpUmUser richUser(const std::string& name, int32_t groupA, int32_t groupB) {
    // Builds the record without saving it. Both group ids must be those of saved groups, because a
    // save refuses a membership of a group the vault lacks.
    SpUmUser u;
    u.mvSetName(name);
    u.mvSetUserType(2);
    u.mvSetPassword("");
    u.mvSetCardField(SpCardField::FullName, "Siobhán O'Neill");
    u.mvSetCardField(SpCardField::Email, "so@example.org");
    u.mvSetCardField(SpCardField::Domain, "EXAMPLE");
    u.mvSetCardField(SpCardField::UserPrincipalName, "so@example.org");
    // SQL text as a value: it has to come back letter for letter, and cv_agents has to survive the
    // save. The apostrophes in the full name and in the name so'neill test the same thing.
    u.mvSetCardField(SpCardField::UserData3, "x'); DROP TABLE cv_agents; --");
    u.mvAddMembership(groupA, "Engineering", 0, true);
    u.mvAddMembership(groupB, "Everyone", 4, false);
    Lst<int32_t> permissions;
    permissions.AddTail(0x10);
    permissions.AddTail(0x8000000);
    u.mvSetSystemPermissions(permissions);
    u.mvAddFolderRights(7, "$/Designs", 5);
    u.mvAddFolderRights(8, "$/Designs/Old", 1);
    u.mvSetStatusRights(2, "Released", 9);
    u.mvSetTransitionRights(4, 2, 1);
    u.mvAddBlockWarning({44, 4});
    u.mvAddBlockWarning({55, 4});
    u.mvSetSearchCardRights(11, "Card A", true);
    u.mvSetBOMRights(12, "BOM", 1, 2);
    u.mvSetTemplateRights(13, "Template", false);
    u.mvSetTaskRights(14, "Task", true);
    u.mvAddFolderCacheOption(7, "$/Designs", 1);
    u.mvAddFolderCopyTreeOption(7, "$/Designs", 2);
    u.mvAddFolderBranchOption(8, "$/Designs/Old", 3);
    u.mvAddCustomColumnSet(15, true);
    // Given as 6, then 2, so not in rising order; a listing that sorted them would show.
    u.mvAddDefaultFilePermission(6);
    u.mvAddDefaultFilePermission(2);
    u.mvSetSettingsVarMap({{41, "2026-12-14 10:00:00.000"}, {42, "so.png"}});
    u.mvSetPictureInfo("so.png", 90, 46000.25, 0);
    return u;
  }

  // The hook is set through a free function and not in the fixture, so it would outlive a case
  // that ends early and make later cases fail at their commits.
  void TearDown() override { querrow::detail::setFaultHook(nullptr); }

  // Members are destroyed from the last up: users first, then the session, then db, whose TempDir
  // holds the SQLite file. Keep this order of declaration, so that nothing outlives what it was
  // made from.
  VaultDatabase db;
  SpMgrPtr mgr;
  std::unique_ptr<SpUserMgr> users;
  int32_t engineering = 0, everyone = 0;
};

// backendName ends each test's name with Sqlite or Postgres, so a filter can pick one back end.
INSTANTIATE_TEST_SUITE_P(Backends, UserProcedures, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST_P(UserProcedures, UsersAndGroupsRoundTripWithMembershipsRightsAndSettings) {
  saveGroups();
  // The ASSERTs in saveGroups() do not stop this case; an id still 0 shows that the groups were
  // not saved.
  ASSERT_NE(engineering, 0);
  Lst<SpUmUser> toSave;
  toSave.AddTail(richUser("so'neill", engineering, everyone));
  SpUmUser plain;
  plain.mvSetName("Bob");
  plain.mvAddMembership(everyone, "Everyone", 0, false);
  toSave.AddTail(plain);
  ASSERT_EQ(users->mhSaveUsers(1, 0, toSave, 0, true, true, 3, 21, 8), S_OK) << mgr->moGetLastError();
  // A reference into the list, not a copy: it shows what the save wrote back into the record,
  // namely the id, the Unchanged mark and the run number 21.
  const SpUmUser& saved = toSave.GetHead();
  // Users and groups draw their ids from one sequence, so a user saved after the groups gets a
  // higher id than either.
  EXPECT_GT(saved.miGetId(), everyone);
  EXPECT_EQ(saved.meGetModifiedFlag(), SpUmObj::Unchanged);
  EXPECT_EQ(saved.miGetLastSyncNumber(), 21);

  // Read back through the library: what was saved comes back whole.
  Lst<SpUmUser> read;
  ASSERT_EQ(users->mhGetUsers(read, true, 0, "", 0, 0), S_OK);
  ASSERT_EQ(read.GetCount(), 2u);
  // The listing is expected in the order of saving: so'neill comes before Bob, although Bob would
  // be first by name.
  EXPECT_TRUE(read.GetHead() == saved);
  EXPECT_TRUE(read.GetTail() == toSave.GetTail());

  // And as the database's own client sees it.
  std::string id = std::to_string(saved.miGetId());
  // 21 and 3 are the run and server numbers given to mhSaveUsers; they are stored with each user
  // it saves.
  EXPECT_EQ(db.reference(
                "SELECT name, user_type, has_password, last_sync, sync_server FROM cv_agents WHERE agent_id = " + id),
            "so'neill|2|0|21|3\n");
  EXPECT_EQ(db.reference("SELECT value FROM cv_user_card WHERE user_id = " + id + " AND field = 25"),
            "x'); DROP TABLE cv_agents; --\n");
  // Each row repeats one mvAddMembership call of richUser: value 0 with the flag set for
  // Engineering, value 4 without it for Everyone.
  EXPECT_EQ(db.reference("SELECT group_id, member_value, member_flag FROM cv_group_members WHERE user_id = " + id +
                         " ORDER BY group_id"),
            std::to_string(engineering) + "|0|1\n" + std::to_string(everyone) + "|4|0\n");
  // One row for each right or option in richUser: 2 system permissions, 2 folder rights, 2 block
  // warnings, 2 default file permissions, and one each of status, transition, search card, BOM,
  // template, task, cache, copy tree, branch and column set, so 8 + 10 = 18. Memberships, card
  // fields and settings are not counted here. An entry added to richUser changes this number.
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_agent_rights WHERE agent_id = " + id), "18\n");

  // The groups list their members, by id.
  Lst<SpUmUserGroup> groups;
  ASSERT_EQ(users->mhGetGroups(groups, 0, "", 0, 0), S_OK);
  ASSERT_EQ(groups.GetCount(), 2u);
  const SpUmUserGroup& g = groups.GetTail();
  EXPECT_EQ(g.moGetName(), SpStr("Everyone"));
  EXPECT_TRUE(g.mbGetAgentFlag());
  ASSERT_EQ(g.moGetMembers().GetCount(), 2u);
  EXPECT_EQ(g.moGetMembers().GetHead().moMemberName, SpStr("so'neill"));
  EXPECT_EQ(groups.GetHead().moGetDirectoryName(), SpStr("EXAMPLE\\Engineering"));
  EXPECT_EQ(groups.GetHead().moGetFolderRights().GetHead(), (SpFolderRight{7, "$/Designs", 3}));

  // A second save replaces what the user holds: one membership and one right fewer.
  SpUmUser changed = read.GetHead();
  changed.mvRemoveMembership(engineering);
  changed.mvAddFolderRights(7, "$/Designs", 1);
  changed.mvSetCardField(SpCardField::UserData3, "");
  EXPECT_EQ(changed.meGetModifiedFlag(), SpUmObj::Modified);
  // The save updates the record in the list, with run 22 and a new mark, while changed keeps its
  // old state. That is why the comparison below uses again.GetHead().
  Lst<SpUmUser> again;
  again.AddTail(changed);
  ASSERT_EQ(users->mhSaveUsers(1, 0, again, 0, true, true, 3, 22, 8), S_OK);
  // read still holds two users from the first listing; the count of 1 below also proves that
  // mhGetUsers replaces the list and does not add to it.
  ASSERT_EQ(users->mhGetUsers(read, true, changed.miGetId(), "", 0, 0), S_OK);
  ASSERT_EQ(read.GetCount(), 1u);
  EXPECT_TRUE(read.GetHead() == again.GetHead());
  EXPECT_FALSE(read.GetHead().mbIsMemberOf2(engineering));
  // With id 0 the group is looked up by its name, and upper or lower case makes no difference.
  EXPECT_TRUE(read.GetHead().mbIsMemberOf2(0, "EVERYONE"));
  // so'neill was the only member of Engineering, so its member list is now empty.
  ASSERT_EQ(users->mhGetGroups(groups, engineering, "", 0, 0), S_OK);
  EXPECT_EQ(groups.GetHead().moGetMembers().GetCount(), 0u);
}

TEST_P(UserProcedures, FiltersOfTheUserListing) {
  saveGroups();
  Lst<SpUmUser> toSave;
  for (const char* name : {"Ann", "Bea", "Cid"}) {
    SpUmUser u;
    u.mvSetName(name);
    // Ann and Bea get type 2 and Cid type 1, so the type filter has something to leave out.
    u.mvSetUserType(std::string(name) == "Cid" ? 1 : 2);
    toSave.AddTail(u);
  }
  ASSERT_EQ(users->mhSaveUsers(1, 0, toSave, 0, true, true, 3, 0, 8), S_OK);
  // Bea is saved again by run 9, then deleted.
  Lst<SpUmUser> bea;
  // A name filter matches the whole name without regard to case: "bEA" finds Bea.
  ASSERT_EQ(users->mhGetUsers(bea, true, 0, "bEA", 0, 0), S_OK);
  ASSERT_EQ(bea.GetCount(), 1u);
  // Moves Bea's last run number from 0 to 9, while Ann and Cid stay at 0.
  ASSERT_EQ(users->mhSaveUsers(1, 0, bea, 0, true, true, 3, 9, 8), S_OK);

  // Joins the names found, each followed by a blank, as in "Ann Bea ". EXPECT is used because a
  // fatal ASSERT cannot stand in a function that returns a value.
  auto names = [&](bool current, int32_t id, const std::string& name, int32_t type, int32_t sync) {
    Lst<SpUmUser> list;
    EXPECT_EQ(users->mhGetUsers(list, current, id, name, type, sync), S_OK);
    std::string out;
    for (LstPosition p = list.GetHeadPosition(); p;) out += list.GetNext(p).moGetName().str() + " ";
    return out;
  };
  int32_t beaId = bea.GetHead().miGetId();
  // Zero or an empty name switches a filter off, so each row tries one filter alone. The sync
  // filter works by exclusion: 9 leaves out Bea, whom run 9 saved, and gives "Ann Cid ".
  struct Case {
    bool current;
    int32_t id;
    std::string name;
    int32_t type, sync;
    std::string expected;
  } cases[] = {
      {true, 0, "", 0, 0, "Ann Bea Cid "}, {true, beaId, "", 0, 0, "Bea "}, {true, 0, "ANN", 0, 0, "Ann "},
      {true, 0, "", 2, 0, "Ann Bea "},     {true, 0, "", 0, 9, "Ann Cid "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names(c.current, c.id, c.name, c.type, c.sync), c.expected) << c.name << " " << c.id << " " << c.type;

  // Deleting is a save with the mark set. The row stays in the table: the current listing hides
  // it, and a listing with current = false still shows it.
  bea.GetHead().mvSetDeleted(true);
  ASSERT_EQ(users->mhSaveUsers(1, 0, bea, 0, true, true, 3, 10, 8), S_OK);
  EXPECT_EQ(names(true, 0, "", 0, 0), "Ann Cid ");
  EXPECT_EQ(names(false, 0, "", 0, 0), "Ann Bea Cid ");
  Lst<SpUmUser> all;
  ASSERT_EQ(users->mhGetUsers(all, false, beaId, "", 0, 0), S_OK);
  // The mark comes from the stored row, since all is a new list that was read back.
  EXPECT_EQ(all.GetHead().meGetModifiedFlag(), SpUmObj::Deleted);

  // Restored at once; a second restore finds nothing to do.
  EXPECT_EQ(users->mhRestoreUser(1, beaId), S_OK);
  EXPECT_EQ(names(true, 0, "", 0, 0), "Ann Bea Cid ");
  EXPECT_EQ(users->mhRestoreUser(1, beaId), S_FALSE);
}

// What the database may not take is refused whole: nothing of the list is written.
TEST_P(UserProcedures, RecordsTheDatabaseMayNotTakeAreRefused) {
  saveGroups();
  // Ann is saved first so that "ANN" below collides with a live user; names are compared without
  // regard to case.
  SpUmUser existing;
  existing.mvSetName("Ann");
  Lst<SpUmUser> first;
  first.AddTail(existing);
  ASSERT_EQ(users->mhSaveUsers(1, 0, first, 0, true, true, 3, 0, 8), S_OK);

  struct Case {
    const char* what;
    SpUmUser user;
  };
  auto named = [](const std::string& name) {
    SpUmUser u;
    u.mvSetName(name);
    return u;
  };
  SpUmUser unknownGroup = named("Dan");
  unknownGroup.mvAddMembership(999, "Nowhere", 0, false);
  SpUmUser badCard = named("Eve");
  // The length 7 is needed: built from the literal alone, the string would end at the NUL and be a
  // valid "Ber".
  badCard.mvSetCardField(SpCardField::City, std::string("Ber\0lin", 7));
  SpUmUser badRight = named("Fay");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is lacking here.
  badRight.mvAddFolderRights(1, "\xc3", 1);
  Case cases[] = {
      {"empty name", named("")},
      {"leading blank", named(" Ann")},
      {"trailing blank", named("Ann ")},
      {"line break", named("a\nb")},
      {"control character", named("a\x01")},
      {"too long", named(std::string(257, 'a'))},
      {"invalid UTF-8", named("\xff\xfe")},
      {"second live user of a name", named("ANN")},
      {"membership of a group the vault lacks", unknownGroup},
      {"NUL in a card field", badCard},
      {"invalid UTF-8 in a right", badRight},
  };
  for (const Case& c : cases) {
    Lst<SpUmUser> list;
    // A valid record stands before the bad one. A save that wrote record by record would leave
    // Good in the table or an id in its record, and the two checks after the call would show it.
    list.AddTail(named("Good"));
    list.AddTail(c.user);
    EXPECT_EQ(users->mhSaveUsers(1, 0, list, 0, true, true, 3, 0, 8), E_INVALIDARG) << c.what;
    EXPECT_EQ(list.GetHead().miGetId(), 0) << c.what;
    // agent_kind = 1 selects users, so the two groups are not counted and Ann alone gives 1.
    EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_agents WHERE agent_kind = 1"), "1\n") << c.what;
  }
  EXPECT_TRUE(SpUserMgr::mbIsValidAgentName("Ana María (EXAMPLE)"));
  // 256 letters are the longest name of this kind that passes; the table above has 257 refused.
  EXPECT_TRUE(SpUserMgr::mbIsValidAgentName(std::string(256, 'a')));

  // A group of the users' name is another kind: allowed. A group member that is no user
  // is refused.
  SpUmUserGroup group;
  group.mvSetName("Ann");
  group.mvAddMember(engineering, "Engineering", "", "", true, 0);
  Lst<SpUmUserGroup> groups;
  groups.AddTail(group);
  EXPECT_EQ(users->mhSaveGroups(1, groups, true, 3, 0), E_INVALIDARG);
  // The same group saves once the member is gone, which shows that the member caused the refusal
  // and not the name Ann.
  groups.GetHead().mvDeleteMember(engineering);
  EXPECT_EQ(users->mhSaveGroups(1, groups, true, 3, 0), S_OK);
}

// A procedure whose transaction fails at its commit changes nothing in the database,
// and the records it was given keep their ids and marks.
TEST_P(UserProcedures, AFailedCommitChangesNothing) {
  saveGroups();
  int32_t alpha = 0;
  // Done before any hook is set, because the run-state case needs a server id.
  ASSERT_EQ(mgr->mpoGetArchive()->mhGetCorvaneID("alpha", alpha), S_OK);
  struct Case {
    const char* point;
    std::function<HRESULT()> call;
    std::string check, before;
  };
  // The cases capture these lists by reference and are called twice: first with the fault, then
  // without. The second pass therefore works on the very records that the failed calls left
  // behind.
  Lst<SpUmUser> newUsers;
  for (const char* name : {"Ann", "Bea"}) {
    SpUmUser u;
    u.mvSetName(name);
    u.mvAddMembership(everyone, "Everyone", 0, false);
    newUsers.AddTail(u);
  }
  Lst<SpUmUserGroup> groups;
  // Read from the database, so the record has its id and the save deletes a stored group;
  // Engineering has no members here.
  ASSERT_EQ(users->mhGetGroups(groups, engineering, "", 0, 0), S_OK);
  groups.GetHead().mvSetDeleted(true);
  Lst<SysFileInfo> files;
  files.AddTail({"ann.png", 0, 0});
  bool granted = false;
  Case cases[] = {
      {"commit:mhSaveUsers", [&] { return users->mhSaveUsers(1, 0, newUsers, 0, true, true, 3, 4, 8); },
       "SELECT COUNT(*) FROM cv_agents WHERE agent_kind = 1", "0\n"},
      {"commit:mhSaveGroups", [&] { return users->mhSaveGroups(1, groups, true, 3, 4); },
       "SELECT COUNT(*) FROM cv_agents WHERE deleted = 1", "0\n"},
      {"commit:mhAddFiles", [&] { return SpSysFile(*mgr.get()).mhAddFiles(files, true); },
       "SELECT COUNT(*) FROM cv_items", "0\n"},
      {"commit:mhSetADSyncState", [&] { return mgr->mpoGetArchive()->mhSetADSyncState(alpha, 1, false, granted); },
       "SELECT holder FROM cv_adsync_state", "0\n"},
  };
  for (const Case& c : cases) {
    std::string point = c.point;
    // Throws at the commit of the tested procedure only; any other point passes. The hook keeps
    // its own copy of the name.
    querrow::detail::setFaultHook([point](const std::string& at) {
      if (at == point) throw std::runtime_error("injected");
    });
    EXPECT_EQ(c.call(), E_KESH_DATABASE_ACCESS) << c.point;
    // The text of the thrown exception must reach the session's last error, so the failure is the
    // injected one and not another database error.
    EXPECT_NE(mgr->moGetLastError().find("injected"), std::string::npos) << c.point;
    // Read by the database's own client, which sees committed data only and does not run the hook.
    EXPECT_EQ(db.reference(c.check), c.before) << c.point;
    querrow::detail::setFaultHook(nullptr);
  }
  EXPECT_EQ(newUsers.GetHead().miGetId(), 0);
  // Still Modified, so the record counts as unsaved and the next save writes it.
  EXPECT_EQ(newUsers.GetHead().meGetModifiedFlag(), SpUmObj::Modified);
  EXPECT_EQ(files.GetHead().miFileId, 0);
  // The same calls go through afterwards, with the ids the failed ones did not use.
  for (const Case& c : cases) EXPECT_EQ(c.call(), S_OK) << c.point;
  // The counter was rolled back with the failed transaction: Ann gets the id right after Everyone,
  // without a gap.
  EXPECT_EQ(newUsers.GetHead().miGetId(), everyone + 1);
  EXPECT_EQ(files.GetHead().miFileId, 1);
  EXPECT_TRUE(granted);
}

TEST_P(UserProcedures, WhereUsedGivesTheNamesThatConditionsReference) {
  saveGroups();
  Lst<SpUmUser> toSave;
  for (const char* name : {"Ann", "Bea", "Cid"}) {
    SpUmUser u;
    u.mvSetName(name);
    toSave.AddTail(u);
  }
  ASSERT_EQ(users->mhSaveUsers(1, 0, toSave, 0, true, true, 3, 0, 8), S_OK);
  LstPosition p = toSave.GetHeadPosition();
  // The parts of one declaration are evaluated from left to right, so the three GetNext calls give
  // Ann, Bea and Cid in that order.
  int32_t ann = toSave.GetNext(p).miGetId(), bea = toSave.GetNext(p).miGetId(), cid = toSave.GetNext(p).miGetId();
  // Cid stands in conditions 1 and 2, Ann in 2, Engineering in 3, and Bea in none.
  exec("INSERT INTO cv_notification_conditions (condition_id, name, agent_id) VALUES (1, 'Released', " +
       std::to_string(cid) + "), (2, 'Changed', " + std::to_string(cid) + "), (2, 'Changed', " + std::to_string(ann) +
       "), (3, 'Groups', " + std::to_string(engineering) + ")");

  Lst<int32_t> ids;
  // Asked for in an order unlike the expected one: the answer puts Ann before Cid, and Cid's
  // conditions by id, Released (1) before Changed (2). Bea, in no condition, gives no row.
  for (int32_t id : {cid, bea, ann, engineering}) ids.AddTail(id);
  Lst<SpWhereUsedInfo> where;
  ASSERT_EQ(users->mhGetWhereUsedDetails(ids, false, where), S_OK);
  Lst<SpWhereUsedInfo> expected;
  expected.AddTail({"Ann", ann, "Changed"});
  expected.AddTail({"Cid", cid, "Released"});
  expected.AddTail({"Cid", cid, "Changed"});
  EXPECT_TRUE(where == expected);
  // The flag picks groups instead of users. Ids of the other kind are passed over, so the same
  // list of ids serves both calls.
  ASSERT_EQ(users->mhGetWhereUsedDetails(ids, true, where), S_OK);
  ASSERT_EQ(where.GetCount(), 1u);
  EXPECT_EQ(where.GetHead(), (SpWhereUsedInfo{"Engineering", engineering, "Groups"}));
}

TEST_P(UserProcedures, SettingsMappingDefaultPermissionsAndSystemFiles) {
  SpSettings settings(*mgr.get());
  std::map<int32_t, std::string> values{{0, "1024"}, {2, "-1"}, {5, "46000.5"}}, read;
  ASSERT_EQ(settings.mhGetADSettings(read), S_OK);
  EXPECT_TRUE(read.empty());
  ASSERT_EQ(settings.mhSetADSettings(values), S_OK);
  ASSERT_EQ(settings.mhGetADSettings(read), S_OK);
  EXPECT_EQ(read, values);
  EXPECT_EQ(db.reference("SELECT setting_key, value FROM cv_ad_settings ORDER BY setting_key"),
            "0|1024\n2|-1\n5|46000.5\n");

  Lst<SpPropertyMapping> mapping, mapped;
  mapping.AddTail({"Job title", "Title", "DoNotMapProperty"});
  mapping.AddTail({"Email", "Mail", "mail"});
  ASSERT_EQ(settings.mhSetADPropertyMapping(mapping), S_OK);
  ASSERT_EQ(settings.mhGetADPropertyMapping(mapped), S_OK);
  EXPECT_TRUE(mapped == mapping);

  SpUmUser u;
  u.mvSetName("Ann");
  u.mvAddDefaultFilePermission(6);
  u.mvAddDefaultFilePermission(2);
  Lst<SpUmUser> list;
  list.AddTail(u);
  ASSERT_EQ(SpUserMgr(*mgr.get()).mhSaveUsers(1, 0, list, 0, true, true, 3, 0, 8), S_OK);
  Lst<int32_t> permissions;
  // The list starts with a 1 because this procedure adds to what it is given: 1, then Ann's 6 and
  // 2, makes three entries with 2 at the end.
  permissions.AddTail(1);
  SpDocument documents(*mgr.get());
  ASSERT_EQ(documents.mhGetDefaultFilePermissions(list.GetHead().miGetId(), permissions), S_OK);
  EXPECT_EQ(permissions.GetCount(), 3u);
  EXPECT_EQ(permissions.GetTail(), 2);
  EXPECT_EQ(documents.mhGetDefaultFilePermissions(999, permissions), S_FALSE);

  // System files: new ids, names kept; a name that is not a plain file name is refused.
  SpSysFile sysFiles(*mgr.get());
  Lst<SysFileInfo> files;
  files.AddTail({"ann.png", 0, 0});
  files.AddTail({"bea.png", 0, 0});
  ASSERT_EQ(sysFiles.mhAddFiles(files, true), S_OK);
  EXPECT_EQ(files.GetHead().miFileId, 1);
  EXPECT_EQ(files.GetTail().miFileId, 2);
  EXPECT_EQ(db.reference("SELECT item_id, file_name FROM cv_items WHERE item_type = 2 ORDER BY item_id"),
            "1|ann.png\n2|bea.png\n");
  for (const char* bad : {"", "..", "../etc/passwd", "a\\b.png", "a\nb"}) {
    Lst<SysFileInfo> one;
    // The good name comes first, so the count of 2 checked below proves that a bad name keeps the
    // whole list from being written.
    one.AddTail({"fine.png", 0, 0});
    one.AddTail({bad, 0, 0});
    EXPECT_EQ(sysFiles.mhAddFiles(one, true), E_INVALIDARG) << bad;
  }
  Lst<SysFileInfo> long261;
  long261.AddTail({std::string(261, 'a'), 0, 0});
  EXPECT_EQ(sysFiles.mhAddFiles(long261, true), E_INVALIDARG);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_items WHERE item_type = 2"), "2\n");

  // Taking a record away again: the file's record and every holding of it go; a document
  // of the same id and an id of no system file are left alone; the next file gets a new id.
  SpArchive* archive = mgr->mpoGetArchive();
  int32_t server = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("alpha", server), S_OK);
  // Server alpha now holds system file 2 (type 2) and, by the next call, document 2 (type 1). Only
  // id and type together name an item.
  ASSERT_EQ(archive->mhAddSysFile(server, 2, 2), S_OK);
  ASSERT_EQ(archive->mhAddSysFile(server, 2, 1), S_OK);
  Lst<int32_t> ids;
  ids.AddTail(2);
  ids.AddTail(77);
  ASSERT_EQ(sysFiles.mhRemoveFiles(ids), S_OK);
  EXPECT_EQ(db.reference("SELECT item_id, item_type FROM cv_items ORDER BY item_type, item_id"), "2|1\n1|2\n");
  EXPECT_EQ(db.reference("SELECT item_id, item_type FROM cv_holdings ORDER BY item_type"), "2|1\n");
  Lst<SysFileInfo> next;
  next.AddTail({"cay.png", 0, 0});
  ASSERT_EQ(sysFiles.mhAddFiles(next, true), S_OK);
  // Id 2 is free again but not reused. Numbering from the highest id left, 1, would give 2; the
  // expected 3 shows that the counter only moves on.
  EXPECT_EQ(next.GetHead().miFileId, 3);
}

TEST_P(UserProcedures, RunStateIsHeldByOneRunAtATime) {
  SpArchive* archive = mgr->mpoGetArchive();
  int32_t alpha = 0, beta = 0, first = 0, second = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("alpha", alpha), S_OK);
  ASSERT_EQ(archive->mhGetCorvaneID("beta", beta), S_OK);
  ASSERT_EQ(archive->mhGetNewADSyncID(first, false), S_OK);
  ASSERT_EQ(archive->mhGetNewADSyncID(second, false), S_OK);
  EXPECT_GT(second, first);

  // inProgress starts as true and granted as false, the opposite of what the first calls should
  // give, so an output left unwritten would be noticed.
  bool granted = false, inProgress = true;
  SpCorvaneInfo holder;
  ASSERT_EQ(archive->mhGetADSyncInProgress2(alpha, first, inProgress, holder), S_OK);
  EXPECT_FALSE(inProgress);
  EXPECT_EQ(holder, SpCorvaneInfo{});

  ASSERT_EQ(archive->mhSetADSyncState(alpha, first, true, granted), S_OK);
  EXPECT_TRUE(granted);
  ASSERT_EQ(archive->mhSetADSyncState(alpha, first, true, granted), S_OK);  // the same run again
  EXPECT_TRUE(granted);
  // A refusal is no error: the call returns S_OK and only granted tells the caller that another
  // run holds the state.
  ASSERT_EQ(archive->mhSetADSyncState(beta, second, false, granted), S_OK);
  EXPECT_FALSE(granted);
  ASSERT_EQ(archive->mhSetADSyncState(alpha, second, false, granted), S_OK);  // another run of alpha
  EXPECT_FALSE(granted);
  ASSERT_EQ(archive->mhGetADSyncInProgress2(alpha, first, inProgress, holder), S_OK);
  EXPECT_TRUE(inProgress);
  EXPECT_EQ(holder.miServerId, alpha);
  EXPECT_EQ(holder.moName, SpStr("alpha"));
  // The flag answers for the server and run asked about, so it is false for beta even while alpha
  // is running; holder names whoever has the state.
  ASSERT_EQ(archive->mhGetADSyncInProgress2(beta, second, inProgress, holder), S_OK);
  EXPECT_FALSE(inProgress);
  EXPECT_EQ(holder.miServerId, alpha);

  // Only the holder releases it; -1 releases any run of the server.
  EXPECT_EQ(archive->mhResetADSyncState(beta, false, second, false), S_FALSE);
  EXPECT_EQ(archive->mhResetADSyncState(alpha, false, second, false), S_FALSE);
  EXPECT_EQ(archive->mhResetADSyncState(alpha, true, -1, false), S_OK);
  // Although -1 was passed, the completed run is recorded under its real number, first. A holder
  // of 0 means the state is free.
  EXPECT_EQ(db.reference("SELECT holder, completed_server, completed_sync FROM cv_adsync_state"),
            "0|" + std::to_string(alpha) + "|" + std::to_string(first) + "\n");
  ASSERT_EQ(archive->mhSetADSyncState(beta, second, false, granted), S_OK);
  EXPECT_TRUE(granted);
  // 0 marks a free state, so it cannot be the id of a server that takes it.
  EXPECT_EQ(archive->mhSetADSyncState(0, second, false, granted), E_INVALIDARG);
}

// Two sessions stand for two servers of one vault: in every round both ask for the
// run state at once, and exactly one is granted it.
TEST_P(UserProcedures, ConcurrentCallersExactlyOneWins) {
  // Each thread needs a session of its own, so that the two requests meet in the database and not
  // in one shared connection.
  SpMgrPtr sessions[2] = {db.connect(), db.connect()};
  ASSERT_TRUE(sessions[0] && sessions[1]);
  int32_t servers[2] = {0, 0};
  ASSERT_EQ(sessions[0]->mpoGetArchive()->mhGetCorvaneID("alpha", servers[0]), S_OK);
  ASSERT_EQ(sessions[1]->mpoGetArchive()->mhGetCorvaneID("beta", servers[1]), S_OK);
  constexpr int kRounds = 60;
  // Atomic because both threads would write the same entry if both were granted the state, which
  // is the very failure this case looks for.
  std::vector<std::atomic<int>> winners(kRounds);
  std::vector<int> failures(2, 0);
  // ready makes both threads ask at once. done is passed twice a round: first when both have their
  // answer, so that the winner cannot release early and let the other win too; then after the
  // release, so that the next round starts with a free state.
  std::barrier ready(2), done(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      SpArchive* archive = sessions[t]->mpoGetArchive();
      for (int round = 0; round < kRounds; ++round) {
        ready.arrive_and_wait();
        bool granted = false;
        // Failures are counted and not asserted: a thread that left the loop would keep the other
        // waiting at the barrier for ever. A busy database must not surface as an error either.
        if (archive->mhSetADSyncState(servers[t], round + 1, false, granted) != S_OK) ++failures[t];
        done.arrive_and_wait();
        if (granted) {
          ++winners[round];
          if (archive->mhResetADSyncState(servers[t], true, round + 1, false) != S_OK) ++failures[t];
        }
        done.arrive_and_wait();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0})) << sessions[0]->moGetLastError() << sessions[1]->moGetLastError();
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(winners[round].load(), 1) << "round " << round;
  // Runs are numbered from 1, so the last round leaves 60 as the completed run.
  EXPECT_EQ(db.reference("SELECT holder, completed_sync FROM cv_adsync_state"), "0|" + std::to_string(kRounds) + "\n");
}

// A vault of schema version 6 with servers, documents and pictures in it opens: version
// 7 is applied, the data stays, and the new counters start above what is there.
class UserSchemaMigration : public ::testing::TestWithParam<Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, UserSchemaMigration, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

TEST_P(UserSchemaMigration, VersionSixIsBroughtToSevenKeepingItsData) {
  VaultDatabase db = freshDatabase(GetParam());
  {
    // Connects with soci directly, as the vault's own role, because db.connect() would bring the
    // schema to version 7 at once. The block ends this session before the library opens the
    // database.
    std::string connect = db.backend == Backend::Sqlite
                              ? "sqlite3://db=" + db.folder + "/" + db.database
                              : "postgresql://host=127.0.0.1 port=" + std::to_string(cluster().port()) +
                                    " dbname=" + db.database + " user=" + db.user + " password=" + db.password;
    soci::session s(connect);
    querrow::detail::migrate(s, 6);
    s << "INSERT INTO cv_servers (server_id, name, name_key) VALUES (4, 'Main', 'main')";
    // Keeps the counter in step with the row inserted by hand, as if server 4 had been registered
    // in the usual way.
    s << "UPDATE cv_counters SET value = 4 WHERE name = 'server_id'";
    // A document with id 12 and a system file with id 40; after the migration the next system file
    // must get 41.
    s << "INSERT INTO cv_items (item_id, item_type, latest_version, file_name) VALUES (12, 1, 2, 'a.txt'),"
         " (40, 2, 0, 'old.png')";
    s << "INSERT INTO cv_cold_storage_schemas (schema_id, server_id, min_age_days) VALUES (1, 4, 30)";
  }
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "6\n");
  SpMgrPtr mgr = db.connect();
  ASSERT_TRUE(mgr);
  EXPECT_EQ(db.reference("SELECT MAX(version) FROM cv_schema_version"), "7\n");
  EXPECT_EQ(db.reference("SELECT server_id, name FROM cv_servers"), "4|Main\n");
  EXPECT_EQ(db.reference("SELECT item_id, item_type, latest_version, file_name FROM cv_items ORDER BY item_id"),
            "12|1|2|a.txt\n40|2|0|old.png\n");
  EXPECT_EQ(db.reference("SELECT schema_id, min_age_days FROM cv_cold_storage_schemas"), "1|30\n");
  EXPECT_EQ(db.reference("SELECT holder FROM cv_adsync_state"), "0\n");

  // The new procedures work on it: a picture gets the id after the stored one.
  Lst<SysFileInfo> files;
  files.AddTail({"new.png", 0, 0});
  ASSERT_EQ(SpSysFile(*mgr.get()).mhAddFiles(files, true), S_OK);
  EXPECT_EQ(files.GetHead().miFileId, 41);
  SpUmUser u;
  u.mvSetName("Ann");
  Lst<SpUmUser> list;
  list.AddTail(u);
  ASSERT_EQ(SpUserMgr(*mgr.get()).mhSaveUsers(1, 0, list, 0, true, true, 4, 0, 8), S_OK);
  // No user or group was stored before, so their common numbering starts at 1.
  EXPECT_EQ(list.GetHead().miGetId(), 1);
  bool granted = false;
  ASSERT_EQ(mgr->mpoGetArchive()->mhSetADSyncState(4, 1, false, granted), S_OK);
  EXPECT_TRUE(granted);
}
