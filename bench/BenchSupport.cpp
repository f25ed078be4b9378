/*
 * Gathers the measuring helpers the benchmarks share: load and CPU readings, run ordering, a
 * median, a timed flushed copy, a profiling switch and a folder set-up for sshd. CPU figures come
 * from a process's CPU clock or from summing /proc entries, and the copy is timed around two
 * spawned commands whose output goes to a temporary log. Apart from the profiling object, which
 * holds a descriptor for its lifetime, the helpers keep no state between calls. Failures are
 * reported through return values or stderr.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace benchsupport {

void printLoadAverage(const char* when) {
  std::ifstream in("/proc/loadavg");
  // The question marks stay in the output when the file cannot be read, since a failed stream
  // leaves the strings untouched.
  std::string one = "?", five = "?", fifteen = "?";
  in >> one >> five >> fifteen;
  std::printf("load average at %s: %s, %s, %s (%ld CPUs online)\n", when, one.c_str(), five.c_str(), fifteen.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

std::vector<size_t> roundOrder(size_t count, size_t round) {
  std::vector<size_t> order;
  // With count 3 and round 4 this gives 1, 2, 0. A count of 0 never reaches the modulo and gives
  // an empty order.
  for (size_t i = 0; i < count; ++i) order.push_back((round + i) % count);
  return order;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // For 1, 2, 3, 4 the middle pair is at indexes 1 and 2, giving 2.5. The sort works on the
  // by-value copy, so the caller's order is kept.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double cpuClockSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

namespace {

// utime + stime + cutime + cstime of /proc/<pid>/stat, in ticks, and the parent's id;
// false when the process is gone.
bool statTicks(const std::string& pid, long long& ticks, long& parent) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // Searching from the end matters because the name may itself hold a parenthesis: in "42 (a) b) S
  // 1" only the last one ends the name.
  const size_t close = line.rfind(')');  // the command's name may hold spaces
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the space after it, so the first field read is the state, which is
  // why the count starts at 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  ticks = 0;
  for (int n = 3; fields >> field; ++n) {  // field 3 is the state
    if (n == 4) parent = std::stol(field);
    if (n >= 14 && n <= 17) ticks += std::stoll(field);
    if (n == 17) return true;
  }
  return false;
}

}  // namespace

double processFamilyCpuSeconds(pid_t pid) {
  long long ticks = 0;
  long parent = 0;
  if (!statTicks(std::to_string(pid), ticks, parent)) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    long long childTicks = 0;
    long childParent = 0;
    // A live child's ticks enter its parent's cutime only once it has been waited for, so adding
    // them here does not count them twice. A process that ends during the scan is passed over, and
    // grandchildren count only once their own parent has reaped them.
    if (statTicks(name, childTicks, childParent) && childParent == pid) ticks += childTicks;
  }
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

namespace {

// Runs a program to its end, its standard output and error into `log`; its exit code, or
// -1 when it could not be started or did not exit.
int runLogged(const std::vector<std::string>& argv, const std::string& log) {
  // The actions run in the order added: descriptor 1 must be the log before 2 is duplicated from
  // it.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the spawn call. argv must hold at least
  // the program's name.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number directly instead of setting errno.
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<double> durableCopySeconds(const std::string& source, const std::string& copy, std::string& problem) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(copy).parent_path();
  const std::string log = copy + ".log";
  const auto start = std::chrono::steady_clock::now();
  int rc = runLogged({"cp", "--reflink=never", source, copy}, log);
  // Runs only after a successful copy. The log is opened for appending, so this output follows
  // that of cp.
  if (rc == 0) rc = runLogged({"sync", copy, folder.string()}, log);
  // The clock stops before the log is read and removed, so neither is part of the figure.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  std::error_code ec;
  fs::remove(log, ec);
  if (rc != 0) {
    std::string text = out.str();
    // Keeps the last 300 bytes, where the final error message stands.
    if (text.size() > 300) text = text.substr(text.size() - 300);
    problem = rc < 0 ? "cp or sync (coreutils) could not be run or did not exit"
                     : "cp or sync exited " + std::to_string(rc) + ": " + text;
    return std::nullopt;
  }
  return seconds;
}

ProfiledPart::ProfiledPart() {
  const char* fifo = std::getenv("CV_BENCH_PERF_CTL");
  if (!fifo || !*fifo) return;
  // Opening a FIFO for writing waits until a reader has it open. Close-on-exec keeps the
  // descriptor out of the commands started during the profiled part.
  fd_ = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    std::fprintf(stderr, "CV_BENCH_PERF_CTL: cannot open %s; the part is not profiled\n", fifo);
    return;
  }
  static const char enable[] = "enable\n";
  // The length leaves out the terminating null byte.
  if (::write(fd_, enable, sizeof enable - 1) < 0) std::perror("CV_BENCH_PERF_CTL");
}

ProfiledPart::~ProfiledPart() {
  // Still -1 when the variable was unset or the open failed, so there is nothing to disable or
  // close.
  if (fd_ < 0) return;
  static const char disable[] = "disable\n";
  if (::write(fd_, disable, sizeof disable - 1) < 0) std::perror("CV_BENCH_PERF_CTL");
  ::close(fd_);
}

void ensureSshdRunDir() {
  if (::geteuid() != 0) return;
  std::error_code ec;
  // True only when the folder was newly made, so one that already exists keeps its permissions.
  if (std::filesystem::create_directories("/run/sshd", ec))
    std::filesystem::permissions("/run/sshd", std::filesystem::perms::owner_all, ec);
}

}  // namespace benchsupport
