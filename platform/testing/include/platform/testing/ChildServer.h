// Test support: the life of a throwaway server that a test starts as a child process
// (slapd, krb5kdc, smbd ...). TestDirectory, TestKdc and SambaServer each shape their
// server; this class is the one place that starts, watches and ends it, so they all
// start, retry, wait and clean up the same way.
//
//  - makeFolder() makes a fresh temporary folder for the server's configuration, state
//    and logs; it is the server's until stop().
//  - start() picks a free port on 127.0.0.1, has the caller write its configuration for
//    that port and name the program to run (prepare), starts it (Child: the
//    environment given, standard input from /dev/null, its output in files) and checks
//    a bounded number of times, with a pause between, whether it answers (ready);
//    checking stops at once when the process ends or the check says it never will on
//    this port. A port is free only when it is picked: another program may take it
//    first, so a server that does not answer is ended and started again on another
//    port, up to `attempts` times. A program that cannot be started at all is not
//    tried again.
//  - stop(), and the destructor, end the server: SIGTERM, then SIGKILL when it has not
//    ended within the grace time; the process is always reaped, so no zombie and no
//    stray server outlive the object. Then the folder is removed. terminate() ends it
//    the same way and keeps the folder; kill() ends it at once and keeps the folder.
//
// When start() fails, failure() says why: "cannot start <name>", "<name> did not
// answer: " (the wording is a setting) followed by what the log files named in the
// launch held, or the reason prepare gave. The folder is kept until stop() so those
// logs can still be read.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

namespace plat::testing {

class ChildServer {
 public:
  struct Settings {
    // The program's name in failure().
    std::string name;
    // What failure() says of a server that never answered.
    std::string notAnswering = "did not answer";
    // How many ports are tried.
    int attempts = 3;
    // How many times, and how far apart, readiness is checked on one port.
    int readyChecks = 200;
    std::chrono::milliseconds readyPause{25};
    // How long a server that did not answer gets after SIGTERM before the next port is
    // tried; zero kills it at once.
    std::chrono::milliseconds retryGrace{0};
    // How long stop() waits after SIGTERM before it kills.
    std::chrono::milliseconds stopGrace{5000};
  };

  // What one attempt runs.
  struct Launch {
    std::string program;
    std::vector<std::string> args;
    // "NAME=value" entries replacing those of the test ("NAME=" removes NAME).
    std::vector<std::string> environment;
    // Where the program's standard output and error go.
    std::string outPath;
    std::string errPath;
    // Files whose text failure() shows when the server never answered (its own log,
    // its error output ...).
    std::vector<std::string> logs;
  };

  // Called before each attempt (0, 1 ...) once port() holds the port to use: writes
  // what the server needs for it and fills in `launch`. False abandons the start,
  // with `error` as failure().
  using Prepare = std::function<bool(int attempt, Launch& launch, std::string& error)>;
  // What a readiness check found: the server answers as it should; not yet; or
  // something that waiting will not mend on this port (another program has it), so
  // the next port is tried at once.
  enum class Answer { Ready, NotYet, Never };
  using Ready = std::function<Answer()>;

  explicit ChildServer(Settings settings) : settings_(std::move(settings)) {}
  ~ChildServer() { stop(); }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // Makes a fresh temporary folder (a former one is removed); false when it cannot be
  // made.
  bool makeFolder() {
    folder_ = std::make_unique<TempDir>();
    if (!folder_->path().empty()) return true;
    folder_.reset();
    return false;
  }
  // The folder; empty before makeFolder() and after stop().
  std::string folder() const { return folder_ ? folder_->path() : std::string(); }

  // Picks the port now, for a set-up that writes it before start(); the first attempt
  // then uses it (later ones pick their own).
  uint16_t reservePort() {
    port_ = freePort();
    reserved_ = true;
    return port_;
  }

  // Starts the server as described at the top of this file; true once it answers.
  bool start(const Prepare& prepare, const Ready& ready) {
    if (running_) return true;
    failure_.clear();
    Launch launch;
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
      if (attempt > 0 || !reserved_) port_ = freePort();
      reserved_ = false;
      launch = Launch{};
      if (!prepare(attempt, launch, failure_)) return false;
      if (!child_.Start(launch.program, launch.args, launch.environment, launch.outPath, launch.errPath)) {
        failure_ = "cannot start " + settings_.name;
        return false;
      }
      if (waitUntilReady(ready)) {
        running_ = true;
        return true;
      }
      end(settings_.retryGrace);
    }
    std::string logs;
    if (!launch.logs.empty()) {
      std::string command = "cat";
      for (const std::string& file : launch.logs) command += " " + shellQuoted(file);
      run(command, &logs);
    }
    failure_ = settings_.name + " " + settings_.notAnswering + ": " + logs;
    return false;
  }

  // Ends the server (SIGTERM, SIGKILL after the grace time, reaped) and removes the
  // folder. Nothing happens when nothing runs.
  void stop() {
    if (child_.Running()) end(settings_.stopGrace);
    running_ = false;
    folder_.reset();
  }

  // Ends the server at once (SIGKILL, reaped) and keeps the folder, so that start()
  // runs it again on the same files (a crash and a restart).
  void kill() {
    child_.Kill();
    running_ = false;
  }
  // Ends the server as stop() does (SIGTERM, SIGKILL after the grace time, reaped) but
  // keeps the folder, so that start() runs it again on the same files (an orderly
  // restart).
  void terminate() {
    if (child_.Running()) end(settings_.stopGrace);
    running_ = false;
  }

  // Ends the server with SIGTERM as terminate() does, keeping the folder, and gives how
  // it ended (Child::Wait: its exit status, -1 when it was killed after `grace`); for a
  // test that checks that the server stops in order.
  int terminateAndWait(std::chrono::milliseconds grace) {
    running_ = false;
    if (!child_.Running()) return child_.Wait(0);
    child_.Signal(SIGTERM);
    return child_.Wait(static_cast<int>(grace.count()));
  }

  // True from a start() that saw the server answer until stop(); it does not look
  // whether the process has ended since.
  bool running() const { return running_; }
  // The port of the latest attempt; kept after stop().
  uint16_t port() const { return port_; }
  // The server's process; -1 when none runs.
  pid_t pid() const { return child_.pid(); }
  const std::string& failure() const { return failure_; }

 private:
  bool waitUntilReady(const Ready& ready) {
    for (int i = 0; i < settings_.readyChecks; ++i) {
      if (!child_.Running()) return false;
      Answer answer = ready();
      if (answer != Answer::NotYet) return answer == Answer::Ready;
      std::this_thread::sleep_for(settings_.readyPause);
    }
    return false;
  }

  // SIGTERM and a wait of `grace` (Child::Wait kills and reaps when it runs out); no
  // grace kills at once.
  void end(std::chrono::milliseconds grace) {
    if (grace.count() <= 0) {
      child_.Kill();
      return;
    }
    child_.Signal(SIGTERM);
    child_.Wait(static_cast<int>(grace.count()));
  }

  Settings settings_;
  std::unique_ptr<TempDir> folder_;
  Child child_;
  uint16_t port_ = 0;
  bool reserved_ = false;
  bool running_ = false;
  std::string failure_;
};

}  // namespace plat::testing
