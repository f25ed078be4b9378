// A directory synchronisation asked for while the server is starting: the listeners take
// control connections before the start-up jobs have started the synchronisation
// service. The start-up is held in that window by the server's start-up hook (every vault
// opened, no scheduled service started yet) while an administrator's `cvctl sync`, a
// process of its own, asks for a run. The request waits for the start-up and the run
// takes place; a start-up that outlasts the wait's bound gets the answer that the server
// is still starting, and the next request after the start is served. The vault database
// (read with sqlite3) is the witness of the run; cvctl's exit status and output, and the
// server's event log, say what the administrator sees.
//
// cvctl logs in with the password of this account, which the test's PAM stack knows
// (pam_wrapper): each case runs again in a child copy of this program with the wrapper
// preloaded; only the child starts a server.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "RegistryKeys.h"
#include "TransferFixture.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "schedule/DirectorySyncService.h"
#include "server/MainClass.h"

namespace transfertest {
namespace {

constexpr const char* kPassword = "Sync-Start-Pw5";

using plat::testing::currentAccount;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The gate the start-up hook stops at until the test opens it.
struct StartupGate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
};
StartupGate& gate() {
  static StartupGate* g = new StartupGate();
  return *g;
}
void holdStartup() {
  StartupGate& g = gate();
  std::unique_lock<std::mutex> hold(g.m);
  g.reached = true;
  g.cv.notify_all();
  g.cv.wait(hold, [&] { return g.open; });
}
void openGate() {
  StartupGate& g = gate();
  {
    std::lock_guard<std::mutex> hold(g.m);
    g.open = true;
  }
  g.cv.notify_all();
}

class DirectorySyncStart : public TransferTest {
 protected:
  void SetUp() override {
    if (!plat::testing::underPamWrapper()) return;
    {
      StartupGate& g = gate();
      std::lock_guard<std::mutex> hold(g.m);
      g.reached = false;
      g.open = false;
    }
    MainClass::gvSetStartupHookForTests(holdStartup);
    TransferTest::SetUp();
  }
  void TearDown() override {
    if (!plat::testing::underPamWrapper()) return;
    openGate();  // a case that failed in the window lets the start-up (and so the stop) go on
    TransferTest::TearDown();
    MainClass::gvSetStartupHookForTests(nullptr);
    gvSetDirectorySyncStartWaitForTests(0);
  }
  void configure() override {
    log();  // the server's messages from its start on
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                                plat::toMultiString({currentAccount()})),
              ERROR_SUCCESS);
  }
  // True in the test program as started: the case ran in a child under pam_wrapper.
  bool ranInChild() { return plat::testing::rerunUnderPamWrapper("corvane", {{currentAccount(), kPassword}}); }
  bool waitForStartupHeld() {
    StartupGate& g = gate();
    std::unique_lock<std::mutex> hold(g.m);
    return g.cv.wait_for(hold, std::chrono::seconds(60), [&] { return g.reached; });
  }
  // `cvctl sync ARGUMENTS` against the test's server, started now; its exit status, and
  // what it printed in `out`.
  std::future<int> cvctlSync(const std::string& arguments, std::string& out) {
    return std::async(std::launch::async, [this, arguments, &out] {
      return plat::testing::run("printf '%s\\n' " + shellQuoted(kPassword) + " | env -u LD_PRELOAD " +
                                    shellQuoted(kBin + "/cvctl") + " --port " + std::to_string(port_) + " --user " +
                                    shellQuoted(currentAccount()) + " --password-fd 0 sync " + arguments + " 2>&1",
                                &out);
    });
  }
  // Waits up to 60 s until the server has logged the text `times` times; false at once
  // when `request` ends first.
  bool untilLogged(const std::string& text, int times, std::future<int>& request) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logged(text) < times) {
      if (std::chrono::steady_clock::now() > end ||
          request.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string events() {
    std::string text;
    for (const RecordingHost::Entry& e : log().entries()) text += std::string(1, e.kind) + " " + e.message + "\n";
    return text;
  }
  // The run state: "holder|sync_number|completed_server|completed_sync".
  std::string state() {
    return firstLine(sql("SELECT holder, sync_number, completed_server, completed_sync FROM cv_adsync_state;"));
  }
  std::string serverId() { return firstLine(sql("SELECT server_id FROM cv_servers;")); }
  // Stops the server and starts a new one on the same state root, its start-up held at
  // the gate again.
  void restartServer() {
    openGate();
    server_->mvStop();
    if (loop_) loop_->wait(30000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server_->miGetConnectionThreads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    {
      StartupGate& g = gate();
      std::lock_guard<std::mutex> hold(g.m);
      g.reached = false;
      g.open = false;
    }
    server_ = std::make_unique<MainClass>();
    ASSERT_EQ(server_->mhStartup(), S_OK);
    loop_ = plat::ThreadHandle::start([this] { server_->mvRunServer(); });
  }
};

constexpr const char* kWaits = "while the server is starting; it waits for the start-up";
constexpr const char* kRunEnded = "On demand Active directory sync ended for vault T";

// A request that comes while the start-up is held between the opening of the vaults and
// the start of the services: within the wait's bound it runs once the start-up goes on;
// past it, it is answered that the server is still starting (cvctl fails and says so,
// nothing runs), and the same request after the start runs. Each case starts the server
// again.
TEST_P(DirectorySyncStart, ARunAskedForDuringTheStartUpRunsOnceTheServiceIsStarted) {
  if (ranInChild()) return;
  ASSERT_EQ(sql("INSERT OR REPLACE INTO cv_ad_settings (setting_key, value) VALUES (0, '0');"), "");
  const std::string id = serverId();
  ASSERT_FALSE(id.empty());
  const struct {
    const char* what;
    int boundMs;        // the wait's bound
    bool openInWindow;  // the start-up goes on while the request waits
    int status;         // cvctl's exit status
    const char* said;   // a text of cvctl's output
  } cases[] = {
      {"the start-up ends within the bound", 0, true, 0, kRunEnded},
      {"the start-up outlasts the bound", 1500, false, 1, "still starting"},
  };
  int run = 5;
  std::string before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (run > 5) restartServer();
    gvSetDirectorySyncStartWaitForTests(c.boundMs);
    ASSERT_TRUE(waitForStartupHeld()) << events();
    const int waits = logged(kWaits), started = logged("On demand Active directory sync started for vault T");
    const std::string number = std::to_string(run++);

    std::string out;
    std::future<int> sync = cvctlSync("T --run-number " + number + " --follow", out);
    // The request is in the window: the server says it waits (and cvctl has no answer).
    const bool waiting = untilLogged(kWaits, waits + 1, sync);
    if (sync.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      FAIL() << "answered in the window, with status " << sync.get() << ": " << out << events();
    ASSERT_TRUE(waiting) << events();
    EXPECT_EQ(state(), before);
    if (c.openInWindow) openGate();
    ASSERT_EQ(sync.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(sync.get(), c.status) << out << events();
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    if (!c.openInWindow) {
      EXPECT_EQ(state(), before) << "a run took place: " << events();
      EXPECT_EQ(logged("but the server was still starting after 1 s; nothing was started."), 1) << events();
      openGate();
      std::string again;
      std::future<int> next = cvctlSync("T --run-number " + number + " --follow", again);
      ASSERT_EQ(next.wait_for(std::chrono::seconds(120)), std::future_status::ready);
      EXPECT_EQ(next.get(), 0) << again << events();
      EXPECT_NE(again.find(kRunEnded), std::string::npos) << again;
    }
    before = "0|" + number + "|" + id + "|" + number;
    EXPECT_EQ(state(), before) << events();
    EXPECT_EQ(logged("On demand Active directory sync started for vault T"), started + 1) << events();
  }
}

INSTANTIATE_TEST_SUITE_P(Current, DirectorySyncStart, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
