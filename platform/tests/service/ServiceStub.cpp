// A stand-in for a service program, for the tests of the pid-file back end: it claims
// "<state root>/<CVSTUB_NAME>.pid" as the service program does, writes one line per event
// to the file CVSTUB_RECORD ("started", "settings" on SIGHUP, "stopped" on SIGTERM or
// SIGINT, "refused <pid>" when another process holds the pid file; before "started", an
// "identity ..." line with its user, groups, file mode mask and open-files limit) and
// ends on SIGTERM.
// Exit status: 0 after a stop, 3 when another process holds the pid file, 1 otherwise.
// With "--query" it claims nothing: it prints the state the pid-file back end sees of the
// stub's service ("running" or "stopped") and ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/ServiceControl.h"

namespace {

void record(const std::string& line) {
  const char* path = std::getenv("CVSTUB_RECORD");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--query") {
    const std::string self = plat::processExecutable(::getpid());
    auto control = plat::openServiceControl({"CvStubService", "cvstub.service", self}, plat::ServiceBackEnd::PidFile);
    DWORD state = 0;
    if (control->queryState(state) != ERROR_SUCCESS) return 1;
    std::printf("%s\n", state == SERVICE_RUNNING ? "running" : "stopped");
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);

  const char* name = std::getenv("CVSTUB_NAME");
  plat::PidFile pidFile;
  const LONG rc = pidFile.claim(plat::servicePidFilePath(name && *name ? name : "CvStubService"));
  if (rc == ERROR_SERVICE_ALREADY_RUNNING) {
    record("refused " + std::to_string(pidFile.holder()));
    std::fprintf(stderr, "cvservicestub: already runs as process %d\n", static_cast<int>(pidFile.holder()));
    return 3;
  }
  if (rc != ERROR_SUCCESS) return 1;
  {
    // What it was started with: "identity uid=U gid=G groups=A,B,... umask=M nofile=N".
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) < 0) groups.clear();
    std::sort(groups.begin(), groups.end());
    std::string list;
    for (gid_t g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
    record("identity uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) + " groups=" + list +
           " umask=" + octal + " nofile=" + std::to_string(files.rlim_cur));
  }
  record("started");
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return 1;
    if (sig == SIGHUP) {
      record("settings");
      continue;
    }
    record("stopped");
    pidFile.release();
    return 0;
  }
}
