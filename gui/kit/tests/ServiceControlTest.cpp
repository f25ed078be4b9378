// The service commands of the configuration program: the wait-hint table, start, stop
// and restart of the real service program (a copy of CorvaneService in a folder of its
// own beside a stand-in server library that records its calls) through the platform's
// pid-file back end, the settings-changed notice reaching that process, and a service
// that never answers ending the wait with a message while the event loop runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RegistryKeys.h"
#include "kit/ProgressDialog.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "kit/testing/ScriptedService.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using gui::Answer;
using gui::WaitPlan;

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ServiceWaitPlan, FollowsTheWaitHintTable) {
  struct Row {
    int hint;
    WaitPlan plan;
  };
  const Row rows[] = {
      {0, {1000, 100}},       {999, {1000, 100}},     {1000, {1000, 100}},    {5000, {5000, 500}},
      {10000, {10000, 1000}}, {10001, {10000, 1000}}, {30000, {10000, 1000}},
  };
  for (const Row& row : rows) EXPECT_EQ(gui::waitPlanFor(row.hint), row.plan) << row.hint;
}

TEST(ServiceCommandStates, FollowTheState) {
  const std::pair<DWORD, gui::ServiceCommandStates> rows[] = {
      {0, {false, false, false}},
      {SERVICE_STOPPED, {true, false, false}},
      {SERVICE_START_PENDING, {false, false, false}},
      {SERVICE_STOP_PENDING, {false, false, false}},
      {SERVICE_RUNNING, {false, true, true}},
  };
  for (const auto& [state, states] : rows) EXPECT_EQ(gui::serviceCommandStates(state), states) << state;
}

using gui::testing::ScriptedService;

// A start the service never answers ends after the wait hint's time-out with a message
// that says so, and the event loop ran during the wait (a timer of the window fired).
TEST(ServiceControlWait, AServiceThatDoesNotAnswerEndsTheWaitWithAMessage) {
  auto owned = std::make_unique<ScriptedService>();
  ScriptedService* service = owned.get();
  gui::testing::ScriptedPrompter prompter{Answer::Ok};
  gui::ProgressDialog dialog;
  gui::ServiceControl control(std::move(owned), prompter, &dialog);
  control.setStartWaitHint(0);  // 1000 ms, polled every 100 ms
  // Ticks while the wait shows its dialog: a wait that blocked the loop would let none
  // through until it ended. How many fit in the second depends on the machine's load, so
  // the test asks for a few, not for one per 50 ms.
  int ticks = 0;
  QTimer windowTimer;
  QObject::connect(&windowTimer, &QTimer::timeout, [&] { ticks += dialog.isVisible() ? 1 : 0; });
  windowTimer.start(50);
  bool shownDuringWait = false;
  QTimer::singleShot(300, [&] { shownDuringWait = dialog.isVisible() && dialog.text() == "Starting service..."; });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(control.start(true));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(service->starts, 1);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_GE(ticks, 3);  // the loop kept running
  EXPECT_TRUE(shownDuringWait);
  EXPECT_FALSE(dialog.isVisible());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, "Failed to start Corvane Service\n\nThe service did not answer within 1 seconds.");
}

// Without progress nothing is shown, and lastFailure() says why a start did not reach
// the running state, in words: a refused call with the system's reason, a service that
// does not answer, a state that cannot be read; empty after a start that did.
TEST(ServiceControlWait, AQuietStartSaysWhyItFailedInWords) {
  struct Row {
    const char* name;
    DWORD state;
    LONG queryResult, startResult;
    const char* failure;
  };
  const Row rows[] = {
      {"refused", SERVICE_STOPPED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, "Access is denied."},
      {"no answer", SERVICE_STOPPED, ERROR_SUCCESS, ERROR_SUCCESS, "it did not answer within 1 seconds"},
      {"unreadable", 0, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SUCCESS, "its state could not be read"},
      {"running", SERVICE_RUNNING, ERROR_SUCCESS, ERROR_SUCCESS, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto owned = std::make_unique<ScriptedService>();
    owned->state = row.state;
    owned->queryResult = row.queryResult;
    owned->startResult = row.startResult;
    gui::testing::ScriptedPrompter prompter;
    gui::ServiceControl control(std::move(owned), prompter);
    control.setStartWaitHint(0);
    EXPECT_EQ(control.start(false), row.failure[0] == '\0');
    EXPECT_EQ(control.lastFailure().toStdString(), row.failure);
    EXPECT_TRUE(prompter.asked.empty());
  }
}

// Start while running and stop while stopped do nothing and show nothing; a service
// whose state cannot be read (0) is neither started nor stopped.
TEST(ServiceControlWait, NothingHappensInTheStateAsked) {
  struct Row {
    DWORD state;
    bool start;
    bool expected;
  };
  const Row rows[] = {
      {SERVICE_RUNNING, true, true}, {SERVICE_STOPPED, false, true}, {0, true, false}, {0, false, false}};
  for (const Row& row : rows) {
    auto owned = std::make_unique<ScriptedService>();
    ScriptedService* service = owned.get();
    service->state = row.state;
    if (row.state == 0) service->queryResult = ERROR_SERVICE_DOES_NOT_EXIST;
    gui::testing::ScriptedPrompter prompter;
    gui::ServiceControl control(std::move(owned), prompter);
    EXPECT_EQ(row.start ? control.start(true) : control.stop(true), row.expected) << row.state;
    EXPECT_EQ(service->starts, 0);
    EXPECT_TRUE(service->controls.empty());
    EXPECT_TRUE(prompter.asked.empty());
  }
}

// The settings-changed notice: a stopped service is no error, a missing one is told
// with text 111.
TEST(ServiceControlNotice, StoppedIsSilentMissingIsTold) {
  struct Row {
    LONG result;
    bool ok;
    size_t messages;
  };
  const Row rows[] = {{ERROR_SUCCESS, true, 0},
                      {ERROR_SERVICE_NOT_ACTIVE, true, 0},
                      {1115, true, 0},
                      {ERROR_SERVICE_DOES_NOT_EXIST, false, 1},
                      {ERROR_ACCESS_DENIED, false, 1}};
  for (const Row& row : rows) {
    auto owned = std::make_unique<ScriptedService>();
    owned->controlResult = row.result;
    ScriptedService* service = owned.get();
    gui::testing::ScriptedPrompter prompter;
    gui::ServiceControl control(std::move(owned), prompter);
    EXPECT_EQ(control.notifySettingsChanged(), row.ok) << row.result;
    EXPECT_EQ(service->controls, std::vector<DWORD>{SERVICE_CONTROL_SETTINGS_CHANGED});
    ASSERT_EQ(prompter.asked.size(), row.messages) << row.result;
    if (row.messages) {
      EXPECT_EQ(prompter.asked[0].text.left(25), "Failed to contact server!");
    }
  }
}

// The progress dialog stays open on Enter and Escape; its owner ends it.
TEST(ProgressDialog, EnterAndEscapeLeaveItOpen) {
  gui::ProgressDialog dialog;
  dialog.begin("Velloran Corvane", "Stopping service...", 4000);
  dialog.setValue(1200);
  for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &press);
    EXPECT_TRUE(dialog.isVisible()) << key;
  }
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.value(), 1200);
  fs::create_directories(plat::testing::buildPath("screenshots"));
  dialog.grab().save(QString::fromStdString(plat::testing::buildPath("screenshots/progress-dialog.png")));
  dialog.end();
  EXPECT_FALSE(dialog.isVisible());
}

// The real service program on a state root of the test's own.
class ServiceControlProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                             &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    plat::resetRegistryForTests();
    dir = folder.path();
    program = dir + "/CorvaneService";
    fs::copy_file(plat::testing::binPath(CV_SERVICE_PROGRAM_NAME), program);
    fs::permissions(program, fs::perms::owner_all);
    fs::copy_file(plat::testing::binPath(CV_FAKE_LIBRARY_NAME), dir + "/libCorvane.so");
    record = dir + "/calls.txt";
    ::setenv("CVFAKE_RECORD", record.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", CV_BIN_DIR, 1);
    ::setenv("CORVANE_UNIT_DIR", (dir + "/units").c_str(), 1);
    control.emplace(
        plat::openServiceControl({"CorvaneService", "corvane.service", program}, plat::ServiceBackEnd::PidFile),
        prompter, &dialog);
    control->setStartWaitHint(5000);
    control->setStopWaitHint(5000);
  }
  void TearDown() override {
    if (pid_t pid = plat::lockedPid(plat::servicePidFilePath("CorvaneService"));
        pid > 0 && plat::processRunsProgram(pid, program))
      ::kill(pid, SIGKILL);
    ::unsetenv("CVFAKE_RECORD");
    ::unsetenv("CORVANE_UNIT_DIR");
    plat::resetRegistryForTests();
  }
  int count(const std::string& call) {
    int n = 0;
    for (const auto& line : readLines(record)) n += line == call;
    return n;
  }
  pid_t servicePid() { return plat::lockedPid(plat::servicePidFilePath("CorvaneService")); }

  plat::testing::TempStateRoot root;
  plat::testing::TempDir folder;
  std::string dir, program, record;
  gui::testing::ScriptedPrompter prompter;
  gui::ProgressDialog dialog;
  std::optional<gui::ServiceControl> control;
};

TEST_F(ServiceControlProcess, StartStopRestartAndTheNotice) {
  EXPECT_EQ(control->state(), DWORD{SERVICE_STOPPED});
  ASSERT_TRUE(control->start(true)) << (prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString());
  EXPECT_EQ(control->state(), DWORD{SERVICE_RUNNING});
  const pid_t first = servicePid();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(waitUntil([&] { return count("start") == 1; }));

  // The notice reaches the running service program, which hands it to the library.
  EXPECT_TRUE(control->notifySettingsChanged());
  EXPECT_TRUE(waitUntil([&] { return count("settings") == 1; }));

  ASSERT_TRUE(control->restart(true));
  const pid_t second = servicePid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(waitUntil([&] { return count("start") == 2; }));
  EXPECT_EQ(count("stop"), 1);

  ASSERT_TRUE(control->stop(true));
  EXPECT_EQ(control->state(), DWORD{SERVICE_STOPPED});
  EXPECT_TRUE(waitUntil([&] { return count("stop") == 2; }));
  // A stopped service takes the notice silently: it reads the settings at its start.
  EXPECT_TRUE(control->notifySettingsChanged());
  EXPECT_TRUE(prompter.asked.empty());
}

}  // namespace
