// The command-line modes against a stand-in wizard library that records its arguments
// (tests/fake/FakeWizard.cpp), loaded with dlopen from a folder of the test's own as the
// program loads the real one from its folder.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Startup.h"
#include "app/StartupCommand.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace fs = std::filesystem;
using gui::app::Mode;

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StartupTokens, BlanksSeparateAndQuotesKeepThemTogether) {
  struct Row {
    const char* line;
    std::vector<std::string> tokens;
  };
  const Row rows[] = {
      {"", {}},
      {"  \t ", {}},
      {"CorvaneGUI /START", {"CorvaneGUI", "/START"}},
      {"a\tb  c", {"a", "b", "c"}},
      {"\"/usr/bin/Corvane GUI\" /setupsilent /data \"/srv/my data\"",
       {"/usr/bin/Corvane GUI", "/setupsilent", "/data", "/srv/my data"}},
      {"x \"unclosed quote", {"x", "unclosed quote"}},
      {"x \"\" y", {"x", "", "y"}},
      {"x \"a\"b", {"x", "a", "b"}},
      {"x a\"b\"", {"x", "a\"b"}},
  };
  for (const Row& row : rows) EXPECT_EQ(gui::app::tokenize(row.line), row.tokens) << row.line;
}

class StartupModes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(plat::testing::binPath(CV_FAKE_WIZARD_NAME), folder.path() + "/libCVSetupWizard.so");
    record = folder.path() + "/calls.txt";
    ::setenv("CVFAKEWIZ_RECORD", record.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CVFAKEWIZ_RECORD");
    ::unsetenv("CVFAKEWIZ_RESULT");
  }
  int run(const std::string& line) {
    gui::app::WizardLibrary wizard(folder.path(), "/opt/corvane/Data", "Velloran Corvane", prompter,
                                   [this] { ++serviceStarts; });
    gui::app::StartupEnvironment env{wizard,
                                     [this] {
                                       ++quietStarts;
                                       return startFailure;
                                     },
                                     [] { return std::string("GB"); },
                                     out,
                                     err,
                                     {},
                                     &prompter};
    if (!refusal.empty())
      env.whyNot = [this](gui::app::Mode mode) {
        asked.push_back(mode);
        return refusal;
      };
    auto code = gui::app::runCommandLineMode(gui::app::parseStartupCommand(gui::app::tokenize(line)), env);
    return code ? *code : -1;
  }
  std::string startFailure;  // what the quiet start says (empty: the service runs)
  std::string refusal;       // why this account may not (empty: not asked)
  std::vector<gui::app::Mode> asked;

  plat::testing::TempDir folder;
  std::string record;
  gui::testing::ScriptedPrompter prompter;
  std::ostringstream out, err;
  int serviceStarts = 0, quietStarts = 0;
};

// The table of the modes: what reaches the library, the exit code, the service starts.
TEST_F(StartupModes, ReachTheWizardWithTheirArguments) {
  struct Row {
    const char* line;
    const char* wizardResult;
    int exitCode;
    std::vector<std::string> calls;
    int quietStarts;
    int serviceStarts;
  };
  const Row rows[] = {
      {"CorvaneGUI /START", "0", 0, {}, 1, 0},
      {"CorvaneGUI", "0", -1, {}, 0, 0},
      {"CorvaneGUI /unknown", "0", -1, {}, 0, 0},
      {"CorvaneGUI /setupsilent /sqlpwd",
       "0",
       0,
       {"SilentInstallChecked|/opt/corvane/Data||||0", "SaveSettings"},
       0,
       0},
      {"CorvaneGUI /SetupSilent /data /adminpwd extra",
       "0",
       0,
       {"SilentInstallChecked|/adminpwd||||1", "SaveSettings"},
       0,
       0},
      {"CorvaneGUI /setupsilent /data \"/srv/my data\" /sqllogin cvdb",
       "0",
       0,
       {"SilentInstallChecked|/srv/my data||cvdb||5", "SaveSettings"},
       0,
       0},
      {"CorvaneGUI /setupsilent", "1603", 1603, {"SilentInstallChecked|/opt/corvane/Data||||0"}, 0, 0},
      {"CorvaneGUI /setup",
       "1602",
       1602,
       {"DoSetupSteps|" + folder.path() + "/libCVSetupWizard.so|/opt/corvane/Data|GB|0"},
       0,
       0},
      {"CorvaneGUI /setup",
       "0",
       0,
       {"DoSetupSteps|" + folder.path() + "/libCVSetupWizard.so|/opt/corvane/Data|GB|0", "SaveSettings"},
       0,
       1},
  };
  for (const Row& row : rows) {
    fs::remove(record);
    quietStarts = serviceStarts = 0;
    ::setenv("CVFAKEWIZ_RESULT", row.wizardResult, 1);
    EXPECT_EQ(run(row.line), row.exitCode) << row.line;
    EXPECT_EQ(readLines(record), row.calls) << row.line;
    EXPECT_EQ(quietStarts, row.quietStarts) << row.line;
    EXPECT_EQ(serviceStarts, row.serviceStarts) << row.line;
  }
  EXPECT_TRUE(prompter.asked.empty());
}

// A password on the command line is refused before anything runs; one from a file of
// mode 0600 or from standard input reaches the library; a file others may read is
// refused.
TEST_F(StartupModes, PasswordsComeFromPrivateFilesNeverFromTheCommandLine) {
  const std::string secretFile = folder.path() + "/admin.pw";
  std::ofstream(secretFile) << "s3cret admin\n";
  ::chmod(secretFile.c_str(), 0600);
  const std::string openFile = folder.path() + "/open.pw";
  std::ofstream(openFile) << "visible\n";
  ::chmod(openFile.c_str(), 0644);

  EXPECT_EQ(run("CorvaneGUI /setupsilent /adminpwd s3cret"), gui::app::kExitUsage);
  EXPECT_EQ(run("CorvaneGUI /setupsilent /sqlpwd s3cret /data /x"), gui::app::kExitUsage);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_NE(err.str().find("Passwords are not taken from the command line"), std::string::npos);
  EXPECT_EQ(err.str().find("s3cret"), std::string::npos);

  err.str("");
  EXPECT_EQ(run("CorvaneGUI /setupsilent /sqlpwdfile " + openFile), gui::app::kExitUsage);
  EXPECT_NE(err.str().find("mode 0600"), std::string::npos);
  EXPECT_FALSE(fs::exists(record));

  EXPECT_EQ(run("CorvaneGUI /setupsilent /adminpwdfile " + secretFile), 0);
  EXPECT_EQ(readLines(record),
            (std::vector<std::string>{"SilentInstallChecked|/opt/corvane/Data|s3cret admin|||2", "SaveSettings"}));
}

// An answer the library refuses (it differs from a stored setting) is named on standard
// error with the switch that gave it; nothing is applied and the result is 3.
TEST_F(StartupModes, ARefusedAnswerIsNamedAndNothingIsApplied) {
  ::setenv("CVFAKEWIZ_HELD", "/srv/old", 1);
  EXPECT_EQ(run("CorvaneGUI /setupsilent /data /srv/new"), 3);
  ::unsetenv("CVFAKEWIZ_HELD");
  EXPECT_EQ(readLines(record), (std::vector<std::string>{"SilentInstallChecked|/srv/new||||1"}));
  EXPECT_NE(err.str().find("CorvaneGUI: /data not applied: the archive root folder setting holds /srv/old; "),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("nothing was written"), std::string::npos) << err.str();
  EXPECT_EQ(gui::app::exitStatusOf(3), 3);
  EXPECT_TRUE(prompter.asked.empty());
}

// A library that cannot be loaded: "/setup" says so, "/setupsilent" ends quietly; both 0.
TEST_F(StartupModes, AMissingLibraryIsToldForTheWizardOnly) {
  fs::remove(folder.path() + "/libCVSetupWizard.so");
  EXPECT_EQ(run("CorvaneGUI /setupsilent"), 0);
  EXPECT_TRUE(prompter.asked.empty());
  EXPECT_EQ(run("CorvaneGUI /setup"), 0);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.startsWith("Could not load the dynamic link library '" +
                                                QString::fromStdString(folder.path()) + "/libCVSetupWizard.so'."));
}

// A mode that changes the server and that this account may not make here says why on
// standard error (and for "/setup" in a message box) and ends with 4, reaching neither
// the service nor the wizard; a "/start" whose service does not come up says why and
// ends with 5. The help and a refused command line are not asked about.
TEST_F(StartupModes, WhatStopsAModeIsSaidInWords) {
  refusal = "This account may not change the Corvane server on this computer.";
  struct Row {
    const char* line;
    int exitCode;
    bool asked;
    int messageBoxes;
  };
  const Row rows[] = {
      {"CorvaneGUI /start", gui::app::kExitNotPermitted, true, 0},
      {"CorvaneGUI /setupsilent /data /srv/x", gui::app::kExitNotPermitted, true, 0},
      {"CorvaneGUI /setup", gui::app::kExitNotPermitted, true, 1},
      {"CorvaneGUI --help", 0, false, 0},
      {"CorvaneGUI /setupsilent /adminpwd secret", gui::app::kExitUsage, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    fs::remove(record);
    err.str("");
    asked.clear();
    quietStarts = serviceStarts = 0;
    const size_t boxes = prompter.asked.size();
    EXPECT_EQ(run(row.line), row.exitCode);
    EXPECT_EQ(asked.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      EXPECT_EQ(err.str(), "CorvaneGUI: " + refusal + "\n");
    }
    EXPECT_EQ(prompter.asked.size() - boxes, static_cast<size_t>(row.messageBoxes));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(quietStarts + serviceStarts, 0);
  }
  ASSERT_FALSE(prompter.asked.empty());
  EXPECT_EQ(prompter.asked.back().text.toStdString(), refusal);

  refusal.clear();
  err.str("");
  startFailure = "Access is denied.";
  EXPECT_EQ(run("CorvaneGUI /start"), gui::app::kExitNotStarted);
  EXPECT_EQ(quietStarts, 1);
  EXPECT_EQ(err.str(), "CorvaneGUI: the service did not start: Access is denied.\n");
  EXPECT_EQ(gui::app::exitStatusOf(gui::app::kExitNotPermitted), 4);
  EXPECT_EQ(gui::app::exitStatusOf(gui::app::kExitNotStarted), 5);
}

// The setup writes the state root itself: an account that may not write it is told whose
// it is and how to run the setup as that account; its owner (and an account that makes a
// root not made yet) is not. Each row runs in a child process of its account.
TEST(StartupChecks, TheSetupNamesTheAccountThatOwnsTheStateRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  plat::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string rootsRoot = dir.path() + "/root-owned", nobodys = dir.path() + "/nobodys";
  fs::create_directories(rootsRoot);
  fs::create_directories(nobodys);
  ASSERT_EQ(::chown(nobodys.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::ofstream(rootsRoot + "/registry.db") << "";
  ::chmod((rootsRoot + "/registry.db").c_str(), 0644);
  struct Row {
    std::string root;
    bool asNobody;
    std::string said;  // the start of the text; empty: none
  };
  const Row rows[] = {
      {rootsRoot, false, ""},
      {rootsRoot, true,
       "The setup writes the server's settings in its state root " + rootsRoot + ", which belongs to root"},
      {rootsRoot + "/deeper/new", true,
       "The setup writes the server's settings in its state root " + rootsRoot + "/deeper/new, which belongs to root"},
      {nobodys + "/new", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root + (row.asNobody ? " as nobody" : " as root"));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (row.asNobody &&
          (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
        ::_exit(3);
      const std::string said = gui::app::setupWriteProblem(row.root);
      ::_exit(::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (row.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind(row.said, 0), 0u) << said;
      EXPECT_NE(said.find("Run the setup as root (sudo -u root CorvaneGUI /setup"), std::string::npos) << said;
    }
  }
}

TEST_F(StartupModes, HelpNamesEveryMode) {
  EXPECT_EQ(run("CorvaneGUI --help"), 0);
  for (const char* word : {"/start", "/setup ", "/setupsilent", "/adminpwdfile", "/sqlpwdfile", "/data", "/sqllogin"})
    EXPECT_NE(out.str().find(word), std::string::npos) << word;
}

}  // namespace

namespace {

// The program itself, copied beside the stand-in library as an installation holds it
// beside the real one: the arguments of its command line, quoted blanks and all, reach
// the library whole, and its result is the exit status (1602 and 1603 as their low
// byte, 66 and 67: a status holds 8 bits); a password on the line is
// refused before anything runs.
TEST(StartupProgram, TheCommandLineReachesTheWizardLibrary) {
  plat::testing::TempDir folder;
  const std::string program = folder.path() + "/CorvaneGUI";
  fs::copy_file(std::string(CV_BIN_DIR) + "/CorvaneGUI", program);
  fs::permissions(program, fs::perms::owner_all);
  fs::copy_file(plat::testing::binPath(CV_FAKE_WIZARD_NAME), folder.path() + "/libCVSetupWizard.so");
  const std::string record = folder.path() + "/calls.txt";
  struct Row {
    std::vector<std::string> args;
    const char* wizardResult;
    int exitCode;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {{"/setupsilent", "/data", "/srv/my data", "/sqlpwd"},
       "0",
       0,
       {"SilentInstallChecked|/srv/my data||||1", "SaveSettings"}},
      // Without an installation's Location the data folder is the state root's vaults.
      {{"/SETUPSILENT"}, "1602", 66, {"SilentInstallChecked|<root>/vaults||||0"}},
      {{"/setupsilent"}, "1603", 67, {"SilentInstallChecked|<root>/vaults||||0"}},
      {{"/setupsilent", "/adminpwd", "secret"}, "0", gui::app::kExitUsage, {}},
      // A state root not set up: no window, nothing loaded, and why on standard error.
      {{"/START"}, "0", gui::app::kExitNotPermitted, {}},
  };
  for (const Row& row : rows) {
    fs::remove(record);
    plat::testing::Child child;
    plat::testing::TempStateRoot root;
    ASSERT_TRUE(child.Start(
        program, row.args,
        {"CVFAKEWIZ_RECORD=" + record, std::string("CVFAKEWIZ_RESULT=") + row.wizardResult,
         std::string("LD_LIBRARY_PATH=") + CV_BIN_DIR, "CORVANE_ROOT=" + root.path(), "QT_QPA_PLATFORM=offscreen"},
        folder.path() + "/out.txt", folder.path() + "/err.txt"));
    EXPECT_EQ(child.Wait(20000), row.exitCode) << row.args[0];
    std::vector<std::string> calls = row.calls;
    for (std::string& c : calls)
      if (auto at = c.find("<root>"); at != std::string::npos) c.replace(at, 6, root.path());
    EXPECT_EQ(readLines(record), calls) << row.args[0];
    if (row.exitCode == gui::app::kExitNotPermitted) {
      const std::vector<std::string> said = readLines(folder.path() + "/err.txt");
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said.front(), "CorvaneGUI: The Corvane server on this computer is not set up yet: its state root \"" +
                                  root.path() + "\" holds no server settings.");
    }
  }
}

// A start on a state root that is not set up says so and points to the setup; it is
// not told as a lack of rights. The program tells the question it asks (CORVANE_GUI_EVENTS)
// and waits on it; the case reads it and ends the program.
TEST(StartupProgram, AStateRootNotSetUpPointsToTheSetup) {
  plat::testing::TempDir folder;
  plat::testing::TempStateRoot root;
  plat::testing::Child child;
  const std::string out = folder.path() + "/out.txt";
  ASSERT_TRUE(child.Start(std::string(CV_BIN_DIR) + "/CorvaneGUI", {},
                          {"CORVANE_ROOT=" + root.path(), "QT_QPA_PLATFORM=offscreen", "CORVANE_GUI_EVENTS=1",
                           "XDG_RUNTIME_DIR=" + folder.path()},
                          out, folder.path() + "/err.txt"));
  std::string prompt;
  for (int i = 0; i < 1000 && prompt.empty() && child.Running(); ++i) {
    for (const std::string& line : readLines(out))
      if (line.rfind("prompt ", 0) == 0) prompt = line;
    if (prompt.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.Kill();
  EXPECT_EQ(prompt, "prompt The Corvane server on this computer is not set up yet: its state root \"" + root.path() +
                        "\" holds no server settings.");
}

}  // namespace
