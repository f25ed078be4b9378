// CorvaneGUI as a user meets it: the real program on an X display (Xvfb) with a window
// manager (openbox) and a tray (trayer), beside a running server on a state root made
// as ./scripts/run.sh makes one (the first-run settings, the components registered, the
// vault Demo). The program tells the steps a test waits for on its standard output
// (CORVANE_GUI_EVENTS) and saves its screenshots (CORVANE_GUI_SCREENSHOTS); the test
// clicks and types with xdotool, restarting the server from the Tools menu. Run at 96
// and 144 DPI; the screenshots stay in
// <build>/screenshots/gui-<dpi>/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using plat::testing::Child;
using plat::testing::shellQuoted;

namespace {

const std::string kBin = CV_BIN_DIR;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often the program said `line`.
int count(const std::string& out, const std::string& line) {
  int n = 0;
  for (const auto& l : readLines(out)) n += l == line;
  return n;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An X display of its own with a window manager and a tray.
class XSession {
 public:
  XSession(int dpi, const std::string& folder) : folder_(folder) {
    for (int n = 100 + ::getpid() % 300; n < 1000 && display_ < 0; ++n) {
      if (plat::testing::pathExists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          plat::testing::pathExists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      if (!xvfb_.Start("/usr/bin/Xvfb",
                       {":" + std::to_string(n), "-screen", "0", dpi > 100 ? "1920x1440x24" : "1280x960x24", "-dpi",
                        std::to_string(dpi), "-nolisten", "tcp"},
                       {}, folder + "/xvfb.out", folder + "/xvfb.err"))
        return;
      if (waitUntil(
              [&] { return plat::testing::pathExists("/tmp/.X11-unix/X" + std::to_string(n)) || !xvfb_.Running(); },
              10000) &&
          xvfb_.Running())
        display_ = n;
    }
    if (display_ < 0) return;
    wm_.Start("/usr/bin/openbox", {}, {env()}, folder + "/openbox.out", folder + "/openbox.err");
    waitUntil(
        [&] {
          return xdotool("search --class openbox") || run("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window");
        },
        10000);
    tray_.Start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"},
                {env()}, folder + "/trayer.out", folder + "/trayer.err");
    waitUntil([&] { return xdotool("search --class trayer"); }, 10000);
  }
  ~XSession() {
    tray_.Kill();
    wm_.Kill();
    xvfb_.Signal(SIGTERM);
    xvfb_.Wait(5000);
  }
  bool ready() const { return display_ >= 0; }
  std::string env() const { return "DISPLAY=:" + std::to_string(display_); }
  bool run(const std::string& command) { return plat::testing::run(env() + " " + command + " >/dev/null 2>&1") == 0; }
  bool xdotool(const std::string& args) { return run("xdotool " + args); }

 private:
  std::string folder_;
  int display_ = -1;
  Child xvfb_, wm_, tray_;
};

class GuiEndToEnd : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    std::string error;
    ASSERT_EQ(plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error), ERROR_SUCCESS)
        << error;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", plat::testing::freePort()),
              ERROR_SUCCESS);
    plat::resetRegistryForTests();
    const std::string rootArg = " --root " + shellQuoted(root_->path());
    ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr" + rootArg + " " + kBin + "/libCorvaneModule.so " + kBin +
                                 "/libZLControlService.so >/dev/null"),
              0);
    std::string out;
    ASSERT_EQ(plat::testing::run(kBin + "/cvvault" + rootArg + " install --description 'Demo vault' --register-root " +
                                     shellQuoted("Vaults=" + root_->path() + "/vaults") + " " +
                                     shellQuoted("<local>\\Vaults\\Demo") + " 2>&1",
                                 &out),
              0)
        << out;
    plat::resetRegistryForTests();
    ASSERT_TRUE(server_.Start(kBin + "/CorvaneService", {"-Service"},
                              {"CORVANE_ROOT=" + root_->path(), "NOTIFY_SOCKET="}, folder_.path() + "/server.out",
                              folder_.path() + "/server.err"));
    ASSERT_TRUE(waitUntil([&] { return plat::lockedPid(plat::servicePidFilePath("CorvaneService")) > 0; }))
        << readText(folder_.path() + "/server.err");
    runtime_ = folder_.path() + "/runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    shots_ = plat::testing::buildPath("screenshots/gui-") + std::to_string(GetParam());
    fs::remove_all(shots_);
  }
  void TearDown() override {
    server_.Signal(SIGTERM);
    server_.Wait(10000);
    // A server the program started (Restart Server) runs in a session of its own.
    if (pid_t pid = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
        pid > 0 && plat::processRunsProgram(pid, kBin + "/CorvaneService")) {
      ::kill(pid, SIGTERM);
      waitUntil([&] { return plat::lockedPid(plat::servicePidFilePath("CorvaneService")) == 0; }, 10000);
    }
    root_.reset();
    plat::resetRegistryForTests();
  }

  // Starts the program on the session's display; its events go to `out`.
  bool startGui(XSession& x, Child& gui, const std::string& out) {
    return gui.Start(
        kBin + "/CorvaneGUI", {},
        {x.env(), "CORVANE_ROOT=" + root_->path(), "CORVANE_GUI_EVENTS=1", "CORVANE_GUI_SCREENSHOTS=" + shots_,
         "XDG_RUNTIME_DIR=" + runtime_, "QT_FONT_DPI=" + std::to_string(GetParam()), "CORVANE_SERVICE_BACKEND=pidfile",
         "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:"},
        out, out + ".err");
  }
  // The latest line that begins with `prefix` ("tray-shown ": the icon's place).
  static std::string lastLine(const std::string& out, const std::string& prefix) {
    std::string last;
    for (const auto& l : readLines(out))
      if (l.rfind(prefix, 0) == 0) last = l;
    return last;
  }
  static std::string trayLine(const std::string& out) { return lastLine(out, "tray-shown "); }
  // Gives the main window the keyboard: activated again until the program says that its
  // window has the focus (an activation may time out on a loaded display server, and
  // keys pressed then go elsewhere). False when it never said so.
  static bool focusMainWindow(XSession& x, const std::string& out) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      x.xdotool("search --onlyvisible --name '^CorvaneGUI$' windowactivate --sync");
      if (waitUntil([&] { return lastLine(out, "focus-window ") == "focus-window CorvaneGUI"; }, 4000)) return true;
    }
    return false;
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  plat::testing::TempDir folder_;
  Child server_;
  std::string runtime_, shots_;
};

TEST_P(GuiEndToEnd, TrayMenuOpensTheMainWindowWithTheDemoVault) {
  XSession x(GetParam(), folder_.path());
  ASSERT_TRUE(x.ready()) << readText(folder_.path() + "/xvfb.err");
  Child gui;
  const std::string out = folder_.path() + "/gui.out";
  ASSERT_TRUE(startGui(x, gui, out));

  // The icon is in the tray; the main window opened at the start shows the Demo vault.
  ASSERT_TRUE(waitUntil([&] { return !trayLine(out).empty(); })) << readText(out) << readText(out + ".err");
  ASSERT_TRUE(waitUntil([&] { return count(out, "list Demo") == 1; })) << readText(out) << readText(out + ".err");

  // Closed by the user, the window goes (the program says so when it has deleted it,
  // and the display shows it no more); the program stays in the tray. (On a loaded
  // display server the key may come before the window has the focus: it is pressed
  // again while the program has not closed the window. Neither an activation that
  // times out nor a search that fails once says that it has.)
  const auto windowShows = [&] { return x.xdotool("search --onlyvisible --name '^CorvaneGUI$'"); };
  ASSERT_TRUE(x.xdotool("search --sync --onlyvisible --name '^CorvaneGUI$'"));
  bool closed = false;
  for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
    if (count(out, "main-closed") == 0) {
      focusMainWindow(x, out);
      ASSERT_TRUE(x.xdotool("key alt+F4"));
    }
    closed = waitUntil([&] { return count(out, "main-closed") == 1 && !windowShows(); }, 4000);
  }
  ASSERT_TRUE(closed) << readText(out);
  EXPECT_TRUE(gui.Running());

  // A click on the icon opens the menu; Open... opens the window again.
  std::istringstream at(trayLine(out).substr(11));
  int left = 0, top = 0, width = 0, height = 0;
  at >> left >> top >> width >> height;
  // (On a loaded display server the menu may not hold the keyboard yet when its keys
  // come: while the window has not opened, the menu is closed and opened again, and
  // Open... is then clicked, which needs no keyboard.)
  bool reopened = false;
  for (int attempt = 1; attempt <= 3 && !reopened; ++attempt) {
    if (attempt > 1) x.xdotool("key Escape");
    ASSERT_TRUE(x.xdotool("mousemove " + std::to_string(left + width / 2) + " " + std::to_string(top + height / 2) +
                          " click 1"));
    ASSERT_TRUE(waitUntil([&] { return count(out, "menu-shown") == attempt; })) << readText(out);
    if (attempt == 1) {
      ASSERT_TRUE(x.xdotool("key Down Return"));
    } else {
      const std::string prefix = "menu-open-at ";
      const std::string line = lastLine(out, prefix);
      ASSERT_FALSE(line.empty()) << readText(out);
      std::istringstream entry(line.substr(prefix.size()));
      int entryX = -1, entryY = -1;
      entry >> entryX >> entryY;
      ASSERT_GE(entryX, 0) << readText(out);
      ASSERT_TRUE(x.xdotool("mousemove " + std::to_string(entryX) + " " + std::to_string(entryY) + " click 1"));
    }
    reopened = waitUntil([&] { return count(out, "list Demo") >= 2; }, 10000);
  }
  ASSERT_TRUE(reopened) << readText(out);

  // Tools, Restart Server: the server ends and a new one runs on the state root.
  const pid_t before = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
  ASSERT_GT(before, 0);
  ASSERT_TRUE(x.xdotool("search --sync --onlyvisible --name '^CorvaneGUI$'"));
  ASSERT_TRUE(focusMainWindow(x, out)) << readText(out);
  ASSERT_TRUE(x.xdotool("key alt+t r"));
  EXPECT_EQ(server_.Wait(20000), 0);  // the first server ended in order
  EXPECT_TRUE(waitUntil([&] {
    const pid_t now = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
    return now > 0 && now != before;
  }));

  // A second start hands over and ends; the first keeps running.
  Child second;
  ASSERT_TRUE(startGui(x, second, folder_.path() + "/second.out"));
  EXPECT_EQ(second.Wait(10000), 0);
  EXPECT_TRUE(gui.Running());

  // Killed, the program leaves its socket behind; the next start is not blocked by it.
  gui.Kill();
  EXPECT_TRUE(plat::testing::pathExists(runtime_ + "/CorvaneGUI.socket"));
  Child again;
  const std::string againOut = folder_.path() + "/again.out";
  ASSERT_TRUE(startGui(x, again, againOut));
  EXPECT_TRUE(waitUntil([&] { return count(againOut, "main-shown") == 1 && !trayLine(againOut).empty(); }))
      << readText(againOut) << readText(againOut + ".err");
  again.Kill();

  for (const char* name : {"main-window", "tray-menu", "screen-main-window", "screen-tray-menu"}) {
    const std::string png = shots_ + "/" + name + ".png";
    EXPECT_EQ(plat::testing::run("pngcheck -q " + shellQuoted(png) + " >/dev/null"), 0) << png;
  }
}

// The first installation as an administrator meets it: a new state root with only the
// installation's own settings (as the package's preparation step leaves it), and
// `CorvaneGUI /setup` shows the setup wizard's pages on the display. The test types and
// presses the buttons with xdotool, as a user does, page by page as the program says it
// shows them and key by key as it says where the keys go; at Finish the answers are applied and the service started.
// Its server listens; stopped, a vault installed in the root folder the wizard registered is served by the next server:
// a file added comes back whole.
TEST(GuiSetup, TheWizardSetsUpANewStateRootWhoseServerServesDemo) {
  plat::resetRegistryForTests();
  plat::testing::TempStateRoot root;
  plat::testing::TempDir folder;
  std::string error;
  ASSERT_EQ(plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error), ERROR_SUCCESS) << error;
  const uint16_t port = plat::testing::freePort();
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", port), ERROR_SUCCESS);
  plat::resetRegistryForTests();
  const std::string rootArg = " --root " + shellQuoted(root.path());
  ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr" + rootArg + " " + kBin + "/libCorvaneModule.so " + kBin +
                               "/libZLControlService.so >/dev/null"),
            0);
  // The root folder the wizard proposes: the state root's vaults, not there yet.
  const std::string archive = root.path() + "/vaults";
  const std::string runtime = folder.path() + "/runtime", shots = plat::testing::buildPath("screenshots/gui-setup");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::remove_all(shots);

  XSession x(96, folder.path());
  ASSERT_TRUE(x.ready()) << readText(folder.path() + "/xvfb.err");
  Child gui;
  const std::string out = folder.path() + "/gui.out";
  ASSERT_TRUE(
      gui.Start(kBin + "/CorvaneGUI", {"/setup"},
                {x.env(), "CORVANE_ROOT=" + root.path(), "CORVANE_GUI_EVENTS=1", "CORVANE_GUI_SCREENSHOTS=" + shots,
                 "XDG_RUNTIME_DIR=" + runtime, "CORVANE_SERVICE_BACKEND=pidfile", "QT_QPA_PLATFORM=xcb",
                 "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                out, out + ".err"));
  auto stopStartedServer = [&] {
    if (pid_t pid = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
        pid > 0 && plat::processRunsProgram(pid, kBin + "/CorvaneService")) {
      ::kill(pid, SIGTERM);
      waitUntil([&] { return plat::lockedPid(plat::servicePidFilePath("CorvaneService")) == 0; }, 15000);
    }
  };
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    gui.Kill();
    stopStartedServer();
  }};

  // Each key is pressed only once the program says where it goes (Observation.h): the
  // page is shown, the sheet is the window that takes the keys, and a field reached by
  // its mnemonic has the focus before it is typed into. What a key does is then waited
  // for as long as a loaded display server may take; only an activation or a mnemonic,
  // which a second press leaves as it is, is given again while the program has not
  // answered it.
  const std::string sheetTitle = "Corvane Configuration";
  const std::string sheet = "search --sync --onlyvisible --name '^" + sheetTitle + "$'";
  constexpr int kAnswerMs = 60000, kNudgeMs = 5000;
  // The program's last line that starts with `prefix`; empty when none.
  auto last = [&](const std::string& prefix) {
    std::string found;
    for (const std::string& l : readLines(out))
      if (l.rfind(prefix, 0) == 0) found = l;
    return found;
  };
  auto answered = [&](const std::function<bool()>& condition, const std::function<void()>& nudge) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    for (;;) {
      nudge();
      if (waitUntil(condition, kNudgeMs)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  };
  auto sheetHasTheKeys = [&] {
    return answered([&] { return last("focus-window ") == "focus-window " + sheetTitle; },
                    [&] {
                      // The window manager may leave the focus nowhere when a question's
                      // box closes; the sheet then takes it straight from the display.
                      if (!x.xdotool(sheet + " windowactivate --sync")) x.xdotool(sheet + " windowfocus --sync");
                      if (last("focus-window ") != "focus-window " + sheetTitle) x.xdotool(sheet + " windowfocus");
                    });
  };
  struct Field {
    std::string mnemonic;  // the key that moves the focus to it
    std::string name;      // its object name
    std::string text;      // typed over what it holds; empty: only chosen (a radio button)
  };
  auto typed = [](const std::string& text) { return "type --delay 5 " + shellQuoted(text); };
  auto page = [](int id) { return "wizard-page " + std::to_string(id); };
  auto onPage = [&](int id, const std::vector<Field>& fields, const std::string& key, const std::string& then) {
    if (!waitUntil([&] { return count(out, page(id)) >= 1; }, kAnswerMs)) return false;
    for (const Field& f : fields) {
      if (!sheetHasTheKeys()) return false;
      if (!answered([&] { return last("focus ") == "focus " + f.name; }, [&] { x.xdotool("key " + f.mnemonic); }))
        return false;
      if (!f.text.empty() && !(x.xdotool("key ctrl+a") && x.xdotool(typed(f.text)))) return false;
    }
    if (!sheetHasTheKeys() || !x.xdotool("key " + key)) return false;
    return waitUntil([&] { return count(out, then) >= 1; }, kAnswerMs);
  };
  const std::string password = "Adm1n first day";
  ASSERT_TRUE(onPage(1039, {}, "alt+n", page(1003))) << readText(out) << readText(out + ".err");  // Welcome
  // Root folder: the proposed one, which the wizard offers to make; the question's box
  // takes the keys before it is answered.
  const std::string question = "prompt The path \"" + archive + "\" does not exist.";
  ASSERT_TRUE(onPage(1003, {}, "alt+n", question)) << readText(out);
  ASSERT_TRUE(answered(
      [&] {
        const std::string window = last("focus-window ");
        return !window.empty() && window != "focus-window " + sheetTitle && window != "focus-window none";
      },
      [&] { x.xdotool("search --onlyvisible --name '^CorvaneGUI$' windowactivate --sync"); }))
      << readText(out);
  ASSERT_TRUE(x.xdotool("key alt+y"));
  // No SQL account page: a new state root's vaults live in SQLite files.
  ASSERT_TRUE(onPage(1001, {{"alt+p", "password", password}, {"alt+c", "confirmation", password}}, "alt+n", page(1004)))
      << readText(out);                                                 // Admin password
  ASSERT_TRUE(onPage(1004, {}, "alt+n", page(1002))) << readText(out);  // Vault access: defaults
  ASSERT_TRUE(onPage(1002, {{"alt+v", "ownUsers", ""}}, "alt+n", page(1015))) << readText(out);  // Log-in type
  ASSERT_TRUE(onPage(1015, {}, "alt+f", "wizard-finished accepted")) << readText(out);           // Finish
  ASSERT_TRUE(waitUntil([&] { return count(out, "wizard-finished accepted") == 1; })) << readText(out);
  EXPECT_EQ(gui.Wait(60000), 0) << readText(out) << readText(out + ".err");
  for (const std::string& l : readLines(out)) {  // no other question, no error
    if (l == question) continue;
    EXPECT_NE(l.rfind("prompt ", 0), 0u) << l;
  }
  EXPECT_TRUE(fs::is_directory(archive));

  // The service the program started listens on the port of the settings.
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 30000)) << readText(out + ".err");
  stopStartedServer();

  // The wizard's answers are live: Admin's password behind a GUID, the root folder
  // registered, no SQL login (none was asked); no password in the settings, no answers
  // left over.
  const std::string exported = folder.path() + "/live.reg";
  ASSERT_EQ(
      plat::testing::run(kBin + "/cvreg" + rootArg + " export " + shellQuoted(std::string("HKLM\\") + kServerKey) +
                         " " + shellQuoted(exported) + " >/dev/null"),
      0);
  const std::string live = readText(exported);
  // No SQL login is made up (registry names compare without letter case).
  std::string liveLower = live;
  std::transform(liveLower.begin(), liveLower.end(), liveLower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(liveLower.find("sqlusername"), std::string::npos) << live;
  for (const char* expected : {"\"Admin\"=", "\"DefaultConnectType\"=dword:00000006", "Computers\\<local>\\Archives]"})
    EXPECT_NE(live.find(expected), std::string::npos) << expected << " in\n" << live;
  EXPECT_NE(live.find(archive), std::string::npos) << live;
  EXPECT_EQ(live.find("InstallSettings"), std::string::npos) << live;
  EXPECT_EQ(live.find(password), std::string::npos);

  // A vault in that root folder, then a server of the state root serves it.
  std::string said;
  ASSERT_EQ(plat::testing::run(kBin + "/cvvault" + rootArg + " install --description 'Demo vault' " +
                                   shellQuoted("<local>\\Archives\\Demo") + " 2>&1",
                               &said),
            0)
      << said;
  Child server;
  ASSERT_TRUE(server.Start(kBin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET="},
                           folder.path() + "/server.out", folder.path() + "/server.err"));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 30000))
      << readText(folder.path() + "/server.err");
  const std::string sent = folder.path() + "/sent.bin", back = folder.path() + "/back.bin";
  {
    std::ofstream f(sent, std::ios::binary);
    f << std::string(70000, 'w') << "the first day\n";
  }
  const std::string client = kBin + "/cvfile --host 127.0.0.1 --port " + std::to_string(port);
  EXPECT_EQ(
      plat::testing::run(client + " add --vault Demo --file-id 7 --name a.bin " + shellQuoted(sent) + " 2>&1", &said),
      0)
      << said;
  EXPECT_EQ(plat::testing::run(
                client + " get --vault Demo --file-id 7 --revision 1 --uid 1001 " + shellQuoted(back) + " 2>&1", &said),
            0)
      << said;
  EXPECT_EQ(readText(back), readText(sent));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30000), 0) << readText(folder.path() + "/server.err");

  for (int id : {1039, 1003, 1001, 1004, 1002, 1015}) {
    const std::string png = shots + "/wizard-" + std::to_string(id) + ".png";
    EXPECT_EQ(plat::testing::run("pngcheck -q " + shellQuoted(png) + " >/dev/null"), 0) << png;
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, GuiEndToEnd, ::testing::Values(96, 144),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
