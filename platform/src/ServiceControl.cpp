#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/StateRoot.h"

extern char** environ;

namespace plat {

namespace {

std::atomic<ServiceBackEnd> g_forced{ServiceBackEnd::Automatic};

// Parses "<pid>\n" (the line feed may be missing); 0 when the text is no pid.
pid_t parsePid(const std::string& text) {
  if (text.empty() || text.size() > 24) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || pid <= 0 || pid > INT_MAX) return 0;
  if (*end == '\n') ++end;
  return *end == '\0' ? static_cast<pid_t>(pid) : 0;
}

// An open-file-description write lock on the whole file.
struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string readSmall(int fd) {
  std::string text;
  char buf[64];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
    if (text.size() > 64) break;  // no pid file is that long
  }
  return text;
}

// Waits for a child that reports a failed exec (or a failed step before it) as its errno
// on the close-on-exec pipe whose read end is `report`, and closes that end. The errno
// the child reported, 0 when it reported none (the exec took place); its wait status in
// `status`.
int reapAndReadExecError(pid_t child, int report, int& status) {
  status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// ---- the pid-file back end ----

class PidFileControl : public ServiceControl {
 public:
  explicit PidFileControl(const ServiceIdentity& service) : service_(service) {
    char resolved[PATH_MAX];
    if (::realpath(service_.program.c_str(), resolved)) service_.program = resolved;
  }

  ServiceBackEnd backEnd() const override { return ServiceBackEnd::PidFile; }

  LONG queryState(DWORD& state) override {
    state = runningPid() > 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
    return ERROR_SUCCESS;
  }

  LONG start() override {
    problem_.clear();
    if (runningPid() > 0) return ERROR_SERVICE_ALREADY_RUNNING;
    Launch launch;
    if (const LONG rc = prepareLaunch(launch); rc != ERROR_SUCCESS) return rc;
    if (const LONG rc = runPreparation(launch); rc != ERROR_SUCCESS) return rc;
    return spawnDetached(launch);
  }

  std::string problem() const override { return problem_; }

  LONG stop() override { return control(SERVICE_CONTROL_STOP); }

  LONG control(DWORD code) override {
    int signal = 0;
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        signal = SIGTERM;
        break;
      case SERVICE_CONTROL_SETTINGS_CHANGED:
        signal = SIGHUP;
        break;
      case SERVICE_CONTROL_INTERROGATE:
        break;
      default:
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    const pid_t pid = runningPid();
    if (pid <= 0) return ERROR_SERVICE_NOT_ACTIVE;
    if (signal != 0 && ::kill(pid, signal) != 0)
      return errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : win32FromErrno(errno);
    return ERROR_SUCCESS;
  }

  LONG reloadUnits() override { return ERROR_SUCCESS; }

 private:
  // The service's pid: the holder of the pid file's lock (never this process), whatever
  // account it runs as. Where this process may see the holder's program (its own
  // processes, or the superuser) it must be the service program; a process of another
  // account (the service account of an installed server) shows no program to others,
  // and the lock on the service's own pid file in the state root stands for it.
  pid_t runningPid() const {
    const pid_t pid = lockedPid(servicePidFilePath(service_.name));
    if (pid <= 0 || pid == ::getpid()) return 0;
    if (processRunsProgram(pid, service_.program)) return pid;
    const bool exists = ::kill(pid, 0) == 0 || errno == EPERM;
    return exists && processExecutable(pid).empty() && !ownProcess(pid) ? pid : 0;
  }

  // The process runs as this process's real or effective user.
  static bool ownProcess(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == ::getuid() || st.st_uid == ::geteuid();
  }

  // The identity the service gets (see ServiceControl::start): an account switch when
  // the superuser starts it on another account's state root, the groups it runs with.
  struct StartIdentity {
    bool switchAccount = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };

  LONG startIdentity(StartIdentity& who) const {
    std::vector<gid_t> unitGids;
    for (const std::string& name : service_.unitGroups)
      if (const group* g = ::getgrnam(name.c_str())) unitGids.push_back(g->gr_gid);
    struct stat root {};
    if (::geteuid() == 0) {
      if (::stat(stateRoot().c_str(), &root) != 0 || root.st_uid == 0) return ERROR_SUCCESS;
      who.switchAccount = true;
      who.uid = root.st_uid;
      who.gid = root.st_gid;
      if (const passwd* pw = ::getpwuid(root.st_uid)) {
        who.gid = pw->pw_gid;
        int count = 64;
        who.groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, who.groups.data(), &count) < 0) {
          who.groups.resize(static_cast<size_t>(count));
          ::getgrouplist(pw->pw_name, pw->pw_gid, who.groups.data(), &count);
        }
        who.groups.resize(static_cast<size_t>(std::max(count, 0)));
      }
      if (std::find(who.groups.begin(), who.groups.end(), who.gid) == who.groups.end()) who.groups.push_back(who.gid);
      for (gid_t g : unitGids)
        if (std::find(who.groups.begin(), who.groups.end(), g) == who.groups.end()) who.groups.push_back(g);
      return ERROR_SUCCESS;
    }
    // Without the superuser no group can be added: the service gets the caller's. What it
    // then lacks it says itself (the password check of system accounts without the group
    // shadow logs so at its first use).
    return ERROR_SUCCESS;
  }

  // What a process started for the service gets: its identity (startIdentity), the
  // unit's open-files limit and the environment with CORVANE_ROOT naming this process's
  // state root (and a PATH where the caller has none, as a service manager gives one).
  struct Launch {
    StartIdentity who;
    bool setFiles = false;
    struct rlimit files {};
    struct rlimit withinHard {};
    std::vector<std::string> envStore;
    std::vector<char*> envp;
  };

  LONG prepareLaunch(Launch& launch) const {
    if (const LONG rc = startIdentity(launch.who); rc != ERROR_SUCCESS) return rc;
    launch.setFiles = service_.unitOpenFiles > 0 && ::getrlimit(RLIMIT_NOFILE, &launch.files) == 0;
    if (launch.setFiles) {
      const rlim_t want = static_cast<rlim_t>(service_.unitOpenFiles);
      // The hard limit is raised where the process may (the superuser with
      // CAP_SYS_RESOURCE, which a container may withhold); else the soft one goes as
      // far as the hard one lets it.
      launch.withinHard = launch.files;
      launch.withinHard.rlim_cur = std::min(want, launch.files.rlim_max);
      launch.files.rlim_max = std::max(launch.files.rlim_max, want);
      launch.files.rlim_cur = want;
    }
    bool hasPath = false;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, "CORVANE_ROOT=", 13) == 0 || std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
      hasPath = hasPath || std::strncmp(*e, "PATH=", 5) == 0;
      launch.envStore.emplace_back(*e);
    }
    if (!hasPath) launch.envStore.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    launch.envStore.push_back("CORVANE_ROOT=" + stateRoot());
    for (auto& e : launch.envStore) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    return ERROR_SUCCESS;
  }

  // In a child after fork (async-signal-safe calls only): the signal state, folder,
  // mask, limit and identity of the launch. 0, or the errno of what failed.
  int becomeService(const Launch& launch) const {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) ::signal(s, SIG_DFL);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of this process reaches the service
    if (::chdir("/") != 0) {
      // The service does not depend on its working folder.
    }
    ::umask(service_.unitMask);
    if (launch.setFiles && ::setrlimit(RLIMIT_NOFILE, &launch.files) != 0 &&
        ::setrlimit(RLIMIT_NOFILE, &launch.withinHard) != 0)
      return errno;
    // Groups first (they need the superuser), then the group, then the user.
    const StartIdentity& who = launch.who;
    if (who.switchAccount &&
        (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
         ::setresuid(who.uid, who.uid, who.uid) != 0))
      return errno;
    return 0;
  }

  // The unit's step before the start (ExecStartPre=), run to its end as the program
  // would run, its output (standard output and error) kept for the message of a failure.
  LONG runPreparation(const Launch& launch) {
    if (service_.preparation.empty()) return ERROR_SUCCESS;
    std::string program = service_.preparation;
    std::vector<char*> argv{program.data(), nullptr};
    int output[2], report[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return win32FromErrno(errno);
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(output[0]);
      ::close(output[1]);
      return win32FromErrno(err);
    }
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      for (int fd : {output[0], output[1], report[0], report[1]}) ::close(fd);
      return win32FromErrno(err);
    }
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      ::close(output[0]);
      ::close(report[0]);
      int err = becomeService(launch);
      if (!err) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execve(argv[0], argv.data(), launch.envp.data());
        err = errno;
      }
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    ::close(output[1]);
    ::close(report[1]);
    // The message is the step's last words: what it said, up to a few kilobytes.
    constexpr size_t kKept = 4096;
    std::string said;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
      if (said.size() > 2 * kKept) said.erase(0, said.size() - kKept);
    }
    ::close(output[0]);
    int status = 0;
    if (const int err = reapAndReadExecError(child, report[0], status); err != 0) {
      problem_ = service_.preparation + " could not be run: " + std::strerror(err);
      return win32FromErrno(err);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ERROR_SUCCESS;
    if (said.size() > kKept) said.erase(0, said.size() - kKept);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    problem_ = service_.preparation +
               (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                                  : " ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)) +
               (said.empty() ? std::string() : ": " + said);
    return ERROR_SERVICE_SPECIFIC_ERROR;
  }

  // Starts "<program> <switch>" in a session of its own, outside this process's process
  // tree (double fork), with the standard descriptors on /dev/null and the launch's
  // identity, limit and environment, as the unit would. Reports a failed exec or
  // identity change.
  LONG spawnDetached(const Launch& launch) const {
    std::vector<std::string> argStore{service_.program, service_.serviceSwitch};
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return win32FromErrno(errno);
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return win32FromErrno(err);
    }
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      ::close(report[0]);
      int err = 0;
      if (::setsid() < 0) err = errno;
      const pid_t service = err ? -1 : ::fork();
      if (service > 0) ::_exit(0);
      if (service == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
          ::dup2(null, 0);
          ::dup2(null, 1);
          ::dup2(null, 2);
          if (null > 2) ::close(null);
        }
        err = becomeService(launch);
        if (!err) ::execve(argv[0], argv.data(), launch.envp.data());
      }
      if (!err) err = errno;
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    const int err = reapAndReadExecError(child, report[0], status);
    return err != 0 ? win32FromErrno(err) : ERROR_SUCCESS;
  }

  std::string problem_;
  ServiceIdentity service_;
};

// ---- the systemd back end ----

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
// How long a change of the unit may wait, a polkit password question included.
constexpr uint64_t kInteractiveCallUsec = 120ull * 1000 * 1000;

// A D-Bus error (or a negative errno from sd-bus) as a Win32 error number.
LONG busError(const sd_bus_error* error, int r) {
  if (error && sd_bus_error_is_set(error)) {
    if (sd_bus_error_has_name(error, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(error, "org.freedesktop.systemd1.LoadFailed"))
      return ERROR_SERVICE_DOES_NOT_EXIST;
    if (sd_bus_error_has_name(error, "org.freedesktop.systemd1.NoSuchProcess") ||
        sd_bus_error_has_name(error, "org.freedesktop.systemd1.UnitInactive"))
      return ERROR_SERVICE_NOT_ACTIVE;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
      return ERROR_ACCESS_DENIED;
    if (int err = sd_bus_error_get_errno(error); err > 0) return win32FromErrno(err);
  }
  return r < 0 ? win32FromErrno(-r) : ERROR_INTERNAL_ERROR;
}

// Holds an sd-bus error and frees it at the end of the scope.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

class SystemdControl : public ServiceControl {
 public:
  explicit SystemdControl(const ServiceIdentity& service) : service_(service) {}
  ~SystemdControl() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  ServiceBackEnd backEnd() const override { return ServiceBackEnd::Systemd; }

  LONG queryState(DWORD& state) override {
    std::lock_guard<std::mutex> hold(lock_);
    return activeState(state);
  }

  LONG start() override {
    std::lock_guard<std::mutex> hold(lock_);
    DWORD state = SERVICE_STOPPED;
    if (LONG rc = activeState(state); rc != ERROR_SUCCESS) return rc;
    if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) return ERROR_SERVICE_ALREADY_RUNNING;
    return callManager("StartUnit", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ss", service_.unit.c_str(), "replace");
    });
  }

  LONG stop() override { return control(SERVICE_CONTROL_STOP); }

  LONG control(DWORD code) override {
    if (code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_SHUTDOWN && code != SERVICE_CONTROL_SETTINGS_CHANGED &&
        code != SERVICE_CONTROL_INTERROGATE)
      return ERROR_INVALID_SERVICE_CONTROL;
    std::lock_guard<std::mutex> hold(lock_);
    DWORD state = SERVICE_STOPPED;
    if (LONG rc = activeState(state); rc != ERROR_SUCCESS) return rc;
    if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        // systemd sends SIGTERM (the unit's KillSignal) and waits out the stop itself.
        return callManager("StopUnit", [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "ss", service_.unit.c_str(), "replace");
        });
      case SERVICE_CONTROL_SETTINGS_CHANGED:
        return callManager("KillUnit", [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "ssi", service_.unit.c_str(), "main", static_cast<int32_t>(SIGHUP));
        });
      default:
        return ERROR_SUCCESS;
    }
  }

  LONG reloadUnits() override {
    std::lock_guard<std::mutex> hold(lock_);
    return callManager("Reload", [](sd_bus_message*) { return 0; });
  }

 private:
  LONG connect() {
    if (bus_) return ERROR_SUCCESS;
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      return win32FromErrno(-r);
    }
    return ERROR_SUCCESS;
  }

  template <typename Append>
  LONG callManager(const char* method, Append append, sd_bus_message** replyOut = nullptr) {
    if (LONG rc = connect(); rc != ERROR_SUCCESS) return rc;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    BusError error;
    int r = sd_bus_message_new_method_call(bus_, &call, kSystemd, kManagerPath, kManager, method);
    if (r >= 0) r = append(call);
    // A change of the unit asked by an administrator's own process (the configuration
    // program) goes to polkit's question (org.freedesktop.systemd1.manage-units), which
    // may wait for a password: interactive, with the time that takes.
    const bool change = std::strcmp(method, "LoadUnit") != 0;
    if (r >= 0 && change) r = sd_bus_message_set_allow_interactive_authorization(call, 1);
    if (r >= 0) r = sd_bus_call(bus_, call, change ? kInteractiveCallUsec : 0, &error.e, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
      sd_bus_message_unref(reply);
      return busError(&error.e, r);
    }
    if (replyOut)
      *replyOut = reply;
    else
      sd_bus_message_unref(reply);
    return ERROR_SUCCESS;
  }

  // The unit's ActiveState as a service state. ERROR_SERVICE_DOES_NOT_EXIST when systemd
  // has no such unit file.
  LONG activeState(DWORD& state) {
    sd_bus_message* reply = nullptr;
    LONG rc = callManager(
        "LoadUnit", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", service_.unit.c_str()); }, &reply);
    if (rc != ERROR_SUCCESS) return rc;
    const char* path = nullptr;
    int r = sd_bus_message_read(reply, "o", &path);
    std::string object = r >= 0 && path ? path : "";
    sd_bus_message_unref(reply);
    if (object.empty()) return busError(nullptr, r);

    std::string load, active;
    if (LONG p = property(object, "LoadState", load); p != ERROR_SUCCESS) return p;
    if (load == "not-found") return ERROR_SERVICE_DOES_NOT_EXIST;
    if (LONG p = property(object, "ActiveState", active); p != ERROR_SUCCESS) return p;
    if (active == "active" || active == "reloading")
      state = SERVICE_RUNNING;
    else if (active == "activating")
      state = SERVICE_START_PENDING;
    else if (active == "deactivating")
      state = SERVICE_STOP_PENDING;
    else
      state = SERVICE_STOPPED;  // "inactive", "failed", "maintenance"
    return ERROR_SUCCESS;
  }

  LONG property(const std::string& object, const char* name, std::string& value) {
    BusError error;
    char* text = nullptr;
    int r = sd_bus_get_property_string(bus_, kSystemd, object.c_str(), kUnit, name, &error.e, &text);
    if (r < 0) return busError(&error.e, r);
    value = text ? text : "";
    std::free(text);
    return ERROR_SUCCESS;
  }

  ServiceIdentity service_;
  std::mutex lock_;
  sd_bus* bus_ = nullptr;
};

}  // namespace

// ---- choice of the back end ----

ServiceBackEnd serviceBackEnd() {
  const ServiceBackEnd forced = g_forced.load();
  if (forced != ServiceBackEnd::Automatic) return forced;
  if (const char* env = std::getenv("CORVANE_SERVICE_BACKEND"); env && *env) {
    if (std::strcmp(env, "systemd") == 0) return ServiceBackEnd::Systemd;
    if (std::strcmp(env, "pidfile") == 0) return ServiceBackEnd::PidFile;
  }
  return sd_booted() > 0 ? ServiceBackEnd::Systemd : ServiceBackEnd::PidFile;
}

void forceServiceBackEnd(ServiceBackEnd backEnd) { g_forced.store(backEnd); }

std::unique_ptr<ServiceControl> openServiceControl(const ServiceIdentity& service, ServiceBackEnd backEnd) {
  if (backEnd == ServiceBackEnd::Automatic) backEnd = serviceBackEnd();
  if (backEnd == ServiceBackEnd::Systemd) return std::make_unique<SystemdControl>(service);
  return std::make_unique<PidFileControl>(service);
}

const char* const kServicePreparationName = "corvane-prepare";

ServiceIdentity serverServiceIdentity(const std::string& program) {
  ServiceIdentity service{"CorvaneService", "corvane.service", program};
  service.unitGroups = {"shadow"};
  service.unitMask = 027;
  service.unitOpenFiles = 65536;
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) {
    const std::string preparation = program.substr(0, slash + 1) + kServicePreparationName;
    if (::access(preparation.c_str(), X_OK) == 0) service.preparation = preparation;
  }
  return service;
}

// ---- the pid file ----

std::string servicePidFilePath(const std::string& serviceName) { return stateRoot() + "/" + serviceName + ".pid"; }

pid_t lockedPid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  pid_t pid = 0;
  // The holder takes the lock first and writes its id next: a locked file that names no
  // pid yet is read again for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) break;
    pid = parsePid(readSmall(fd));
    if (pid > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fd);
  return pid;
}

bool processRunsProgram(pid_t pid, const std::string& program) {
  if (pid <= 0 || program.empty()) return false;
  std::string exe = processExecutable(pid);
  if (exe.empty()) return false;
  // A program file replaced (a rebuild) or removed since the process started shows so.
  constexpr const char* kDeleted = " (deleted)";
  if (exe.size() > std::strlen(kDeleted) && exe.ends_with(kDeleted)) exe.resize(exe.size() - std::strlen(kDeleted));
  if (exe == program) return true;
  char resolved[PATH_MAX];
  return ::realpath(program.c_str(), resolved) && exe == resolved;
}

PidFile::~PidFile() { release(); }

LONG PidFile::claim(const std::string& path) {
  release();
  holder_ = 0;
  // A holder that removes its file between our open and our lock leaves us a lock on a
  // file no longer at the path: open again then.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0) return win32FromErrno(errno);
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) {
        holder_ = lockedPid(path);
        return ERROR_SERVICE_ALREADY_RUNNING;
      }
      return win32FromErrno(err);
    }
    if (!sameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return win32FromErrno(err ? err : EIO);
    }
    fd_ = fd;
    path_ = path;
    holder_ = ::getpid();
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;
}

void PidFile::release() {
  if (fd_ < 0) return;
  // Still ours: the file at the path is the one locked and names this process.
  if (sameFile(fd_, path_) && parsePid(readSmall(fd_)) == ::getpid()) ::unlink(path_.c_str());
  ::close(fd_);  // lets the lock go
  fd_ = -1;
  holder_ = 0;
  path_.clear();
}

}  // namespace plat
