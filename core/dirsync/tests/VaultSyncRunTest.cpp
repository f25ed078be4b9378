// One vault's synchronisation run against a throwaway slapd (the standard data set and a
// small set of this file's own below ou=Sync) and a vault database on the program's
// PostgreSQL cluster. What the run left in the vault is read back with psql; what it
// should have left comes from the data set written here. The accounts allowed on the
// server and the vault's other servers are fakes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <atomic>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "IArchive.h"
#include "PictureChecks.h"
#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "TestCatalog.h"
#include "base/UserInterface.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/PictureStore.h"
#include "dirsync/UserPictures.h"
#include "dirsync/VaultSyncRun.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "querrow/SpArchive.h"
#include "querrow/SpUserMgr.h"

namespace {

using plat::testing::TestDirectory;

// The three names below are built at static initialisation, in the order they stand here, so this
// base must stay above the two that append it.
const std::string kBase = TestDirectory::baseDn();
const std::string kSync = "ou=Sync," + kBase;
const std::string kServiceDn = "cn=svc-corvane,ou=Service," + kBase;
// The id under which users and groups are saved and runs are made. Tests that need another server
// use ids that differ from it, 7 and 9.
constexpr int32_t kServer = 1;

// The cn serves several purposes in the data set: it is the entry's name and display name, and its
// first three characters become the given name, so "Sam Sync" gives "Sam". A new person needs a
// three-letter first name to fit that cut.
struct SyncPerson {
  const char* cn;
  const char* account;
  const char* title;
  const char* phone;
};
// The users of ou=Sync, their card values as the data set gives them.
const SyncPerson kPeople[] = {
    {"Sam Sync", "sam-s", "Engineer", "+1 555 0201"}, {"Tia Sync", "tia-s", "Designer", "+1 555 0202"},
    {"Uma Sync", "uma-s", "Buyer", "+1 555 0203"},    {"Vic Sync", "vic-s", "Clerk", "+1 555 0204"},
    {"Wes Sync", "wes-s", "Tester", "+1 555 0205"},
};
// The match is exact, including case. An unknown account throws instead of giving back an empty
// card, so a misspelt name in an expectation cannot pass as a blank value.
const SyncPerson& person(const std::string& account) {
  for (const SyncPerson& p : kPeople)
    if (account == p.account) return p;
  throw std::runtime_error("no such person " + account);
}

// The groups of ou=Sync: Sync Team holds sam-s, tia-s and the group Sync Inner, which
// holds wes-s; Sync Solo holds uma-s.
std::string syncLdif() {
  // The organizational unit comes first because a directory takes an entry only when its parent
  // exists. The blank line that ends each record is what separates it from the next in LDIF.
  std::string l = "dn: " + kSync + "\nobjectClass: organizationalUnit\nou: Sync\n\n";
  for (const SyncPerson& p : kPeople)
    l += "dn: cn=" + std::string(p.cn) + "," + kSync + "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: " + p.cn +
         "\nsn: Sync\ngivenName: " + std::string(p.cn).substr(0, 3) + "\ndisplayName: " + p.cn +
         "\nsAMAccountName: " + p.account + "\nuserPrincipalName: " + p.account + "@corvane.test\nmail: " + p.account +
         "@corvane.test\ntitle: " + p.title + "\ntelephoneNumber: " + p.phone +
         "\nobjectCategory: person\nuserAccountControl: 512\n\n";
  // Members are given by cn and placed below ou=Sync, so a user and a group are named in the same
  // way; that is how one group can be nested in another.
  auto group = [&](const std::string& cn, const std::vector<std::string>& members) {
    std::string g = "dn: cn=" + cn + "," + kSync + "\nobjectClass: groupOfNames\nobjectClass: group\ncn: " + cn +
                    "\nsAMAccountName: " + plat::foldCase(cn) + "\nobjectCategory: group\n";
    for (const std::string& m : members) g += "member: cn=" + m + "," + kSync + "\n";
    return g + "\n";
  };
  l += group("Sync Inner", {"Wes Sync"});
  // wes-s is not listed here: he belongs to Sync Team only through Sync Inner. The tests that
  // expect him as a member of Sync Team rely on that.
  l += group("Sync Team", {"Sam Sync", "Tia Sync", "Sync Inner"});
  l += group("Sync Solo", {"Uma Sync"});
  return l;
}

// The accounts allowed on this server: those of `allowed`; "unknown" for every account
// when `unknown` is set.
class FakeAccounts : public SyncAccountRules {
 public:
  // An entry may be a bare name or DOMAIN\name. Both look-ups below cut it at the first backslash,
  // so "CORVANE\sam-s" and "sam-s" stand for the same short name.
  std::vector<std::string> allowed;
  bool unknown = false;
  bool mbGetAllowedAccounts(const std::string&, std::vector<std::string>& accounts,
                            std::map<std::string, std::string>& downLevel, bool) override {
    // False leaves both outputs untouched. It is a different answer from true with an empty list,
    // which says that nobody is allowed.
    if (unknown) return false;
    accounts = allowed;
    downLevel.clear();
    for (const std::string& a : allowed) {
      const size_t slash = a.find('\\');
      // The key is the short name and the value the entry as listed: "CORVANE\sam-s" is stored as
      // sam-s -> CORVANE\sam-s. When two entries share a short name, emplace keeps the first.
      downLevel.emplace(slash == std::string::npos ? a : a.substr(slash + 1), a);
    }
    return true;
  }
  // Compares short names without regard to case. The domain of the listed entry plays no part, so
  // an account is allowed whichever domain the list gives it.
  AccountVerdict meCheckUser(const std::string&, const std::string& account) override {
    if (unknown) return AccountVerdict::Unknown;
    for (const std::string& a : allowed) {
      const size_t slash = a.find('\\');
      if (plat::iequals(slash == std::string::npos ? a : a.substr(slash + 1), account)) return AccountVerdict::Allowed;
    }
    return AccountVerdict::NotAllowed;
  }
  // Unlike the two methods above, this one ignores the list and asks the directory itself. A
  // look-up that fails counts as not being a member.
  bool mbIsUserInAccount(const std::string& user, const std::string& account) override {
    bool member = false;
    return ghIsUserInDirectoryGroup(user, account, member) == S_OK && member;
  }
};

// Another server of the vault that knows none of the names it is asked about.
class FakeLink : public SyncServerLink {
 public:
  // Counts the calls of both methods together, so zero means that the other servers were not
  // contacted in any way.
  int calls = 0;
  // The question is handed back unchanged as the answer, so each name asked about is reported as
  // not known there.
  SyncServerReply mvAskNamesNotKnown(const SyncServer&, bool, const std::string&, const std::string& q) override {
    ++calls;
    return {true, S_OK, q};
  }
  SyncServerReply mvTellSyncStarted(const SyncServer&, int32_t, int32_t, const std::string&) override {
    ++calls;
    return {true, S_OK, {}};
  }
};

// This computer's account the test runs as, which the directory does not hold: its name
// and its full name (the account database's first comment field).
struct OwnAccount {
  std::string name, fullName;
};
// getpwuid returns storage that a later call may overwrite, so the values are copied out at once.
// A full-name field "Full Name,Room" gives "Full Name"; without a comma, find returns npos and the
// whole field is taken. No account entry gives two empty strings, which the callers assert
// against.
OwnAccount ownAccount() {
  const struct passwd* self = ::getpwuid(::getuid());
  if (!self) return {};
  std::string gecos = self->pw_gecos ? self->pw_gecos : "";
  return {self->pw_name, gecos.substr(0, gecos.find(','))};
}

// One directory serves the whole suite, while each test gets its own vault database, session and
// recording host. A test fills the vault with addUser and addGroup, sets what the fakes answer,
// calls run and then reads the result back with the SQL helpers, which go through psql and not
// through the session under test. Tables of rows call freshVault once more per row, so rows do not
// see each other's data.
class VaultSyncRun : public ::testing::Test {
 public:  // the rows of the tables below reach the helpers through the fixture
  // A failure here is only noted in failure_; SetUp then fails each test with that text. The
  // standard data goes in before syncLdif, since ou=Sync hangs below the base entry.
  static void SetUpTestSuite() {
    directory_ = new TestDirectory;
    std::string out;
    if (!directory_->start())
      failure_ = "the directory did not start: " + directory_->log();
    else if (!directory_->populateStandard(&out) || !directory_->addLdif(syncLdif(), &out))
      failure_ = "the data sets did not load: " + out;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    // Repeated for each test because some rows point the catalog at a directory that does not
    // answer, and that setting outlives the row.
    useDirectory(directory_->uri());
    // The fixture keeps the reference that comes with the new object and gives it up in TearDown,
    // after the user interface has let go of the host.
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    freshVault();
  }
  void TearDown() override {
    // The session is dropped first, while the host is still set, so anything reported on closing
    // has somewhere to go.
    session_ = SpMgrPtr();
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
  }

  // Static, so the captureless lambdas of the test tables can call it. A failed ASSERT leaves only
  // this function, not its caller, and is the reason it returns void.
  static void useDirectory(const std::string& uri) {
    ASSERT_TRUE(gbConfigureTestCatalog(uri, kServiceDn, "svc-pw-10", {"CORVANE=" + kBase}));
    ASSERT_EQ(
        plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + kGlobalCatalogKey, "TimeoutSeconds", 60),
        ERROR_SUCCESS);
  }

  // A new vault database of its own; the fakes start afresh.
  void freshVault() {
    // The counter lives as long as the program, not the fixture, because all tests share one
    // PostgreSQL cluster: the first vault is syncrun_1, the next syncrun_2, and no name is used
    // twice.
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    db_ = "syncrun_" + n;
    plat::testing::programCluster().createUserAndDatabase("syncrun_user_" + n, "pw-" + n, db_);
    session_ = SpMgrPtr::make();
    session_->mvSetLocalFolder(dir_.path());
    ASSERT_GE(session_->mhCreate(1, plat::testing::programCluster().server(), db_, "syncrun_user_" + n, "pw-" + n,
                                 "Vault", "", -1),
              0)
        << session_->moGetLastError();
    // The fakes are overwritten in place, so their addresses stay the same. The number in sync_,
    // the flag cancel_ and the map settings_ are not reset here; a test that changes the last two
    // puts them back itself.
    accounts_ = FakeAccounts();
    link_ = FakeLink();
    // Replacing the environment also drops its hooks, server list and link. A test must therefore
    // set those after this call; env_.link stays unset unless it does.
    env_ = VaultSyncEnvironment();
    // The environment holds a plain pointer to the fixture's member, so names a test adds to
    // accounts_.allowed later are seen by the run.
    env_.accounts = &accounts_;
    env_.local = {"CORVANE", "CORVANE"};
  }

  // The last parameter is the run number the group is saved with; a group that carries the number
  // of the current run counts as handled already. Returns the id that saving wrote into the list.
  int32_t addGroup(const std::string& directoryName, const std::vector<int32_t>& members = {}, int32_t sync = 0) {
    SpUmUserGroup g;
    // The vault name is what follows the backslash: "CORVANE\Sync Team" gives "Sync Team". Without
    // a backslash find returns npos, npos + 1 wraps round to 0, and "Gone Plain" is taken whole.
    g.mvSetName(directoryName.substr(directoryName.find('\\') + 1));
    g.mvSetDirectoryName(directoryName);
    g.mvSetGroupKind(1);
    for (int32_t m : members) g.mvAddMember(m, "", "", "", true, 0);
    Lst<SpUmUserGroup> list;
    list.AddTail(g);
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT.
    EXPECT_EQ(SpUserMgr(*session_.get()).mhSaveGroups(1, list, true, kServer, sync), S_OK);
    return list.GetHead().miGetId();
  }

  // A user to add: a directory user of CORVANE unless the setters say otherwise.
  struct UserSpec {
    UserSpec(std::string n) : name(std::move(n)) {}  // NOLINT: a name alone is a spec
    // In each setter the assignment binds tighter than the comma, so the value is stored first and
    // the spec itself is returned, which lets the calls be chained.
    UserSpec& withType(int32_t t) { return type = t, *this; }
    UserSpec& withDomain(std::string d) { return domain = std::move(d), *this; }
    UserSpec& withPermissions(std::vector<int32_t> p) { return permissions = std::move(p), *this; }
    UserSpec& withAgentFlag(bool f) { return agentFlag = f, *this; }
    UserSpec& asDeleted() { return deleted = true, *this; }
    UserSpec& withTitle(std::string t) { return title = std::move(t), *this; }
    std::string name;
    int32_t type = 2;
    std::string domain = "CORVANE";
    std::vector<int32_t> permissions;
    bool agentFlag = true;
    bool deleted = false;
    std::string title;
  };
  // Saves the user through the vault's user manager and returns the id. The title is written only
  // when one is given, so a user without it has no title from this helper.
  int32_t addUser(const UserSpec& spec) {
    SpUmUser u;
    u.mvSetName(spec.name);
    u.mvSetUserType(spec.type);
    u.mvSetAgentFlag(spec.agentFlag);
    u.mvSetCardField(SpCardField::Domain, spec.domain);
    if (!spec.title.empty()) u.mvSetCardField(SpCardField::Title, spec.title);
    Lst<int32_t> permissions;
    for (int32_t p : spec.permissions) permissions.AddTail(p);
    u.mvSetSystemPermissions(permissions);
    Lst<SpUmUser> list;
    list.AddTail(u);
    SpUserMgr users(*session_.get());
    EXPECT_EQ(users.mhSaveUsers(1, 0, list, 0, true, true, kServer, 0, 8), S_OK);
    // A deleted user is saved twice: first as a live one, which gives it an id and its rights,
    // then with the deleted mark on the same list entry. The vault then holds what a user removed
    // after some use would leave.
    if (spec.deleted) {
      list.GetHead().mvSetDeleted(true);
      EXPECT_EQ(users.mhSaveUsers(1, 0, list, 0, true, true, kServer, 0, 8), S_OK);
    }
    return list.GetHead().miGetId();
  }

  // By default 100 % of the users and groups may be removed, so the mass-deletion guard stays out
  // of tests about other behaviour. A caller that passes its own settings, even an empty map, gets
  // the guard's default share unless it names one.
  VaultSyncReport run(uint32_t options, VaultDirectorySettings extra = {{kSyncMaxRemovedPercentKey, "100"}},
                      bool* ran = nullptr) {
    VaultDirectorySettings settings = std::move(extra);
    // Written after the extras are taken over, so the options argument wins over an options entry
    // in them. The bit mask is stored as decimal text.
    settings[kSyncOptionsKey] = std::to_string(options);
    VaultSyncReport report;
    // The number is raised before each run, so a fixture's first run is 101. Tests that must know
    // the coming number use sync_ + 1.
    const bool took =
        mbRunADSyncForVault(settings, session_, "Vault", 1, kServer, ++sync_, false, cancel_, env_, &report);
    if (ran) *ran = took;
    return report;
  }

  // psql's rows, without the last line feed.
  std::string sql(const std::string& query) {
    std::string out = plat::testing::programCluster().psql(db_, query);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // name|deleted|type|warning of each user.
  std::string users() {
    // A user without a warning leaves a closing bar, as in "sam-s|0|2|". Sorting by deleted after
    // the name puts a live user before a deleted one of the same name.
    return sql(
        "SELECT name || '|' || deleted || '|' || user_type || '|' || warning FROM cv_agents"
        " WHERE agent_kind = 1 ORDER BY name_key, deleted");
  }
  std::string liveUserNames() {
    // string_agg over no rows gives NULL, which psql prints as an empty line; after sql() trims
    // it, a vault without live users reads as "".
    return sql("SELECT string_agg(name, ',' ORDER BY name_key) FROM cv_agents WHERE agent_kind = 1 AND deleted = 0");
  }
  std::string groups() {
    return sql(
        "SELECT directory_name || '|' || deleted FROM cv_agents WHERE agent_kind = 2 ORDER BY name_key, deleted");
  }
  std::string membersOf(const std::string& group) {
    // Takes the group's name without its domain and looks at live groups only. The member's own
    // deleted mark is not tested, so a deleted user still listed as a member would show up here.
    return sql(
        "SELECT string_agg(u.name, ',' ORDER BY u.name_key) FROM cv_group_members m"
        " JOIN cv_agents g ON g.agent_id = m.group_id JOIN cv_agents u ON u.agent_id = m.user_id"
        " WHERE g.agent_kind = 2 AND g.deleted = 0 AND g.name = '" +
        group + "'");
  }
  std::string card(const std::string& user, SpCardField field) {
    // The result is empty both when the card has no such field and when the stored value is empty.
    return sql(
        "SELECT c.value FROM cv_user_card c JOIN cv_agents u ON u.agent_id = c.user_id WHERE u.agent_kind = 1"
        " AND u.deleted = 0 AND u.name = '" +
        user + "' AND c.field = " + std::to_string(static_cast<int>(field)));
  }
  // How many times the user carries the system permission.
  std::string permissionCount(const std::string& user, int32_t permission) {
    // Counts rows instead of testing for one, so "1" also shows that a permission was not given
    // twice. Deleted users of the same name are counted too.
    return sql(
        "SELECT count(*) FROM cv_agent_rights r JOIN cv_agents u ON u.agent_id = r.agent_id"
        " WHERE u.agent_kind = 1 AND u.name = '" +
        user + "' AND r.kind = 1 AND r.key1 = " + std::to_string(permission));
  }
  // Everything a run decides, without ids and run numbers.
  std::string dump() {
    // Rows are joined to names and sorted, so two vaults whose ids were handed out in a different
    // order still give equal text. That makes it possible to compare databases, not just two
    // moments of the same one.
    return users() + "\n#\n" + groups() + "\n#\n" +
           sql("SELECT g.name || '>' || u.name FROM cv_group_members m JOIN cv_agents g ON g.agent_id = m.group_id"
               " JOIN cv_agents u ON u.agent_id = m.user_id ORDER BY 1") +
           "\n#\n" +
           sql("SELECT u.name || '|' || c.field || '|' || c.value FROM cv_user_card c JOIN cv_agents u"
               " ON u.agent_id = c.user_id ORDER BY 1") +
           "\n#\n" +
           sql("SELECT u.name || '|' || r.kind || '|' || r.key1 || '|' || r.key2 FROM cv_agent_rights r JOIN cv_agents "
               "u"
               " ON u.agent_id = r.agent_id ORDER BY 1");
  }
  // The host collects entries for the whole test and is not emptied by freshVault. A test that
  // runs several rows must compare with a count taken before the run.
  size_t errorsHolding(const std::string& text) {
    size_t n = 0;
    for (const RecordingHost::Entry& e : host_->entries())
      if (e.kind == 'E' && e.message.find(text) != std::string::npos) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the state root and the folder outlive the session
  // declared below them.
  plat::testing::TempStateRoot state_;
  plat::testing::TempDir dir_;
  RecordingHost* host_ = nullptr;
  std::string db_;
  SpMgrPtr session_;
  FakeAccounts accounts_;
  FakeLink link_;
  VaultSyncEnvironment env_;
  // Used by the users table alone: a row adds its keys here before the run, and the loop sets the
  // map back for the next row.
  VaultDirectorySettings settings_;
  // Handed to each run, which watches it while it works. A test that sets it must clear it before
  // the next run.
  std::atomic<bool> cancel_{false};
  int32_t sync_ = 100;
  static TestDirectory* directory_;
  static std::string failure_;
};

TestDirectory* VaultSyncRun::directory_ = nullptr;
std::string VaultSyncRun::failure_;

using F = VaultSyncRun;

// The groups phase, one row per behaviour; each row on a vault database of its own.
TEST_F(VaultSyncRun, GroupsPhase) {
  // Each row fills the vault, names the option bits of one run and checks what that run left. The
  // lambdas capture nothing and reach the vault through the fixture they are given.
  const struct Row {
    const char* name;
    std::function<void(F&)> setUp;
    uint32_t options;
    std::function<void(F&, const VaultSyncReport&)> check;
  } rows[] = {
      {"a group whose look-up fails is kept",
       [](F& f) {
         f.addGroup("CORVANE\\Gone Group");
         // From here look-ups fail instead of answering that the group is absent. The run must
         // tell the two apart: a failure is no ground for deletion, and the run still completes.
         useDirectory("ldap://127.0.0.1:1");
       },
       kSyncDeleteVanishedGroups,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.groups(), "CORVANE\\Gone Group|0");
         EXPECT_EQ(r.groupsDeleted, 0);
       }},
      {"replicated: a vanished group of another domain stays, one without a backslash goes",
       [](F& f) {
         f.addGroup("OTHER\\Gone Other");
         f.addGroup("Gone Plain");
         // The control: the directory does have this group, so it must survive the same step that
         // deletes Gone Plain.
         f.addGroup("CORVANE\\Sync Team");
         f.env_.replicated = true;
         f.env_.link = &f.link_;
       },
       kSyncDeleteVanishedGroups,
       [](F& f, const VaultSyncReport& r) {
         // The rows are sorted by the name without its domain, which is why Gone Other comes
         // before Gone Plain.
         EXPECT_EQ(f.groups(), "OTHER\\Gone Other|0\nGone Plain|1\nCORVANE\\Sync Team|0");
         EXPECT_EQ(r.groupsDeleted, 1);
       }},
      {"a vanished group that a notification condition uses stays, one error names it",
       [](F& f) {
         const int32_t id = f.addGroup("CORVANE\\Gone Noted");
         f.sql("INSERT INTO cv_notification_conditions (condition_id, name, agent_id) VALUES (1, 'cond', " +
               std::to_string(id) + ")");
       },
       kSyncDeleteVanishedGroups,
       [](F& f, const VaultSyncReport&) {
         EXPECT_EQ(f.groups(), "CORVANE\\Gone Noted|0");
         EXPECT_EQ(f.errorsHolding("CORVANE\\Gone Noted group is not deleted since used in NotificationConditions"),
                   1u);
       }},
      {"members of a group that cannot be read stay",
       [](F& f) {
         // vic-s is not in the directory's Sync Team, so a readable group would cost him his
         // membership. That he stays shows that a failed read is not taken for an empty group.
         const int32_t vic = f.addUser({"vic-s"});
         f.addGroup("CORVANE\\Sync Team", {vic});
         useDirectory("ldap://127.0.0.1:1");
       },
       kSyncRemoveGroupMembers | kSyncGroupMembers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.membersOf("Sync Team"), "vic-s");
         EXPECT_EQ(r.groupsUpdated, 0);
       }},
      {"a group this run handled already is skipped, also for member removal",
       [](F& f) {
         const int32_t vic = f.addUser({"vic-s"});
         // sync_ + 1 is the number run() gives the coming run, so the group looks as if that run
         // had dealt with it. Without this vic-s, whom the directory group lacks, would be
         // removed.
         f.addGroup("CORVANE\\Sync Team", {vic}, f.sync_ + 1);
       },
       kSyncRemoveGroupMembers, [](F& f, const VaultSyncReport&) { EXPECT_EQ(f.membersOf("Sync Team"), "vic-s"); }},
      {"remove-members alone: a member the directory group lacks leaves, nobody is made",
       [](F& f) {
         const int32_t vic = f.addUser({"vic-s"}), sam = f.addUser({"sam-s"});
         f.addGroup("CORVANE\\Sync Team", {vic, sam});
         // tia-s and wes-s are allowed here and belong to the directory group, yet the vault does
         // not have them. Without the member-sync bit they must not be created.
         f.accounts_.allowed = {"tia-s", "wes-s"};
       },
       kSyncRemoveGroupMembers,
       [](F& f, const VaultSyncReport&) {
         EXPECT_EQ(f.membersOf("Sync Team"), "sam-s");
         // vic-s loses the membership but stays a live user of the vault.
         EXPECT_EQ(f.liveUserNames(), "sam-s,vic-s");
       }},
      {"member-sync without bit 9: a member not allowed here is not made",
       [](F& f) {
         f.addGroup("CORVANE\\Sync Team");
         f.accounts_.allowed = {"CORVANE\\sam-s"};
       },
       kSyncGroupMembers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.liveUserNames(), "sam-s");
         EXPECT_EQ(f.membersOf("Sync Team"), "sam-s");
         EXPECT_EQ(r.usersCreated, 1);
       }},
      {"member-sync with bit 9: made with the warning and kept from the vanished step",
       [](F& f) {
         f.addGroup("CORVANE\\Sync Team");
         f.accounts_.allowed = {"CORVANE\\sam-s"};
       },
       kSyncGroupMembers | kSyncIncludeNonServerMembers | kSyncVanishedUsers,
       [](F& f, const VaultSyncReport& r) {
         // All three directory members are made, but the two that are not allowed here carry the
         // warning. Although the vanished step runs as well, neither is denied nor deleted.
         EXPECT_EQ(f.users(), "sam-s|0|2|\ntia-s|0|2|Not found on the Corvane\nwes-s|0|2|Not found on the Corvane");
         EXPECT_EQ(f.permissionCount("tia-s", kDeniedLoginPermission), "0");
         EXPECT_EQ(r.usersDenied, 0);
       }},
      {"members follow nested groups, with their cards",
       [](F& f) {
         f.addGroup("CORVANE\\Sync Team");
         f.addGroup("CORVANE\\Sync Solo");
         f.accounts_.allowed = {"sam-s", "tia-s", "uma-s", "wes-s"};
       },
       kSyncGroupMembers,
       [](F& f, const VaultSyncReport&) {
         // wes-s arrives through Sync Inner. The card values are compared with kPeople, the same
         // table the directory was loaded from.
         EXPECT_EQ(f.membersOf("Sync Team"), "sam-s,tia-s,wes-s");
         EXPECT_EQ(f.membersOf("Sync Solo"), "uma-s");
         for (const char* a : {"sam-s", "tia-s", "uma-s", "wes-s"}) {
           EXPECT_EQ(f.card(a, SpCardField::Title), person(a).title) << a;
           EXPECT_EQ(f.card(a, SpCardField::Telephone), person(a).phone) << a;
           EXPECT_EQ(f.card(a, SpCardField::UserPrincipalName), std::string(a) + "@corvane.test") << a;
         }
       }},
      {"the cards of members are refreshed",
       [](F& f) {
         // The allowed list stays empty in this row: refreshing the cards of members does not
         // depend on it.
         const int32_t sam = f.addUser(UserSpec("sam-s").withTitle("Old title"));
         f.addGroup("CORVANE\\Sync Team", {sam});
       },
       kSyncGroupMemberCards,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.card("sam-s", SpCardField::Title), "Engineer");
         EXPECT_EQ(r.usersUpdated, 1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshVault();
    // Undoes what a former row may have done to the catalog. It stands before row.setUp so that a
    // row can point the catalog elsewhere for its own run.
    useDirectory(directory_->uri());
    row.setUp(*this);
    bool ran = false;
    const VaultSyncReport report = run(row.options, {{kSyncMaxRemovedPercentKey, "100"}}, &ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::Completed);
    row.check(*this, report);
  }
}

// The users phase, one row per behaviour; each row on a vault database of its own.
TEST_F(VaultSyncRun, UsersPhase) {
  // Same shape as the groups table, except that a row may also add settings to settings_.
  const struct Row {
    const char* name;
    std::function<void(F&)> setUp;
    uint32_t options;
    std::function<void(F&, const VaultSyncReport&)> check;
  } rows[] = {
      {"an allowed DOMAIN\\name whose name the vault has: nothing made",
       [](F& f) {
         f.addUser({"uma-s"});
         f.accounts_.allowed = {"CORVANE\\uma-s"};
       },
       kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.liveUserNames(), "uma-s");
         EXPECT_EQ(r.usersCreated, 0);
       }},
      {"'name (Full Name)' with the agent flag clear is the account",
       [](F& f) {
         // With the flag clear, the part before the bracket is taken as the account's name, so the
         // allowed uma-s is found and no second user is made.
         f.addUser(UserSpec("uma-s (Uma Sync)").withAgentFlag(false));
         f.accounts_.allowed = {"CORVANE\\uma-s"};
       },
       kSyncCreateAllowedUsers, [](F& f, const VaultSyncReport& r) { EXPECT_EQ(r.usersCreated, 0); }},
      {"'name (Full Name)' with the agent flag set is another name",
       [](F& f) {
         f.addUser(UserSpec("uma-s (Uma Sync)").withAgentFlag(true));
         f.accounts_.allowed = {"CORVANE\\uma-s"};
       },
       kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.liveUserNames(), "uma-s,uma-s (Uma Sync)");
         EXPECT_EQ(r.usersCreated, 1);
       }},
      {"a deleted user of the same name and domain comes back with its id",
       [](F& f) {
         // The domain is stored in lower case on purpose: the match with CORVANE must not depend
         // on case.
         f.addUser(UserSpec("uma-s").withDomain("corvane").withPermissions({0x40}).asDeleted());
         f.accounts_.allowed = {"uma-s"};
       },
       kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.users(), "uma-s|0|2|");
         // One row in all shows that the deleted user was taken up again and not joined by a new
         // one.
         EXPECT_EQ(f.sql("SELECT count(*) FROM cv_agents WHERE agent_kind = 1"), "1");
         EXPECT_EQ(f.permissionCount("uma-s", 0x40), "0");  // the former owner's rights stay behind
         EXPECT_EQ(f.card("uma-s", SpCardField::Title), "Buyer");
         EXPECT_EQ(r.usersRestored, 1);
       }},
      {"an allowed name that two directory entries carry: nothing made, and the run says so",
       [](F& f) { f.accounts_.allowed = {"CORVANE\\jdoe"}; }, kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         // With two candidates the run must not pick either; it makes no user and logs the
         // account's name.
         EXPECT_EQ(f.liveUserNames(), "");
         EXPECT_EQ(r.usersCreated, 0);
         EXPECT_TRUE(f.host_->has("Directory account jdoe is carried by several directory entries"));
       }},
      {"a deleted user of another domain stays deleted; a new one is made",
       [](F& f) {
         f.addUser(UserSpec("uma-s").withDomain("OTHER").asDeleted());
         f.accounts_.allowed = {"uma-s"};
       },
       kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         // The domain decides here: two users of one name now exist, the new live one and the old
         // deleted one.
         EXPECT_EQ(f.users(), "uma-s|0|2|\numa-s|1|2|");
         EXPECT_EQ(r.usersCreated, 1);
       }},
      {"without setting 4 a user no longer allowed is denied, once",
       [](F& f) {
         f.addUser({"vic-s"});
         f.addUser({"sam-s"});
         f.accounts_.allowed = {"sam-s"};
       },
       kSyncVanishedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(r.usersDenied, 1);
         EXPECT_EQ(f.permissionCount("vic-s", kDeniedLoginPermission), "1");
         EXPECT_EQ(f.permissionCount("sam-s", kDeniedLoginPermission), "0");
         // A second run on the same vault finds vic-s still not allowed but denied already, so it
         // counts no denial and adds no second permission row. He remains a live user throughout.
         const VaultSyncReport again = f.run(kSyncVanishedUsers);
         EXPECT_EQ(again.usersDenied, 0);
         EXPECT_EQ(f.permissionCount("vic-s", kDeniedLoginPermission), "1");
         EXPECT_EQ(f.users(), "sam-s|0|2|\nvic-s|0|2|");
       }},
      {"with setting 4 = 0 a user no longer allowed is deleted",
       [](F& f) {
         f.addUser({"vic-s"});
         f.addUser({"sam-s"});
         f.accounts_.allowed = {"sam-s"};
         // This setting turns the outcome from denial, the default seen in the row above, into
         // deletion.
         f.settings_[kSyncVanishedActionKey] = "0";
       },
       kSyncVanishedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(r.usersDeleted, 1);
         EXPECT_EQ(f.users(), "sam-s|0|2|\nvic-s|1|2|");
       }},
      {"a denied user's card is not refreshed; another's is",
       [](F& f) {
         // Both users start with the same stale title and both are in the directory; the
         // denied-login permission is the one difference that can explain why only tia-s is
         // refreshed.
         f.addUser(UserSpec("sam-s").withPermissions({kDeniedLoginPermission}).withTitle("Old"));
         f.addUser(UserSpec("tia-s").withTitle("Old"));
       },
       kSyncUserCards,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(f.card("sam-s", SpCardField::Title), "Old");
         EXPECT_EQ(f.card("tia-s", SpCardField::Title), "Designer");
         EXPECT_EQ(r.usersUpdated, 1);
       }},
      {"a new user takes its card from the directory and its rights from the template",
       [](F& f) {
         // The template's id is known only after it is saved, so the setting is written here. Its
         // type is 1, unlike the directory users, which have type 2.
         const int32_t t = f.addUser(UserSpec("template").withType(1).withPermissions({0x10}));
         f.settings_[kSyncUserTemplateKey] = std::to_string(t);
         f.accounts_.allowed = {"CORVANE\\sam-s"};
       },
       kSyncCreateAllowedUsers,
       [](F& f, const VaultSyncReport& r) {
         EXPECT_EQ(r.usersCreated, 1);
         EXPECT_EQ(f.permissionCount("sam-s", 0x10), "1");
         EXPECT_EQ(f.card("sam-s", SpCardField::Title), "Engineer");
         EXPECT_EQ(f.card("sam-s", SpCardField::Email), "sam-s@corvane.test");
         EXPECT_EQ(f.card("sam-s", SpCardField::FullName), "Sam Sync");
         EXPECT_EQ(f.card("sam-s", SpCardField::Domain), "CORVANE");
       }},
      {"bit 11: a new user joins the directory groups that cover it",
       [](F& f) {
         f.addGroup("CORVANE\\Sync Team");
         f.addGroup("CORVANE\\Sync Solo");
         // wes-s is covered by Sync Team only through Sync Inner, so this also shows that joining
         // follows nested groups.
         f.accounts_.allowed = {"CORVANE\\wes-s"};
       },
       kSyncCreateAllowedUsers | kSyncJoinDirectoryGroups,
       [](F& f, const VaultSyncReport&) {
         EXPECT_EQ(f.membersOf("Sync Team"), "wes-s");
         EXPECT_EQ(f.membersOf("Sync Solo"), "");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshVault();
    // Set before row.setUp so that a row adds to these settings, and passed to the run afterwards.
    // No row here moves the directory, so the catalog is left alone.
    settings_ = {{kSyncMaxRemovedPercentKey, "100"}};
    row.setUp(*this);
    const VaultSyncReport report = run(row.options, settings_);
    EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::Completed);
    row.check(*this, report);
  }
}

// The mass-deletion guard: a run that would remove more than the share stops before any
// change, says why and gives the state back; within the share it goes on.
TEST_F(VaultSyncRun, MassDeletionGuard) {
  const struct Row {
    const char* name;
    int users;            // directory users of the vault, none of them allowed any more
    int allowed;          // how many of them stay allowed
    int goneGroups;       // directory groups the directory does not have
    int liveGroups;       // directory groups it has
    const char* percent;  // setting 7; null: missing
    // Two of twelve is 16.7 %, above the default 10 %, and stops; one of twelve is 8.3 % and goes
    // on. One of four at 25 % is exactly the share and still goes on, so the limit itself is
    // allowed. A single removal passes the default even when it is 100 %, but not a share of 0.
    // Each row has either users or groups, so how the two would add up is not tested.
    bool stops;
  } rows[] = {
      {"every user gone (directory empty or unreachable)", 12, 0, 0, 0, nullptr, true},
      {"two of twelve users gone, default 10 %", 12, 10, 0, 0, nullptr, true},
      {"one of twelve users gone, default 10 %", 12, 11, 0, 0, nullptr, false},
      {"the only user gone: one may always go", 1, 0, 0, 0, nullptr, false},
      {"every user gone, 100 % allowed", 12, 0, 0, 0, "100", false},
      {"one user gone, 0 % allowed", 12, 11, 0, 0, "0", true},
      {"three of four groups gone", 0, 0, 3, 1, nullptr, true},
      {"one of four groups gone, 25 %", 0, 0, 1, 3, "25", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshVault();
    for (int i = 0; i < row.users; ++i) {
      // These names need not be in the directory, as the allowed list alone decides here. The
      // first ones stay allowed: with 12 users and 10 allowed, user10 and user11 are gone.
      const std::string name = "user" + std::to_string(i);
      addUser({name});
      if (i < row.allowed) accounts_.allowed.push_back(name);
    }
    for (int i = 0; i < row.goneGroups; ++i) addGroup("CORVANE\\Gone " + std::to_string(i));
    // liveGroups indexes this array, so a row can ask for three at most.
    const char* live[] = {"Sync Team", "Sync Solo", "Sync Inner"};
    for (int i = 0; i < row.liveGroups; ++i) addGroup(std::string("CORVANE\\") + live[i]);
    VaultDirectorySettings settings;
    // A null percent leaves the key out, which is what brings the default share into play; run()'s
    // own default settings would hide it.
    if (row.percent) settings[kSyncMaxRemovedPercentKey] = row.percent;
    const std::string before = dump();
    // The rows share one host, so the errors of earlier rows are still in it and the check has to
    // look at the difference.
    const size_t stopsBefore = errorsHolding("stopped before any change");
    const VaultSyncReport report = run(kSyncDeleteVanishedGroups | kSyncVanishedUsers, settings);
    if (row.stops) {
      EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::StoppedByGuard);
      // Equal dumps show that the guard decides before the first write, not after part of the
      // work.
      EXPECT_EQ(dump(), before);
      EXPECT_NE(report.guardReason.find("may be unreachable or misconfigured"), std::string::npos)
          << report.guardReason;
      EXPECT_EQ(errorsHolding("stopped before any change"), stopsBefore + 1);
    } else {
      EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::Completed);
      // No action for vanished users is set, so they are denied and not deleted: 12 users with 11
      // allowed give one denial.
      EXPECT_EQ(report.usersDenied, row.users - row.allowed);
      EXPECT_EQ(report.groupsDeleted, row.goneGroups);
    }
    // The state was given back either way: another server may run now.
    bool granted = false;
    // Server 7 asks for the state directly, without a run. It would not be granted if the run had
    // kept it.
    EXPECT_EQ(SpArchive(*session_.get()).mhSetADSyncState(7, 1, false, granted), S_OK);
    EXPECT_TRUE(granted);
    SpArchive(*session_.get()).mhResetADSyncState(7, false, 1, false);
  }
}

// When the accounts allowed on this server cannot be read, no user is denied or deleted.
TEST_F(VaultSyncRun, UnknownAccountsDenyNobody) {
  addUser({"vic-s"});
  addUser({"sam-s"});
  accounts_.unknown = true;
  const std::string before = dump();
  // Deletion is chosen and the guard is opened to 100 %, so neither a milder action nor the guard
  // can explain that nothing changes. What holds the run back is the failed read of the accounts.
  const VaultSyncReport report = run(kSyncVanishedUsers | kSyncCreateAllowedUsers,
                                     {{kSyncVanishedActionKey, "0"}, {kSyncMaxRemovedPercentKey, "100"}});
  EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::Completed);
  EXPECT_EQ(report.usersDeleted + report.usersDenied, 0);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(host_->has("no user is denied or deleted in this run"));
}

// A run whose state another server holds: false, nothing logged, nobody told.
TEST_F(VaultSyncRun, StateHeldElsewhere) {
  bool granted = false;
  // Server 9 takes the state under number 77; the same pair is needed further down to give it
  // back.
  ASSERT_EQ(SpArchive(*session_.get()).mhSetADSyncState(9, 77, false, granted), S_OK);
  ASSERT_TRUE(granted);
  env_.link = &link_;
  // Both servers are listed, this one included, so the single call expected later shows that the
  // run does not contact itself.
  env_.servers = {{kServer, "here", 1}, {9, "there", 2}};
  accounts_.allowed = {"sam-s"};
  // Starts as true so that the false checked below must come from the run.
  bool ran = true;
  const VaultSyncReport report = run(kSyncCreateAllowedUsers, {}, &ran);
  EXPECT_FALSE(ran);
  EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::NotRun);
  // Only entries of the directory sync category matter; other parts may log what they like.
  for (const RecordingHost::Entry& e : host_->entries()) EXPECT_NE(e.category, kCatDirectorySync) << e.message;
  EXPECT_EQ(link_.calls, 0);
  EXPECT_EQ(liveUserNames(), "");

  // Once it is free, the run takes place, says so and tells the other server.
  SpArchive(*session_.get()).mhResetADSyncState(9, true, 77, false);
  run(kSyncCreateAllowedUsers, {}, &ran);
  EXPECT_TRUE(ran);
  EXPECT_EQ(link_.calls, 1);
  EXPECT_TRUE(host_->has("Scheduled Active directory sync started for vault Vault"));
  EXPECT_TRUE(host_->has("Scheduled Active directory sync ended for vault Vault"));
  EXPECT_EQ(liveUserNames(), "sam-s");
}

// A run ended after any one of its changes (as a killed server would end it) leaves a
// vault that the next run, once the state is given back as a server start does, brings
// to exactly what one whole run leaves.
TEST_F(VaultSyncRun, InterruptedRunIsFinishedByTheNext) {
  // Nearly all the phases are switched on together, so that the interruptions below fall between
  // changes of many kinds.
  const uint32_t options = kSyncDeleteVanishedGroups | kSyncGroupMembers | kSyncRemoveGroupMembers |
                           kSyncGroupMemberCards | kSyncCreateAllowedUsers | kSyncVanishedUsers | kSyncUserCards;
  // Builds the same starting point in a new database each time. It holds work for several phases:
  // vic-s is neither allowed nor in the directory's Sync Team, Gone Group does not exist there,
  // sam-s, uma-s and wes-s are still to be made, and the cards carry old titles.
  auto prepare = [&] {
    freshVault();
    const int32_t vic = addUser(UserSpec("vic-s").withTitle("Old"));
    addUser(UserSpec("tia-s").withTitle("Old"));
    addGroup("CORVANE\\Sync Team", {vic});
    addGroup("CORVANE\\Sync Solo");
    addGroup("CORVANE\\Gone Group");
    accounts_.allowed = {"sam-s", "tia-s", "uma-s", "wes-s"};
  };
  prepare();
  int changes = 0;
  // The hook is called after each change; it counts and returns true to let the run go on. It is
  // set after prepare(), which replaces the environment and would drop it.
  env_.hooks.afterChange = [&](const std::string&) { return ++changes, true; };
  ASSERT_EQ(run(options).outcome, VaultSyncReport::Outcome::Completed);
  const std::string whole = dump();
  // Keeps the loop below from passing with next to nothing to interrupt.
  ASSERT_GE(changes, 6) << whole;

  for (int stopAfter = 1; stopAfter <= changes; ++stopAfter) {
    SCOPED_TRACE("ended after change " + std::to_string(stopAfter));
    prepare();
    int seen = 0;
    // False ends the run on the spot. With stopAfter 3 the answers are true, true, false, so the
    // run ends right after its third change; with 1 it ends after the first.
    env_.hooks.afterChange = [&](const std::string&) { return ++seen < stopAfter; };
    EXPECT_EQ(run(options).outcome, VaultSyncReport::Outcome::Interrupted);
    // The state stays held by the ended run: this server's next run cannot take it ...
    bool ran = true;
    run(options, {}, &ran);
    EXPECT_FALSE(ran);
    // ... until the server's start gives back what it held.
    SpArchive(*session_.get()).mhResetADSyncState(kServer, false, -1, false);
    // Without this the old hook would end the finishing run too, since seen is already at its
    // limit.
    env_.hooks.afterChange = nullptr;
    EXPECT_EQ(run(options).outcome, VaultSyncReport::Outcome::Completed);
    // The comparison is with another database, which works because the dump holds names and not
    // ids.
    EXPECT_EQ(dump(), whole);
  }
}

// A cancelled run stops between two changes, keeps what it saved and gives the state
// back; the next run finishes the work.
TEST_F(VaultSyncRun, CancelledRunIsFinishedByTheNext) {
  addGroup("CORVANE\\Sync Team");
  accounts_.allowed = {"sam-s", "tia-s", "wes-s"};
  const uint32_t options = kSyncGroupMembers | kSyncCreateAllowedUsers;
  // The hook sets the flag but still returns true, so the stop can only come from the flag. This
  // is what separates a cancelled run, which gives the state back, from an interrupted one, which
  // keeps it.
  env_.hooks.afterChange = [&](const std::string&) { return cancel_ = true, true; };
  const VaultSyncReport cancelled = run(options);
  EXPECT_EQ(cancelled.outcome, VaultSyncReport::Outcome::Cancelled);
  EXPECT_EQ(cancelled.usersCreated, 1);
  // The first change made one user, and that user must be in the database although the run did not
  // finish.
  EXPECT_EQ(sql("SELECT count(*) FROM cv_agents WHERE agent_kind = 1"), "1");
  cancel_ = false;
  env_.hooks.afterChange = nullptr;
  bool ran = false;
  // Nothing resets the state in between, so this run can only take place if the cancelled one gave
  // it back.
  EXPECT_EQ(run(options, {}, &ran).outcome, VaultSyncReport::Outcome::Completed);
  EXPECT_TRUE(ran);
  EXPECT_EQ(membersOf("Sync Team"), "sam-s,tia-s,wes-s");
}

}  // namespace

namespace {

using picturetest::pixelDifference;
using plat::testing::shellQuoted;

}  // namespace

// Pictures reach the vault by a run: a created user gets its directory picture as a PNG
// system file of the vault (pngcheck accepts it; its pixels are djpeg's of the JPEG); a
// changed picture is kept anew with the user recorded as one whose picture alone
// changed; an unchanged one is not written again. An allowed account the directory
// look-up does not find (this computer's own account) is made from the global
// catalog's fallback, its full name that of the account database.
TEST_F(VaultSyncRun, PicturesAndAccountsTheLookUpDoesNotFind) {
  ASSERT_EQ(plat::registerInprocServer(CLSID_Archive, "Archive", std::string(CV_BIN_DIR) + "/libCorvaneModule.so"),
            S_OK);
  // Filled by the function installed below, by user name. It is cleared before each later run, so
  // an entry proves that this run came to the user's picture.
  std::map<std::string, StoredPicture> kept;
  const std::string images = dir_ / "Images";
  ASSERT_EQ(plat::testing::run("mkdir -p " + shellQuoted(images)), 0);
  // The installed function outlives this call and refers to the local variables kept and images.
  // It passes the work to ghPlaceUserPicture and notes the result only when that succeeds.
  gvSetVaultPictureRoad([&](const std::string&, SpMgr& session, SpUmUser& user, const std::string& name,
                            const std::string& bytes, StoredPicture& stored, std::string& problem) {
    const HRESULT hr = ghPlaceUserPicture(
        session,
        [&](int32_t id) {
          // The folder is the id as eight hexadecimal digits, so 26 becomes "0000001a". With the
          // closing zero that takes nine of the sixteen bytes.
          char folder[16];
          std::snprintf(folder, sizeof folder, "%08x", static_cast<unsigned>(id));
          return images + "/" + folder;
        },
        user, name, bytes, stored, problem);
    if (hr == S_OK) kept[user.moGetName().str()] = stored;
    return hr;
  });
  // Takes the function out again however the test ends, including a failed ASSERT that returns
  // early. Declared after kept and images, it is destroyed before them, so the function is gone
  // before what it refers to.
  struct Uninstall {
    ~Uninstall() { gvSetVaultPictureRoad({}); }
  } uninstall;

  std::string out;
  const std::string first = dir_ / "first.jpg", second = dir_ / "second.jpg";
  ASSERT_TRUE(picturetest::writeTestJpeg(first, 40, 30, out)) << out;
  // The size differs from the first picture's, 24 by 36 against 40 by 30, so the two cannot be
  // mistaken for one another in the pixel comparison.
  ASSERT_TRUE(picturetest::writeTestJpeg(second, 24, 36, out, 60)) << out;
  // "replace" leaves the entry with one photo whatever it had before. The ":<" form makes the LDIF
  // client read the value from the file, so the binary data need not be encoded here.
  auto setPhoto = [&](const std::string& file) {
    ASSERT_TRUE(directory_->modify("dn: cn=Sam Sync," + kSync +
                                       "\nchangetype: modify\nreplace: jpegPhoto\n"
                                       "jpegPhoto:< file://" +
                                       file + "\n",
                                   &out))
        << out;
  };
  setPhoto(first);

  // This computer's own account, which the directory does not hold.
  const OwnAccount own = ownAccount();
  // An empty name or full name would let the comparisons with the card pass without proving
  // anything, so the test fails here instead.
  ASSERT_FALSE(own.name.empty());
  ASSERT_FALSE(own.fullName.empty()) << "the test account has no full name";
  const std::string& local = own.name;
  const std::string& gecos = own.fullName;
  // The own account is listed with this computer's name as its domain, while sam-s belongs to the
  // directory's domain.
  accounts_.allowed = {"CORVANE\\sam-s", ComputerName::gzGetName() + "\\" + local};

  const uint32_t options = kSyncCreateAllowedUsers | kSyncUserCards;
  auto picture = [&](const std::string& user) {
    return sql(
        "SELECT picture_name || '|' || picture_file_id || '|' || only_picture FROM cv_agents"
        " WHERE agent_kind = 1 AND deleted = 0 AND name = '" +
        user + "'");
  };
  auto checkPng = [&](const std::string& jpeg) {
    // Checked before the subscript below, which would otherwise add an empty entry for a user
    // whose picture was not stored.
    ASSERT_TRUE(kept.count("sam-s"));
    const std::string& path = kept["sam-s"].path;
    EXPECT_EQ(plat::testing::run("pngcheck " + shellQuoted(path), &out), 0) << out;
    EXPECT_EQ(pixelDifference(path, jpeg), "0");
  };

  VaultSyncReport report = run(options);
  EXPECT_EQ(report.usersCreated, 2) << users();
  // The expected name is built from the user principal name in the data set, not from the short
  // account name.
  const std::string name = std::string(kPictureNamePrefix) + "user_sam-s@corvane.test.png";
  const std::string firstId = std::to_string(kept["sam-s"].fileId);
  // The closing 0 says that this was not a change of the picture alone: the user was made in the
  // same run.
  EXPECT_EQ(picture("sam-s"), name + "|" + firstId + "|0");
  checkPng(first);
  EXPECT_EQ(sql("SELECT count(*) FROM cv_settings_vars s JOIN cv_agents u ON u.agent_id = s.agent_id"
                " WHERE u.name = 'sam-s' AND s.var_id = 42 AND s.value = '" +
                name + "'"),
            "1");
  // The fallback: the account database's full name, this computer as domain.
  EXPECT_EQ(card(local, SpCardField::FullName), gecos);
  EXPECT_EQ(card(local, SpCardField::Domain), ComputerName::gzGetName());

  // A changed picture: a new file; the card is the same, so only the picture changed.
  setPhoto(second);
  kept.clear();
  report = run(options);
  ASSERT_TRUE(kept.count("sam-s"));
  EXPECT_FALSE(kept["sam-s"].unchanged);
  // A changed picture gets a new file id, although its name stays the same.
  EXPECT_NE(std::to_string(kept["sam-s"].fileId), firstId);
  EXPECT_EQ(picture("sam-s"), name + "|" + std::to_string(kept["sam-s"].fileId) + "|1");
  checkPng(second);

  // The same picture again: nothing written, no new system file.
  const std::string files = sql("SELECT count(*) FROM cv_items");
  const std::string before = picture("sam-s");
  kept.clear();
  report = run(options);
  ASSERT_TRUE(kept.count("sam-s"));
  // The function is called for an unchanged picture as well; it finds out itself that there is
  // nothing to write.
  EXPECT_TRUE(kept["sam-s"].unchanged);
  // The text still ends in "|1" from the run before, so a run without changes does not reset that
  // mark either.
  EXPECT_EQ(picture("sam-s"), before);
  EXPECT_EQ(sql("SELECT count(*) FROM cv_items"), files);
  EXPECT_EQ(report.usersUpdated, 0);
}

// The card refresh of a vault user whom the directory look-up does not find: an account
// the allowed lists name (this computer's own) is refreshed from the global catalog's
// fallback (the account database's full name, this computer as domain); one the lists do
// not name is left as it is.
TEST_F(VaultSyncRun, AnAllowedAccountTheLookUpDoesNotFindIsRefreshedThroughTheFallback) {
  // The fallback reads this computer's account database, so the expected full name is taken from
  // the same source.
  const OwnAccount own = ownAccount();
  ASSERT_FALSE(own.name.empty());
  ASSERT_FALSE(own.fullName.empty()) << "the test account has no full name";
  const std::string& local = own.name;
  const std::string& gecos = own.fullName;
  const std::string computer = ComputerName::gzGetName();
  // The expected texts are strings and not literals because the full name and the computer's name
  // are known only at run time.
  const struct {
    const char* what;
    bool listed;           // the allowed lists name the account
    std::string fullName;  // the card's full name after the run
    std::string domain;    // and its domain
    int updated;
  } rows[] = {
      {"named by the lists", true, gecos, computer, 1},
      {"not named by the lists", false, "", "STALE", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    freshVault();
    // The stale domain makes both outcomes visible: the fallback replaces it with the computer's
    // name, and a user left alone keeps it.
    addUser(UserSpec(local).withDomain("STALE"));
    // sam-s is listed in both rows, so the list is readable and not empty even when the own
    // account is missing from it. He is not created, as the run refreshes cards only.
    accounts_.allowed = {"CORVANE\\sam-s"};
    if (row.listed) accounts_.allowed.push_back(computer + "\\" + local);
    const VaultSyncReport report = run(kSyncUserCards);
    EXPECT_EQ(report.outcome, VaultSyncReport::Outcome::Completed);
    // addUser gives no full name, so the row that is not listed expects an empty one.
    EXPECT_EQ(card(local, SpCardField::FullName), row.fullName);
    EXPECT_EQ(card(local, SpCardField::Domain), row.domain);
    EXPECT_EQ(report.usersUpdated, row.updated);
  }
}
