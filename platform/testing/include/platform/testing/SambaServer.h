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
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/testing/Child.h"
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
  static std::string smbdPath() {
    return firstExistingPath({"/usr/sbin/smbd", "/usr/bin/smbd"});
  }

  // Makes and starts the server with `password` for account(); false with `log`
  // holding what went wrong.
  bool start(const std::string& password) {
    if (running_) return true;
    std::string smbd = smbdPath();
    if (smbd.empty()) {
      log_ = "smbd is not installed";
      return false;
    }
    dir_ = std::make_unique<TempDir>();
    const std::string& d = dir_->path();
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
    // The port was free a moment ago; another program may take it first: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      writeConfig();
      if (attempt == 0) {
        std::string out;
        if (run(asUser_ + "sh -c " +
                    shellQuoted("printf '%s\\n%s\\n' \"$0\" \"$0\" | pdbedit -s " + shellQuoted(conf()) +
                                " -t -a -u " + shellQuoted(account_)) +
                    " " + shellQuoted(password),
                &out) != 0) {
          log_ = "pdbedit failed: " + out;
          return false;
        }
      }
      // smbd signals its whole process group when it ends: setsid gives it a session
      // and group of its own, so it never reaches the test or another test's server.
      std::string program = "/usr/bin/setsid";
      std::vector<std::string> args;
      if (!asUser_.empty()) {
        passwd* pw = ::getpwnam(account_.c_str());
        args = {"/usr/bin/setpriv", "--reuid=" + account_, "--regid=" + std::to_string(pw ? pw->pw_gid : 65534),
                "--clear-groups", "--"};
      }
      args.push_back(smbd);
      for (const char* a : {"--foreground", "--no-process-group", "--debug-stdout", "-s"}) args.emplace_back(a);
      args.push_back(conf());
      if (!child_.Start(program, args, {}, d + "/log/smbd.out", d + "/log/smbd.err")) {
        log_ = "cannot start smbd";
        return false;
      }
      if (waitForListener()) {
        running_ = true;
        return true;
      }
      child_.Kill();
    }
    std::string out;
    run("cat " + shellQuoted(d + "/log/smbd.out") + " " + shellQuoted(d + "/log/smbd.err"), &out);
    log_ = "smbd did not listen: " + out;
    return false;
  }

  void stop() {
    if (!running_ && !dir_) return;
    if (child_.Running()) {
      child_.Signal(SIGTERM);
      child_.Wait(5000);  // kills it when it does not end in time
    }
    running_ = false;
    dir_.reset();
  }

  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  // The Samba account, which is the account smbd runs as.
  const std::string& account() const { return account_; }
  // The one share and the folder behind it.
  static std::string shareName() { return "data"; }
  // A share on the same folder that refuses the account (it admits only another one).
  static std::string lockedShareName() { return "locked"; }
  std::string shareFolder() const { return dir_->path() + "/share"; }
  const std::string& log() const { return log_; }

 private:
  std::string conf() const { return dir_->path() + "/smb.conf"; }

  void writeConfig() {
    const std::string& d = dir_->path();
    std::ofstream c(conf(), std::ios::trunc);
    c << "[global]\n"
      << "  netbios name = CVTESTSMB\n  workgroup = CVTEST\n  server role = standalone server\n"
      << "  smb ports = " << port_ << "\n  interfaces = lo\n  bind interfaces only = yes\n"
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

  bool waitForListener() {
    for (int i = 0; i < 200; ++i) {
      if (!child_.Running()) return false;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<TempDir> dir_;
  Child child_;
  uint16_t port_ = 0;
  bool running_ = false;
  std::string account_;
  std::string asUser_;
  std::string log_;
};

}  // namespace plat::testing
