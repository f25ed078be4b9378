// The one lifecycle of the throwaway servers (platform/testing/ChildServer.h), run with
// small shell programs standing in for a server: readiness, retries on another port,
// the logs of a server that never answered, and that stop() and the destructor leave no
// process, no zombie and no folder. What is left is checked with kill(pid, 0) (a zombie
// would still answer it), /proc and the file system, not with the class's own view.
#include "platform/testing/ChildServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::ChildServer;
using plat::testing::shellQuoted;
using Answer = ChildServer::Answer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// True when no process has the id any more (reaped, not a zombie).
bool gone(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The parent's process id, from /proc/<pid>/stat (the field after the state, which
// follows the name in parentheses).
pid_t parentOf(pid_t pid) {
  std::string stat = plat::testing::readWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

ChildServer::Settings quick() {
  ChildServer::Settings s;
  s.name = "stand-in";
  s.readyChecks = 5;
  s.readyPause = milliseconds(10);
  s.stopGrace = milliseconds(3000);
  return s;
}

// A launch of /bin/sh running `script`; $0 is the attempt's port, output in the folder.
ChildServer::Launch shell(const ChildServer& server, const std::string& script) {
  ChildServer::Launch l;
  l.program = "/bin/sh";
  l.args = {"-c", script, std::to_string(server.port())};
  l.outPath = server.folder() + "/out";
  l.errPath = server.folder() + "/err";
  l.logs = {l.errPath};
  return l;
}

Answer fileExists(const std::string& path) { return std::filesystem::exists(path) ? Answer::Ready : Answer::NotYet; }

TEST(ChildServer, StartsOnceItAnswersAndStopLeavesNothing) {
  ChildServer server(quick());
  ASSERT_TRUE(server.makeFolder());
  const std::string folder = server.folder();
  const std::string ready = folder + "/ready";
  auto prepare = [&](int, ChildServer::Launch& l, std::string&) {
    l = shell(server, "echo up > " + shellQuoted(ready) + "; exec sleep 60");
    return true;
  };
  ASSERT_TRUE(server.start(prepare, [&] { return fileExists(ready); })) << server.failure();
  EXPECT_TRUE(server.running());
  EXPECT_NE(server.port(), 0);
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  // The process is this test's child.
  EXPECT_EQ(parentOf(pid), ::getpid());
  // A second start while it runs changes nothing.
  EXPECT_TRUE(server.start(prepare, [] { return Answer::NotYet; }));
  EXPECT_EQ(server.pid(), pid);

  server.stop();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.pid(), -1);
  EXPECT_EQ(server.folder(), "");
}

TEST(ChildServer, TheDestructorStopsTheServer) {
  pid_t pid = -1;
  std::string folder;
  {
    ChildServer server(quick());
    ASSERT_TRUE(server.makeFolder());
    folder = server.folder();
    const std::string ready = folder + "/ready";
    ASSERT_TRUE(server.start(
        [&](int, ChildServer::Launch& l, std::string&) {
          l = shell(server, "echo up > " + shellQuoted(ready) + "; exec sleep 60");
          return true;
        },
        [&] { return fileExists(ready); }))
        << server.failure();
    pid = server.pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ChildServer, AServerThatNeverAnswersIsTriedOnEachPortAndItsLogIsShown) {
  ChildServer::Settings s = quick();
  s.readyChecks = 20;
  s.readyPause = milliseconds(25);  // time enough for the stand-in to write its line
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  std::vector<int> attempts;
  std::set<pid_t> pids;
  auto prepare = [&](int attempt, ChildServer::Launch& l, std::string&) {
    attempts.push_back(attempt);
    l = shell(server, "echo \"no luck at $0\" >&2; exec sleep 60");
    return true;
  };
  EXPECT_FALSE(server.start(prepare, [&] {
    pids.insert(server.pid());
    return Answer::NotYet;
  }));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_EQ(server.pid(), -1);
  EXPECT_FALSE(server.running());
  // The log of the last attempt, which is the one whose port is kept.
  EXPECT_EQ(server.failure(), "stand-in did not answer: no luck at " + std::to_string(server.port()) + "\n");
  // The folder stays, logs and all, until stop().
  EXPECT_TRUE(std::filesystem::exists(server.folder() + "/err"));
}

TEST(ChildServer, TheWordingOfSilenceIsTheRigs) {
  ChildServer::Settings s = quick();
  s.notAnswering = "did not listen";
  s.attempts = 1;
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        l = shell(server, "exec sleep 60");
        return true;
      },
      [] { return Answer::NotYet; }));
  EXPECT_EQ(server.failure(), "stand-in did not listen: ");
}

TEST(ChildServer, AServerThatEndsIsNotWaitedFor) {
  ChildServer::Settings s = quick();
  s.readyChecks = 200;
  s.readyPause = milliseconds(25);  // 5 seconds a port if the ending were not noticed
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  int prepared = 0;
  auto began = steady_clock::now();
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        ++prepared;
        l = shell(server, "echo 'bad configuration' >&2; exit 3");
        return true;
      },
      [] { return Answer::NotYet; }));
  EXPECT_LT(steady_clock::now() - began, milliseconds(4000));
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ(server.failure(), "stand-in did not answer: bad configuration\n");
}

TEST(ChildServer, NeverMovesToTheNextPortAtOnce) {
  ChildServer::Settings s = quick();
  s.readyChecks = 200;
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  std::vector<int> attempts;
  std::vector<uint16_t> ports;
  int checksOnTheFirst = 0;
  pid_t first = -1;
  ASSERT_TRUE(server.start(
      [&](int attempt, ChildServer::Launch& l, std::string&) {
        attempts.push_back(attempt);
        ports.push_back(server.port());
        l = shell(server, "exec sleep 60");
        return true;
      },
      [&] {
        if (attempts.size() == 1) {
          ++checksOnTheFirst;
          first = server.pid();
          return Answer::Never;
        }
        return Answer::Ready;
      }))
      << server.failure();
  EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
  EXPECT_EQ(checksOnTheFirst, 1);
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(server.port(), ports.back());
  EXPECT_NE(server.pid(), first);
}

TEST(ChildServer, AReservedPortIsTheFirstAttempts) {
  ChildServer server(quick());
  ASSERT_TRUE(server.makeFolder());
  const uint16_t reserved = server.reservePort();
  ASSERT_NE(reserved, 0);
  EXPECT_EQ(server.port(), reserved);
  std::vector<uint16_t> ports;
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        ports.push_back(server.port());
        l = shell(server, "exec sleep 60");
        return true;
      },
      [] { return Answer::NotYet; }));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], reserved);
  for (uint16_t p : ports) EXPECT_NE(p, 0);
}

TEST(ChildServer, AMissingProgramIsNotRetried) {
  ChildServer server(quick());
  ASSERT_TRUE(server.makeFolder());
  int prepared = 0;
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        ++prepared;
        l = shell(server, "");
        l.program = server.folder() + "/no-such-program";
        return true;
      },
      [] { return Answer::Ready; }));
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(server.failure(), "cannot start stand-in");
  EXPECT_EQ(server.pid(), -1);
}

TEST(ChildServer, APrepareThatFailsStartsNothing) {
  ChildServer server(quick());
  ASSERT_TRUE(server.makeFolder());
  bool checked = false;
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch&, std::string& error) {
        error = "the password database was not made";
        return false;
      },
      [&] {
        checked = true;
        return Answer::Ready;
      }));
  EXPECT_FALSE(checked);
  EXPECT_EQ(server.failure(), "the password database was not made");
  EXPECT_EQ(server.pid(), -1);
}

// A stand-in that notes each SIGTERM in `notes` and goes on running, so only SIGKILL
// ends it. Once its trap is set it says so: the file `ready`, and the line "trapped" on
// its standard output. It waits in the shell's `wait`, which a trapped signal
// interrupts, so the trap runs at once and not only after the next sleep has ended.
std::string stubborn(const std::string& notes, const std::string& ready) {
  return "trap 'echo term >> " + shellQuoted(notes) + "' TERM; echo up > " + shellQuoted(ready) +
         "; echo trapped; while :; do sleep 0.05 & wait $!; done";
}

// Whether the file holds the line.
Answer hasLine(const std::string& path, const std::string& line) {
  const std::string text = "\n" + plat::testing::readWhole(path);
  return text.find("\n" + line + "\n") != std::string::npos ? Answer::Ready : Answer::NotYet;
}

TEST(ChildServer, StopAsksFirstAndKillsAfterTheGrace) {
  ChildServer::Settings s = quick();
  s.stopGrace = milliseconds(1500);  // room for the shell to run its trap on a loaded machine
  // The stop is asked for only once the stand-in has said that its trap is set: the
  // start waits for that line, however long a loaded machine takes to start a shell
  // (up to 20 s), not for a few quick checks.
  s.readyChecks = 2000;
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  // The notes live outside the server's folder, which stop() removes.
  plat::testing::TempDir outside;
  const std::string notes = outside / "terms";
  const std::string ready = server.folder() + "/ready";
  ASSERT_TRUE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        l = shell(server, stubborn(notes, ready));
        return true;
      },
      [&] { return hasLine(server.folder() + "/out", "trapped"); }))
      << server.failure();
  const pid_t pid = server.pid();
  auto began = steady_clock::now();
  server.stop();
  auto took = steady_clock::now() - began;
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(plat::testing::readWhole(notes), "term\n");
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(6000));
}

TEST(ChildServer, AServerThatHeedsTermStopsWithoutTheGrace) {
  ChildServer server(quick());  // a grace of 3 seconds
  ASSERT_TRUE(server.makeFolder());
  const std::string ready = server.folder() + "/ready";
  ASSERT_TRUE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        l = shell(server, "echo up > " + shellQuoted(ready) + "; exec sleep 60");
        return true;
      },
      [&] { return fileExists(ready); }))
      << server.failure();
  const pid_t pid = server.pid();
  auto began = steady_clock::now();
  server.stop();
  EXPECT_LT(steady_clock::now() - began, milliseconds(2000));
  EXPECT_TRUE(gone(pid));
}

TEST(ChildServer, ARetryAsksFirstWhenGivenAGrace) {
  ChildServer::Settings s = quick();
  s.attempts = 2;
  s.readyChecks = 200;
  s.retryGrace = milliseconds(1500);  // room for the shell to run its trap on a loaded machine
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  const std::string folder = server.folder();
  std::set<pid_t> pids;
  EXPECT_FALSE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        std::filesystem::remove(folder + "/ready");
        l = shell(server, stubborn(folder + "/terms", folder + "/ready"));
        return true;
      },
      [&] {
        pids.insert(server.pid());
        // Given up on only once the stand-in is listening for TERM.
        return std::filesystem::exists(folder + "/ready") ? Answer::Never : Answer::NotYet;
      }));
  EXPECT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  // Each stand-in noted the TERM it was sent before it was killed.
  EXPECT_EQ(plat::testing::readWhole(folder + "/terms"), "term\nterm\n");
}

// terminateAndWait: the stop asked for with SIGTERM gives how the server ended (a test
// checks that the server stops in order), and the folder stays.
TEST(ChildServer, TerminateAndWaitGivesHowTheServerEnded) {
  ChildServer::Settings s = quick();
  s.readyChecks = 2000;  // a loaded machine may take long to start a shell
  ChildServer server(s);
  ASSERT_TRUE(server.makeFolder());
  const std::string ready = server.folder() + "/ready";
  ASSERT_TRUE(server.start(
      [&](int, ChildServer::Launch& l, std::string&) {
        l = shell(server, "trap 'exit 7' TERM; echo up > " + shellQuoted(ready) + "; while :; do sleep 0.1; done");
        return true;
      },
      [&] { return fileExists(ready); }))
      << server.failure();
  const pid_t pid = server.pid();
  EXPECT_EQ(server.terminateAndWait(milliseconds(10000)), 7);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(std::filesystem::exists(server.folder()));
  // Once ended, it gives the same again.
  EXPECT_EQ(server.terminateAndWait(milliseconds(10000)), 7);
}

}  // namespace
