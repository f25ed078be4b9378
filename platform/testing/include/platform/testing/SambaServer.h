// Test support: a throwaway Samba file server. start() writes a private smb.conf in a
// fresh temporary folder (every state, lock, cache and password folder inside it),
// makes one share "data" on a folder there, adds the account with its password to a
// password database in that folder, and starts smbd in the foreground on 127.0.0.1 at a
// free port; the destructor (or stop()) kills it and removes the folder. Nothing of the
// machine's own Samba set-up is used or changed.
//
// smbd runs as the current user; when the tests run as root it runs as the
// unprivileged "nobody", which then owns the folder. An smbd that is not root cannot
// switch accounts, so the one Samba account is the account smbd runs as (account()).
// A second share, "locked", admits no account that exists.
// Guest and anonymous access to the share are off.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/ChildServer.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

namespace plat::testing {

class SambaServer {
 public:
  SambaServer() = default;
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;
  ~SambaServer() { stop(); }

  // The smbd program; empty when Samba is not installed.
  static std::string smbdPath() { return firstExistingPath({"/usr/sbin/smbd", "/usr/bin/smbd"}); }

  // Makes and starts the server with `password` for account(); false with `log`
  // holding what went wrong.
  bool start(const std::string& password) {
    if (server_.running()) return true;
    std::string smbd = smbdPath();
    if (smbd.empty()) {
      log_ = "smbd is not installed";
      return false;
    }
    if (!server_.makeFolder()) {
      log_ = "cannot make a temporary folder";
      return false;
    }
    const std::string d = server_.folder();
    for (const char* sub : {"private", "lock", "pid", "state", "cache", "ncalrpc", "log", "share"})
      std::filesystem::create_directories(d + "/" + sub);
    std::ofstream(d + "/share/hello.txt") << "hello\n";
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("nobody");
      if (!pw) {
        log_ = "no account nobody to run smbd as";
        return false;
      }
      account_ = "nobody";
      // setpriv changes the account and runs the program in its own place (no process
      // in between that a kill would leave smbd behind).
      asUser_ = "setpriv --reuid=nobody --regid=" + std::to_string(pw->pw_gid) + " --clear-groups -- ";
      std::error_code ec;
      for (auto& e : std::filesystem::recursive_directory_iterator(d, ec))
        if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) ec.clear();
      if (::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        log_ = "cannot hand the server folder to nobody";
        return false;
      }
    } else {
      passwd* pw = ::getpwuid(::geteuid());
      if (!pw) {
        log_ = "the current account has no name";
        return false;
      }
      account_ = pw->pw_name;
    }
    // Each attempt writes smb.conf for its port; the account is added to the password
    // database once, with the first one.
    auto prepare = [&](int attempt, ChildServer::Launch& launch, std::string& error) {
      writeConfig();
      if (attempt == 0) {
        std::string out;
        if (run(asUser_ + "sh -c " +
                    shellQuoted("printf '%s\\n%s\\n' \"$0\" \"$0\" | pdbedit -s " + shellQuoted(conf()) + " -t -a -u " +
                                shellQuoted(account_)) +
                    " " + shellQuoted(password),
                &out) != 0) {
          error = "pdbedit failed: " + out;
          return false;
        }
      }
      // smbd signals its whole process group when it ends: setsid gives it a session
      // and group of its own, so it never reaches the test or another test's server.
      launch.program = "/usr/bin/setsid";
      if (!asUser_.empty()) {
        passwd* pw = ::getpwnam(account_.c_str());
        launch.args = {"/usr/bin/setpriv", "--reuid=" + account_, "--regid=" + std::to_string(pw ? pw->pw_gid : 65534),
                       "--clear-groups", "--"};
      }
      launch.args.push_back(smbd);
      for (const char* a : {"--foreground", "--no-process-group", "--debug-stdout", "-s"}) launch.args.emplace_back(a);
      launch.args.push_back(conf());
      launch.outPath = d + "/log/smbd.out";
      launch.errPath = d + "/log/smbd.err";
      launch.logs = {launch.outPath, launch.errPath};
      return true;
    };
    // Ready once something accepts a TCP connection at the port.
    auto listening = [this] {
      return portAcceptsConnections(port()) ? ChildServer::Answer::Ready : ChildServer::Answer::NotYet;
    };
    if (server_.start(prepare, listening)) return true;
    log_ = server_.failure();
    return false;
  }

  // Ends smbd and the RPC helpers it started: samba-dcerpcd runs in a session of its
  // own and would outlive smbd (and the folder), so every process started with this
  // server's smb.conf is ended too.
  void stop() {
    const std::string configFile = server_.folder().empty() ? std::string() : "--configfile=" + conf();
    server_.stop();
    if (!configFile.empty()) endProcessesWith(configFile);
  }

  bool running() const { return server_.running(); }
  uint16_t port() const { return server_.port(); }
  // The Samba account, which is the account smbd runs as.
  const std::string& account() const { return account_; }
  // The one share and the folder behind it.
  static std::string shareName() { return "data"; }
  // A share on the same folder that refuses the account (it admits only another one).
  static std::string lockedShareName() { return "locked"; }
  std::string shareFolder() const { return server_.folder() + "/share"; }
  const std::string& log() const { return log_; }

 private:
  std::string conf() const { return server_.folder() + "/smb.conf"; }

  // SIGTERM to every process whose command line holds `argument`; SIGKILL to those left
  // after two seconds.
  static void endProcessesWith(const std::string& argument) {
    auto matching = [&] {
      std::vector<pid_t> found;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read (ESRCH): it is not one to end.
        std::string line;
        if (plat::readFile((entry.path() / "cmdline").string(), line) != 0) continue;
        size_t at = 0;
        while (at < line.size()) {
          const size_t end = line.find('\0', at);
          const std::string arg = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
          if (arg == argument) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
            break;
          }
          if (end == std::string::npos) break;
          at = end + 1;
        }
      }
      return found;
    };
    for (pid_t pid : matching()) ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!matching().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (pid_t pid : matching()) ::kill(pid, SIGKILL);
  }

  void writeConfig() {
    const std::string d = server_.folder();
    std::ofstream c(conf(), std::ios::trunc);
    c << "[global]\n"
      << "  netbios name = CVTESTSMB\n  workgroup = CVTEST\n  server role = standalone server\n"
      << "  smb ports = " << port() << "\n  interfaces = lo\n  bind interfaces only = yes\n"
      << "  disable netbios = yes\n  server min protocol = SMB2\n"
      << "  private dir = " << d << "/private\n  lock directory = " << d << "/lock\n"
      << "  pid directory = " << d << "/pid\n  state directory = " << d << "/state\n"
      << "  cache directory = " << d << "/cache\n  ncalrpc dir = " << d << "/ncalrpc\n"
      << "  log file = " << d << "/log/log.%m\n  passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
      << "  map to guest = Never\n  restrict anonymous = 2\n  load printers = no\n"
      << "  printcap name = /dev/null\n  disable spoolss = yes\n"
      << "[" << shareName() << "]\n  path = " << d << "/share\n  read only = no\n  guest ok = no\n"
      << "[" << lockedShareName() << "]\n  path = " << d << "/share\n  guest ok = no\n  valid users = "
      << "nobody-else\n";
    c.close();
    if (!asUser_.empty()) {
      passwd* pw = ::getpwnam(account_.c_str());
      if (pw && ::chown(conf().c_str(), pw->pw_uid, pw->pw_gid) != 0) log_ = "cannot hand smb.conf over";
    }
  }

  // smbd's checks are 50 ms apart.
  static ChildServer::Settings serverSettings() {
    ChildServer::Settings s;
    s.name = "smbd";
    s.notAnswering = "did not listen";
    s.readyPause = std::chrono::milliseconds(50);
    return s;
  }

  ChildServer server_{serverSettings()};
  std::string account_;
  std::string asUser_;
  std::string log_;
};

}  // namespace plat::testing
