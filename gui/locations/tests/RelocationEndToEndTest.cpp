// The relocation as an administrator runs it, on a running server: a state root made as
// ./scripts/run.sh makes one (first-run settings, components registered, the vault Demo),
// the service program running, versions stored with the project's file client; then the
// relocation presenter moves Demo's archive to another folder (stopping the service with
// the administrator's consent and starting it again), and the file client reads every
// earlier version back from the new place.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IZLControl.h"
#include "RegistryKeys.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/Relocation.h"
#include "platform/Com.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::shellQuoted;

// Runs a whole relocation with real processes: a temporary state root is set up, the server is
// started, and documents are stored and read through the command-line client. The presenter then
// moves the archive while the test answers its question, and the client reads the documents again.
// The test process, the tools and the server share one state root, and the client uses the port
// written there before the server starts. The event log tells when the server is ready: one
// listening entry after SetUp, two after the relocation has started it again.
const std::string kBin = CV_BIN_DIR;

// Polls every 20 ms until the condition holds or the time is up. The condition is tested before
// the clock, so it runs at least once even with a timeout of 0, and the steady clock keeps a
// change of the system time from cutting the wait short.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Counts the log entries whose first string contains the text. Entries without strings are passed
// over, and an empty log gives 0, so a caller can poll this while the server is still starting.
size_t loggedCount(const std::string& text) {
  std::vector<plat::EventLogEntry> entries;
  plat::eventLogRead("VelloranCorvaneLog", entries);
  size_t n = 0;
  for (const auto& e : entries)
    if (!e.strings.empty() && e.strings[0].find(text) != std::string::npos) ++n;
  return n;
}

class RelocationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    std::string error;
    ASSERT_EQ(plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error), ERROR_SUCCESS)
        << error;
    // The port goes into the registry before any program starts: the server takes it from there,
    // while cvfile gets the same number on its command line.
    port_ = plat::testing::freePort();
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", port_), ERROR_SUCCESS);
    plat::resetRegistryForTests();
    const std::string rootArg = " --root " + shellQuoted(root_->path());
    ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr" + rootArg + " " + kBin + "/libCorvaneModule.so " + kBin +
                                 "/libZLControlService.so >/dev/null"),
              0);
    std::string out;
    // The root "Vaults" is registered in the same call, so "<local>\Vaults\Demo" means the folder
    // vaults/Demo below the state root. The old archive folders are looked for there after the
    // move.
    ASSERT_EQ(plat::testing::run(kBin + "/cvvault" + rootArg + " install --description 'Demo vault' --register-root " +
                                     shellQuoted("Vaults=" + root_->path() + "/vaults") + " " +
                                     shellQuoted("<local>\\Vaults\\Demo") + " 2>&1",
                                 &out),
              0)
        << out;
    plat::resetRegistryForTests();
    // The service control of the configuration program: the pid file, the program beside
    // the test, this state root.
    ::setenv("CORVANE_ROOT", root_->path().c_str(), 1);
    ::setenv("CORVANE_SERVICE_BACKEND", "pidfile", 1);
    ::setenv("CORVANE_SERVICE_PROGRAM", (kBin + "/CorvaneService").c_str(), 1);
    ::setenv("NOTIFY_SOCKET", "", 1);
    // The first server gets its environment here. The variables set above serve the service
    // control in this process, which must find this same server and later start the program again.
    ASSERT_TRUE(server_.Start(kBin + "/CorvaneService", {"-Service"},
                              {"CORVANE_ROOT=" + root_->path(), "NOTIFY_SOCKET="}, dir_.file("server.out"),
                              dir_.file("server.err")));
    // Waiting for the log entry keeps the client from connecting too early; on a timeout the
    // server's own error output is shown.
    ASSERT_TRUE(waitUntil([&] { return loggedCount("Started listening on") == 1; }))
        << plat::testing::readWhole(dir_.file("server.err"));
  }
  // Two servers may have to be stopped: the child from SetUp, and the one started by the
  // relocation, which is not a child of this test and is found through its pid file. The program
  // is compared before the signal, so a pid that now belongs to another program is left alone.
  void TearDown() override {
    server_.Signal(SIGTERM);
    server_.Wait(10000);
    // The server the relocation started again runs in a session of its own.
    if (pid_t pid = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
        pid > 0 && plat::processRunsProgram(pid, kBin + "/CorvaneService")) {
      ::kill(pid, SIGTERM);
      waitUntil([&] { return plat::lockedPid(plat::servicePidFilePath("CorvaneService")) == 0; }, 10000);
    }
    // These variables belong to the whole process and would otherwise reach later tests.
    for (const char* v : {"CORVANE_ROOT", "CORVANE_SERVICE_BACKEND", "CORVANE_SERVICE_PROGRAM", "NOTIFY_SOCKET"})
      ::unsetenv(v);
    // The state root goes after both servers have been told to stop and waited for, since they
    // work in its folders.
    root_.reset();
    plat::resetRegistryForTests();
  }
  // Returns the client's exit code. Its error output is merged into out, so a failed call can be
  // explained in the test's message.
  int cvfile(const std::string& args, std::string* out = nullptr) {
    return plat::testing::run(
        shellQuoted(kBin + "/cvfile") + " --host 127.0.0.1 --port " + std::to_string(port_) + " " + args + " 2>&1",
        out);
  }

  // Held by pointer so that SetUp can create the root after the first registry reset and TearDown
  // can remove it before the last one.
  std::unique_ptr<plat::testing::TempStateRoot> root_;
  plat::testing::TempDir dir_, newPlace_;
  plat::testing::Child server_;
  uint16_t port_ = 0;
};

TEST_F(RelocationEndToEnd, TheDemoVaultsArchiveMovesAndEveryEarlierVersionIsReadFromTheNewPlace) {
  // Three versions of each of two documents, one of them larger than a chunk (a put names
  // the version it follows).
  struct Version {
    int fileId, revision;
    std::string content;
  };
  std::vector<Version> versions;
  // Length, fill letter and last line set the versions apart: document 7, version 1 is 20001 times
  // "b" and then "document 7 version 1". Document 12, version 2 is the large one, with 1500000
  // times "c".
  for (int fileId : {7, 12})
    for (int revision = 1; revision <= 3; ++revision)
      versions.push_back({fileId, revision,
                          std::string(fileId == 12 && revision == 2 ? 1500000 : 20000 + revision, 'a' + revision) +
                              "document " + std::to_string(fileId) + " version " + std::to_string(revision) + "\n"});
  std::string out;
  for (const Version& v : versions) {
    const std::string file = dir_.file("sent-" + std::to_string(v.fileId) + "-" + std::to_string(v.revision));
    ASSERT_TRUE(plat::testing::writeWhole(file, v.content));
    // Version 1 is added with revision 1; version 3 is put with revision 2.
    ASSERT_EQ(
        cvfile(std::string(v.revision == 1 ? "add" : "put") + " --vault Demo --file-id " + std::to_string(v.fileId) +
                   " --revision " + std::to_string(v.revision == 1 ? 1 : v.revision - 1) + " --name d" +
                   std::to_string(v.fileId) + ".bin " + shellQuoted(file),
               &out),
        0)
        << out;
  }

  // What the file client reads before the move is what it must read after it.
  auto readAll = [&](const std::string& tag) {
    std::vector<std::string> read;
    for (const Version& v : versions) {
      const std::string back = dir_.file(tag + "-" + std::to_string(v.fileId) + "-" + std::to_string(v.revision));
      const int rc = cvfile("get --vault Demo --file-id " + std::to_string(v.fileId) + " --revision " +
                                std::to_string(v.revision) + " --uid 1001 " + shellQuoted(back),
                            &out);
      // A failed read is recorded as text, so it shows up as a difference in the comparison and
      // the other versions are still read.
      read.push_back(rc == 0 ? plat::testing::readWhole(back) : "failed: " + out);
    }
    return read;
  };
  const std::vector<std::string> before = readAll("before");
  // Comparing before with what was sent makes it a sound reference for the check after the move. A
  // plain == keeps 1.5 MB of content out of a failure message; the last 40 characters name the
  // document and version.
  for (size_t i = 0; i < versions.size(); ++i)
    EXPECT_TRUE(before[i] == versions[i].content)
        << versions[i].fileId << " " << versions[i].revision << ": " << before[i].substr(before[i].size() - 40);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    // The inner block makes the component pointer and the presenter go away before CoUninitialize
    // is called.
    plat::ComPtr<IZLControl> control;
    ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control), S_OK);
    gui::testing::ScriptedPrompter prompter{gui::Answer::Yes};  // stop the service
    gui::ServiceControl service(gui::ServiceControl::openInstalled(), prompter);
    // The pid file backend must see the server started in SetUp; otherwise there would be nothing
    // to stop and the one queued answer would go unused.
    ASSERT_EQ(service.state(), static_cast<DWORD>(SERVICE_RUNNING));
    gui::locations::RelocationPresenter relocation("Demo", prompter, control);
    relocation.mvSetServiceControl(&service);
    ASSERT_TRUE(relocation.mbOpen());
    ASSERT_EQ(relocation.mvRows().size(), 1u);
    EXPECT_EQ(relocation.mvRows()[0].path, root_->path() + "/vaults");
    relocation.mvSetPath(0, newPlace_.path());
    ASSERT_TRUE(relocation.mbRun()) << (prompter.asked.empty() ? "" : prompter.asked.back().text.toStdString());
    // The single row holds the whole vault, so changing its path moves all 16 sub-archives.
    EXPECT_EQ(relocation.mvLastPlan().size(), 16u);
    ASSERT_EQ(prompter.asked.size(), 1u) << prompter.asked.back().text.toStdString();
    EXPECT_EQ(prompter.unexpected, 0);

    std::string paths, expected;
    ASSERT_EQ(control->GetArchivePaths("Demo", paths), S_OK);
    // The component returns one line per sub-archive in the order 0 to F, each closed by a line
    // end, the last one included.
    for (char d : std::string("0123456789ABCDEF")) expected += newPlace_.path() + "/Demo/" + d + "\n";
    EXPECT_EQ(paths, expected);
    for (char d : std::string("0123456789ABCDEF"))
      EXPECT_FALSE(plat::testing::pathExists(root_->path() + "/vaults/Demo/" + d)) << d;
    EXPECT_EQ(service.state(), static_cast<DWORD>(SERVICE_RUNNING));
  }
  CoUninitialize();

  // The server started again serves every earlier version from the new place.
  ASSERT_TRUE(waitUntil([&] { return loggedCount("Started listening on") == 2; }));
  const std::vector<std::string> after = readAll("after");
  for (size_t i = 0; i < versions.size(); ++i)
    EXPECT_TRUE(after[i] == before[i]) << versions[i].fileId << " " << versions[i].revision << ": "
                                       << after[i].substr(0, 200);
}

}  // namespace
