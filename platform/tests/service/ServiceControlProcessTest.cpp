// The pid-file back end of the service control against real processes: a stand-in
// service program (cvservicestub) that claims its pid file as the service program does.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceControl.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceControlProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record = root.path() + "/calls.txt";
    ::setenv("CVSTUB_RECORD", record.c_str(), 1);
    ::unsetenv("CVSTUB_NAME");
    service = {"CvStubService", "cvstub.service", plat::testing::binPath(CV_SERVICE_STUB_NAME)};
    control = plat::openServiceControl(service, plat::ServiceBackEnd::PidFile);
    pidFile = plat::servicePidFilePath(service.name);
  }
  void TearDown() override {
    // Whatever still runs of ours ends here.
    if (pid_t pid = plat::lockedPid(pidFile);
        pid > 0 && plat::processRunsProgram(pid, plat::testing::binPath(CV_SERVICE_STUB_NAME)))
      ::kill(pid, SIGKILL);
    ::unsetenv("CVSTUB_RECORD");
  }

  DWORD State() {
    DWORD state = 0;
    EXPECT_EQ(control->queryState(state), ERROR_SUCCESS);
    return state;
  }
  bool Recorded(const std::string& line) {
    for (const auto& l : readLines(record))
      if (l == line) return true;
    return false;
  }
  bool StartAndWait() {
    return control->start() == ERROR_SUCCESS && waitUntil([&] { return State() == SERVICE_RUNNING; }) &&
           waitUntil([&] { return Recorded("started"); });
  }
  // Runs the stub as a child of this process and returns its exit status.
  int RunStubHere() {
    plat::testing::Child stub;
    if (!stub.Start(plat::testing::binPath(CV_SERVICE_STUB_NAME), {}, {"CORVANE_ROOT=" + root.path()},
                    root.path() + "/stub.out", root.path() + "/stub.err"))
      return -1;
    return stub.Wait(30000);
  }

  plat::testing::TempStateRoot root;
  std::string record, pidFile;
  plat::ServiceIdentity service;
  std::unique_ptr<plat::ServiceControl> control;
};

}  // namespace

TEST_F(ServiceControlProcessTest, StartQueryControlAndStop) {
  EXPECT_EQ(State(), SERVICE_STOPPED);
  ASSERT_TRUE(StartAndWait()) << readText(record);
  const pid_t pid = plat::lockedPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  EXPECT_EQ(readText(pidFile), std::to_string(pid) + "\n");
  EXPECT_TRUE(plat::processRunsProgram(pid, plat::testing::binPath(CV_SERVICE_STUB_NAME)));
  EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own, not the caller's

  EXPECT_EQ(control->start(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(control->control(SERVICE_CONTROL_INTERROGATE), ERROR_SUCCESS);
  EXPECT_EQ(control->control(SERVICE_CONTROL_SETTINGS_CHANGED), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return Recorded("settings"); }));
  EXPECT_EQ(State(), SERVICE_RUNNING);

  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return State() == SERVICE_STOPPED; }));
  EXPECT_TRUE(waitUntil([&] { return Recorded("stopped"); }));
  EXPECT_FALSE(fs::exists(pidFile));  // the service removed its own file
  EXPECT_EQ(control->stop(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(control->control(SERVICE_CONTROL_SETTINGS_CHANGED), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceControlProcessTest, ASecondInstanceIsRefusedAndLeavesTheFirstOnesFileAlone) {
  ASSERT_TRUE(StartAndWait());
  const pid_t pid = plat::lockedPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RunStubHere(), 3);
  EXPECT_TRUE(Recorded("refused " + std::to_string(pid)));
  EXPECT_EQ(readText(pidFile), std::to_string(pid) + "\n");
  EXPECT_EQ(plat::lockedPid(pidFile), pid);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return State() == SERVICE_STOPPED; }));
}

TEST_F(ServiceControlProcessTest, OnlyAProcessOfTheServiceProgramIsSignalled) {
  ASSERT_TRUE(StartAndWait());
  const pid_t pid = plat::lockedPid(pidFile);
  ASSERT_GT(pid, 0);
  // The same pid file, but the control is for another program.
  plat::ServiceIdentity other = service;
  other.program = "/bin/sleep";
  auto otherControl = plat::openServiceControl(other, plat::ServiceBackEnd::PidFile);
  DWORD state = 0;
  EXPECT_EQ(otherControl->queryState(state), ERROR_SUCCESS);
  EXPECT_EQ(state, SERVICE_STOPPED);
  EXPECT_EQ(otherControl->stop(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(otherControl->control(SERVICE_CONTROL_SETTINGS_CHANGED), ERROR_SERVICE_NOT_ACTIVE);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Recorded("stopped"));
  EXPECT_FALSE(Recorded("settings"));
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return State() == SERVICE_STOPPED; }));
}

TEST_F(ServiceControlProcessTest, AServiceThatDiedLeavesAFileThatIsTakenOver) {
  ASSERT_TRUE(StartAndWait());
  const pid_t pid = plat::lockedPid(pidFile);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return State() == SERVICE_STOPPED; }));
  EXPECT_EQ(readText(pidFile), std::to_string(pid) + "\n");  // left behind
  EXPECT_EQ(control->stop(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(control->start() == ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] {
    const pid_t now = plat::lockedPid(pidFile);
    return now > 0 && now != pid;
  }));
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return State() == SERVICE_STOPPED; }));
}

TEST_F(ServiceControlProcessTest, AStartOfAMissingProgramIsReported) {
  plat::ServiceIdentity missing = service;
  missing.program = root.path() + "/no-such-program";
  auto missingControl = plat::openServiceControl(missing, plat::ServiceBackEnd::PidFile);
  EXPECT_EQ(missingControl->start(), ERROR_FILE_NOT_FOUND);
}

// An installed server runs as its own account: a user of another account sees no
// program of the service's process (/proc/PID/exe), only the lock on the pid file. The
// service stub runs as one account, the query as another (setpriv, as the superuser).
TEST_F(ServiceControlProcessTest, AServiceOfAnotherAccountIsSeenRunningByItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: setpriv cannot run the two accounts";
  constexpr int kServiceUid = 41931, kAdminUid = 41932;
  ASSERT_EQ(::chown(root.path().c_str(), kServiceUid, kServiceUid), 0);
  ::chmod(root.path().c_str(), 0750);
  plat::testing::Child stub;
  ASSERT_TRUE(stub.Start("/usr/bin/setpriv",
                         {"--reuid=" + std::to_string(kServiceUid), "--regid=" + std::to_string(kServiceUid),
                          "--clear-groups", plat::testing::binPath(CV_SERVICE_STUB_NAME)},
                         {"CORVANE_ROOT=" + root.path(), "CVSTUB_RECORD=" + root.path() + "/calls.txt"},
                         root.path() + "/stub.out", root.path() + "/stub.err"));
  ASSERT_TRUE(waitUntil([&] { return Recorded("started"); })) << readText(root.path() + "/stub.err");
  // The query runs as an administrator in the state root's group.
  plat::testing::Child query;
  ASSERT_TRUE(
      query.Start("/usr/bin/setpriv",
                  {"--reuid=" + std::to_string(kAdminUid), "--regid=" + std::to_string(kAdminUid),
                   "--groups=" + std::to_string(kServiceUid), plat::testing::binPath(CV_SERVICE_STUB_NAME), "--query"},
                  {"CORVANE_ROOT=" + root.path()}, root.path() + "/query.out", root.path() + "/query.err"));
  EXPECT_EQ(query.Wait(30000), 0) << readText(root.path() + "/query.out") << readText(root.path() + "/query.err");
  EXPECT_EQ(readText(root.path() + "/query.out"), "running\n");
  ::kill(plat::lockedPid(pidFile), SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return Recorded("stopped"); }));
  stub.Wait(30000);
}

namespace {

// An account with a supplementary group of its own in the group database (and the
// group), for a start that must give the service the account's groups; none: empty.
std::pair<std::string, gid_t> accountWithASupplementaryGroup() {
  std::pair<std::string, gid_t> found{"", 0};
  ::setgrent();
  while (const group* g = ::getgrent()) {
    for (char** m = g->gr_mem; m && *m && found.first.empty(); ++m) {
      const passwd* pw = ::getpwnam(*m);
      if (pw && pw->pw_uid != 0 && pw->pw_gid != g->gr_gid) found = {*m, g->gr_gid};
    }
    if (!found.first.empty()) break;
  }
  ::endgrent();
  return found;
}

}  // namespace

// Without a service manager, a start by the superuser on a state root that the service
// account owns gives the service what its unit would: that account, its own groups (the
// group database's), the unit's groups beyond them, the unit's mask and open-files limit.
// The stand-in service reports what it got.
TEST_F(ServiceControlProcessTest, AStartWithoutTheServiceManagerGivesWhatTheUnitGives) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: a start cannot take another account's identity";
  const auto [account, supplementary] = accountWithASupplementaryGroup();
  if (account.empty()) GTEST_SKIP() << "no account of the group database has a supplementary group";
  const group* unitGroup = ::getgrnam("shadow");
  if (!unitGroup) GTEST_SKIP() << "no group shadow here";
  const gid_t unitGid = unitGroup->gr_gid;
  const passwd* pw = ::getpwnam(account.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_EQ(::chown(root.path().c_str(), uid, gid), 0);
  ::chmod(root.path().c_str(), 0750);
  service.unitGroups = {"shadow", "no-such-group-here"};
  service.unitMask = 027;
  service.unitOpenFiles = 4000;
  control = plat::openServiceControl(service, plat::ServiceBackEnd::PidFile);
  ASSERT_EQ(control->start(), ERROR_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return Recorded("started"); })) << readText(record);
  std::string identity;
  for (const std::string& line : readLines(record))
    if (line.rfind("identity ", 0) == 0) identity = line;
  EXPECT_NE(identity.find("uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) + " "), std::string::npos)
      << identity;
  const size_t at = identity.find("groups=");
  ASSERT_NE(at, std::string::npos) << identity;
  std::string list = identity.substr(at + 7, identity.find(' ', at) - at - 7);
  std::vector<std::string> groups;
  std::stringstream in(list);
  for (std::string g; std::getline(in, g, ',');) groups.push_back(g);
  auto has = [&](gid_t g) { return std::find(groups.begin(), groups.end(), std::to_string(g)) != groups.end(); };
  EXPECT_TRUE(has(supplementary)) << account << ": " << identity;  // the account's own
  EXPECT_TRUE(has(unitGid)) << identity;                           // the unit's
  EXPECT_FALSE(has(0)) << identity;                                // nothing of the caller's
  EXPECT_NE(identity.find(" umask=0027 nofile=4000"), std::string::npos) << identity;
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return Recorded("stopped"); }));
}

// An account that may not add groups, lacking the unit's, starts the service as itself
// with the groups it has (the service says what it lacks); it gains none.
TEST_F(ServiceControlProcessTest, AStartByAnAccountWithoutTheUnitsGroupsKeepsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the test cannot become an account without the group";
  const group* unitGroup = ::getgrnam("shadow");
  if (!unitGroup) GTEST_SKIP() << "no group shadow here";
  const gid_t unitGid = unitGroup->gr_gid;
  service.unitGroups = {"shadow"};
  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    const LONG rc = plat::openServiceControl(service, plat::ServiceBackEnd::PidFile)->start();
    ::_exit(rc == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(waitUntil([&] { return Recorded("started"); })) << readText(record);
  std::string identity;
  for (const std::string& line : readLines(record))
    if (line.rfind("identity ", 0) == 0) identity = line;
  EXPECT_NE(identity.find("uid=65534 "), std::string::npos) << identity;
  EXPECT_EQ(identity.find("groups=" + std::to_string(unitGid)), std::string::npos) << identity;
  EXPECT_EQ(identity.find("," + std::to_string(unitGid)), std::string::npos) << identity;
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return Recorded("stopped"); }));
}

namespace {

// Writes an executable shell script at `path`.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

// The unit's step before each start runs before the program without a service manager
// too, with the program's environment (the state root it starts on).
TEST_F(ServiceControlProcessTest, APreparationStepRunsBeforeTheProgram) {
  service.preparation = root.path() + "/prepare.sh";
  writeScript(service.preparation, "echo \"prepared $CORVANE_ROOT\" >>\"$CVSTUB_RECORD\"\n");
  control = plat::openServiceControl(service, plat::ServiceBackEnd::PidFile);
  ASSERT_TRUE(StartAndWait()) << readText(record) << control->problem();
  const std::vector<std::string> lines = readLines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "prepared " + root.path()) << readText(record);
  EXPECT_EQ(control->problem(), "");
  EXPECT_EQ(control->stop(), ERROR_SUCCESS);
  EXPECT_TRUE(waitUntil([&] { return Recorded("stopped"); }));
}

// A step that fails (or cannot be run) fails the start with its message; the program is
// not run.
TEST_F(ServiceControlProcessTest, AFailingPreparationStepFailsTheStartWithItsMessage) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no such step
    LONG rc;
    const char* said;
  };
  const Case cases[] = {
      {"status", "echo 'the settings cannot be read' >&2\nexit 3\n", ERROR_SERVICE_SPECIFIC_ERROR,
       " ended with status 3: the settings cannot be read"},
      {"signal", "kill -9 $$\n", ERROR_SERVICE_SPECIFIC_ERROR, " ended by signal 9"},
      {"missing", nullptr, ERROR_FILE_NOT_FOUND, " could not be run: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.preparation = root.path() + "/prepare-" + c.name + ".sh";
    if (c.body) writeScript(service.preparation, c.body);
    control = plat::openServiceControl(service, plat::ServiceBackEnd::PidFile);
    EXPECT_EQ(control->start(), c.rc);
    EXPECT_EQ(control->problem().rfind(service.preparation + c.said, 0), 0u) << control->problem();
    EXPECT_EQ(State(), SERVICE_STOPPED);
  }
  EXPECT_FALSE(Recorded("started")) << readText(record);
}

// The server's identity names the installed step beside the service program, where the
// layout has one (a build folder has none).
TEST(ServerServiceIdentity, NamesThePreparationStepBesideTheProgram) {
  plat::testing::TempStateRoot folder;
  const std::string program = folder.path() + "/CorvaneService";
  EXPECT_EQ(plat::serverServiceIdentity(program).preparation, "");
  writeScript(folder.path() + "/" + plat::kServicePreparationName, "exit 0\n");
  EXPECT_EQ(plat::serverServiceIdentity(program).preparation, folder.path() + "/corvane-prepare");
}
