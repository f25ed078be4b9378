// Test support: another server of a vault as a process of its own. This build's
// CorvaneService -Service on a throwaway state root set up with the tools alone (the
// first-run settings, the components registered by cvregsvr, one vault installed by
// cvvault on SQLite, the scheme settings of the test written by cvreg), listening on
// every address, so a test reaches it on a loopback address of its own (127.0.0.2).
// It is stopped with SIGTERM (SIGKILL after the grace time) and its root removed when
// the object goes.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/ChildServer.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/PamWrapper.h"

namespace peertest {

struct PeerSettings {
  std::string vault = "T";
  bool oldScheme = false;
  bool encryption = true;
  // A server of a vault shared with others: its name in the vault database (ServerName),
  // the vault's PostgreSQL database (host:port, name, account and a file with its
  // password) and the vault's Replicate flag. Empty: a vault of its own on SQLite.
  std::string serverName{};
  std::string databaseServer{};
  std::string databaseName{};
  std::string sqlUser{};
  std::string sqlPasswordFile{};
  bool replicate = false;
  // More environment entries of the server process (a test's send hook, SendHook.h, or
  // a PAM test stack).
  std::vector<std::string> environment{};
  // Run on the new state root once the vault is installed, before the first start, for
  // settings a case needs; false (with `error` saying why) fails the start.
  std::function<bool(const std::string& root, std::string& error)> prepareRoot{};
  // Accounts on the server key's CanCreate list: they may run every control command.
  std::vector<std::string> administrators{};
};

class PeerServer {
 public:
  explicit PeerServer(PeerSettings settings)
      : settings_(std::move(settings)), child_(plat::testing::ChildServer::Settings{"CorvaneService"}) {}

  // Starts the server; false with failure() saying why. After kill(), starts it again
  // on the same state root (installed once).
  bool start() {
    if (child_.folder().empty() && !child_.makeFolder()) {
      failure_ = "no temporary folder";
      return false;
    }
    const std::string root = child_.folder();
    const auto prepare = [&](int attempt, plat::testing::ChildServer::Launch& launch, std::string& error) {
      if (attempt == 0 && root_.empty()) {  // a restart after crash() keeps what was installed
        if (!install(root, error)) return false;
        if (settings_.prepareRoot && !settings_.prepareRoot(root, error)) return false;
      }
      const std::string server = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
      if (!reg(root, server, "ServerPort", child_.port(), error) ||
          !reg(root, server, "BroadcastPort", plat::testing::freePort(), error))
        return false;
      launch.program = std::string(CV_BIN_DIR) + "/CorvaneService";
      launch.args = {"-Service"};
      launch.environment = {"CORVANE_ROOT=" + root, "NOTIFY_SOCKET="};
      // Libraries to preload from several entries (a send hook beside a PAM test stack)
      // are joined into one LD_PRELOAD: a later entry would take an earlier's place.
      const std::string preload = "LD_PRELOAD=";
      size_t preloadAt = std::string::npos;
      for (const std::string& entry : settings_.environment) {
        if (entry.rfind(preload, 0) != 0) {
          launch.environment.push_back(entry);
        } else if (preloadAt == std::string::npos) {
          preloadAt = launch.environment.size();
          launch.environment.push_back(entry);
        } else if (entry.size() > preload.size()) {
          std::string& joined = launch.environment[preloadAt];
          joined += (joined.size() > preload.size() ? ":" : "") + entry.substr(preload.size());
        }
      }
      launch.outPath = root + "/out.txt";
      launch.errPath = root + "/err.txt";
      launch.logs = {launch.outPath, launch.errPath};
      return true;
    };
    const auto ready = [&] {
      return plat::testing::portAcceptsConnections(child_.port()) ? plat::testing::ChildServer::Answer::Ready
                                                                  : plat::testing::ChildServer::Answer::NotYet;
    };
    if (child_.start(prepare, ready)) return true;
    failure_ = child_.failure();
    return false;
  }

  uint16_t port() const { return child_.port(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& root() const { return root_; }
  const std::string& failure() const { return failure_; }
  // Ends the process at once (a peer that dies in the middle of a transfer).
  void kill() {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
  }
  // Ends the process at once and reaps it, keeping its state root: start() runs it
  // again on the same root (a crash and a restart).
  void crash() { child_.kill(); }
  // Stops the process as the service manager does (SIGTERM, then SIGKILL after the
  // grace time) and starts it again on the same state root; false with failure().
  bool restart() {
    child_.terminate();
    return start();
  }

 private:
  static std::string q(const std::string& text) { return plat::testing::shellQuoted(text); }

  bool reg(const std::string& root, const std::string& key, const std::string& name, DWORD value, std::string& error) {
    std::string out;
    if (plat::testing::run(q(std::string(CV_BIN_DIR) + "/cvreg") + " --root " + q(root) + " add " + q(key) + " /v " +
                               q(name) + " /t REG_DWORD /d " + std::to_string(value) + " /f 2>&1",
                           &out) == 0)
      return true;
    error = "cvreg: " + out;
    return false;
  }

  bool install(const std::string& root, std::string& error) {
    root_ = root;
    const std::string bin = CV_BIN_DIR, rootArg = " --root " + q(root);
    std::string out;
    if (plat::testing::run(q(bin + "/cvreg") + rootArg + " import " +
                               q(std::string(CV_SOURCE_DIR) + "/config/first-run.reg") + " 2>&1",
                           &out) != 0) {
      error = "cvreg import: " + out;
      return false;
    }
    if (plat::testing::run(q(bin + "/cvregsvr") + rootArg + " " + q(bin + "/libCorvaneModule.so") + " " +
                               q(bin + "/libZLControlService.so") + " 2>&1",
                           &out) != 0) {
      error = "cvregsvr: " + out;
      return false;
    }
    const std::string server = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
    // The vaults' own users log in: the setup wizard's default answer.
    if (plat::testing::run(
            q(bin + "/cvreg") + rootArg + " add " + q(server) + " /v DefaultConnectType /t REG_DWORD /d 6 /f 2>&1",
            &out) != 0) {
      error = "cvreg add: " + out;
      return false;
    }
    if (!settings_.serverName.empty() &&
        plat::testing::run(q(bin + "/cvreg") + rootArg + " add " + q(server) + " /v ServerName /t REG_SZ /d " +
                               q(settings_.serverName) + " /f 2>&1",
                           &out) != 0) {
      error = "cvreg: " + out;
      return false;
    }
    std::string database;
    if (!settings_.databaseServer.empty())
      database = " --database-server " + q(settings_.databaseServer) + " --database-name " + q(settings_.databaseName) +
                 " --sql-user " + q(settings_.sqlUser) + " --sql-password-file " + q(settings_.sqlPasswordFile);
    if (plat::testing::run(q(bin + "/cvvault") + rootArg + " install --register-root " +
                               q("Vaults=" + root + "/vaults") + database + " " +
                               q("<local>\\Vaults\\" + settings_.vault) + " 2>&1",
                           &out) != 0) {
      error = "cvvault: " + out;
      return false;
    }
    std::string accounts;  // cvreg's REG_MULTI_SZ separator is the text \0
    for (const std::string& account : settings_.administrators) accounts += (accounts.empty() ? "" : "\\0") + account;
    if (!accounts.empty() && plat::testing::run(q(bin + "/cvreg") + rootArg + " add " + q(server + "\\CanCreate") +
                                                    " /v UsersList /t REG_MULTI_SZ /d " + q(accounts) + " /f 2>&1",
                                                &out) != 0) {
      error = "cvreg: " + out;
      return false;
    }
    const std::string product = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell";
    return reg(root, product + "\\Cryptography", "UseOldCrypt", settings_.oldScheme ? 1 : 0, error) &&
           reg(root, product, "UseEncryption", settings_.encryption ? 1 : 0, error) &&
           reg(root, product, "UseEncryptionFileTransfer", settings_.encryption ? 1 : 0, error) &&
           reg(root, product + "\\Corvane", "ListenThreads", 2, error) &&
           (!settings_.replicate ||
            reg(root, product + "\\Corvane\\Vaults\\" + settings_.vault, "Replicate", 1, error));
  }

  PeerSettings settings_;
  plat::testing::ChildServer child_;
  std::string root_;
  std::string failure_;
};

// Statements for the shared vault database of servers named by their addresses: where
// one listens, and a link from one to another at a cost.
inline std::string portRow(const std::string& address, uint16_t port) {
  return "UPDATE cv_servers SET port = " + std::to_string(port) + " WHERE name = '" + address + "';\n";
}
inline std::string linkRow(const std::string& from, const std::string& to, int cost) {
  return "INSERT INTO cv_server_links (from_server, to_server, cost) SELECT a.server_id, b.server_id, " +
         std::to_string(cost) + " FROM cv_servers a, cv_servers b WHERE a.name = '" + from + "' AND b.name = '" + to +
         "';\n";
}

// Runs cvctl against a server of the rig as the account `user`, its password given on
// standard input (the account logs in through the PAM stack the test preloads, which cvctl
// itself must not load); `command` is cvctl's verb and arguments, shell text. Its exit
// status; standard output and error in *out.
inline int runCvctl(const std::string& host, int port, const std::string& user, const std::string& password,
                    const std::string& command, std::string* out) {
  using plat::testing::shellQuoted;
  return plat::testing::run("printf '%s\\n' " + shellQuoted(password) + " | env -u LD_PRELOAD " +
                                shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") + " --host " + host + " --port " +
                                std::to_string(port) + " --user " + shellQuoted(user) + " --password-fd 0 " + command +
                                " 2>&1",
                            out);
}

// A server whose administrator (on the CanCreate list) is the account running the tests
// (plat::testing::currentAccount()),
// logging in with `password` through a PAM test stack (platform/testing/PamWrapper.h)
// written in `pamFolder`; started. None, with `failure` saying why, when the stack cannot
// be written or the server does not start.
inline std::unique_ptr<PeerServer> startAdministeredServer(const std::string& pamFolder, const std::string& password,
                                                           std::string& failure, PeerSettings settings = {}) {
  plat::testing::PamWrapperStack stack;
  if (!plat::testing::writePamWrapperStack(pamFolder, "corvane", {{plat::testing::currentAccount(), password}},
                                           stack)) {
    failure = "cannot write the PAM test stack in " + pamFolder;
    return nullptr;
  }
  settings.environment.insert(settings.environment.end(), stack.environment.begin(), stack.environment.end());
  settings.administrators.push_back(plat::testing::currentAccount());
  auto server = std::make_unique<PeerServer>(std::move(settings));
  if (server->start()) return server;
  failure = server->failure();
  return nullptr;
}

}  // namespace peertest
