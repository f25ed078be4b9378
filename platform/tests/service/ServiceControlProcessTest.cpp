// The pid-file back end of the service control against real processes: a stand-in
// service program (cvservicestub) that claims its pid file as the service program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
