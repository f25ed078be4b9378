// The service program as a process: a copy of CorvaneService in a folder of its own,
// beside a stand-in server library named libCorvane.so, on a state root of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EventData.h"
#include "IArchiveService.h"
#include "RegistryKeys.h"
#include "SystemdUnit.h"
#include "TestHelpers.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using svctest::Child;
using svctest::LineClient;
using svctest::waitUntil;

namespace {

constexpr const char* kLog = "VelloranCorvaneLog";

// The members are destroyed in reverse order, so the child goes before the paths, the folder and
// the state root it uses. A test that needs two processes at once makes a second Child with output
// files of its own, because child, out and err belong to the first.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    // The server's settings are there (the stand-in library reads none of them).
    HKEY key = nullptr;
    // The key is made without any values, as its presence is what counts. Without it a -Service
    // run ends with 1 before it calls the library, which AServiceOnARootWithoutSettingsSaysSo
    // checks by deleting it again.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                             &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    plat::resetRegistryForTests();
    // An optional lets the folder be made here and given up in TearDown at a chosen moment, after
    // the child has been killed.
    folder_.emplace();
    dir = folder_->path();
    ASSERT_FALSE(dir.empty());
    program = dir + "/CorvaneService";
    // The copy is called CorvaneService whatever the build calls its program, and it lies apart
    // from the build's folder, so each test decides which library, if any, is beside it.
    fs::copy_file(plat::testing::binPath(CV_SERVICE_PROGRAM_NAME), program);
    // Owner only, which is enough while the child runs under the test's own account. The test that
    // runs it as another account widens this to 0755.
    fs::permissions(program, fs::perms::owner_all);
    // These are paths only; nothing is created here. The record comes from the library, the unit
    // folder from a registration, and the other two from the started program's output.
    record = dir + "/calls.txt";
    unitDir = dir + "/units";
    out = dir + "/out.txt";
    err = dir + "/err.txt";
  }
  // The child goes first, since it runs from the folder and writes into it. An assertion that
  // fails halfway through a test leaves the service running, and GoogleTest still calls TearDown,
  // so this is where such a child ends.
  void TearDown() override {
    child.Kill();
    folder_.reset();
    plat::resetRegistryForTests();
  }

  void InstallLibrary(const std::string& built = plat::testing::binPath(CV_FAKE_LIBRARY_NAME)) {
    fs::copy_file(built, dir + "/libCorvane.so");
  }
  // Copies the build's own libraries that the program and the installed library load
  // (as ldd resolves them from the build's folder) beside them, readable by every
  // account: a run as another account then needs nothing of the checkout, which may
  // lie below a folder that account cannot enter. The run is then given this folder
  // alone (LD_LIBRARY_PATH).
  void CopyBuiltLibraries() {
    // The closing slash makes the search match files below the build folder and not a sibling
    // folder whose name merely begins the same.
    const std::string bin = std::string(CV_BIN_DIR) + "/";
    for (const std::string& file : {program, dir + "/libCorvane.so"}) {
      // ldd gets the same library path that a normal run gets from Environment, so it resolves the
      // names as the loader would.
      const std::string listed = plat::testing::outputOf("LD_LIBRARY_PATH=" + plat::testing::shellQuoted(CV_BIN_DIR) +
                                                         " ldd " + plat::testing::shellQuoted(file));
      for (const std::string& line : plat::splitLines(listed)) {
        // With bin "/b/", the line "liba.so => /b/liba.so (0x7f)" has its arrow at 7, at is 11 and
        // " (" is at 21, so the path is the 10 characters from 11. System libraries and "not
        // found" lines do not contain bin and are skipped.
        const size_t arrow = line.find(" => "), at = line.find(bin);
        if (arrow == std::string::npos || at == std::string::npos) continue;
        const std::string path = line.substr(at, line.find(" (", at) - at);
        // The file name is kept, because it is the name the loader will ask for in the new folder.
        const std::string copy = dir + "/" + fs::path(path).filename().string();
        // The program and the library can need the same file, and a second copy_file onto it would
        // throw.
        if (fs::exists(copy)) continue;
        fs::copy_file(path, copy);
        fs::permissions(copy, fs::perms(0755));
      }
    }
  }

  // Returns once the program is launched, not when the server is up. A test that sends signals or
  // reads results has to wait first, usually with Running().
  bool Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return child.Start(program, args, Environment(std::move(env)), out, err);
  }
  // The environment of a run: this test's state root, record and unit folder.
  std::vector<std::string> Environment(std::vector<std::string> env) {
    // rfind with position 0 is a test for a prefix. The "=" is part of it, so a variable given
    // with nothing after it counts as set: {"CORVANE_UNIT_DIR="} keeps the default unit folder
    // out, which the test of the registry value needs.
    bool notifySet = false, unitDirSet = false, librariesSet = false;
    for (const auto& e : env) {
      notifySet = notifySet || e.rfind("NOTIFY_SOCKET=", 0) == 0;
      unitDirSet = unitDirSet || e.rfind("CORVANE_UNIT_DIR=", 0) == 0;
      librariesSet = librariesSet || e.rfind("LD_LIBRARY_PATH=", 0) == 0;
    }
    // The root and the record are added whatever the caller passes, since Calls, SocketPath and
    // the pid file checks look in these places.
    env.push_back("CORVANE_ROOT=" + root.path());
    env.push_back("CVFAKE_RECORD=" + record);
    // The program was copied out of the build folder, so it has to be told where the libraries it
    // was built with are.
    if (!librariesSet) env.push_back(std::string("LD_LIBRARY_PATH=") + CV_BIN_DIR);
    // Set even when the test names no socket, so that one belonging to the surroundings of the
    // test run is not used by the program.
    if (!notifySet) env.push_back("NOTIFY_SOCKET=");
    if (!unitDirSet) env.push_back("CORVANE_UNIT_DIR=" + unitDir);  // never the machine's own unit folder
    return env;
  }
  // For runs that end by themselves: registrations, refusals and failed starts. The result is the
  // exit code, or -2 when the program could not be launched. A service that comes up properly
  // needs Start and a signal instead.
  int Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    if (!Start(args, std::move(env))) return -2;
    return child.Wait(10000);
  }

  // Reads the file anew on each call, so it can be polled while the service is still adding lines.
  // The list is empty when no library function has recorded anything.
  std::vector<std::string> Calls() { return svctest::readLines(record); }
  std::vector<plat::EventLogEntry> Entries() {
    std::vector<plat::EventLogEntry> entries;
    plat::eventLogRead(kLog, entries);
    return entries;
  }
  // The result points into the vector that was passed in, so the caller must keep that vector in a
  // variable for as long as it uses the entry. The first entry whose first string equals the
  // message wins; entries without strings are passed over, and null means none was found.
  const plat::EventLogEntry* FindEntry(const std::vector<plat::EventLogEntry>& entries, const std::string& message) {
    for (const auto& e : entries)
      if (!e.strings.empty() && e.strings[0] == message) return &e;
    return nullptr;
  }
  // Gives back a bool and not the entry, because the vector it searched ends with this function.
  bool HasEntry(const std::string& message) {
    auto entries = Entries();
    return FindEntry(entries, message) != nullptr;
  }
  bool Called(const std::string& what) {
    for (const auto& c : Calls())
      if (c == what) return true;
    return false;
  }
  std::string SocketPath() const { return root.path() + "/corvane-service.sock"; }
  // Waits for the recorded start and for the error entry. Tests read "Fake server started." and
  // "Fake warning." directly afterwards, so the entry waited for must stay the last one the
  // library logs while starting. It does not suit a console run, whose messages go to standard
  // output and not to the event log.
  bool Running() {
    return waitUntil([&] { return Called("start") && HasEntry("Fake error without a source."); });
  }

  plat::testing::TempStateRoot root;
  std::optional<plat::testing::TempDir> folder_;
  std::string dir, program, record, unitDir, out, err;
  Child child;
};

// Lowest byte first, whatever the machine's own order: 40 becomes 28 00 00 00 in hexadecimal.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Binding creates the socket file, so this must be constructed before the service starts, or its
  // first messages have nowhere to go. Datagrams need no accept; they queue in the socket until
  // WaitFor reads them.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed structure, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing does not remove the socket's file; that lies in the test's folder and goes with it.
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Collects datagrams until one contains the text.
  bool WaitFor(const std::string& text, int timeoutMs = 5000) {
    return waitUntil(
        [&] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            messages.emplace_back(buf, static_cast<size_t>(n));
          }
          for (const auto& m : messages)
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        timeoutMs);
  }
  // Kept in order of arrival and not cleared, so the front is the first message the service sent.
  std::vector<std::string> messages;

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST_F(ServiceProcessTest, ServiceModeLogsTheServersMessagesToTheEventLog) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running()) << svctest::readText(err);

  auto entries = Entries();
  // The pointers found below point into entries, which is therefore kept in a variable until the
  // end of the test.
  const plat::EventLogEntry* info = FindEntry(entries, "Fake server started.");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(info->category, 1);
  EXPECT_EQ(info->eventId, 0u);
  EXPECT_EQ(info->source, "CorvaneService");
  EXPECT_EQ(info->strings.size(), 1u);
  // Code 0; source "FakeServer::Start é€" is 20 UTF-16 units, 40 bytes.
  std::vector<uint8_t> want = le32(0);
  auto len = le32(40);
  want.insert(want.end(), len.begin(), len.end());
  for (char c : std::string("FakeServer::Start ")) {
    want.push_back(static_cast<uint8_t>(c));
    want.push_back(0);
  }
  // The two characters outside ASCII, U+00E9 and U+20AC, each with the low byte first. With the 18
  // units before them they make the 20 units counted above.
  for (uint8_t b : {0xE9, 0x00, 0xAC, 0x20}) want.push_back(b);
  EXPECT_EQ(info->data, want);

  const plat::EventLogEntry* warning = FindEntry(entries, "Fake warning.");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(warning->category, 9);
  EXPECT_EQ(warning->data, gvBuildEventData(static_cast<HRESULT>(0x80070005u), "FakeServer::Start"));
  // The first eight bytes are also compared literally, since the line before relies on the same
  // helper for the expected value. The code 0x80070005 reads 05 00 07 80, and the 17 characters of
  // "FakeServer::Start" take 34 bytes.
  EXPECT_EQ(std::vector<uint8_t>(warning->data.begin(), warning->data.begin() + 8),
            (std::vector<uint8_t>{0x05, 0x00, 0x07, 0x80, 34, 0, 0, 0}));

  const plat::EventLogEntry* error = FindEntry(entries, "Fake error without a source.");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(error->category, 3);
  // Without a source the length is 0 and nothing follows it, so the data is exactly eight bytes:
  // 0x80004005 from its low byte up, then four zeros.
  EXPECT_EQ(error->data, (std::vector<uint8_t>{0x05, 0x40, 0x00, 0x80, 0, 0, 0, 0}));

  // Initialisation ran before the start, each once.
  auto calls = Calls();
  // An assertion rather than an expectation, because the next lines index the first two calls.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "init");
  EXPECT_EQ(calls[1], "start");
  EXPECT_NE(FindEntry(entries, "Fake server initialised."), nullptr);
  // The pidfile names the process.
  EXPECT_EQ(svctest::readText(root.path() + "/CorvaneService.pid"), std::to_string(child.pid()) + "\n");
  // Nothing on the console in service mode.
  EXPECT_EQ(svctest::readText(out), "");

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ServiceProcessTest, TermStopsTheServerInOrderAndExitsWithZero) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << svctest::readText(err);
  // The order shows that the library's start call blocks for as long as the server runs: it
  // returns only after stop was called from elsewhere.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"init", "start", "stop", "start-returned"}));
  const auto entries = Entries();
  const plat::EventLogEntry* stopped = FindEntry(entries, "Fake server stopped.");
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->category, 2);
  // An orderly end also removes what other processes use to find the service. The checks come
  // after Wait, when the process is gone.
  EXPECT_FALSE(fs::exists(root.path() + "/CorvaneService.pid"));
  EXPECT_FALSE(fs::exists(SocketPath()));
}

TEST_F(ServiceProcessTest, InterruptStopsAsWell) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running());
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(Called("stop"));
}

TEST_F(ServiceProcessTest, HangupIsTheSettingsChangedControl) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running());
  child.Signal(SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return Called("settings"); }));
  // Sent only after the first control was recorded. Two pending signals of the same kind merge
  // into one, so sending both at once could leave a single "settings" line.
  child.Signal(SIGHUP);
  EXPECT_TRUE(waitUntil([&] {
    int n = 0;
    for (const auto& c : Calls()) n += c == "settings";
    return n == 2;
  }));
  // The default action of SIGHUP ends a process, so surviving two of them shows that they were
  // handled.
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ServiceProcessTest, AnUnlistedControlIsLogged) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running());
  child.Signal(SIGUSR2);
  // The wait has to succeed before the entry is looked up; this is why the pointer below is used
  // without a check for null.
  ASSERT_TRUE(waitUntil([&] { return HasEntry("Unhandled service control message received."); }));
  auto entries = Entries();
  const auto* e = FindEntry(entries, "Unhandled service control message received.");
  EXPECT_EQ(e->type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(e->category, 0);
  EXPECT_EQ(e->data, gvBuildEventData(E_UNEXPECTED, "CServiceModule::Handler"));
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// No library is installed, so loading fails before any call can be made. The cause is in the
// entry's data: 0x8007007E here, against 0x8007007F in the next test, where the library is there
// but lacks a function.
TEST_F(ServiceProcessTest, AMissingLibraryIsLoggedAndStopsTheService) {
  EXPECT_NE(Run({"-Service"}), 0);
  auto entries = Entries();
  const auto* e = FindEntry(entries, "Could not load Corvane.dll.");
  ASSERT_NE(e, nullptr) << svctest::readText(err);
  EXPECT_EQ(e->type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(e->category, 1);
  EXPECT_EQ(e->data, gvBuildEventData(static_cast<HRESULT>(0x8007007Eu), "CServiceModule::Run"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceProcessTest, ALibraryWithoutSettingsChangedIsRefusedAsAWhole) {
  // Goes under the usual name, so only the absent function differs from a normal run.
  InstallLibrary(plat::testing::binPath(CV_FAKE_LIBRARY_NOSETTINGS_NAME));
  EXPECT_NE(Run({"-Service"}), 0);
  auto entries = Entries();
  const auto* e = FindEntry(entries, "Could not load Corvane.dll.");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, gvBuildEventData(static_cast<HRESULT>(0x8007007Fu), "CServiceModule::Run"));
  EXPECT_TRUE(Calls().empty());  // nothing of it was called
}

TEST_F(ServiceProcessTest, AFailedInitialisationIsLoggedAndTheServerIsStopped) {
  InstallLibrary();
  EXPECT_NE(Run({"-Service"}, {"CVFAKE_INIT_RESULT=80004005"}), 0);
  // The server is not started after a failed initialisation, but stop is still called.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"init", "stop"}));
  auto entries = Entries();
  const auto* e = FindEntry(entries,
                            "The Corvane failed to start. More detailed information about the error cause might be "
                            "found earlier in the event log.");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category, 1);
  EXPECT_EQ(e->data, gvBuildEventData(static_cast<HRESULT>(0x80004005u), "CServiceModule::Run"));
}

TEST_F(ServiceProcessTest, AFailedStopIsLoggedAndGivesAFailureExit) {
  InstallLibrary();
  // The server comes up normally here and the failure appears only at the end, so the test needs
  // Start and a signal where the failed initialisation could use Run.
  ASSERT_TRUE(Start({"-Service"}, {"CVFAKE_STOP_RESULT=80004005"}));
  ASSERT_TRUE(Running());
  child.Signal(SIGTERM);
  EXPECT_NE(child.Wait(), 0);
  auto entries = Entries();
  const auto* e = FindEntry(entries, "Errors occured while stopping service.");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category, 2);
}

TEST_F(ServiceProcessTest, AServerThatEndsByItselfEndsTheService) {
  InstallLibrary();
  // Run is enough, because no signal is needed: when the start call returns by itself, the service
  // ends too.
  EXPECT_NE(Run({"-Service"}, {"CVFAKE_START_RESULT=80004005"}), 0);
  // Compared with a stop by signal, the last two calls change places: start has returned before
  // stop is called, and stop is called even so.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"init", "start", "start-returned", "stop"}));
}

TEST_F(ServiceProcessTest, SystemdIsToldOfReadyAndStopping) {
  InstallLibrary();
  // In place before the service starts, since the very first message is examined below.
  NotifySocket notify(dir + "/notify.sock");
  ASSERT_TRUE(notify.ok());
  ASSERT_TRUE(Start({"-Service"}, {"NOTIFY_SOCKET=" + dir + "/notify.sock"}));
  ASSERT_TRUE(notify.WaitFor("READY=1"));
  // Nothing may announce the stop before it is asked for. All earlier messages are searched as
  // well, and the short limit matters because a passing check waits for all of it.
  EXPECT_FALSE(notify.WaitFor("STOPPING=1", 200));
  // The start reports came first and asked for time.
  ASSERT_FALSE(notify.messages.empty());
  EXPECT_NE(notify.messages.front().find("STATUS=Starting"), std::string::npos);
  // The value is in microseconds, so each such report asks systemd for 10 more seconds.
  EXPECT_NE(notify.messages.front().find("EXTEND_TIMEOUT_USEC=10000000"), std::string::npos);
  child.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  EXPECT_EQ(child.Wait(), 0);
  // Read after the process has ended: datagrams already queued stay in the receiving socket when
  // their sender exits.
  EXPECT_TRUE(notify.WaitFor("STATUS=Stopped"));
}

TEST_F(ServiceProcessTest, TheClientCountSocketAnswersWithTheServersCounts) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}, {"CVFAKE_CLIENTS=5"}));
  ASSERT_TRUE(Running());
  std::string line;
  {
    // The inner block closes this connection before the watcher connects, so GET is tested as one
    // question and one answer.
    LineClient c(SocketPath());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("GET\n"));
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_EQ(line, "5");
  }
  // WATCH answers with the present count at once and keeps the connection open for later changes.
  // Reading the 5 first is needed, or the next line read would not be the new count.
  LineClient w(SocketPath());
  ASSERT_TRUE(w.Send("WATCH\n"));
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_EQ(line, "5");
  child.Signal(SIGHUP);  // the stand-in reports one client more
  ASSERT_TRUE(w.ReadLine(line));
  EXPECT_EQ(line, "6");
  struct stat st;
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  // Owner and group may connect, other accounts may not.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  // The watcher's connection is closed by the service when it ends, so a client need not guess
  // whether the count is merely unchanged.
  EXPECT_TRUE(w.SeesEnd());
}

TEST_F(ServiceProcessTest, RegServerWritesTheUnitAndTheRegistryEntries) {
  // No library is installed: registering does not load the server.
  ASSERT_EQ(Run({"-RegServer"}), 0) << svctest::readText(err);
  const std::string unit = svctest::readText(unitDir + "/corvane.service");
  std::string want;
  // The whole text is compared with what SystemdUnit::Text gives for this program and root. The
  // lines after it are checked literally, because a change inside that function would alter both
  // sides of this comparison.
  ASSERT_TRUE(SystemdUnit::Text(program, root.path(), "QUILLMONT Tarq Corvane", want));
  EXPECT_EQ(unit, want);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + program + "\" -Service\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"CORVANE_ROOT=" + root.path() + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  // The link is relative, so it still leads to the unit when the folder is reached under another
  // path.
  EXPECT_EQ(fs::read_symlink(unitDir + "/multi-user.target.wants/corvane.service"), "../corvane.service");

  // The entries were written by another process, so this process's registry is reset before they
  // are read.
  plat::resetRegistryForTests();
  std::string text;
  DWORD value = 0;
  const std::string appId = "AppID\\{6C620FE7-66C1-4113-AFD5-CA46E688E7B6}";
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, appId, "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "CorvaneService");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, appId, "LocalService", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "CorvaneService");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, appId, "ServiceParameters", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "-Service");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "AppID\\CorvaneService.EXE", "AppID", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "{6C620FE7-66C1-4113-AFD5-CA46E688E7B6}");

  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\CorvaneService", "Description",
                               text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, "Maintains file vaults and provides client access to QUILLMONT Tarq.");

  const std::string source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\VelloranCorvaneLog\\CorvaneService";
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, source, "EventMessageFile", text), ERROR_SUCCESS);
  EXPECT_EQ(text, program);
  EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, source, "CategoryMessageFile", text), ERROR_SUCCESS);
  EXPECT_EQ(text, program);
  EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, source, "CategoryCount", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, source, "TypesSupported", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  DWORD type = 0;
  std::vector<uint8_t> data;
  const std::string log = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\VelloranCorvaneLog";
  EXPECT_EQ(plat::regGetValue(HKEY_LOCAL_MACHINE, log, "File", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(plat::regGetValue(HKEY_LOCAL_MACHINE, log, "Sources", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // A REG_MULTI_SZ list ends with an empty string: two more zero bytes after the one that closes
  // the name. The 14 characters therefore give 28 + 2 + 2 = 32 bytes.
  std::vector<uint8_t> multi = plat::toUtf16le("CorvaneService", true);
  multi.push_back(0);
  multi.push_back(0);
  EXPECT_EQ(data, multi);

  const std::string archiveClass = "CLSID\\{A11DAAAC-102B-4B7F-A4D7-C4994EBB02FD}";
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, archiveClass, "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "ArchiveService Class");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, archiveClass + "\\LocalServer32", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, program);
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, archiveClass + "\\TypeLib", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "{BCD97015-1ECE-4A7F-B365-AA985F826EC6}");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, archiveClass, "AppID", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "{6C620FE7-66C1-4113-AFD5-CA46E688E7B6}");
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "CorvaneService.ArchiveService\\CurVer", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "CorvaneService.ArchiveService.1");
  HKEY programmable = nullptr;
  // This key carries no value to compare; being able to open it is the check.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{415D9D5A-5D3C-4651-AE57-6E9068ADE2C5}\\Programmable", 0, KEY_READ,
                         &programmable),
            ERROR_SUCCESS);
  if (programmable) RegCloseKey(programmable);

  // Registering again replaces the registration.
  plat::resetRegistryForTests();
  // The other spelling, with a slash and in lower case, has to be accepted too. The unit must come
  // out the same, not added to or refused because it is already there.
  ASSERT_EQ(Run({"/regserver"}), 0) << svctest::readText(err);
  EXPECT_EQ(svctest::readText(unitDir + "/corvane.service"), want);

  // -UnregServer removes all of it; the AppID and CLSID keys themselves stay.
  plat::resetRegistryForTests();
  ASSERT_EQ(Run({"-UnregServer"}), 0) << svctest::readText(err);
  EXPECT_FALSE(fs::exists(unitDir + "/corvane.service"));
  // is_symlink looks at the link itself. exists would follow it to the unit that was just removed
  // and report false even if the link had been left behind.
  EXPECT_FALSE(fs::is_symlink(unitDir + "/multi-user.target.wants/corvane.service"));
  plat::resetRegistryForTests();
  HKEY key = nullptr;
  for (const std::string& gone :
       {appId, std::string("AppID\\CorvaneService.EXE"), archiveClass, std::string("CorvaneService.ArchiveService"),
        std::string("CorvaneService.CVCallback.1")}) {
    EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, gone, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND) << gone;
  }
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, log, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\CorvaneService", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // The two parent keys are shared with other registrations, so removing this one must leave them
  // in place.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);
  // Cleared so that a failed open below does not close the earlier handle a second time.
  key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key) RegCloseKey(key);
}

TEST_F(ServiceProcessTest, TheUnitDirectoryCanComeFromTheRegistry) {
  const std::string fromRegistry = dir + "/from-registry";
  // Written by the test's own process into the state root, before the program runs and looks for
  // it there.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane",
                               "SystemdUnitDirectory", fromRegistry),
            ERROR_SUCCESS);
  plat::resetRegistryForTests();
  // Without the environment variable the registry value is used.
  ASSERT_EQ(Run({"-RegServer"}, {"CORVANE_UNIT_DIR="}), 0) << svctest::readText(err);
  EXPECT_TRUE(fs::exists(fromRegistry + "/corvane.service"));
  EXPECT_FALSE(fs::exists(unitDir + "/corvane.service"));
  // The environment variable goes first.
  ASSERT_EQ(Run({"-RegServer"}), 0) << svctest::readText(err);
  EXPECT_TRUE(fs::exists(unitDir + "/corvane.service"));
  // Unregistering finds the folder by the same rule as registering, so it has to be run with the
  // same setting to remove the same unit.
  ASSERT_EQ(Run({"-UnregServer"}, {"CORVANE_UNIT_DIR="}), 0);
  EXPECT_FALSE(fs::exists(fromRegistry + "/corvane.service"));
}

TEST_F(ServiceProcessTest, ConsoleModeNeedsTheRegistration) {
  InstallLibrary();
  // No arguments means a foreground run. The library is installed, so the missing registration is
  // what stops it.
  EXPECT_NE(Run({}), 0);
  EXPECT_NE(svctest::readText(err).find("Could not find AppID {6C620FE7-66C1-4113-AFD5-CA46E688E7B6} in the registry.\n"
                                        "You might have to reinstall the Velloran Corvane."),
            std::string::npos);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceProcessTest, ConsoleModePrintsTheMessagesAndStopsOnInterrupt) {
  InstallLibrary();
  ASSERT_EQ(Run({"-RegServer"}), 0);
  ASSERT_TRUE(Start({"-Embedding"}));
  // Running() would wait in vain here, because a console run does not put these messages in the
  // event log; the output file is polled instead.
  ASSERT_TRUE(waitUntil([&] {
    return svctest::readText(out).find("Fake error without a source.\n") != std::string::npos;
  })) << svctest::readText(err);
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  const std::string text = svctest::readText(out);
  EXPECT_NE(text.find(" [0x0] (FakeServer::Init)\nFake server initialised.\n"), std::string::npos) << text;
  // An entry without a source has no parentheses after its code, unlike the lines around it.
  EXPECT_NE(text.find(" [0x80004005]\nFake error without a source.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [0x0] (FakeServer::Stop)\nFake server stopped.\n"), std::string::npos) << text;
  // The event log got none of them.
  EXPECT_FALSE(HasEntry("Fake server initialised."));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"init", "start", "stop", "start-returned"}));
}

TEST_F(ServiceProcessTest, ASecondServiceOnTheSameRootLeavesTheRunningOneAlone) {
  InstallLibrary();
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running()) << svctest::readText(err);
  const std::string pidFile = root.path() + "/CorvaneService.pid";
  const std::string pidText = std::to_string(child.pid()) + "\n";
  ASSERT_EQ(svctest::readText(pidFile), pidText);

  Child second;
  const std::string err2 = dir + "/err2.txt";
  // Both processes get the same root and the same record, so a second server would show up in
  // Calls() as another "init".
  ASSERT_TRUE(second.Start(program, {"-Service"}, Environment({}), dir + "/out2.txt", err2));
  EXPECT_EQ(second.Wait(10000), 1);
  EXPECT_NE(svctest::readText(err2).find("A server already runs on the state root " + root.path() + " (process " +
                                         std::to_string(child.pid()) + ")"),
            std::string::npos)
      << svctest::readText(err2);
  // The refusal has to come before the second process tries the socket, so no complaint about the
  // socket may appear.
  EXPECT_EQ(svctest::readText(err2).find("client-count socket"), std::string::npos) << svctest::readText(err2);
  // Nothing of the running one was touched: its pid file, its socket, its server.
  EXPECT_EQ(svctest::readText(pidFile), pidText);
  std::string line;
  LineClient c(SocketPath());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET\n"));
  // That an answer comes is what matters, not the number: the first service still owns the socket
  // and serves it.
  EXPECT_TRUE(c.ReadLine(line));
  int inits = 0;
  for (const auto& call : Calls()) inits += call == "init";
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(HasEntry("A server already runs on the state root " + root.path() + " (process " +
                       std::to_string(child.pid()) + "); this one ends and leaves it alone."));

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(ServiceProcessTest, AForegroundRunIsRefusedWhileTheServiceRuns) {
  InstallLibrary();
  // Registered first, since a foreground run without its AppID would be refused for that reason
  // and the pid file's check would not be reached.
  ASSERT_EQ(Run({"-RegServer"}), 0) << svctest::readText(err);
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running()) << svctest::readText(err);
  Child second;
  const std::string err2 = dir + "/err2.txt";
  ASSERT_TRUE(second.Start(program, {}, Environment({}), dir + "/out2.txt", err2));
  EXPECT_EQ(second.Wait(10000), 1);
  EXPECT_NE(svctest::readText(err2).find("A server already runs on the state root " + root.path()), std::string::npos)
      << svctest::readText(err2);
  EXPECT_EQ(svctest::readText(root.path() + "/CorvaneService.pid"), std::to_string(child.pid()) + "\n");
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(ServiceProcessTest, UnregServerStopsTheRunningServiceThroughItsPidFile) {
  InstallLibrary();
  ASSERT_EQ(Run({"-RegServer"}), 0) << svctest::readText(err);
  ASSERT_TRUE(Start({"-Service"}));
  ASSERT_TRUE(Running()) << svctest::readText(err);
  Child unregister;
  // The setting makes the program look for the service through its pid file, which is how a
  // process started directly by this test can be found.
  ASSERT_TRUE(unregister.Start(program, {"-UnregServer"}, Environment({"CORVANE_SERVICE_BACKEND=pidfile"}),
                               dir + "/out2.txt", dir + "/err2.txt"));
  EXPECT_EQ(unregister.Wait(10000), 0) << svctest::readText(dir + "/err2.txt");
  // The service is this test's child, so its exit code is collected here although another process
  // stopped it. Zero and the order of calls show an orderly stop and not a kill.
  EXPECT_EQ(child.Wait(10000), 0);  // stopped by SIGTERM, in order
  EXPECT_EQ(Calls(), (std::vector<std::string>{"init", "start", "stop", "start-returned"}));
  EXPECT_FALSE(fs::exists(root.path() + "/CorvaneService.pid"));
}

TEST_F(ServiceProcessTest, AServiceRunFromTheConsoleEchoesItsEntries) {
  InstallLibrary();
  // Standard error is a file in this run, not a terminal, so the echo has to be asked for.
  ASSERT_TRUE(Start({"-Service"}, {"CORVANE_CONSOLE_LOG=1"}));
  ASSERT_TRUE(Running()) << svctest::readText(err);
  // Running() has seen the entry in the event log, but its echo may be written later, so the file
  // is polled on its own.
  ASSERT_TRUE(
      waitUntil([&] { return svctest::readText(err).find("Fake error without a source.\n") != std::string::npos; }));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  const std::string text = svctest::readText(err);
  // The foreground run's two lines per entry, on standard error.
  EXPECT_NE(text.find(" [0x0] (FakeServer::Init)\nFake server initialised.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [0x80004005]\nFake error without a source.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [0x0] (FakeServer::Stop)\nFake server stopped.\n"), std::string::npos) << text;
  EXPECT_EQ(svctest::readText(out), "");
  // The event log got them all the same.
  EXPECT_TRUE(HasEntry("Fake server initialised."));
  EXPECT_TRUE(HasEntry("Fake server stopped."));
}

// A pseudo terminal, standing in for the console the program was started from.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling one, and O_CLOEXEC
    // keeps the master side out of the child. If a step fails, path_ stays empty, and that is what
    // the test looks at.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      const char* name = ::ptsname(master_);
      if (name) path_ = name;
    }
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  // Everything written to the terminal so far.
  const std::string& Read() {
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once no process has the other side open, so this also
      // ends the loop after the service has gone.
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  int master_ = -1;
  std::string path_, text_;
};

TEST_F(ServiceProcessTest, AServiceOnATerminalEchoesUnlessTurnedOff) {
  InstallLibrary();
  {
    Terminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    // The terminal is given as the program's standard error, which is what turns the echo on
    // without CORVANE_CONSOLE_LOG.
    ASSERT_TRUE(child.Start(program, {"-Service"}, Environment({}), out, terminal.path()));
    ASSERT_TRUE(Running());
    // The terminal turns line feeds into carriage return and line feed.
    EXPECT_TRUE(waitUntil([&] { return terminal.Read().find("Fake error without a source.") != std::string::npos; }))
        << terminal.Read();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
  // Both runs share the event log, where the first run's entries remain. Without a fresh record
  // Running() would be satisfied by the first run before the second had started its server.
  std::filesystem::remove(record);
  {
    Terminal terminal;
    ASSERT_TRUE(child.Start(program, {"-Service"}, Environment({"CORVANE_CONSOLE_LOG=0"}), out, terminal.path()));
    ASSERT_TRUE(Running());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(terminal.Read().find("Fake"), std::string::npos) << terminal.Read();
  }
}

TEST_F(ServiceProcessTest, AServiceOnARootWithoutSettingsSaysSo) {
  InstallLibrary();
  // Undoes what SetUp made. The root itself stays usable, so the missing key is the only
  // difference from a normal start.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kServerKey), ERROR_SUCCESS);
  plat::resetRegistryForTests();
  EXPECT_EQ(Run({"-Service"}), 1);
  EXPECT_NE(
      svctest::readText(err).find("No settings in " + root.path() + " (the registry has no key HKEY_LOCAL_MACHINE\\" +
                                  kServerKey + "): run scripts/run.sh or import a .reg file"),
      std::string::npos)
      << svctest::readText(err);
  EXPECT_TRUE(Calls().empty());  // the server was not started
  EXPECT_FALSE(fs::exists(root.path() + "/CorvaneService.pid"));
  EXPECT_FALSE(fs::exists(SocketPath()));
}

// A state root the server's account cannot use: it does not start without the pid file's
// lock (a second server could share the root otherwise), and settings it cannot read
// are named with the cause rather than taken for missing ones. The account is another
// one than the root's owner: the kernel's own permission check is the reference (as
// root, the program runs as nobody through setpriv; otherwise the modes alone do it).
TEST_F(ServiceProcessTest, AStateRootTheAccountCannotUseIsRefusedWithTheCause) {
  InstallLibrary();
  // Permission bits do not hold root back, so a run as root has to change accounts to be refused
  // at all.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run as another account";
  const std::string registry = root.path() + "/registry.db";
  ASSERT_TRUE(fs::exists(registry));
  // One refusal: the modes that cause it, the parts that the error text must contain, and one text
  // that must not appear because it would belong to a different cause.
  struct Case {
    const char* name;
    fs::perms rootMode;      // of the state root's folder
    fs::perms registryMode;  // of registry.db
    std::vector<std::string> expected;
    const char* never;
  } cases[] = {
      {"a root it cannot write",
       asRoot ? fs::perms(0755) : fs::perms(0555),
       fs::perms(0644),
       {"CorvaneService: The server does not start: it cannot take the lock of the state root " + root.path() +
            " (its pid file " + root.path() + "/CorvaneService.pid): ",
        "Access is denied."},
       "running without it"},
      {"settings it cannot read",
       fs::perms(0777),
       asRoot ? fs::perms(0600) : fs::perms(0),
       {"CorvaneService: The settings in " + root.path() + " cannot be read (" + registry + "): ",
        "The account that runs the server must be able to read and write its state root."},
       "No settings"},
  };
  // The program and its library are the other account's to read and run.
  fs::permissions(dir, fs::perms(0755));
  // SetUp left the copy to its owner alone, which would stop the other account before the program
  // even ran.
  fs::permissions(program, fs::perms(0755));
  fs::permissions(dir + "/libCorvane.so", fs::perms(0755));
  // Comes after InstallLibrary, since the installed library is one of the two files whose needs
  // are looked up.
  CopyBuiltLibraries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(root.path(), c.rootMode);
    fs::permissions(registry, c.registryMode);
    std::vector<std::string> args{"-Service"};
    std::string runner = program;
    if (asRoot) {
      // setpriv becomes the program that is launched, and the real one follows its options, so the
      // full line ends in the program and -Service. Clearing the groups matters because a group
      // kept from root could still give access.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      runner = "/usr/bin/setpriv";
    }
    Child refused;
    // Environment leaves a library path that is already set alone, so this run looks in the test's
    // folder and not in the build's.
    ASSERT_TRUE(refused.Start(runner, args, Environment({"LD_LIBRARY_PATH=" + dir}), out, err));
    EXPECT_EQ(refused.Wait(10000), 1);
    const std::string text = svctest::readText(err);
    for (const std::string& part : c.expected) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(text.find(c.never), std::string::npos) << text;
    // The record lies in the test's folder and not in the state root, so it can be read whatever
    // modes the case has set.
    EXPECT_TRUE(Calls().empty()) << "the server was started";
  }
  // Gives the owner full access again before the fixture cleans up: entries cannot be removed from
  // a folder its owner may not write.
  fs::permissions(root.path(), fs::perms(0700));
  fs::permissions(registry, fs::perms(0600));
}
