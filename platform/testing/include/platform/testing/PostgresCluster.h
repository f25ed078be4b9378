// Test support: a throwaway PostgreSQL cluster. start() runs initdb in a fresh
// temporary folder and starts the server with its socket in that folder, listening on
// 127.0.0.1 at a free port; the destructor (or stop()) stops it at once and removes
// the folder. The cluster belongs to the current user; initdb refuses root, so when
// the tests run as root the cluster is made and run as the unprivileged "nobody",
// which then owns the folder. The superuser "postgres" logs in without a password
// over the socket (for the tests' own set-up); TCP logins need a password.
//
// The data folder is a copy of a template that initdb made once for the build folder and
// the server's version (<build>/test-postgres/template-<version>/data): initdb costs
// seconds (its bootstrap, and its sync on a busy disk), and most test programs that use
// a cluster run one case each. The first program that finds no template makes it under
// an exclusive lock (flock on <build>/test-postgres/lock), in a staging folder that a
// rename puts in place whole; where no template can be made or copied, the cluster runs
// initdb of its own.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

namespace plat::testing {

class PostgresCluster {
 public:
  PostgresCluster() = default;
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  ~PostgresCluster() { stop(); }

  // The folder of the server programs; empty when none is installed.
  static std::string binDir() {
    for (const char* candidate :
         {"/usr/lib/postgresql/17/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/15/bin"})
      if (std::filesystem::exists(std::string(candidate) + "/initdb")) return candidate;
    return {};
  }

  // Makes and starts the cluster; false with `log` holding what went wrong.
  bool start() {
    if (running_) return true;
    std::string bin = binDir();
    if (bin.empty()) {
      log_ = "no PostgreSQL server programs found";
      return false;
    }
    dir_ = std::make_unique<TempDir>();
    port_ = freePort();
    if (::geteuid() == 0) asUser_ = "runuser -u nobody -- ";
    if (!handOver(dir_->path())) {
      log_ = "cannot hand the cluster folder to nobody";
      return false;
    }
    std::string out;
    if (!copyTemplate(bin, out)) {
      std::error_code ec;
      std::filesystem::remove_all(dataDir(), ec);  // what a failed copy left
      if (run(asUser_ + shellQuoted(bin + "/initdb") + " -D " + shellQuoted(dataDir()) + kInitOptions, &out) != 0) {
        log_ = "initdb failed: " + out;
        return false;
      }
    }
    // The port was free a moment ago; another program may take it first: try another.
    for (int attempt = 0; attempt < 3; ++attempt, port_ = freePort()) {
      std::string options = "-k " + dir_->path() + " -p " + std::to_string(port_) + " -h 127.0.0.1 -F";
      if (run(asUser_ + shellQuoted(bin + "/pg_ctl") + " -D " + shellQuoted(dataDir()) + " -o " + shellQuoted(options) +
                  " -l " + shellQuoted(dir_->file("server.log")) + " -w start",
              &out) == 0) {
        running_ = true;
        return true;
      }
    }
    log_ = "pg_ctl start failed: " + out;
    return false;
  }

  void stop() {
    if (!running_) return;
    run(asUser_ + shellQuoted(binDir() + "/pg_ctl") + " -D " + shellQuoted(dataDir()) + " -m immediate -w stop",
        nullptr);
    running_ = false;
    dir_.reset();
  }

  // Runs SQL as the superuser in `database` and returns psql's output (unaligned rows,
  // tuples only); `variables` are handed to psql as -v name=value, so the SQL quotes
  // them itself with :'name' and no value is spliced into the text here. The psql of the
  // server's own version, not the one on PATH: Debian's is a Perl wrapper that picks a
  // version at every call and costs twice the processor time of psql itself.
  std::string psql(const std::string& database, const std::string& sql,
                   const std::vector<std::pair<std::string, std::string>>& variables = {}) const {
    const std::string bin = binDir();
    const std::string program =
        !bin.empty() && std::filesystem::exists(bin + "/psql") ? shellQuoted(bin + "/psql") : std::string("psql");
    std::string command = program + " -X -q -At -v ON_ERROR_STOP=1 -h " + shellQuoted(dir_->path()) + " -p " +
                          std::to_string(port_) + " -U postgres -d " + shellQuoted(database);
    for (auto& [name, value] : variables) command += " -v " + shellQuoted(name + "=" + value);
    std::string out;
    run("printf '%s\\n' " + shellQuoted(sql) + " | " + command, &out);
    return out;
  }

  // Makes a login role with a password and a database that it owns.
  void createUserAndDatabase(const std::string& user, const std::string& password, const std::string& database) {
    psql("postgres", "CREATE ROLE :\"user\" LOGIN PASSWORD :'password';", {{"user", user}, {"password", password}});
    psql("postgres", "CREATE DATABASE :\"db\" OWNER :\"user\";", {{"db", database}, {"user", user}});
  }

  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The database-server text of a vault on this cluster.
  std::string server() const { return host() + "," + std::to_string(port_); }
  const std::string& log() const { return log_; }
  // The cluster's server process (the postmaster, whose children serve the
  // connections), told by the data folder on its command line; 0 when none runs.
  pid_t serverPid() const {
    if (!running_) return 0;
    const std::string data = dataDir();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string arg;
      bool dashD = false;
      while (std::getline(in, arg, '\0')) {
        if (dashD && arg == data) return static_cast<pid_t>(std::stol(name));
        dashD = arg == "-D";
      }
    }
    return 0;
  }

 private:
  std::string dataDir() const { return dir_->path() + "/data"; }

  static constexpr const char* kInitOptions =
      " -U postgres -E UTF8 --no-locale --auth-local=trust --auth-host=scram-sha-256";

  // A folder the cluster's account (nobody when the tests run as root) may write.
  bool handOver(const std::string& path) const {
    if (asUser_.empty()) return true;
    const passwd* pw = ::getpwnam("nobody");
    return pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
  }

  // The build folder's template copied to dataDir(); made first when there is none.
  bool copyTemplate(const std::string& bin, std::string& out) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string cache = buildPath("test-postgres");
    const std::string made = cache + "/template-" + fs::path(bin).parent_path().filename().string();
    if (!fs::exists(made + "/data/PG_VERSION", ec)) {
      fs::create_directories(cache, ec);
      if (ec) return false;
      fs::permissions(cache,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      ec);
      const int lock = ::open((cache + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock < 0) return false;
      while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
      }
      bool ok = fs::exists(made + "/data/PG_VERSION", ec);
      if (!ok) {
        // Under the lock nobody else stages: what a staging folder holds was left by a
        // maker that was killed, as is a template without its data.
        for (const fs::directory_entry& e : fs::directory_iterator(cache, ec))
          if (e.path().filename().string().rfind("staging-", 0) == 0) fs::remove_all(e.path(), ec);
        fs::remove_all(made, ec);
        const std::string staging = cache + "/staging-" + std::to_string(::getpid());
        ok = fs::create_directory(staging, ec) && handOver(staging) &&
             run(asUser_ + shellQuoted(bin + "/initdb") + " -D " + shellQuoted(staging + "/data") + kInitOptions,
                 &out) == 0 &&
             ::rename(staging.c_str(), made.c_str()) == 0;
        if (!ok) fs::remove_all(staging, ec);
      }
      ::close(lock);
      if (!ok) return false;
    }
    return run(asUser_ + "cp -a " + shellQuoted(made + "/data") + " " + shellQuoted(dataDir()), &out) == 0;
  }

  std::unique_ptr<TempDir> dir_;
  uint16_t port_ = 0;
  bool running_ = false;
  std::string asUser_;
  std::string log_;
};

}  // namespace plat::testing
