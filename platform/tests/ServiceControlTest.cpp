// The pid file the running service holds and the choice of the service control's back
// end, in this process. The back ends against real processes are in
// tests/service/ServiceControlProcessTest.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Errors.h"
#include "platform/ServiceControl.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

const std::string kSelf = std::to_string(::getpid()) + "\n";

// Restores the environment variable and the forced back end.
class BackEndChoice {
 public:
  BackEndChoice() {
    const char* env = std::getenv("CORVANE_SERVICE_BACKEND");
    if (env) saved_ = env, had_ = true;
  }
  ~BackEndChoice() {
    plat::forceServiceBackEnd(plat::ServiceBackEnd::Automatic);
    if (had_)
      ::setenv("CORVANE_SERVICE_BACKEND", saved_.c_str(), 1);
    else
      ::unsetenv("CORVANE_SERVICE_BACKEND");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace

TEST(PidFileTest, AClaimWritesThisProcessAndTheReleaseRemovesTheFile) {
  plat::testing::TempStateRoot root;
  const std::string path = plat::servicePidFilePath("CvTestService");
  EXPECT_EQ(path, root.path() + "/CvTestService.pid");
  EXPECT_EQ(plat::lockedPid(path), 0);

  plat::PidFile file;
  ASSERT_EQ(file.claim(path), ERROR_SUCCESS);
  EXPECT_TRUE(file.held());
  EXPECT_EQ(file.holder(), ::getpid());
  EXPECT_EQ(readText(path), kSelf);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the state root's: not for other accounts
  EXPECT_EQ(plat::lockedPid(path), ::getpid());

  file.release();
  EXPECT_FALSE(file.held());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(plat::lockedPid(path), 0);
}

TEST(PidFileTest, ASecondClaimIsRefusedAndLeavesTheFileAlone) {
  plat::testing::TempStateRoot root;
  const std::string path = plat::servicePidFilePath("CvTestService");
  plat::PidFile first;
  ASSERT_EQ(first.claim(path), ERROR_SUCCESS);
  {
    // The lock belongs to the open file, so a second claim in the same process is refused
    // like one from another process.
    plat::PidFile second;
    EXPECT_EQ(second.claim(path), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.holder(), ::getpid());
  }  // the refused one's end removes nothing
  EXPECT_EQ(readText(path), kSelf);
  EXPECT_EQ(plat::lockedPid(path), ::getpid());
}

TEST(PidFileTest, AFileLeftBehindIsTakenOver) {
  plat::testing::TempStateRoot root;
  const std::string path = plat::servicePidFilePath("CvTestService");
  // A crash leaves the file but no lock; the pid it names may be any process, this one too.
  writeText(path, "1\n");
  EXPECT_EQ(plat::lockedPid(path), 0);
  writeText(path, kSelf);
  EXPECT_EQ(plat::lockedPid(path), 0);
  writeText(path, "garbage that is no pid at all and longer than any pid file");
  plat::PidFile file;
  ASSERT_EQ(file.claim(path), ERROR_SUCCESS);
  EXPECT_EQ(readText(path), kSelf);
}

TEST(PidFileTest, TheReleaseLeavesAFileThatIsNoLongerItsOwn) {
  plat::testing::TempStateRoot root;
  const std::string path = plat::servicePidFilePath("CvTestService");
  plat::PidFile file;
  ASSERT_EQ(file.claim(path), ERROR_SUCCESS);
  // Someone put another file in its place.
  writeText(path + ".new", "4242\n");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  file.release();
  EXPECT_EQ(readText(path), "4242\n");
}

TEST(PidFileTest, AClaimFailsWhereNoFileCanBeMade) {
  plat::testing::TempStateRoot root;
  plat::PidFile file;
  EXPECT_EQ(file.claim(root.path() + "/missing/folder/CvTestService.pid"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(file.held());
}

TEST(PidFileTest, ProcessRunsProgramComparesTheExecutable) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string self(buf, static_cast<size_t>(n));
  EXPECT_TRUE(plat::processRunsProgram(::getpid(), self));
  EXPECT_FALSE(plat::processRunsProgram(::getpid(), "/bin/true"));
  EXPECT_FALSE(plat::processRunsProgram(::getpid(), ""));
  EXPECT_FALSE(plat::processRunsProgram(0, self));
}

TEST(ServiceBackEndTest, TheHookForcesEitherBackEnd) {
  BackEndChoice restore;
  plat::testing::TempStateRoot root;
  const plat::ServiceIdentity service{"CvTestService", "cvtest.service", "/bin/true"};
  plat::forceServiceBackEnd(plat::ServiceBackEnd::Systemd);
  EXPECT_EQ(plat::serviceBackEnd(), plat::ServiceBackEnd::Systemd);
  EXPECT_EQ(plat::openServiceControl(service)->backEnd(), plat::ServiceBackEnd::Systemd);
  plat::forceServiceBackEnd(plat::ServiceBackEnd::PidFile);
  EXPECT_EQ(plat::serviceBackEnd(), plat::ServiceBackEnd::PidFile);
  EXPECT_EQ(plat::openServiceControl(service)->backEnd(), plat::ServiceBackEnd::PidFile);
  // An explicit choice goes before the forced one.
  EXPECT_EQ(plat::openServiceControl(service, plat::ServiceBackEnd::Systemd)->backEnd(), plat::ServiceBackEnd::Systemd);
}

TEST(ServiceBackEndTest, TheEnvironmentChoosesWhenNothingIsForced) {
  BackEndChoice restore;
  plat::forceServiceBackEnd(plat::ServiceBackEnd::Automatic);
  ::setenv("CORVANE_SERVICE_BACKEND", "systemd", 1);
  EXPECT_EQ(plat::serviceBackEnd(), plat::ServiceBackEnd::Systemd);
  ::setenv("CORVANE_SERVICE_BACKEND", "pidfile", 1);
  EXPECT_EQ(plat::serviceBackEnd(), plat::ServiceBackEnd::PidFile);
  // The forced one goes before the environment.
  plat::forceServiceBackEnd(plat::ServiceBackEnd::Systemd);
  EXPECT_EQ(plat::serviceBackEnd(), plat::ServiceBackEnd::Systemd);
}

TEST(ServiceBackEndTest, WithoutAChoiceSystemdIsUsedWhenItIsTheRunningInit) {
  BackEndChoice restore;
  plat::forceServiceBackEnd(plat::ServiceBackEnd::Automatic);
  ::unsetenv("CORVANE_SERVICE_BACKEND");
  // systemd's own test for a running systemd: the folder /run/systemd/system exists.
  struct stat st {};
  const bool booted = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  EXPECT_EQ(plat::serviceBackEnd(), booted ? plat::ServiceBackEnd::Systemd : plat::ServiceBackEnd::PidFile);
}

TEST(ServiceBackEndTest, TheSystemdBackEndReportsAnUnreachableBus) {
  plat::testing::TempStateRoot root;
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path() + "/no-bus").c_str(), 1);
  {
    auto control =
        plat::openServiceControl({"CvTestService", "cvtest.service", "/bin/true"}, plat::ServiceBackEnd::Systemd);
    DWORD state = 0;
    EXPECT_NE(control->queryState(state), ERROR_SUCCESS);
    EXPECT_NE(control->start(), ERROR_SUCCESS);
    EXPECT_NE(control->stop(), ERROR_SUCCESS);
    EXPECT_NE(control->control(SERVICE_CONTROL_SETTINGS_CHANGED), ERROR_SUCCESS);
    EXPECT_NE(control->reloadUnits(), ERROR_SUCCESS);
    // A control the service does not know is refused before the bus is asked.
    EXPECT_EQ(control->control(SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  }
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ServiceBackEndTest, ThePidFileBackEndSeesNoServiceWithoutAHolder) {
  plat::testing::TempStateRoot root;
  auto control =
      plat::openServiceControl({"CvTestService", "cvtest.service", "/bin/true"}, plat::ServiceBackEnd::PidFile);
  // A pid file left behind that names a live process (this one) is no running service.
  writeText(plat::servicePidFilePath("CvTestService"), kSelf);
  DWORD state = 0;
  EXPECT_EQ(control->queryState(state), ERROR_SUCCESS);
  EXPECT_EQ(state, SERVICE_STOPPED);
  EXPECT_EQ(control->stop(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(control->control(SERVICE_CONTROL_SETTINGS_CHANGED), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(control->control(SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(control->reloadUnits(), ERROR_SUCCESS);
  std::string cause;
  EXPECT_TRUE(plat::systemMessage(HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE), cause));
  EXPECT_EQ(cause, "The service has not been started.");
}
