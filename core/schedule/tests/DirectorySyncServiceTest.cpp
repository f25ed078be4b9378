// The directory synchronisation service end to end on two servers of ours as processes
// of their own, A on 127.0.0.2 and B on 127.0.0.3, sharing one vault database on the
// test program's PostgreSQL cluster: an administrator starts runs on A with `cvctl sync`
// (control command 168), a test plays the other server's announcement (170) over a
// control connection, and B is killed to be a server that went away. The vault database
// is the independent witness: its run state (cv_adsync_state) says who holds the run and
// which run last ended complete; A's event log says what A did.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Blob.h"
#include "ControlClient.h"
#include "LoginClient.h"
#include "Operations.h"
#include "PeerServer.h"
#include "PictureChecks.h"
#include "RegistryKeys.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/EnvironmentOverride.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/TestKdc.h"
#include "querrow/SpMgr.h"
#include "querrow/SpUserMgr.h"
#include "querrow/SpUserRecords.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kPassword = "admin-pass";
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";

using plat::testing::currentAccount;

// The fields of a row that psql printed, separated by '|'.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out(1);
  for (char c : row) {
    if (c == '|')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// Waits until `done` holds, asking every 100 ms, at most `ms`.
bool until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class DirectorySyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    static int databases = 0;
    db_ = "tsync_db" + std::to_string(++databases);
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("tsync_user", "tsync-pass", db_);
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "tsync-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{currentAccount(), kPassword}}, stack));
    for (const char* address : {kB, kA}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = db_;
      s.sqlUser = "tsync_user";
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      if (std::string(address) == kA) {
        s.environment = stack.environment;
        s.administrators = {currentAccount()};
        s.prepareRoot = [this](const std::string& root, std::string& error) { return prepareA(root, error); };
      }
      configure(address, s);
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_) sql += peertest::portRow(address, server->port());
    cluster.psql(db_, sql);
  }

  // Settings of A's state root before its first start.
  virtual bool prepareA(const std::string&, std::string&) { return true; }
  // The last word on a server's settings (`address` kA or kB) before its first start.
  virtual void configure(const std::string&, peertest::PeerSettings&) {}

  std::string sql(const std::string& statements) { return plat::testing::programCluster().psql(db_, statements); }
  std::string serverId(const char* address) {
    const std::string id = sql(std::string("SELECT server_id FROM cv_servers WHERE name = '") + address + "';");
    return id.substr(0, id.find('\n'));
  }
  // The run state: "holder|sync_number|completed_server|completed_sync".
  std::string state() {
    const std::string row = sql("SELECT holder, sync_number, completed_server, completed_sync FROM cv_adsync_state;");
    return row.substr(0, row.find('\n'));
  }
  void settings(const std::map<int, std::string>& entries) {
    std::string statements = "DELETE FROM cv_ad_settings;\n";
    for (auto& [key, value] : entries)
      statements +=
          "INSERT INTO cv_ad_settings (setting_key, value) VALUES (" + std::to_string(key) + ", '" + value + "');\n";
    sql(statements);
  }
  // `cvctl sync` on A: its exit status and output.
  int cvctl(const std::string& arguments, std::string& out) {
    return plat::testing::run("CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " +
                                  shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") + " --host " + kA + " --port " +
                                  std::to_string(servers_[kA]->port()) + " --user " + shellQuoted(currentAccount()) +
                                  " sync " + arguments + " 2>&1",
                              &out);
  }
  std::string events(const char* address = kA) {
    std::string out;
    plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " +
                           shellQuoted(servers_[address]->root()) + " 2>&1",
                       &out);
    return out;
  }
  size_t logged(const std::string& text) {
    const std::string log = events();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Control command 170 on A, as server `serverId` sends it when its run starts.
  HRESULT announce(const std::string& serverId, int32_t syncNumber) {
    cvclient::ClientOptions o;
    o.host = kA;
    o.port = servers_[kA]->port();
    cvclient::ControlClient client(o);
    if (client.mhOpen() != S_OK) return E_FAIL;
    uint32_t rights = 0;
    HRESULT hr = client.mhLogin(currentAccount(), kPassword, "", false, rights);
    if (hr >= 0) {
      Blob args;
      args << static_cast<int32_t>(std::stol(serverId)) << syncNumber << asBstr(std::string(kVault));
      std::vector<uint8_t> reply;
      hr = client.mhCommand(Op_SCADSyncStarted,
                            std::vector<uint8_t>(args.mpGetData(), args.mpGetData() + args.miGetLength()), reply);
    }
    client.mhClose();
    return hr;
  }

  plat::testing::TempDir dir_;
  std::string db_, passwordFile_;
  std::map<std::string, std::unique_ptr<peertest::PeerServer>> servers_;
};

// 168 with a run number runs the vault's synchronisation once, at once, as a work whose id
// is the answer and that `cvctl sync --follow` watches to its end; a vault without
// directory settings starts nothing. 168 with 0 sets up the scheduled synchronisation: off
// while the settings leave bit 0x400 clear, and a second request reads the settings again
// (the same work); on, it gets a new run number and runs at the first run's time.
TEST_F(DirectorySyncService, RunsOnceOnDemandAndOnItsSchedule) {
  const std::string a = serverId(kA);
  ASSERT_FALSE(a.empty());
  const struct {
    const char* what;
    std::map<int, std::string> settings;
    const char* arguments;
    int status;
    const char* output;  // a text the output holds
    const char* state;   // the run state afterwards
  } cases[] = {
      {"no directory settings",
       {},
       "T --run-number 5 --follow",
       1,
       "has no directory synchronisation settings",
       "0|0|0|0"},
      {"one run now",
       {{0, "0"}},
       "T --run-number 5 --follow",
       0,
       "On demand Active directory sync ended for vault T",
       "0|5|A|5"},
      {"a setting that is no number", {{0, "often"}}, "T --run-number 6 --follow", 1, " failed", "0|5|A|5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings(c.settings);
    std::string out;
    EXPECT_EQ(cvctl(c.arguments, out), c.status) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    std::string expected = c.state;
    if (const size_t at = expected.find('A'); at != std::string::npos) expected.replace(at, 1, a);
    EXPECT_EQ(state(), expected) << events();
  }
  EXPECT_EQ(logged("On demand Active directory sync started for vault T"), 1u);

  // The scheduled synchronisation: off, then on with its first run a few seconds ahead.
  // The lead covers the settings' write, the request and the reload that reads them: a
  // first run already past when it is read is next due a day later (on a loaded machine
  // those steps took 5 s).
  settings({{0, "1023"}});
  std::string first;
  ASSERT_EQ(cvctl("T --scheduled", first), 0) << first;
  const double firstRun = static_cast<double>(std::time(nullptr) + 12) / 86400.0 + 25569.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.8f", firstRun);
  settings({{0, "1024"}, {5, text}, {6, "1"}});
  std::string second;
  ASSERT_EQ(cvctl("T --scheduled", second), 0) << second;
  EXPECT_EQ(second, first);
  ASSERT_TRUE(until([&] { return logged("Reloading Active directory sync settings for vault T") == 1; }, 30000))
      << events();
  ASSERT_TRUE(until([&] { return logged("Scheduled Active directory sync ended for vault T") == 1; }, 30000))
      << events();
  // The scheduled run ended complete with a number of its own.
  const std::vector<std::string> after = fields(state());
  ASSERT_EQ(after.size(), 4u) << state();
  EXPECT_EQ(after[0], "0");
  EXPECT_EQ(after[2], a);
  EXPECT_EQ(after[3], after[1]);
  EXPECT_NE(after[3], "5");
}

// The run state follows servers that come and go. Another server's announcement (170) is
// waited for until its run ends; when that server is gone (it refuses connections) its run
// state is released, and so is it when a run of A finds it held by a server that is gone.
// A releases what it holds when it stops (within the bound of 60 s) and, after a crash,
// when it starts again.
TEST_F(DirectorySyncService, RunStateFollowsServersThatComeAndGo) {
  const std::string a = serverId(kA), b = serverId(kB);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  settings({{0, "0"}});
  std::string out;
  ASSERT_EQ(cvctl("T --scheduled", out), 0) << out;  // A serves the vault's synchronisation

  // B runs (it is alive): A waits until B's run ends.
  sql("UPDATE cv_adsync_state SET holder = " + b + ", sync_number = 7;");
  ASSERT_EQ(announce(b, 7), S_OK);
  ASSERT_TRUE(until([&] { return logged("(run 7); waiting for its end.") == 1; }, 10000)) << events();
  sql("UPDATE cv_adsync_state SET holder = 0;");
  ASSERT_TRUE(until([&] { return logged("by server #" + b + " (run 7) has ended.") == 1; }, 10000)) << events();

  // B dies in the middle of its run: A releases B's run.
  servers_[kB]->crash();
  sql("UPDATE cv_adsync_state SET holder = " + b + ", sync_number = 8;");
  ASSERT_EQ(announce(b, 8), S_OK);
  ASSERT_TRUE(until([&] { return state() == "0|8|0|0"; }, 20000)) << events();
  EXPECT_EQ(logged("its run state is released and taken over."), 1u) << events();

  // A run of A finds the vault held by B, which is gone: taken over, and the run ends.
  sql("UPDATE cv_adsync_state SET holder = " + b + ", sync_number = 9;");
  ASSERT_EQ(cvctl("T --run-number 10 --follow", out), 0) << out << events();
  EXPECT_NE(out.find("it is taken over."), std::string::npos) << out;
  EXPECT_EQ(state(), "0|10|" + a + "|10");
  EXPECT_EQ(logged("its run state is released and taken over."), 2u) << events();

  // A holds the run state of its scheduled synchronisation (run 0) when it is stopped.
  sql("UPDATE cv_adsync_state SET holder = " + a + ", sync_number = 0;");
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(servers_[kA]->pid(), SIGTERM), 0);
  ASSERT_TRUE(until([&] { return state().rfind("0|", 0) == 0; }, 60000)) << state();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(60));
  EXPECT_EQ(logged("was stopped before its end; its run state is released."), 1u) << events();

  // A dies holding it: released when A starts again.
  servers_[kA]->crash();
  sql("UPDATE cv_adsync_state SET holder = " + a + ", sync_number = 11;");
  ASSERT_TRUE(servers_[kA]->start()) << servers_[kA]->failure();
  ASSERT_TRUE(until([&] { return state().rfind("0|", 0) == 0; }, 30000)) << state();
  EXPECT_EQ(logged("This server held the directory synchronisation run state of vault T when it stopped"), 1u)
      << events();
}

// A's vault follows a throwaway directory (slapd, the standard data set of
// TestDirectory.h): its global catalog is the directory, and the vault has the directory
// group CORVANE\Engineers.
class DirectorySyncWithDirectory : public DirectorySyncService {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
    DirectorySyncService::SetUp();
  }
  // The directory as an administrator sets it: cvsetup directory, the service account's
  // password on standard input, tested against the directory before it is saved.
  bool prepareA(const std::string& root, std::string& error) override {
    return useDirectory(root, directory_.uri(), error);
  }
  // A server's global catalog is the directory at `uri` (domain CORVANE).
  static bool useDirectory(const std::string& root, const std::string& uri, std::string& error) {
    const std::string base = plat::testing::TestDirectory::baseDn();
    std::string out;
    if (plat::testing::run("printf 'svc-pw-10\\n' | " + shellQuoted(std::string(CV_BIN_DIR) + "/cvsetup") + " --root " +
                               shellQuoted(root) + " directory --uri " + shellQuoted(uri) + " --bind-name " +
                               shellQuoted("cn=svc-corvane,ou=Service," + base) + " --domain " +
                               shellQuoted("CORVANE=" + base) +
                               " --start-tls off --allow-plain-bind yes --timeout 30 --password-file - 2>&1",
                           &out) != 0) {
      error = "cvsetup directory: " + out;
      return false;
    }
    return true;
  }
  // The vault's directory group, as an administrator's client makes it.
  void addDirectoryGroup(const std::string& directoryName) {
    SpMgrPtr session = SpMgrPtr::make();
    ASSERT_GE(
        session->mhCreate(1, plat::testing::programCluster().server(), db_, "tsync_user", "tsync-pass", kVault, "", -1),
        0)
        << session->moGetLastError();
    SpUmUserGroup g;
    g.mvSetName(directoryName.substr(directoryName.find('\\') + 1));
    g.mvSetDirectoryName(directoryName);
    g.mvSetGroupKind(1);
    Lst<SpUmUserGroup> list;
    list.AddTail(g);
    ASSERT_EQ(SpUserMgr(*session.get()).mhSaveGroups(1, list, true, 1, 0), S_OK) << session->moGetLastError();
  }
  std::string members(const std::string& group) {
    const std::string out =
        sql("SELECT string_agg(u.name, ',' ORDER BY u.name_key) FROM cv_group_members m"
            " JOIN cv_agents g ON g.agent_id = m.group_id JOIN cv_agents u ON u.agent_id = m.user_id"
            " WHERE g.agent_kind = 2 AND g.deleted = 0 AND g.name = '" +
            group + "';");
    return out.substr(0, out.find('\n'));
  }
  // The card values of the user that are addresses of the directory's domain.
  std::string mailOf(const std::string& user) {
    const std::string out =
        sql("SELECT string_agg(c.value, ',') FROM cv_user_card c JOIN cv_agents u"
            " ON u.agent_id = c.user_id WHERE u.agent_kind = 1 AND u.deleted = 0 AND u.name = '" +
            user + "' AND c.value LIKE '%@corvane.test';");
    return out.substr(0, out.find('\n'));
  }

  plat::testing::TestDirectory directory_;
};

// `cvctl sync --follow` on A makes the members of the vault's directory group vault users
// with their cards from the directory; a member taken out of the directory group leaves
// the vault group at the next run. The directory is the reference.
TEST_F(DirectorySyncWithDirectory, ARunBringsTheVaultsGroupsInLineWithTheDirectory) {
  addDirectoryGroup("CORVANE\\Engineers");
  settings({{0, std::to_string(0x008 | 0x010 | 0x020 | 0x200)}});
  std::string out;
  ASSERT_EQ(cvctl("T --run-number 21 --follow", out), 0) << out << events();
  EXPECT_NE(out.find("On demand Active directory sync ended for vault T"), std::string::npos) << out;
  EXPECT_EQ(members("Engineers"), "asmith,dlee,jdoe") << out << events();
  // The card has the directory's mail address (and the user principal name and proxy
  // address beside it).
  EXPECT_NE(("," + mailOf("jdoe") + ",").find(",john.doe@corvane.test,"), std::string::npos) << mailOf("jdoe");

  std::string changed;
  ASSERT_TRUE(directory_.modify("dn: cn=Engineers,ou=Groups," + plat::testing::TestDirectory::baseDn() +
                                    "\nchangetype: modify\ndelete: member\nmember: cn=Alice Smith,ou=People," +
                                    plat::testing::TestDirectory::baseDn() + "\n",
                                &changed))
      << changed;
  ASSERT_EQ(cvctl("T --run-number 22 --follow", out), 0) << out << events();
  EXPECT_EQ(members("Engineers"), "dlee,jdoe") << out << events();
  EXPECT_EQ(state(), "0|22|" + serverId(kA) + "|22");
}

// Two runs asked for within one second both do their work: each takes a number of its
// own from the vault database, so neither takes the group the other handled for done.
// Between an earlier run and the two, Alice Smith leaves the directory group and Maria
// Garcia joins it; the first run is asked to add members (its settings are read as it is
// asked), the second to take away those that left, so the vault group follows the
// directory only when both handle it, in whichever order they run.
TEST_F(DirectorySyncWithDirectory, TwoRunsAskedForWithinOneSecondBothDoTheirWork) {
  addDirectoryGroup("CORVANE\\Engineers");
  const std::string add = std::to_string(0x008 | 0x200), takeAway = std::to_string(0x010);
  settings({{0, add}});
  std::string out;
  ASSERT_EQ(cvctl("T --follow", out), 0) << out << events();
  ASSERT_EQ(members("Engineers"), "asmith,dlee,jdoe") << out << events();
  const std::string base = plat::testing::TestDirectory::baseDn();
  std::string changed;
  ASSERT_TRUE(directory_.modify("dn: cn=Engineers,ou=Groups," + base +
                                    "\nchangetype: modify\ndelete: member\nmember: cn=Alice Smith,ou=People," + base +
                                    "\n-\nadd: member\nmember: cn=Maria Garcia,ou=Staff," + base + "\n",
                                &changed))
      << changed;
  const size_t ended = logged("On demand Active directory sync ended for vault T");
  const size_t started = logged("On demand Active directory sync started for vault T");

  // Both requests in one second of the clock: the first right after a second begins.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                std::chrono::milliseconds(20));
  const auto firstAsked = std::chrono::system_clock::now();
  ASSERT_EQ(cvctl("T", out), 0) << out << events();
  // The first run has read its settings once it has started.
  ASSERT_TRUE(until([&] { return logged("On demand Active directory sync started for vault T") > started; }, 10000))
      << events();
  settings({{0, takeAway}});
  const auto secondAsked = std::chrono::system_clock::now();
  ASSERT_EQ(cvctl("T", out), 0) << out << events();
  std::printf(
      "the second run was asked for %.3f s after the first (in the same second of the clock: %s)\n",
      std::chrono::duration<double>(secondAsked - firstAsked).count(),
      std::chrono::floor<std::chrono::seconds>(firstAsked) == std::chrono::floor<std::chrono::seconds>(secondAsked)
          ? "yes"
          : "no");
  ASSERT_TRUE(until([&] { return logged("On demand Active directory sync ended for vault T") >= ended + 2; }, 60000))
      << events();
  EXPECT_EQ(members("Engineers"), "dlee,jdoe,mgarcia") << "both runs handled the group" << events();
  const std::vector<std::string> last = fields(state());
  ASSERT_EQ(last.size(), 4u) << state();
  EXPECT_EQ(state(), "0|" + last[1] + "|" + serverId(kA) + "|" + last[1]);
}

// A's vault allows Maria Garcia through its users list and the members of the directory
// group Engineers through its groups list (the vault's WinUsers lists).
class DirectorySyncAllowedUsers : public DirectorySyncWithDirectory {
 protected:
  bool prepareA(const std::string& root, std::string& error) override {
    if (!DirectorySyncWithDirectory::prepareA(root, error)) return false;
    const std::string vaultKey = std::string("HKLM\\") + kVaultsKey + "\\" + kVault;
    return addValues(root,
                     {
                         shellQuoted(vaultKey) + " /f /v UseDefaultUsers /t REG_DWORD /d 0",
                         shellQuoted(vaultKey + "\\WinUsers") + " /f /v UsersList /t REG_MULTI_SZ /d " +
                             shellQuoted("CORVANE\\mgarcia"),
                         shellQuoted(vaultKey + "\\WinUsers") + " /f /v GroupsList /t REG_MULTI_SZ /d " +
                             shellQuoted("CORVANE\\Engineers"),
                     },
                     error);
  }
  // `cvreg add` with each of `commands` (the key and the value's options) on a state root.
  static bool addValues(const std::string& root, const std::vector<std::string>& commands, std::string& error) {
    const std::string reg = shellQuoted(std::string(CV_BIN_DIR) + "/cvreg") + " --root " + shellQuoted(root) + " add ";
    for (const std::string& command : commands) {
      std::string out;
      if (plat::testing::run(reg + command + " 2>&1", &out) != 0) {
        error = "cvreg: " + out;
        return false;
      }
    }
    return true;
  }
  // The vault's users that may not log in (system permission "denied"), by name.
  std::string deniedUsers() {
    const std::string out =
        sql("SELECT string_agg(u.name, ',' ORDER BY u.name_key) FROM cv_agents u JOIN"
            " cv_agent_rights r ON r.agent_id = u.agent_id WHERE u.agent_kind = 1 AND"
            " u.deleted = 0 AND r.kind = 1 AND r.key1 = " +
            std::to_string(0x8000000) + ";");
    return out.substr(0, out.find('\n'));
  }
  std::string liveUsers() {
    const std::string out =
        sql("SELECT string_agg(name, ',' ORDER BY name_key) FROM cv_agents WHERE agent_kind = 1"
            " AND deleted = 0 AND user_type = 2;");
    return out.substr(0, out.find('\n'));
  }
};

// `cvctl sync` makes the users the vault's lists allow. A user then deleted in the
// directory stays while the vault's other server cannot tell which users it knows (B
// refuses A's log-in here), and the run says so; on a vault of A alone the next run
// denies that user, whether the users list named it or only its directory group let it
// in. While the directory cannot be reached, a run denies nobody.
TEST_F(DirectorySyncAllowedUsers, AUserDeletedInTheDirectoryIsDeniedAtTheNextRun) {
  settings({{0, std::to_string(0x040 | 0x080)}});
  std::string out;
  ASSERT_EQ(cvctl("T --run-number 31 --follow", out), 0) << out << events();
  ASSERT_EQ(liveUsers(), "asmith,dlee,mgarcia") << out << events();
  EXPECT_EQ(deniedUsers(), "") << out;

  const std::string base = plat::testing::TestDirectory::baseDn();
  auto remove = [&](const std::string& entry) {
    std::string changed;
    EXPECT_TRUE(directory_.modify("dn: " + entry + "," + base + "\nchangetype: delete\n", &changed)) << changed;
  };
  remove("cn=Dan Lee,ou=Sub,ou=People");
  ASSERT_EQ(cvctl("T --run-number 32 --follow", out), 0) << out << events();
  EXPECT_EQ(deniedUsers(), "") << out << events();
  EXPECT_NE(out.find(std::string("Server '") + kB +
                     "' of vault T could not tell which of the vault's users it knows (0x80040200); no user is "
                     "denied or deleted in this run"),
            std::string::npos)
      << out;

  // The vault becomes A's alone, as on a server of its own.
  std::string changed;
  ASSERT_EQ(plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvreg") + " --root " +
                                   shellQuoted(servers_[kA]->root()) + " add " +
                                   shellQuoted(std::string("HKLM\\") + kVaultsKey + "\\" + kVault) +
                                   " /f /v Replicate /t REG_DWORD /d 0 2>&1",
                               &changed),
            0)
      << changed;
  const struct {
    const char* what;
    const char* entry;   // the directory entry deleted before the run ("": none)
    const char* denied;  // the vault's denied users after the run
  } cases[] = {
      {"allowed through the groups list", "", "dlee"},
      {"allowed through the users list", "cn=Maria Garcia,ou=Staff", "dlee,mgarcia"},
  };
  int run = 33;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.entry) remove(c.entry);
    ASSERT_EQ(cvctl("T --run-number " + std::to_string(run++) + " --follow", out), 0) << out << events();
    EXPECT_EQ(deniedUsers(), c.denied) << out << events();
  }
  EXPECT_EQ(liveUsers(), "asmith,dlee,mgarcia");

  // The directory gone: nobody is denied, and the run says why.
  remove("cn=Alice Smith,ou=People");
  directory_.stop();
  cvctl("T --run-number " + std::to_string(run) + " --follow", out);
  EXPECT_EQ(deniedUsers(), "dlee,mgarcia") << out << events();
  EXPECT_NE(out.find("no user is denied or deleted in this run"), std::string::npos) << out;
}

// A's vault gets user lists of its own from `cvctl setup-users` (the server's Admin and
// log-in kinds, own users and system accounts, copied), which its users file carries.
class DirectorySyncUsersFile : public DirectorySyncAllowedUsers {
 protected:
  bool prepareA(const std::string& root, std::string& error) override {
    if (!DirectorySyncWithDirectory::prepareA(root, error)) return false;
    const std::string pw = dir_.path() + "/admin-pw";
    if (plat::writeFileAtomic(pw, "Adm1n-sync\n", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) !=
        0) {
      error = "cannot write " + pw;
      return false;
    }
    std::string out;
    if (plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvvault") + " --root " + shellQuoted(root) +
                               " admin-password --password-file " + shellQuoted(pw) + " 2>&1",
                           &out) != 0) {
      error = "cvvault: " + out;
      return false;
    }
    const std::string server = std::string("HKLM\\") + kServerKey;
    return addValues(
        root,
        {shellQuoted(server) + " /f /v DefaultConnectType /t REG_DWORD /d 14",
         shellQuoted(server + "\\WinUsers") + " /f /v UsersList /t REG_MULTI_SZ /d " + shellQuoted("CORVANE\\mgarcia"),
         shellQuoted(server + "\\WinUsers") + " /f /v GroupsList /t REG_MULTI_SZ /d " +
             shellQuoted("CORVANE\\Engineers"),
         // Level 16 lines in the event log: the replication thread's waits, the first of
         // which follows the sync of the server's start.
         shellQuoted(server) + " /f /v EventLogLevel /t REG_DWORD /d 16"},
        error);
  }
};

// The users-file sync around a run of the replicated vault (its own lists made by
// `cvctl setup-users`, which publishes them before it answers, also when A's start-up
// sync is long over): A's own user lists changed behind the server's back (cvreg, no
// settings-changed notice) are published by the sync before the run makes its users,
// and a change made while the run waits for the directory (stopped with SIGSTOP under
// it) by the sync after the run. The vault database's latest users file is the witness.
TEST_F(DirectorySyncUsersFile, ARunPublishesTheUsersFileBeforeAndAfterItself) {
  const auto latest = [&] {
    const std::string v = sql("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 4;");
    return v.empty() ? 0 : std::stoi(v);
  };
  const auto setUsersList = [&](const std::string& entries) {
    std::string error;
    ASSERT_TRUE(addValues(servers_[kA]->root(),
                          {shellQuoted(std::string("HKLM\\") + kVaultsKey + "\\" + kVault + "\\WinUsers") +
                           " /f /v UsersList /t REG_MULTI_SZ /d " + shellQuoted(entries)},
                          error))
        << error;
  };
  // A's start-up sync is over (the replication thread waits), so only the set-up itself
  // can publish its file.
  ASSERT_TRUE(
      until([&] { return logged("No scheduled replication.") + logged("Time to next replication ") > 0; }, 30000))
      << events();
  ASSERT_EQ(latest(), 0) << events();
  std::string setup;
  ASSERT_EQ(plat::testing::run("CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " +
                                   shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") + " --host " + kA + " --port " +
                                   std::to_string(servers_[kA]->port()) + " --user " + shellQuoted(currentAccount()) +
                                   " setup-users T 2>&1",
                               &setup),
            0)
      << setup << events();
  ASSERT_GT(latest(), 0) << "the set-up's users file" << events();
  const int first = latest();
  settings({{0, std::to_string(0x040)}});

  setUsersList("CORVANE\\mgarcia\\0CORVANE\\ezola");
  ASSERT_EQ(::kill(directory_.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{directory_.pid()};
  std::string out;
  ASSERT_EQ(cvctl("T --run-number 41", out), 0) << out << events();
  EXPECT_TRUE(until([&] { return latest() == first + 1; }, 30000))
      << "the sync before the run's users did not publish the change" << events();
  EXPECT_EQ(state().rfind(serverId(kA) + "|41|", 0), 0u) << "the run still runs: " << state();

  const int before = latest();
  setUsersList("CORVANE\\mgarcia\\0CORVANE\\ezola\\0CORVANE\\bjones");
  ::kill(directory_.pid(), SIGCONT);
  ASSERT_TRUE(until([&] { return state().rfind("0|41|", 0) == 0; }, 60000)) << state() << events();
  EXPECT_TRUE(until([&] { return latest() == before + 1; }, 10000))
      << "the sync after the run did not publish the change made meanwhile" << events();
  const std::string log = events();
  for (int v : {before, before + 1})
    EXPECT_NE(log.find("Published version " + std::to_string(v) + " of the users file of vault 'T'."),
              std::string::npos)
        << log;
}

// The vault is replicated, and its servers log in to each other with the service's own
// Kerberos ticket (a throwaway KDC, TestKdc.h): A's service holds a ticket of the
// principal cvsync-a, which B maps to its account cvsync-a on its CanAttachTo list; B
// names itself HOST/127.0.0.3 (its name in the vault database) and accepts tickets for it
// with its keytab (DomainUserSPN, KerberosKeytab). B's accounts are those of an
// nss_wrapper passwd file: its own, cvsync-a and mgarcia, whom B's vault allows.
class DirectorySyncWithKerberos : public DirectorySyncAllowedUsers {
 protected:
  static constexpr const char* kSyncAccount = "cvsync-a";

  void SetUp() override {
    ASSERT_TRUE(kdc_.start()) << kdc_.log();
    std::string out;
    ASSERT_TRUE(kdc_.addPrincipal(kSyncAccount, "Sync-krb-3", &out)) << out;
    ASSERT_TRUE(kdc_.addRandomKeyPrincipal(serviceOfB(), &out)) << out;
    keytabB_ = kdc_.folder() + "/b.keytab";
    ASSERT_TRUE(kdc_.keytab({serviceOfB()}, keytabB_, &out)) << out;
    cacheA_ = kdc_.folder() + "/a.ccache";
    const plat::testing::TestKdc::KinitResult k = kdc_.kinit(kSyncAccount, "Sync-krb-3", cacheA_);
    ASSERT_TRUE(k.ok) << k.output;
    const std::string accounts = dir_.path() + "/accounts-b";
    std::filesystem::create_directories(accounts);
    const group* own = ::getgrgid(::getgid());
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(plat::testing::writeNssWrapperFiles(
        accounts, {{currentAccount(), ::getuid(), ::getgid()}, {kSyncAccount, 54401, 54400}, {"mgarcia", 54402, 54400}},
        {{own->gr_name, ::getgid(), {}}, {"cvstaff", 54400, {}}}, accountsB_));
    DirectorySyncAllowedUsers::SetUp();
  }

  static std::string serviceOfB() { return std::string("HOST/") + kB; }

  void configure(const std::string& address, peertest::PeerSettings& s) override {
    s.environment.push_back("KRB5_CONFIG=" + kdc_.configFile());
    if (address == kA) {
      s.environment.push_back("KRB5CCNAME=FILE:" + cacheA_);
      return;
    }
    s.environment.push_back("KRB5RCACHEDIR=" + kdc_.folder());
    s.environment.insert(s.environment.end(), accountsB_.environment.begin(), accountsB_.environment.end());
    s.prepareRoot = [this](const std::string& root, std::string& error) {
      const std::string server = std::string("HKLM\\") + kServerKey;
      const std::string vaultKey = std::string("HKLM\\") + kVaultsKey + "\\" + kVault;
      return addValues(root,
                       {
                           shellQuoted(server) + " /f /v EnableKerberosSupport /t REG_DWORD /d 1",
                           shellQuoted(server) + " /f /v DomainUserSPN /t REG_SZ /d " + shellQuoted(serviceOfB()),
                           shellQuoted(server) + " /f /v KerberosKeytab /t REG_SZ /d " + shellQuoted(keytabB_),
                           shellQuoted(server + "\\CanAttachTo") + " /f /v UsersList /t REG_MULTI_SZ /d " +
                               shellQuoted(kSyncAccount),
                           shellQuoted(vaultKey) + " /f /v UseDefaultUsers /t REG_DWORD /d 0",
                           shellQuoted(vaultKey + "\\WinUsers") + " /f /v UsersList /t REG_MULTI_SZ /d mgarcia",
                       },
                       error);
    };
  }

  plat::testing::TestKdc kdc_;
  std::string keytabB_, cacheA_;
  plat::testing::NssWrapperFiles accountsB_;
};

// A user deleted in the directory is denied on the replicated vault once B, asked over a
// control connection that A's ticket logged in, answers that it does not know the user
// either; a user B still knows (its local account, allowed by B's vault) stays allowed,
// although the directory no longer has it. The KDC's log shows A's ticket for B's
// service, B's event log its log-in.
TEST_F(DirectorySyncWithKerberos, AUserIsDeniedOnlyWhenTheOtherServerDoesNotKnowItEither) {
  settings({{0, std::to_string(0x040 | 0x080)}});
  std::string out;
  ASSERT_EQ(cvctl("T --run-number 41 --follow", out), 0) << out << events();
  ASSERT_EQ(liveUsers(), "asmith,dlee,mgarcia") << out << events();
  ASSERT_EQ(deniedUsers(), "") << out;

  const struct {
    const char* what;
    const char* entry;   // the directory entry deleted before the run
    const char* denied;  // the vault's denied users after the run
  } cases[] = {
      {"a user no server knows", "cn=Dan Lee,ou=Sub,ou=People", "dlee"},
      {"a user B knows", "cn=Maria Garcia,ou=Staff", "dlee"},
  };
  int run = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed;
    ASSERT_TRUE(directory_.modify(
        std::string("dn: ") + c.entry + "," + plat::testing::TestDirectory::baseDn() + "\nchangetype: delete\n",
        &changed))
        << changed;
    ASSERT_EQ(cvctl("T --run-number " + std::to_string(run++) + " --follow", out), 0) << out << events();
    EXPECT_EQ(deniedUsers(), c.denied) << out << events() << events(kB);
    EXPECT_EQ(out.find("could not tell"), std::string::npos) << out;
  }
  EXPECT_EQ(liveUsers(), "asmith,dlee,mgarcia");

  // The realm's own account of the exchanges: A's principal got tickets for B's service.
  const std::string kdcLog = plat::testing::readWhole(kdc_.logFile());
  EXPECT_NE(kdcLog.find(std::string(kSyncAccount) + "@" + plat::testing::TestKdc::realm() + " for " + serviceOfB() +
                        "@" + plat::testing::TestKdc::realm()),
            std::string::npos)
      << kdcLog;
  const std::string logB = events(kB);
  // ... naming the account A's ticket maps to on B.
  EXPECT_NE(logB.find("Control connection log-in of 'cvsync-a (Kerberos ticket)' from "), std::string::npos) << logB;
  EXPECT_EQ(logB.find(" refused with "), std::string::npos) << logB;
}

// B's global catalog is a directory of its own (another site's domain controller, which
// has not yet seen a deletion): it still holds the group CORVANE\Lagging Group, which A's
// directory no longer has. A's domain is that of the realm it is joined to (CORVANE.TEST
// of its krb5.conf: CORVANE), so the domain rule of a replicated vault lets A delete a
// vanished group of its own domain once the other server does not know it either.
class DirectorySyncReplicatedGroups : public DirectorySyncWithKerberos {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directoryB_.start()) << directoryB_.log();
    std::string out;
    ASSERT_TRUE(directoryB_.populateStandard(&out)) << out;
    ASSERT_TRUE(directoryB_.addLdif("dn: cn=Lagging Group,ou=Groups," + plat::testing::TestDirectory::baseDn() +
                                        "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Lagging Group\n"
                                        "sAMAccountName: lagging group\nobjectCategory: group\nmember: cn=Alice "
                                        "Smith,ou=People," +
                                        plat::testing::TestDirectory::baseDn() + "\n",
                                    &out))
        << out;
    DirectorySyncWithKerberos::SetUp();
  }
  void configure(const std::string& address, peertest::PeerSettings& s) override {
    DirectorySyncWithKerberos::configure(address, s);
    if (address != kB) return;
    s.prepareRoot = [this, own = s.prepareRoot](const std::string& root, std::string& error) {
      return own(root, error) && useDirectory(root, directoryB_.uri(), error);
    };
  }
  // "directory name|deleted" of each of the vault's groups.
  std::string vaultGroups() {
    const std::string out =
        sql("SELECT string_agg(directory_name || '|' || deleted, ',' ORDER BY directory_name)"
            " FROM cv_agents WHERE agent_kind = 2;");
    return out.substr(0, out.find('\n'));
  }

  plat::testing::TestDirectory directoryB_;
};

// A run on A deletes the vault's directory groups that A's directory no longer has only
// when B, asked over a control connection that A's ticket logged in, does not know them
// either: a group no directory has goes, one B's directory still has stays; a group of
// another domain stays (a server of that domain may still serve it), and so does one A's
// directory has.
TEST_F(DirectorySyncReplicatedGroups, AVanishedGroupIsDeletedOnlyWhenTheOtherServerDoesNotKnowIt) {
  for (const char* group : {"CORVANE\\Engineers", "CORVANE\\Gone Group", "CORVANE\\Lagging Group", "OTHER\\Gone Other"})
    addDirectoryGroup(group);
  settings({{0, std::to_string(0x002)}, {7, "100"}});
  std::string out;
  ASSERT_EQ(cvctl("T --run-number 51 --follow", out), 0) << out << events();
  EXPECT_EQ(vaultGroups(), "CORVANE\\Engineers|0,CORVANE\\Gone Group|1,CORVANE\\Lagging Group|0,OTHER\\Gone Other|0")
      << out << events() << events(kB);
  EXPECT_EQ(out.find("could not tell"), std::string::npos) << out;
  // B was asked: its log names A's log-in.
  EXPECT_NE(events(kB).find("Control connection log-in of 'cvsync-a (Kerberos ticket)' from "), std::string::npos)
      << events(kB);
}

// A's vault lets in its own users and the system accounts that its lists allow
// (connect type 0x0D: own users, accounts and tickets; the lists: CORVANE\mgarcia and
// the directory group CORVANE\Engineers, so a password log-in of a directory account
// is served by the system accounts only when the lists are seen to allow it); the realm's
// principals asmith and mgarcia, whom no account database here knows, log in to A by
// password (checked by the realm's KDC, the ticket verified with A's service key) and by
// ticket (A accepts tickets for HOST/srv.corvane.test with that key).
class DirectorySyncDomainUsers : public DirectorySyncWithKerberos {
 protected:
  static constexpr const char* kRealmPassword = "Dom-krb-5";

  void SetUp() override {
    DirectorySyncWithKerberos::SetUp();
    if (HasFatalFailure()) return;
    std::string out;
    for (const char* user : {"asmith", "mgarcia"}) ASSERT_TRUE(kdc_.addPrincipal(user, kRealmPassword, &out)) << out;
    // The listings name the service "HOST/" and this computer's full name.
    const std::string listings = "HOST/" + plat::testing::outputOf("hostname -f 2>/dev/null | tr -d '\\n'");
    ASSERT_TRUE(kdc_.addRandomKeyPrincipal(listings, &out)) << out;
    ASSERT_TRUE(kdc_.keytab({listings}, kdc_.serviceKeytab(), &out)) << out;
  }
  void configure(const std::string& address, peertest::PeerSettings& s) override {
    DirectorySyncWithKerberos::configure(address, s);
    if (address == kA) s.environment.push_back("KRB5RCACHEDIR=" + kdc_.folder());
  }
  bool prepareA(const std::string& root, std::string& error) override {
    if (!DirectorySyncWithKerberos::prepareA(root, error)) return false;
    const std::string server = std::string("HKLM\\") + kServerKey;
    const std::string vaultKey = std::string("HKLM\\") + kVaultsKey + "\\" + kVault;
    return addValues(
        root,
        {
            shellQuoted(vaultKey) + " /f /v ConnectType /t REG_DWORD /d 13",
            shellQuoted(server) + " /f /v EnableKerberosSupport /t REG_DWORD /d 1",
            shellQuoted(server) + " /f /v DomainUserSPN /t REG_SZ /d " +
                shellQuoted("HOST/" + plat::testing::TestKdc::serviceHost()),
            shellQuoted(server) + " /f /v KerberosKeytab /t REG_SZ /d " + shellQuoted(kdc_.serviceKeytab()),
        },
        error);
  }
  // The user's picture fields: "name|file id|only the picture changed".
  std::string picture(const std::string& user) {
    const std::string out =
        sql("SELECT picture_name || '|' || picture_file_id || '|' || only_picture FROM cv_agents"
            " WHERE agent_kind = 1 AND deleted = 0 AND name = '" +
            user + "';");
    return out.substr(0, out.find('\n'));
  }
  // The file of the picture system file `fileId` in A's archive ("Images/<id in hex>").
  std::string pictureFile(const std::string& fileId) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "%08x", static_cast<unsigned>(std::stoul(fileId)));
    std::string out;
    plat::testing::run("find " + shellQuoted(servers_[kA]->root()) + " -type f -path " +
                           shellQuoted(std::string("*/Images/") + folder + "/*") + " | head -1",
                       &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void setPhoto(const std::string& file) {
    std::string out;
    ASSERT_TRUE(directory_.modify("dn: cn=Alice Smith,ou=People," + plat::testing::TestDirectory::baseDn() +
                                      "\nchangetype: modify\nreplace: jpegPhoto\njpegPhoto:< file://" + file + "\n",
                                  &out))
        << out;
  }
  cvclient::ClientOptions clientOptions() {
    cvclient::ClientOptions o;
    o.host = kA;
    o.port = servers_[kA]->port();
    o.timeoutSeconds = 30;
    return o;
  }
};

// The whole road of a directory user without a local account: `cvctl sync` on A makes
// asmith (a member of the allowed directory group) a vault user with its card and its
// directory picture, a PNG that pngcheck accepts whose pixels are djpeg's of the JPEG; a
// changed picture is kept anew at the next run, the user recorded as one whose picture
// alone changed. asmith then logs in to the vault by password, as CORVANE\asmith and as
// asmith@CORVANE.TEST, and by ticket; a wrong password is refused; 252 lists its
// directory group.
TEST_F(DirectorySyncDomainUsers, ARunMakesADirectoryUserWhoThenLogsIn) {
  for (const char* user : {"asmith", "mgarcia"})
    ASSERT_EQ(::getpwnam(user), nullptr) << user << " has an account here; the case needs one without";
  const std::string first = dir_.path() + "/first.jpg", second = dir_.path() + "/second.jpg";
  std::string out;
  ASSERT_TRUE(picturetest::writeTestJpeg(first, 40, 30, out)) << out;
  ASSERT_TRUE(picturetest::writeTestJpeg(second, 24, 36, out, 60)) << out;
  setPhoto(first);

  settings({{0, std::to_string(0x040 | 0x100)}});
  ASSERT_EQ(cvctl("T --run-number 61 --follow", out), 0) << out << events();
  ASSERT_EQ(liveUsers(), "asmith,dlee,mgarcia") << out << events();
  EXPECT_NE(("," + mailOf("asmith") + ",").find(",alice.smith@corvane.test,"), std::string::npos) << mailOf("asmith");
  const std::string name = "user_asmith@corvane.test.png";
  std::vector<std::string> row = fields(picture("asmith"));
  ASSERT_EQ(row.size(), 3u) << picture("asmith") << events();
  EXPECT_NE(row[0].find(name), std::string::npos) << row[0];
  EXPECT_EQ(row[2], "0");
  std::string png = pictureFile(row[1]);
  ASSERT_FALSE(png.empty()) << row[1];
  EXPECT_EQ(plat::testing::run("pngcheck " + shellQuoted(png), &out), 0) << out;
  EXPECT_EQ(picturetest::pixelDifference(png, first), "0");

  setPhoto(second);
  ASSERT_EQ(cvctl("T --run-number 62 --follow", out), 0) << out << events();
  const std::vector<std::string> after = fields(picture("asmith"));
  ASSERT_EQ(after.size(), 3u) << picture("asmith");
  EXPECT_NE(after[1], row[1]);
  EXPECT_EQ(after[2], "1");
  png = pictureFile(after[1]);
  ASSERT_FALSE(png.empty()) << after[1];
  EXPECT_EQ(plat::testing::run("pngcheck " + shellQuoted(png), &out), 0) << out;
  EXPECT_EQ(picturetest::pixelDifference(png, second), "0");

  // The log-ins, this program being the client.
  plat::testing::EnvironmentOverride environment;
  const std::string cache = kdc_.folder() + "/asmith.ccache";
  environment.set({"KRB5_CONFIG=" + kdc_.configFile(), "KRB5CCNAME=FILE:" + cache});
  const struct {
    std::string user, password;
    HRESULT expected;
  } passwords[] = {
      {"CORVANE\\asmith", kRealmPassword, S_OK},
      {"asmith@" + plat::testing::TestKdc::realm(), kRealmPassword, S_OK},
      {"CORVANE\\mgarcia", kRealmPassword, S_OK},
      {"CORVANE\\asmith", "wrong-pw", E_KESH_LOGIN_FAILED},
  };
  for (const auto& c : passwords) {
    cvclient::LoginClient client(clientOptions());
    EXPECT_EQ(client.SimpleConnect(kVault, c.user, c.password, false), c.expected) << c.user << " " << events();
    if (c.expected == S_OK) {
      EXPECT_EQ(client.last().record.mzGetDomain(), "tsync_user") << c.user;
    }
  }
  const plat::testing::TestKdc::KinitResult k = kdc_.kinit("asmith", kRealmPassword, cache);
  ASSERT_TRUE(k.ok) << k.output;
  cvclient::LoginClient client(clientOptions());
  EXPECT_EQ(client.SinglePointConnect(kVault, "asmith", "Kerberos", true), S_OK) << events();
  EXPECT_EQ(client.last().record.mzGetDomain(), "tsync_user");

  // 252: asmith's directory groups, for asmith's own ticket.
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, "asmith");
  cvclient::LoginClient listing(clientOptions());
  listing.WindowsListing(Op_GetUserGroups, kVault, request, {"CORVANE\\asmith"}, "Kerberos");
  EXPECT_EQ(listing.last().listingStatus, S_OK) << events();
  EXPECT_TRUE(plat::iequals(listing.last().answer, "CORVANE\\Engineers\n")) << listing.last().answer;
  EXPECT_EQ(listing.last().record.mzGetDomain(), "tsync_user");
}

}  // namespace
