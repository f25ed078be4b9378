// Vaults installed while the server starts: the listeners take control connections
// before the start-up jobs have started the scheduled services, and an installed vault's
// key is there before its database is made and the services hear of it; the key holds
// the mark of an install under way until then. The start-up is held by the server's
// start-up hook (every vault opened, no service started yet) while an administrator's
// `cvctl install`, a process of its own, installs vaults; each install is held by the
// install hook right after its key is written. The start-up then lists the vaults and
// sets up their services, leaving out those two without a word about them, and only
// then do the installs go on: one succeeds (its event sets up its schedulers), one
// fails at its database (its key goes again).
//
// What is counted is what runs: on a test clock at 02:59:30 every scheduler of the
// cleaner (default 03:00), the compressor (03:00 from the server key) and the
// version-backup clean-up (quarter hours) is due at 03:00, and each run is seen by the
// run observer and, for the cleaner, in its event-log line. A vault with two schedulers
// of a kind runs twice; a vault whose install failed runs nothing.
//
// cvctl logs in with the password of this account, which the test's PAM stack knows
// (pam_wrapper): the case runs again in a child copy of this program with the wrapper
// preloaded; only the child starts a server.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "TransferFixture.h"
#include "control/VaultCommands.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "schedule/ScheduledServices.h"
#include "server/MainClass.h"

namespace transfertest {
namespace {

constexpr const char* kPassword = "Install-Start-Pw7";

std::string me() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::string();
}

int64_t localNs(int hour, int minute, int second) {
  return plat::testing::localTimeNs(2026, 12, 14, hour, minute, second);
}

// A gate a hook stops at until the test opens it; it counts the callers that reached it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int reached = 0;
  bool open = false;

  void reset() {
    std::lock_guard<std::mutex> hold(m);
    reached = 0;
    open = false;
  }
  void pass() {
    std::unique_lock<std::mutex> hold(m);
    ++reached;
    cv.notify_all();
    cv.wait(hold, [&] { return open; });
  }
  void openUp() {
    {
      std::lock_guard<std::mutex> hold(m);
      open = true;
    }
    cv.notify_all();
  }
  bool awaitReached(int count) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, std::chrono::seconds(60), [&] { return reached >= count; });
  }
};
Gate& startupGate() {
  static Gate* g = new Gate();
  return *g;
}
Gate& installGate() {
  static Gate* g = new Gate();
  return *g;
}
void holdStartup() { startupGate().pass(); }
void holdInstall(const std::string&) { installGate().pass(); }

class ScheduledServicesStart : public TransferTest {
 protected:
  void SetUp() override {
    if (!plat::testing::underPamWrapper()) return;
    startupGate().reset();
    installGate().reset();
    MainClass::gvSetStartupHookForTests(holdStartup);
    VaultCommands::gvSetInstallHookForTests(holdInstall);
    TransferTest::SetUp();
  }
  void TearDown() override {
    if (!plat::testing::underPamWrapper()) return;
    // A case that failed in the window lets the start-up and the installs (and so the
    // stop) go on.
    startupGate().openUp();
    installGate().openUp();
    TransferTest::TearDown();
    MainClass::gvSetStartupHookForTests(nullptr);
    VaultCommands::gvSetInstallHookForTests(nullptr);
    plat::setClock(nullptr);
    gvSetScheduledRunObserverForTests(nullptr);
  }
  void configure() override {
    log();  // the server's messages from its start on
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                                plat::toMultiString({me()})),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "0 3 *"), ERROR_SUCCESS);
    gvSetScheduledRunObserverForTests([this](const std::string& kind, const std::string& vault) {
      std::lock_guard<std::mutex> hold(m_);
      runs_.push_back(kind + " " + vault);
    });
    plat::setClock(&clock_);
  }
  // True in the test program as started: the case ran in a child under pam_wrapper.
  bool ranInChild() { return plat::testing::rerunUnderPamWrapper("corvane", {{me(), kPassword}}); }

  // `cvctl install NAME` against the test's server, started now; its exit status, and
  // what it printed in `out`.
  std::future<int> cvctlInstall(const std::string& name, std::string& out) {
    return std::async(std::launch::async, [this, name, &out] {
      return plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                    shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                                    shellQuoted(me()) + " --password-fd 0 install " + shellQuoted(name) + " 2>&1",
                                &out);
    });
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> hold(m_);
    std::vector<std::string> sorted = runs_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Waits until the server is at rest on the test clock: no wait has begun for a second
  // and the runs seen stay as they are (at most 60 s).
  void awaitRest() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t waits = clock_.waitsStarted();
    size_t seen = runs().size();
    auto still = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t w = clock_.waitsStarted();
      const size_t r = runs().size();
      if (w != waits || r != seen) {
        waits = w;
        seen = r;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still >= std::chrono::seconds(1)) {
        return;
      }
    }
  }
  std::string events() {
    std::string text;
    for (const RecordingHost::Entry& e : log().entries()) text += std::string(1, e.kind) + " " + e.message + "\n";
    return text;
  }

  plat::testing::FakeClock clock_{localNs(2, 59, 30)};
  std::mutex m_;
  std::vector<std::string> runs_;
};

TEST_P(ScheduledServicesStart, AVaultInstalledWhileTheServerStartsHasOneSchedulerOfEachKind) {
  if (ranInChild()) return;
  // The database of vault Third cannot be made: a folder stands where its file must go.
  ASSERT_TRUE(plat::makeDirs(root_->path() + "/vaults/Third/Third.sqlite"));
  ASSERT_TRUE(startupGate().awaitReached(1)) << events();
  std::mutex startedLock;
  std::condition_variable startedChanged;
  bool started = false;
  server_->mvAddStartupListener([&] {
    std::lock_guard<std::mutex> hold(startedLock);
    started = true;
    startedChanged.notify_all();
  });

  // Both installs are held with their keys written, while the start-up is held too.
  std::string secondOut, thirdOut;
  std::future<int> second = cvctlInstall("Second", secondOut);
  std::future<int> third = cvctlInstall("Third", thirdOut);
  ASSERT_TRUE(installGate().awaitReached(2)) << secondOut << thirdOut << events();
  // The start-up goes on: it lists T alone and starts the services.
  startupGate().openUp();
  {
    std::unique_lock<std::mutex> hold(startedLock);
    ASSERT_TRUE(startedChanged.wait_for(hold, std::chrono::seconds(60), [&] { return started; })) << events();
  }
  // The start-up, come to rest, logged nothing wrong with the vaults whose installs are
  // under way: it left them out.
  awaitRest();
  for (const RecordingHost::Entry& e : log().entries()) {
    if (e.kind == 'I') continue;
    EXPECT_TRUE(e.message.find("Second") == std::string::npos && e.message.find("Third") == std::string::npos)
        << "the start-up took up a vault whose install has not ended:\n"
        << events();
  }
  // Then the installs go on: Second's is told to the services, Third's fails.
  installGate().openUp();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0) << secondOut << events();
  EXPECT_EQ(secondOut, "vault Second installed in <local>\\Vaults\\Second with its database\n");
  EXPECT_NE(third.get(), 0) << thirdOut << events();
  EXPECT_EQ(logged("The vault 'Third' was not installed: opening its database: "), 1) << events();

  awaitRest();
  EXPECT_EQ(runs(), std::vector<std::string>{}) << "a service ran before its time";
  clock_.advanceMs(30000);  // 03:00
  awaitRest();
  EXPECT_EQ(runs(), (std::vector<std::string>{"backup clean-up Second", "backup clean-up T", "cleaner Second",
                                              "cleaner T", "compressor Second", "compressor T"}))
      << events();
  EXPECT_EQ(logged("Cleaner run on vault Second done"), 1) << events();
  EXPECT_EQ(logged("Cleaner run on vault T done"), 1) << events();
  EXPECT_EQ(logged("on vault Third"), 0) << events();
  // The install of Second ended complete: the registry tool finds its key without the
  // mark of an install under way.
  std::string key;
  EXPECT_EQ(plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root_->path()) + " query " +
                                   shellQuoted("HKEY_LOCAL_MACHINE\\" +
                                               settings::gzSettingKey(settings::kInstallPending, 0, "Second")) +
                                   " 2>&1",
                               &key),
            0)
      << key;
  EXPECT_NE(key.find(settings::kVaultID.value), std::string::npos) << key;
  EXPECT_EQ(key.find(settings::kInstallPending.value), std::string::npos) << key;
}

INSTANTIATE_TEST_SUITE_P(Current, ScheduledServicesStart, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
