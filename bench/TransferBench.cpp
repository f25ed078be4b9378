// The transfer benchmark, on loopback: Corvane's 1 GiB Op_GetFile / Op_AddFile
// (encryption and checksums on) and its 4 KiB Op_GetFile, steady from 8 and from 32
// clients and sporadic from one, next to the anchors the goals are stated against. The contenders
// run in turn, round after round (--rounds N, default 3), the first one rotating each
// round, so that a change of the machine's load falls on all of them; each round prints
// its figures and its ratios, and the end a table of every ratio with the anchor figures
// it was made of, round by round, and the median of the rounds (the figure the goal is
// judged on). The load average (as `uptime` prints it) is printed at the start and end.
//
//   corvane  this build's CorvaneService as a process of its own on a throwaway state
//            root (free ports, one vault), driven with the client library: once the
//            server has answered a connection test (untimed: its start ends in its
//            first conversation), the big file added as a new document (the add is
//            durable: the server flushes the version, the index and the folder before it
//            answers), read back to a file on disk (flushed by the client's commit, as
//            cvfile's is; checked byte-equal) and to /dev/null (context); then the small
//            one read on kept conversations by 8 client threads (below saturation) and
//            by 32 (saturation), then by 32 on a new conversation (connection + key
//            exchange) per request; then, after an idle window (the idle server's
//            own CPU from its threads' schedstat times, nanoseconds, context),
//            sporadic requests: one at a time, each on a new conversation, 60-180 ms
//            apart (random spacing from a fixed seed, the same in every round). The
//            small figures are requests per CPU-second of the server process, read from its CPU-time clock
//            (clock_getcpuclockid + clock_gettime: nanoseconds, ended threads
//            included; /proc/<pid>/stat's 10 ms ticks only if the clock is refused);
//            the sporadic one counts all the server's CPU from the first gap to the last
//            answer, the waking up between requests included; then lone gets after an
//            idle gap (one client's get on a new conversation, then 1-2 s without a
//            request), alternating with the serial floor's in the same stretch. Each small case has an
//            RSA bound of its own, measured just before and just after it in this
//            process (RSA-2048 PKCS#1 v1.5 private decryptions of a key blob, as the
//            wire's, per thread CPU-second, halved, the mean of the two), printed
//            beside the round's `openssl speed` bound: the machine's RSA rate moves
//            by a quarter between rounds, more than the changes measured;
//   floor    (part of the corvane contender) the protocol floor, the least CPU any
//            server of this wire can spend on a 4 KiB get: a minimal one-thread
//            server (WireFloor.h; this program with a hidden --floor-server flag, a
//            process of its own) and its own client making the wire's exact shape
//            of one get (the two sockets, the same sends and receives with the same
//            byte counts and round trips, the two RSA private decryptions,
//            AES-256-CBC and SHA-1 of the 4 KiB), with no file lookup, lock or log;
//            the same cases (kept of 8 and of 32 clients, new conversation, sporadic
//            with the same spacing and seed), its CPU read as the server's; then the
//            same work on a multiplexed server (non-blocking sockets in one epoll set,
//            serving whichever conversation can go on: under a steady load it hardly
//            sleeps), the three steady cases, the lower floor for those. floor / RSA bound is
//            the highest ratio this wire reaches on this machine, corvane / floor
//            (per CPU-second) how close Corvane's server comes to it;
//   scp      a throwaway sshd (current user, temp folder, own host and client keys,
//            free port on 127.0.0.1) and `scp` of the same 1 GiB random file up, back to a
//            file on disk, and back to /dev/null (context);
//   openssl  `openssl speed -evp aes-256-cbc` on one core (1 MiB blocks), with the
//            decrypt rate and SHA-1 as context; `openssl speed rsa2048`, whose private-key
//            operations per second halved are the bound of requests per CPU-second
//            (the protocol asks two per request: the encrypted header's key exchange
//            and the data socket's);
//   nginx    a throwaway nginx (one worker, TLS 1.2/1.3, no session cache or tickets,
//            self-signed RSA-2048) serving the same 4 KiB file to 32 client threads that
//            each open a new TCP + TLS connection per request; requests per second and
//            per CPU-second of nginx (master + worker, their CPU-time clocks);
//   cp       `cp --reflink=never` of the big file into a folder of the temp folder (the
//            file system of the server's vault; a copy sharing the source's blocks would
//            write no data) and `sync FILE FOLDER` (fsync of the copy and of its folder),
//            timed together: the durable add's anchor. Not `sync -f`, which would flush
//            whatever else the machine has dirty on that file system.
//
// Between two contenders the temp folder's file system is flushed (untimed), so that
// one contender's dirty pages are not written back in the next one's time.
//
// The ratios and their goals: 4 KiB gets per server CPU-second >= 0.6 of the RSA bound
// on a new conversation each, >= 0.8 on kept conversations, >= 0.6 sporadic; the 1 GiB
// get to disk >= 2x scp's download to disk and >= 1.5x one core's AES-256-CBC (the
// pieces are encrypted on several cores); the 1 GiB add >= 2x scp's upload (and >= 1.5x
// the AES rate too); the durable add >= 0.9 of cp + sync (cp+sync time / add time); and
// the new-conversation requests per CPU-second >= nginx's (both a new connection per
// request). The /dev/null gets and the keep-alive / nginx ratio are context, no goal.
// The transfers are timed on the wall clock, `openssl speed` on the CPU clock (its
// MiB/s are per CPU-second of one core): the ratios against AES say so, and the get's
// is given both to /dev/null (the wire alone) and to a file on disk (the wire and the
// storage), so that the storage's share can be told from the wire's.
// The small goals are judged against both RSA bounds (the round's and the adjacent
// one); the floor's ratios are context: what bounds those goals on this machine.
// The load goals, first in the table, each case against its adjacent RSA bound and the
// floor's same case of the round: sporadic >= 0.5 of the bound, kept conversations of 8
// clients >= 0.7, of --clients (32: saturation) >= 0.85; each >= 0.9 of the floor (for
// the kept cases the multiplexed floor, which spends less CPU on them; for sporadic the
// serial one, the multiplexed floor runs no sporadic case); a lone get after an idle gap
// >= 0.8 of the serial floor's, measured interleaved with it.
//
//   transfer_bench [--smoke] [--rounds N] [--scp-only] [--openssl-only] [--nginx-only]
//                  [--corvane-only] [--cp-only] [--size-mib N] [--seconds S]
//                  [--clients N] [--sporadic N] [--seed N] [--lone N] [--lone-only]
//                  [--scp-cipher C] [--fault NAME]
//
// --X-only runs that contender only; several of them run those (--corvane-only
// includes the floor).
// CV_BENCH_DIR chooses the parent of the temp folder (default $TMPDIR or /tmp). A
// missing tool (sshd, scp, ssh-keygen, nginx, openssl, cp, sync) skips its anchor with a
// message; the server's programs are taken from this program's folder (build/bin).
// Everything started is stopped and the temp folder removed; the exit status is non-zero
// if a measurement failed or a process or the folder was left. --smoke checks just that:
// one round, a 1 MiB file, 0.5 s of each steady load and 5 sporadic requests; a figure too
// small to read there (a server CPU time under the clock tick) prints "n/a" and does not
// fail the run. --fault NAME injects one of the rig's named faults for its own tests
// (bench/transfer_bench_faults.py).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FileClient.h"
#include "WireFloor.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Network.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_interrupted{false};

void onSignal(int) { g_interrupted = true; }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string lastLines(const std::string& text, size_t n) {
  size_t pos = text.size();
  while (n-- > 0 && pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos);
}

// A program on PATH, or in the sbin folders that a user's PATH often lacks; absolute
// (sshd re-executes itself and needs its absolute path). Empty when absent.
std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return fs::absolute(p).string();
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// CPU time of a process: its CPU-time clock, or /proc/<pid>/stat (utime + stime).

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  double cpuSeconds = 0;
};

std::optional<ProcStat> readProcStat(pid_t pid) {
  std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (text.empty() || close == std::string::npos) return std::nullopt;
  std::stringstream s(text.substr(close + 2));
  // Fields from 3 on: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime.
  ProcStat st;
  std::string skip;
  unsigned long long utime = 0, stime = 0;
  s >> st.state >> st.ppid;
  for (int i = 0; i < 9; ++i) s >> skip;
  s >> utime >> stime;
  if (!s) return std::nullopt;
  st.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  return st;
}

// The CPU seconds a process has used so far, from its CPU-time clock
// (clock_getcpuclockid: nanoseconds, every thread's time, the ended threads' included);
// from /proc/<pid>/stat's clock ticks (10 ms) if the clock is refused; 0 when it is gone.
double cpuSecondsOf(pid_t pid) {
  if (const double seconds = benchsupport::cpuClockSeconds(pid); seconds >= 0) return seconds;
  auto st = readProcStat(pid);
  return st ? st->cpuSeconds : 0.0;
}

// The live (non-zombie) children of a process.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto st = readProcStat(pid);
    if (st && st->ppid == parent && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

// The CPU seconds of a process and its children (nginx's master and its worker).
double cpuSecondsOfTree(pid_t pid) {
  double total = cpuSecondsOf(pid);
  for (pid_t child : childrenOf(pid)) total += cpuSecondsOf(child);
  return total;
}

// The CPU seconds the live threads of a process have used so far, from each one's
// /proc/<pid>/task/<tid>/schedstat (nanoseconds on the CPU): far finer than the clock
// ticks of /proc/<pid>/stat, but blind to threads that have ended, so it suits a window
// in which the threads stay (an idle server); 0 when it cannot be read.
double threadsCpuSecondsOf(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream words(readText(task.path() / "schedstat"));
    unsigned long long ns = 0;
    if (words >> ns) total += double(ns) / 1e9;
  }
  return total;
}

using CpuReader = std::function<double(pid_t)>;

// ---------------------------------------------------------------------------------------
// Processes.

struct Run {
  int exitCode = -1;  // -1: killed by a signal or could not start
  double seconds = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs a command to its end, its output appended to `log`.
Run runCommand(const std::vector<std::string>& argv, const fs::path& log) {
  auto start = Clock::now();
  pid_t pid = spawn(argv, log);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Run r;
  r.seconds = secondsSince(start);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A server started for the run and stopped (SIGTERM, then SIGKILL) when it ends.
class Server {
 public:
  Server() = default;
  Server(std::string name, const std::vector<std::string>& argv, fs::path log)
      : name_(std::move(name)), log_(std::move(log)) {
    pid_ = spawn(argv, log_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ended_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                 : "was ended by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    return true;
  }
  // How the process ended ("exited with status N", "was ended by signal N") once
  // running() saw it end; empty before.
  const std::string& ended() const { return ended_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto start = Clock::now();
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (secondsSince(start) > 5) {
        std::fprintf(stderr, "%s did not stop on SIGTERM; killing it\n", name_.c_str());
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  std::string ended_;
};

// A port for a server of the run: free on every address of both families (and for UDP
// on IPv4), from plat::testing::freePort. Corvane's server binds the wildcard addresses,
// so a port free on 127.0.0.1 alone is not enough: one that another program holds on
// another address of 127/8 (a client's connections from 127.0.0.2) would keep it from
// starting.
int freeServerPort() {
  const uint16_t port = plat::testing::freePort();
  if (port == 0) throw std::runtime_error("no port is free on every address");
  return port;
}

// Waits until the server accepts connections on the port; false if it exited first or
// did not listen within the time.
bool waitForPort(Server& server, int port, double seconds = 10) {
  auto start = Clock::now();
  while (secondsSince(start) < seconds && !g_interrupted) {
    if (!server.running()) return false;
    int fd = wirefloor::connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The temp folder and the files transferred.

class TempFolder {
 public:
  TempFolder() {
    std::string parent = "/tmp";
    if (const char* d = std::getenv("CV_BENCH_DIR"); d && *d)
      parent = d;
    else if (const char* t = std::getenv("TMPDIR"); t && *t)
      parent = t;
    std::string templ = parent + "/corvane-transfer-bench.XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a folder in " + parent);
    path_ = templ;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const fs::path& path() const { return path_; }
  void remove() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// Writes `bytes` of random data (xoshiro256** seeded from getrandom: incompressible,
// and much faster to make than reading /dev/urandom).
void writeRandomFile(const fs::path& path, uint64_t bytes) {
  uint64_t s[4];
  if (::getrandom(s, sizeof s, 0) != sizeof s) throw std::runtime_error("getrandom");
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  auto next = [&] {
    uint64_t result = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
    return result;
  };
  std::vector<uint64_t> buffer(1 << 17);  // 1 MiB
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  for (uint64_t left = bytes; left > 0;) {
    for (auto& w : buffer) w = next();
    size_t n = size_t(std::min<uint64_t>(left, buffer.size() * 8));
    if (std::fwrite(buffer.data(), 1, n, f) != n) {
      std::fclose(f);
      throw std::runtime_error("cannot write " + path.string());
    }
    left -= n;
  }
  // On disk before anything is timed, so that its write-back does not slow the first
  // transfer down.
  if (std::fflush(f) != 0 || ::fdatasync(::fileno(f)) != 0) {
    std::fclose(f);
    throw std::runtime_error("cannot write " + path.string());
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path.string());
}

bool sameContents(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
  }
  return fa.eof() && fb.eof();
}

// ---------------------------------------------------------------------------------------
// Figures.

struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
  std::string note;  // how it was measured (cipher, sizes, ...)
};

class Figures {
 public:
  void add(Figure f) {
    std::printf("%-28s %12.1f %-14s %s\n", f.name.c_str(), f.value, f.unit.c_str(), f.note.c_str());
    std::fflush(stdout);
    byName_[f.name] = std::move(f);
  }
  void skipped(const std::string& name, const std::string& why) {
    std::printf("%-28s %12s %-14s %s\n", name.c_str(), "-", "", why.c_str());
    std::fflush(stdout);
  }
  // A measurement that went wrong although its tools are there: the run's exit status
  // is non-zero.
  void failed(const std::string& name, const std::string& why) {
    skipped(name, "FAILED: " + why);
    ++failures_;
  }
  // A figure that this run cannot give (--smoke: too small a load to read): "n/a",
  // and the run's exit status stays zero.
  void notMeasured(const std::string& name, const std::string& why) {
    std::printf("%-28s %12s %-14s %s\n", name.c_str(), "n/a", "", why.c_str());
    std::fflush(stdout);
  }
  int failures() const { return failures_; }
  std::optional<double> get(const std::string& name) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return it->second.value;
  }
  const Figure* find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Figure>& all() const { return byName_; }

 private:
  std::map<std::string, Figure> byName_;
  int failures_ = 0;
};

// What every measurement gets: the run's temp folder, the two files transferred (the
// same files the anchors use), the load's shape, and the CPU-time reader for a pid
// (utime + stime in seconds; cpuSecondsOfTree also counts a server's children).
struct BenchContext {
  fs::path tempDir;
  fs::path bigFile;    // random, 1 GiB (1 MiB with --smoke)
  fs::path smallFile;  // random, 4 KiB
  uint64_t bigBytes = 0;
  int clients = 32;       // the steady loads' clients: saturation
  double seconds = 5;     // duration of a small-request load
  int sporadic = 60;      // sporadic requests, one at a time
  uint32_t seed = 51;     // of the sporadic requests' spacing
  int lone = 20;          // lone gets after an idle gap, to each of Corvane and the floor
  bool loneOnly = false;  // Corvane's contender runs the lone gets and nothing else
  bool smoke = false;
  CpuReader cpuSeconds = cpuSecondsOf;
  CpuReader cpuSecondsOfTree = ::cpuSecondsOfTree;
  CpuReader threadsCpuSeconds = threadsCpuSecondsOf;
  // What Corvane's bulk get must bring back byte for byte (bigFile).
  fs::path bulkReference;
  // The floor server's fault (--fault floor-digest): a digest byte flipped in every answer.
  bool floorCorruptDigest = false;
  // Corvane's server fault (--fault server-port-held): its port is held on 127.0.0.2
  // while it starts, as another program's socket there would hold it.
  bool serverPortHeld = false;
  // The in-process RSA private-key rate beside each small case, in thread CPU-s per
  // measurement (before and after the case).
  double rsaSeconds = 0.5;
};

// Figure names the ratio lines look up.
constexpr const char* kScpUpload = "scp.upload";
constexpr const char* kScpDownload = "scp.download";
constexpr const char* kAesEncrypt = "openssl.aes-256-cbc.enc";
constexpr const char* kAesDecrypt = "openssl.aes-256-cbc.dec";
constexpr const char* kSha1 = "openssl.sha1";
constexpr const char* kRsaSign = "openssl.rsa2048.sign";
constexpr const char* kRsaBound = "openssl.rsa2048.bound";
constexpr const char* kNginxRps = "nginx.requests";
constexpr const char* kNginxPerCpu = "nginx.requests_per_cpu_s";
constexpr const char* kScpDownloadNull = "scp.download_null";
constexpr const char* kCpSync = "cp_sync.copy";
// The 1 GiB get to a file on disk (written, not flushed, as scp's copy) and to
// /dev/null (context); the add is durable.
constexpr const char* kCorvaneGet = "corvane.getfile_disk";
constexpr const char* kCorvaneGetNull = "corvane.getfile_null";
constexpr const char* kCorvaneAdd = "corvane.addfile_bulk";
// The small requests on a new conversation each (the like of nginx's new TLS connection
// per request), and on one kept conversation per client as context.
constexpr const char* kCorvaneSmallRps = "corvane.small_requests";
constexpr const char* kCorvaneSmallPerCpu = "corvane.small_per_cpu_s";
constexpr const char* kCorvaneSmallKeepRps = "corvane.keepalive_requests";
constexpr const char* kCorvaneSmallKeepPerCpu = "corvane.keepalive_per_cpu_s";
// The kept conversations of fewer clients (--few-clients, 8): a load below saturation.
constexpr const char* kCorvaneFewKeepRps = "corvane.keepalive_few_requests";
constexpr const char* kCorvaneFewKeepPerCpu = "corvane.keepalive_few_per_cpu_s";
// Sporadic requests (one at a time, each on a new conversation, 60-180 ms apart), and
// the idle server's own CPU as context.
constexpr const char* kCorvaneSporadicPerCpu = "corvane.sporadic_per_cpu_s";
constexpr const char* kCorvaneSporadicCpuMs = "corvane.sporadic_cpu_ms";
constexpr const char* kCorvaneIdleCpu = "corvane.idle_cpu_ms_per_s";
// Lone gets after an idle gap: one client, one get on a new conversation, then 1-2 s in
// which the server has no request, against the serial floor served the same way in the
// same stretch (the two servers' gets alternate).
constexpr const char* kCorvaneLonePerCpu = "corvane.lone_per_cpu_s";
constexpr const char* kCorvaneLoneCpuMs = "corvane.lone_cpu_ms";
constexpr const char* kFloorLonePerCpu = "floor.lone_per_cpu_s";
constexpr const char* kFloorLoneCpuMs = "floor.lone_cpu_ms";
constexpr const char* kRsaAtLone = "rsa_adjacent.lone";
// The RSA bound beside each small case (in-process private-key operations per thread
// CPU-second, halved: the mean of a measurement just before and one just after it).
constexpr const char* kRsaAtKept = "rsa_adjacent.kept";
constexpr const char* kRsaAtFewKept = "rsa_adjacent.kept_few";
constexpr const char* kRsaAtNew = "rsa_adjacent.new";
constexpr const char* kRsaAtSporadic = "rsa_adjacent.sporadic";
constexpr const char* kRsaAtFloorKept = "rsa_adjacent.floor_kept";
constexpr const char* kRsaAtFloorFewKept = "rsa_adjacent.floor_kept_few";
constexpr const char* kRsaAtFloorNew = "rsa_adjacent.floor_new";
constexpr const char* kRsaAtFloorSporadic = "rsa_adjacent.floor_sporadic";
// The protocol floor (WireFloor.h): the same three cases against the minimal server.
constexpr const char* kFloorKeepRps = "floor.keepalive_requests";
constexpr const char* kFloorKeepPerCpu = "floor.keepalive_per_cpu_s";
constexpr const char* kFloorFewKeepRps = "floor.keepalive_few_requests";
constexpr const char* kFloorFewKeepPerCpu = "floor.keepalive_few_per_cpu_s";
constexpr const char* kFloorSmallRps = "floor.small_requests";
constexpr const char* kFloorSmallPerCpu = "floor.small_per_cpu_s";
constexpr const char* kFloorSporadicPerCpu = "floor.sporadic_per_cpu_s";
constexpr const char* kFloorSporadicCpuMs = "floor.sporadic_cpu_ms";
// The multiplexed floor server (non-blocking, one epoll set): the steady cases only (a
// lone request sleeps at each turn on either server).
constexpr const char* kRsaAtMuxKept = "rsa_adjacent.floor_mux_kept";
constexpr const char* kRsaAtMuxFewKept = "rsa_adjacent.floor_mux_kept_few";
constexpr const char* kRsaAtMuxNew = "rsa_adjacent.floor_mux_new";
constexpr const char* kMuxKeepRps = "floor_mux.keepalive_requests";
constexpr const char* kMuxKeepPerCpu = "floor_mux.keepalive_per_cpu_s";
constexpr const char* kMuxFewKeepRps = "floor_mux.keepalive_few_requests";
constexpr const char* kMuxFewKeepPerCpu = "floor_mux.keepalive_few_per_cpu_s";
constexpr const char* kMuxSmallRps = "floor_mux.small_requests";
constexpr const char* kMuxSmallPerCpu = "floor_mux.small_per_cpu_s";
// The clients of the kept conversations' load below saturation (the goal rows name it).
constexpr int kFewClients = 8;
constexpr int kSporadicMinGapMs = 60;
constexpr int kSporadicMaxGapMs = 180;
// The gap before each lone get (to either server): a server waits two gaps and the
// other's get between two of its own, 1-2 s.
constexpr int kLoneMinGapMs = 500;
constexpr int kLoneMaxGapMs = 1000;

// A per-CPU-second figure; a CPU time of zero is a failure, except in a smoke run, where
// the load may be shorter than the clock tick of /proc's times.
void addPerCpu(const BenchContext& ctx, Figures& figures, const char* name, double requests, double cpu,
               const std::string& note) {
  if (cpu > 0)
    figures.add({name, requests / cpu, "req/CPU-s", note});
  else if (ctx.smoke)
    figures.notMeasured(name, "no server CPU time read in so short a load");
  else
    figures.failed(name, "no CPU time read for the server");
}

// Flushes the file system of the temp folder (untimed, between contenders).
void settle(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// The in-process RSA private-key rate now (operations per thread CPU-second), on this
// process's cores; 0 if OpenSSL failed.
double rsaRateNow(const BenchContext& ctx) { return wirefloor::rsaPrivateOpsPerCpuSecond(ctx.rsaSeconds); }

// The RSA bound beside a case from the rates measured just before and just after it.
void addAdjacentBound(Figures& figures, const char* name, double before, double after) {
  if (before <= 0 || after <= 0) {
    figures.failed(name, "the in-process RSA-2048 decryption failed");
    return;
  }
  char note[160];
  std::snprintf(note, sizeof note,
                "in-process RSA-2048 PKCS#1 decryptions per thread CPU-s / 2, mean of %.0f before and %.0f after",
                before, after);
  figures.add({name, (before + after) / 4, "req/CPU-s", note});
}

// ---------------------------------------------------------------------------------------
// Anchor: scp through a throwaway sshd.

std::string currentUser() {
  if (passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  throw std::runtime_error("no user name for uid " + std::to_string(::geteuid()));
}

// The cipher scp negotiated, from its -v output.
std::string negotiatedCipher(const fs::path& log) {
  std::string text = readText(log);
  const std::string key = "kex: client->server cipher: ";
  size_t pos = text.find(key);
  if (pos == std::string::npos) return "unknown";
  pos += key.size();
  return text.substr(pos, text.find(' ', pos) - pos);
}

void measureScp(const BenchContext& ctx, const std::string& cipher, Figures& figures) {
  const std::string sshd = findProgram("sshd"), scp = findProgram("scp"), keygen = findProgram("ssh-keygen");
  if (sshd.empty() || scp.empty() || keygen.empty()) {
    figures.skipped(kScpUpload, "skipped: sshd, scp or ssh-keygen missing (openssh-server, openssh-client)");
    return;
  }
  // A new folder each round (the last round's keys and copies are gone with it).
  const fs::path dir = ctx.tempDir / "ssh";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "ssh.log";
  for (const char* key : {"host_key", "client_key"}) {
    if (runCommand({keygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, log).exitCode != 0) {
      figures.failed(kScpUpload, "ssh-keygen:" + lastLines(readText(log), 5));
      return;
    }
  }
  fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
  benchsupport::ensureSshdRunDir();

  const int port = freeServerPort();
  writeText(dir / "sshd_config", "Port " + std::to_string(port) +
                                     "\n"
                                     "ListenAddress 127.0.0.1\n"
                                     "HostKey " +
                                     (dir / "host_key").string() +
                                     "\n"
                                     "PidFile " +
                                     (dir / "sshd.pid").string() +
                                     "\n"
                                     "AuthorizedKeysFile " +
                                     (dir / "authorized_keys").string() +
                                     "\n"
                                     "UsePAM no\n"
                                     "StrictModes no\n"
                                     "PubkeyAuthentication yes\n"
                                     "PasswordAuthentication no\n"
                                     "KbdInteractiveAuthentication no\n"
                                     "PermitRootLogin prohibit-password\n"
                                     "AllowUsers " +
                                     currentUser() +
                                     "\n"
                                     "Subsystem sftp internal-sftp\n"
                                     "LogLevel ERROR\n");
  Server server("sshd", {sshd, "-D", "-e", "-f", (dir / "sshd_config").string()}, dir / "sshd.log");
  if (!waitForPort(server, port)) {
    figures.failed(kScpUpload, "sshd did not start:" + lastLines(readText(server.log()), 5));
    return;
  }
  const std::string remote = currentUser() + "@127.0.0.1:";
  std::vector<std::string> base = {scp,  "-q",
                                   "-P", std::to_string(port),
                                   "-i", (dir / "client_key").string(),
                                   "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "BatchMode=yes",
                                   "-o", "LogLevel=ERROR"};
  if (!cipher.empty()) base.insert(base.end(), {"-c", cipher});
  // scp exits 255 when its ssh connection fails (the throwaway sshd closed it, as a machine
  // under load now and then makes it do); such a run is made once more, and its time is
  // the second run's. Any other failure is the figure's.
  auto runScp = [](const std::vector<std::string>& command, const fs::path& log) {
    Run run = runCommand(command, log);
    if (run.exitCode == 255) run = runCommand(command, log);
    return run;
  };
  const fs::path there = dir / "scp-remote.dat", back = dir / "scp-back.dat";
  const double mib = double(ctx.bigBytes) / double(1 << 20);

  auto up = base;
  up.insert(up.end(), {"-v", ctx.bigFile.string(), remote + there.string()});
  const fs::path upLog = dir / "scp-up.log";
  Run r = runScp(up, upLog);
  if (r.exitCode != 0 || fs::file_size(there) != ctx.bigBytes) {
    figures.failed(kScpUpload, "scp exited " + std::to_string(r.exitCode) + ":" + lastLines(readText(upLog), 5));
    return;
  }
  const std::string used = negotiatedCipher(upLog);
  figures.add({kScpUpload, mib / r.seconds, "MiB/s", "cipher " + used + ", " + std::to_string(int(mib)) + " MiB"});

  // The upload's dirty pages written back first (untimed), as before Corvane's get: the
  // download's time is its own.
  settle(ctx.tempDir);
  auto down = base;
  down.insert(down.end(), {remote + there.string(), back.string()});
  r = runScp(down, dir / "scp-down.log");
  if (r.exitCode != 0 || !sameContents(ctx.bigFile, back)) {
    figures.failed(kScpDownload,
                   "scp exited " + std::to_string(r.exitCode) + ":" + lastLines(readText(dir / "scp-down.log"), 5));
    return;
  }
  figures.add({kScpDownload, mib / r.seconds, "MiB/s",
               "cipher " + used + ", " + std::to_string(int(mib)) + " MiB to a file on disk"});
  std::error_code ec;
  fs::remove(back, ec);
  settle(ctx.tempDir);

  // Context: the same download into /dev/null, without the client's file write.
  auto null = base;
  null.insert(null.end(), {remote + there.string(), "/dev/null"});
  r = runScp(null, dir / "scp-null.log");
  if (r.exitCode != 0) {
    figures.failed(kScpDownloadNull,
                   "scp exited " + std::to_string(r.exitCode) + ":" + lastLines(readText(dir / "scp-null.log"), 5));
  } else {
    figures.add({kScpDownloadNull, mib / r.seconds, "MiB/s",
                 "cipher " + used + ", " + std::to_string(int(mib)) + " MiB to /dev/null (context)"});
  }
  fs::remove(there, ec);
}

// ---------------------------------------------------------------------------------------
// Anchor: cp + sync of the big file on the vault's file system.

void measureCpSync(const BenchContext& ctx, Figures& figures) {
  const std::string cp = findProgram("cp"), sync = findProgram("sync");
  if (cp.empty() || sync.empty()) {
    figures.skipped(kCpSync, "skipped: cp or sync missing (coreutils)");
    return;
  }
  // A folder of its own, made (and flushed) before the timing, as the vault's folder
  // is there before an add.
  const fs::path dir = ctx.tempDir / "cp-target";
  fs::create_directories(dir);
  settle(ctx.tempDir);
  const fs::path copy = dir / "big.copy";
  const double mib = double(ctx.bigBytes) / double(1 << 20);
  std::string problem;
  const std::optional<double> seconds = benchsupport::durableCopySeconds(ctx.bigFile.string(), copy.string(), problem);
  if (!seconds || !sameContents(ctx.bigFile, copy))
    figures.failed(kCpSync, seconds ? "the copy differs from the file" : problem);
  else
    figures.add({kCpSync, mib / *seconds, "MiB/s",
                 "cp --reflink=never + sync FILE FOLDER (fsync of the copy and its folder), " +
                     std::to_string(int(mib)) + " MiB, the vault's file system"});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------
// Anchor: openssl speed on one core.

// The 1 MiB column of `openssl speed -bytes 1048576` in MiB/s: its last line reads
// "<ALGORITHM>  <thousands of bytes per second>k".
std::optional<double> openSslSpeed(const std::string& openssl, const std::vector<std::string>& args, int seconds,
                                   const fs::path& log) {
  std::vector<std::string> argv = {openssl, "speed"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-seconds", std::to_string(seconds), "-bytes", "1048576"});
  fs::remove(log);
  if (runCommand(argv, log).exitCode != 0) return std::nullopt;
  std::string text = readText(log);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const std::string last = lastLines(text, 1);
  size_t k = last.rfind('k');
  size_t space = last.rfind(' ', k);
  if (k == std::string::npos || space == std::string::npos || k != last.size() - 1) return std::nullopt;
  try {
    return std::stod(last.substr(space + 1, k - space - 1)) * 1000.0 / double(1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The private-key operations per second of `openssl speed rsa2048` on one core: its
// line "rsa 2048 bits <s/sign> <s/verify> <sign/s> <verify/s>".
std::optional<double> openSslRsaSigns(const std::string& openssl, int seconds, const fs::path& log) {
  fs::remove(log);
  if (runCommand({openssl, "speed", "-seconds", std::to_string(seconds), "rsa2048"}, log).exitCode != 0)
    return std::nullopt;
  std::istringstream lines(readText(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string rsa, bits, unit, signTime, verifyTime;
    double signs = 0;
    if (words >> rsa >> bits >> unit >> signTime >> verifyTime >> signs && rsa == "rsa" && bits == "2048" &&
        unit == "bits" && signs > 0)
      return signs;
  }
  return std::nullopt;
}

void measureOpenSsl(const BenchContext& ctx, Figures& figures) {
  const std::string openssl = findProgram("openssl");
  if (openssl.empty()) {
    figures.skipped(kAesEncrypt, "skipped: openssl missing");
    return;
  }
  const int seconds = ctx.smoke ? 1 : 3;
  const fs::path log = ctx.tempDir / "openssl-speed.log";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* note;
  };
  const Row rows[] = {
      {kAesEncrypt, {"-evp", "aes-256-cbc"}, "one core, 1 MiB blocks, per CPU-second (openssl speed times CPU)"},
      {kAesDecrypt, {"-evp", "aes-256-cbc", "-decrypt"}, "one core, 1 MiB blocks, per CPU-second (context)"},
      {kSha1, {"-evp", "sha1"}, "one core, 1 MiB blocks, per CPU-second (context: transfers hash too)"},
  };
  for (const auto& row : rows) {
    if (auto v = openSslSpeed(openssl, row.args, seconds, log))
      figures.add({row.name, *v, "MiB/s", row.note});
    else
      figures.failed(row.name, "openssl speed:" + lastLines(readText(log), 3));
  }
  if (auto signs = openSslRsaSigns(openssl, seconds, log)) {
    figures.add({kRsaSign, *signs, "sign/s", "one core, RSA-2048 private-key operations"});
    figures.add({kRsaBound, *signs / 2, "req/CPU-s", "two private-key operations per request"});
  } else {
    figures.failed(kRsaSign, "openssl speed rsa2048:" + lastLines(readText(log), 3));
  }
}

// ---------------------------------------------------------------------------------------
// Anchor: nginx with TLS, a new connection per request.

struct LoadResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::string protocol;  // of one connection: "TLSv1.3 TLS_AES_256_GCM_SHA384"
};

// One request on a new TCP + TLS connection: GET the path, read the whole response.
// True if the answer was 200 with `bodyBytes` of body.
bool tlsGetOnce(SSL_CTX* ssl, int port, const std::string& request, size_t bodyBytes, std::string* protocol) {
  int fd = wirefloor::connectLoopback(port);
  if (fd < 0) return false;
  SSL* s = SSL_new(ssl);
  bool ok = false;
  std::string response;
  if (s && SSL_set_fd(s, fd) == 1 && SSL_connect(s) == 1 &&
      SSL_write(s, request.data(), int(request.size())) == int(request.size())) {
    char buffer[16384];
    for (;;) {
      int n = SSL_read(s, buffer, sizeof buffer);
      if (n <= 0) break;
      response.append(buffer, size_t(n));
    }
    size_t head = response.find("\r\n\r\n");
    ok = response.compare(0, 12, "HTTP/1.1 200") == 0 && head != std::string::npos &&
         response.size() - head - 4 == bodyBytes;
    if (ok && protocol && protocol->empty())
      *protocol = std::string(SSL_get_version(s)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(s));
    SSL_shutdown(s);
  }
  if (s) SSL_free(s);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

LoadResult tlsLoad(int port, const std::string& path, size_t bodyBytes, int clients, double seconds) {
  SSL_CTX* ssl = SSL_CTX_new(TLS_client_method());
  if (!ssl) throw std::runtime_error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_OFF);  // no resumption: full handshakes
  SSL_CTX_set_verify(ssl, SSL_VERIFY_NONE, nullptr);        // a self-signed throwaway cert
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, failures{0};
  LoadResult result;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::string protocol;
      while (!stop && !g_interrupted) {
        if (tlsGetOnce(ssl, port, request, bodyBytes, i == 0 ? &protocol : nullptr))
          ++requests;
        else
          ++failures;
      }
      if (i == 0) result.protocol = protocol;
    });
  }
  while (secondsSince(start) < seconds && !g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  result.seconds = secondsSince(start);
  result.requests = requests;
  result.failures = failures;
  SSL_CTX_free(ssl);
  return result;
}

void measureNginx(const BenchContext& ctx, Figures& figures) {
  const std::string nginx = findProgram("nginx"), openssl = findProgram("openssl");
  if (nginx.empty() || openssl.empty()) {
    figures.skipped(kNginxRps, "skipped: nginx or openssl missing (nginx package)");
    return;
  }
  const fs::path dir = ctx.tempDir / "nginx";
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "logs");
  fs::copy_file(ctx.smallFile, dir / "www" / "file");
  const fs::path log = dir / "logs" / "setup.log";
  if (runCommand({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                 log)
          .exitCode != 0) {
    figures.failed(kNginxRps, "openssl req:" + lastLines(readText(log), 5));
    return;
  }
  const int port = freeServerPort();
  // As root, nginx's worker would switch to "nobody", who cannot read the temp folder.
  const std::string user = ::geteuid() == 0 ? "user " + currentUser() + ";\n" : "";
  const std::string d = dir.string();
  writeText(dir / "nginx.conf", user +
                                    "worker_processes 1;\n"
                                    "daemon off;\n"
                                    "pid " +
                                    d +
                                    "/nginx.pid;\n"
                                    "error_log " +
                                    d +
                                    "/logs/error.log warn;\n"
                                    "events { worker_connections 1024; }\n"
                                    "http {\n"
                                    "  access_log off;\n"
                                    "  client_body_temp_path " +
                                    d +
                                    "/client_body;\n"
                                    "  proxy_temp_path " +
                                    d +
                                    "/proxy;\n"
                                    "  fastcgi_temp_path " +
                                    d +
                                    "/fastcgi;\n"
                                    "  uwsgi_temp_path " +
                                    d +
                                    "/uwsgi;\n"
                                    "  scgi_temp_path " +
                                    d +
                                    "/scgi;\n"
                                    "  default_type application/octet-stream;\n"
                                    "  sendfile on;\n"
                                    "  keepalive_timeout 0;\n"
                                    "  server {\n"
                                    "    listen 127.0.0.1:" +
                                    std::to_string(port) +
                                    " ssl;\n"
                                    "    ssl_certificate " +
                                    d +
                                    "/cert.pem;\n"
                                    "    ssl_certificate_key " +
                                    d +
                                    "/key.pem;\n"
                                    "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                                    "    ssl_session_cache off;\n"
                                    "    ssl_session_tickets off;\n"
                                    "    root " +
                                    d +
                                    "/www;\n"
                                    "    location / { }\n"
                                    "  }\n"
                                    "}\n");
  Server server("nginx", {nginx, "-p", d + "/", "-e", d + "/logs/error.log", "-c", (dir / "nginx.conf").string()},
                dir / "logs" / "stdout.log");
  if (!waitForPort(server, port)) {
    figures.failed(kNginxRps, "nginx did not start:" + lastLines(readText(dir / "logs" / "error.log"), 5));
    return;
  }
  const size_t bodyBytes = size_t(fs::file_size(ctx.smallFile));
  const double cpuBefore = ctx.cpuSecondsOfTree(server.pid());
  LoadResult r = tlsLoad(port, "/file", bodyBytes, ctx.clients, ctx.seconds);
  const double cpu = ctx.cpuSecondsOfTree(server.pid()) - cpuBefore;
  if (g_interrupted) {
    figures.failed(kNginxRps, "interrupted");
    return;
  }
  if (r.requests == 0) {
    figures.failed(kNginxRps, "no request answered (" + std::to_string(r.failures) +
                                  " failures):" + lastLines(readText(dir / "logs" / "error.log"), 5));
    return;
  }
  char note[256];
  std::snprintf(note, sizeof note, "1 worker, %d clients, %.1f s, %s, %llu failed, nginx CPU %.2f s", ctx.clients,
                r.seconds, r.protocol.c_str(), static_cast<unsigned long long>(r.failures), cpu);
  figures.add({kNginxRps, double(r.requests) / r.seconds, "requests/s", note});
  if (cpu > 0)
    figures.add({kNginxPerCpu, double(r.requests) / cpu, "req/CPU-s", "per CPU-second of nginx (master + worker)"});
  else
    figures.failed(kNginxPerCpu, "no CPU time read for nginx");
}

// ---------------------------------------------------------------------------------------
// Corvane: this build's server as a process of its own on a throwaway state root in the
// temp folder, set up as scripts/run.sh sets up a new one (settings of
// config/first-run.reg on free ports, the service's registration with its unit in the
// state root, the class modules, one vault "Bench"), and the client library (cvclient)
// with the server's defaults: current scheme, encrypted header re-send, SHA-1 checksums.

constexpr const char* kCorvaneServerKey = R"(HKLM\Software\Quillmont\Applications\Halvane Tavrell\Corvane)";
constexpr const char* kBenchVault = "Bench";

// The folder of this program: the server's programs and libraries are built beside it.
fs::path programFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// An environment variable set for as long as it lives (for this process, whose client
// library reads the same state root's settings, and the commands it starts), then put
// back. Only set while no other thread runs.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class CorvaneServer {
 public:
  explicit CorvaneServer(const BenchContext& ctx)
      : root_(ctx.tempDir / "corvane-state"), env_("CORVANE_ROOT", root_.string()), portHeld_(ctx.serverPortHeld) {}
  CorvaneServer(const CorvaneServer&) = delete;
  CorvaneServer& operator=(const CorvaneServer&) = delete;
  // Stops the server (SIGTERM: it stops accepting, waits for its conversations to end,
  // and exits) and removes the state root with the vault's files.
  ~CorvaneServer() {
    if (server_) server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Sets the state root up and starts the service; the problem, or empty once the
  // server accepts connections.
  std::string start() {
    const fs::path bin = programFolder();
    fs::create_directories(root_);
    const fs::path log = root_ / "setup.log";
    auto step = [&](const std::vector<std::string>& argv) {
      Run r = runCommand(argv, log);
      if (r.exitCode == 0) return std::string();
      return fs::path(argv[0]).filename().string() + " exited " + std::to_string(r.exitCode) + ":" +
             lastLines(readText(log), 5);
    };
    const std::string reg = (bin / "cvreg").string();
    port_ = freeServerPort();
    // Discovery listens on the server port unless BroadcastPort says otherwise: its own
    // free port, away from a server that may run on the default 3030.
    const int broadcastPort = freeServerPort();
    std::string problem = step({reg, "import", plat::testing::sourcePath("config/first-run.reg")});
    if (problem.empty())
      problem = step(
          {reg, "add", kCorvaneServerKey, "/v", "ServerPort", "/t", "REG_DWORD", "/d", std::to_string(port_), "/f"});
    if (problem.empty())
      problem = step({reg, "add", kCorvaneServerKey, "/v", "BroadcastPort", "/t", "REG_DWORD", "/d",
                      std::to_string(broadcastPort), "/f"});
    // Every client of the load comes from this one address with a control and a data
    // socket each, and a closed conversation's thread may outlive it a moment: the
    // per-address bound against floods would refuse part of the load.
    if (problem.empty())
      problem =
          step({reg, "add", kCorvaneServerKey, "/v", "MaxConnectionsPerAddress", "/t", "REG_DWORD", "/d", "0", "/f"});
    if (problem.empty()) {
      ScopedEnv unitDir("CORVANE_UNIT_DIR", (root_ / "systemd").string());
      problem = step({(bin / "CorvaneService").string(), "-RegServer"});
    }
    if (problem.empty())
      problem = step({(bin / "cvregsvr").string(), (bin / "libCorvaneModule.so").string(),
                      (bin / "libZLControlService.so").string()});
    if (problem.empty())
      problem = step({(bin / "cvvault").string(), "install", "--register-root", "Vaults=" + (root_ / "vaults").string(),
                      "--description", "Bench vault", std::string(R"(<local>\Vaults\)") + kBenchVault});
    if (!problem.empty()) return problem;
    int holder = -1;  // --fault server-port-held: closed once the start is judged
    if (portHeld_) holder = holdPort("127.0.0.2", port_);
    struct Close {
      int& fd;
      ~Close() {
        if (fd >= 0) ::close(fd);
      }
    } closeHolder{holder};
    {
      // Its log entries on its standard error too (else only in the event log), so that
      // service.log says why it did not start.
      ScopedEnv console("CORVANE_CONSOLE_LOG", "1");
      server_ = std::make_unique<Server>("CorvaneService",
                                         std::vector<std::string>{(bin / "CorvaneService").string(), "-Service"},
                                         root_ / "service.log");
    }
    if (!waitForPort(*server_, port_)) {
      const std::string how = server_->running()
                                  ? "it accepted no connection on port " + std::to_string(port_) + " within 10 s"
                                  : "it " + server_->ended();
      std::string said = lastLines(readText(root_ / "service.log"), 10);
      if (said.empty())
        said = " (none)";
      else if (said.front() != '\n')
        said = "\n" + said;
      return "the server did not start (" + how + "); its output:" + said;
    }
    std::printf("corvane: server pid %d on 127.0.0.1:%d, state root %s\n", int(server_->pid()), port_, root_.c_str());
    std::fflush(stdout);
    return {};
  }

  int port() const { return port_; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }
  fs::path log() const { return root_ / "service.log"; }

  // The client options matching the server's defaults.
  cvclient::ClientOptions clientOptions() const {
    cvclient::ClientOptions o;
    o.port = port_;
    o.useOldCrypt = false;
    o.useEncryption = true;
    o.useChecksum = true;
    return o;
  }

 private:
  // A TCP socket bound to address:port (without SO_REUSEADDR, as a client's connection
  // is), which keeps a server from binding the wildcard address on that port.
  static int holdPort(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(port) + " on " + address + ": " +
                               std::strerror(errno));
    return fd;
  }

  fs::path root_;
  ScopedEnv env_;
  bool portHeld_ = false;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// A new document (archive type 0) of the bench vault from a local file.
HRESULT addDocument(const CorvaneServer& server, int32_t fileId, const std::string& name, const fs::path& file,
                    int timeoutSeconds, std::string& problem) {
  cvclient::ClientOptions o = server.clientOptions();
  o.timeoutSeconds = timeoutSeconds;
  cvclient::FileClient client(o);
  cvclient::FileRequest r;
  r.vault = kBenchVault;
  r.fileId = fileId;
  r.archiveType = 0;
  r.fileName = name;
  HRESULT hr = client.AddFile(r, cvclient::LocalSource{-1, file.string(), -1});
  if (hr != 0) problem = "AddFile: " + cvclient::gzResultText(hr) + " " + client.last().text;
  return hr;
}

// The request reading version 1 of a document added by addDocument.
cvclient::FileRequest firstVersionOf(int32_t fileId) {
  cvclient::FileRequest r;
  r.vault = kBenchVault;
  r.fileId = fileId;
  r.archiveType = 0;
  r.revision = 1;
  r.versionUid = 1;  // any non-zero UID: version 1 with UID 0 is refused
  return r;
}

void measureCorvaneBulk(const BenchContext& ctx, const CorvaneServer& server, Figures& figures) {
  const double mib = double(ctx.bigBytes) / double(1 << 20);
  const int32_t fileId = 1;
  // Each transfer is one whole conversation of its own (connection, key exchange, the
  // request's steps, the commit), as one scp run is.
  auto start = Clock::now();
  std::string problem;
  if (addDocument(server, fileId, "big.bin", ctx.bigFile, 600, problem) != 0) {
    figures.failed(kCorvaneAdd, problem + lastLines(readText(server.log()), 3));
    return;
  }
  const double addSeconds = secondsSince(start);
  figures.add({kCorvaneAdd, mib / addSeconds, "MiB/s",
               "Op_AddFile, new document, " + std::to_string(int(mib)) + " MiB, durable when answered"});
  settle(ctx.tempDir);

  const fs::path back = ctx.tempDir / "corvane-back.dat";
  cvclient::ClientOptions o = server.clientOptions();
  o.timeoutSeconds = 600;
  {
    cvclient::FileClient client(o);
    start = Clock::now();
    HRESULT hr = client.GetFile(firstVersionOf(fileId), cvclient::LocalSink{-1, back.string()});
    const double getSeconds = secondsSince(start);
    client.mvClose();
    if (hr != 0 || !sameContents(ctx.bulkReference, back)) {
      figures.failed(kCorvaneGet, hr != 0 ? "GetFile: " + cvclient::gzResultText(hr) + " " + client.last().text
                                          : "the copy read back differs from the file added");
    } else {
      figures.add({kCorvaneGet, mib / getSeconds, "MiB/s",
                   "Op_GetFile, version 1, " + std::to_string(int(mib)) + " MiB to a file on disk, byte-equal"});
    }
  }
  std::error_code ec;
  fs::remove(back, ec);
  settle(ctx.tempDir);

  // Context: the same get into /dev/null (the client's digest still checks every byte).
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
  cvclient::FileClient client(o);
  start = Clock::now();
  HRESULT hr = client.GetFile(firstVersionOf(fileId), cvclient::LocalSink{devNull, {}});
  const double nullSeconds = secondsSince(start);
  const int64_t bytes = client.last().bytes;
  client.mvClose();
  ::close(devNull);
  if (hr != 0 || bytes != int64_t(ctx.bigBytes))
    figures.failed(kCorvaneGetNull, hr != 0 ? "GetFile: " + cvclient::gzResultText(hr) + " " + client.last().text
                                            : std::to_string(bytes) + " bytes read back");
  else
    figures.add({kCorvaneGetNull, mib / nullSeconds, "MiB/s",
                 "Op_GetFile, version 1, " + std::to_string(int(mib)) + " MiB to /dev/null (context)"});
}

// `clients` threads, each with a client of its own, reading the small document over and
// over for ctx.seconds: on one kept conversation each (keep-alive, data socket reused),
// or on a new conversation per request (connection and key exchange each time, like a
// new TLS connection per request).
LoadResult corvaneSmallLoad(const BenchContext& ctx, const CorvaneServer& server, int32_t fileId, int clients,
                            bool newConversation, std::string& problem) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
  const int64_t expected = int64_t(fs::file_size(ctx.smallFile));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, failures{0};
  std::mutex problemMutex;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      cvclient::FileClient client(server.clientOptions());
      const cvclient::FileRequest r = firstVersionOf(fileId);
      // The contents were checked once before the load; here an answer counts when all
      // its bytes came (the digest of each is checked by the client).
      while (!stop && !g_interrupted) {
        HRESULT hr = client.GetFile(r, cvclient::LocalSink{devNull, {}});
        const bool ok = hr == 0 && client.last().bytes == expected;
        if (newConversation) client.mvClose();
        if (ok) {
          ++requests;
        } else {
          ++failures;
          std::lock_guard<std::mutex> lock(problemMutex);
          if (problem.empty())
            problem = hr != 0 ? cvclient::gzResultText(hr) + " " + client.last().text : "wrong bytes read back";
        }
      }
      client.mvClose();
    });
  }
  while (secondsSince(start) < ctx.seconds && !g_interrupted)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  ::close(devNull);
  LoadResult result;
  result.seconds = secondsSince(start);
  result.requests = requests;
  result.failures = failures;
  result.protocol = newConversation ? "new conversation per request" : "keep-alive conversation";
  return result;
}

// The small document added and read back once (checked byte-equal); false (a failure
// reported) if that did not work.
bool addSmallDocument(const BenchContext& ctx, const CorvaneServer& server, int32_t fileId, Figures& figures) {
  if (std::string problem; addDocument(server, fileId, "small.bin", ctx.smallFile, 60, problem) != 0) {
    figures.failed(kCorvaneSmallRps, problem + lastLines(readText(server.log()), 3));
    return false;
  }
  // The first read of a version with a UID records that UID (under the document's
  // exclusive lock, taken without waiting); reads after it only share locks. That one
  // is done before the load, so that the clients' first reads do not race for it.
  {
    const fs::path check = ctx.tempDir / "corvane-small-back.dat";
    cvclient::FileClient client(server.clientOptions());
    HRESULT hr = client.GetFile(firstVersionOf(fileId), cvclient::LocalSink{-1, check.string()});
    const bool same = hr == 0 && sameContents(ctx.smallFile, check);
    std::error_code ec;
    fs::remove(check, ec);
    if (!same) {
      figures.failed(kCorvaneSmallRps, hr != 0 ? "GetFile: " + cvclient::gzResultText(hr) + " " + client.last().text
                                               : "the copy read back differs from the file added");
      return false;
    }
  }
  return true;
}

// One steady load of the small requests: its clients, whether each request has a new
// conversation, and the names of its figures and of its adjacent RSA bound.
struct SmallMode {
  int clients;
  bool newConversation;
  const char* rps;
  const char* perCpu;
  const char* bound;
};

void measureCorvaneSmall(const BenchContext& ctx, const CorvaneServer& server, int32_t fileId, Figures& figures) {
  // The new-conversation figures also stand against nginx's new TLS connection per
  // request.
  // The steady loads in turn (the floor's run the same): kept conversations of
  // kFewClients, then of ctx.clients (saturation), then a new conversation per
  // request from ctx.clients.
  const SmallMode modes[] = {{kFewClients, false, kCorvaneFewKeepRps, kCorvaneFewKeepPerCpu, kRsaAtFewKept},
                             {ctx.clients, false, kCorvaneSmallKeepRps, kCorvaneSmallKeepPerCpu, kRsaAtKept},
                             {ctx.clients, true, kCorvaneSmallRps, kCorvaneSmallPerCpu, kRsaAtNew}};
  for (const SmallMode& mode : modes) {
    if (g_interrupted) return;
    std::string problem;
    const double rsaBefore = rsaRateNow(ctx);
    const double cpuBefore = ctx.cpuSecondsOfTree(server.pid());
    LoadResult r = corvaneSmallLoad(ctx, server, fileId, mode.clients, mode.newConversation, problem);
    const double cpu = ctx.cpuSecondsOfTree(server.pid()) - cpuBefore;
    addAdjacentBound(figures, mode.bound, rsaBefore, rsaRateNow(ctx));
    if (g_interrupted) {
      figures.failed(mode.rps, "interrupted");
      return;
    }
    if (r.requests == 0 || r.failures > 0) {
      figures.failed(mode.rps, std::to_string(r.requests) + " requests answered, " + std::to_string(r.failures) +
                                   " failed: " + problem + lastLines(readText(server.log()), 3));
      continue;
    }
    char note[256];
    std::snprintf(note, sizeof note, "Op_GetFile 4 KiB, %s, %d clients, %.1f s, server CPU %.2f s", r.protocol.c_str(),
                  mode.clients, r.seconds, cpu);
    figures.add({mode.rps, double(r.requests) / r.seconds, "requests/s", note});
    addPerCpu(ctx, figures, mode.perCpu, double(r.requests), cpu, "per CPU-second of the server process");
  }
}

// The idle server's own CPU over a window, then ctx.sporadic requests one at a time,
// each on a new conversation (a new client, connection and key exchange) after a gap of
// 60-180 ms drawn from ctx.seed: the server sleeps between them and pays to wake up. The
// CPU counted is all the server's from the first gap to the last answer.
void measureCorvaneSporadic(const BenchContext& ctx, const CorvaneServer& server, int32_t fileId, Figures& figures) {
  // The idle window: a second after the steady loads for their conversations to end,
  // then the threads' own times (a clock tick of /proc/<pid>/stat is 10 ms, as much as
  // a few seconds of idle polling).
  const double rsaBefore = rsaRateNow(ctx);
  std::this_thread::sleep_for(std::chrono::seconds(ctx.smoke ? 0 : 1));
  const double idleSeconds = ctx.smoke ? 0.2 : 2.0;
  double cpuBefore = ctx.threadsCpuSeconds(server.pid());
  auto start = Clock::now();
  while (secondsSince(start) < idleSeconds && !g_interrupted)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double idleWall = secondsSince(start);
  const double idleCpu = std::max(0.0, ctx.threadsCpuSeconds(server.pid()) - cpuBefore);
  const double idleRate = idleCpu / idleWall;  // CPU-seconds per second
  char idleNote[160];
  std::snprintf(idleNote, sizeof idleNote,
                "the idle server's own CPU over %.1f s, %.4f s of its threads' schedstat time (context)", idleWall,
                idleCpu);
  figures.add({kCorvaneIdleCpu, idleRate * 1000, "ms CPU/s", idleNote});

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
  const int64_t expected = int64_t(fs::file_size(ctx.smallFile));
  std::mt19937 random(ctx.seed);
  std::uniform_int_distribution<int> gapMs(kSporadicMinGapMs, kSporadicMaxGapMs);
  std::vector<double> latencies;
  std::string problem;
  cpuBefore = ctx.cpuSecondsOfTree(server.pid());
  start = Clock::now();
  for (int i = 0; i < ctx.sporadic && !g_interrupted && problem.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
    auto sent = Clock::now();
    cvclient::FileClient client(server.clientOptions());
    HRESULT hr = client.GetFile(firstVersionOf(fileId), cvclient::LocalSink{devNull, {}});
    if (hr != 0)
      problem = "GetFile: " + cvclient::gzResultText(hr) + " " + client.last().text;
    else if (client.last().bytes != expected)
      problem = std::to_string(client.last().bytes) + " bytes read back";
    client.mvClose();
    latencies.push_back(secondsSince(sent) * 1000);
  }
  const double wall = secondsSince(start);
  const double cpu = ctx.cpuSecondsOfTree(server.pid()) - cpuBefore;
  addAdjacentBound(figures, kRsaAtSporadic, rsaBefore, rsaRateNow(ctx));
  ::close(devNull);
  if (g_interrupted) {
    figures.failed(kCorvaneSporadicPerCpu, "interrupted");
    return;
  }
  if (!problem.empty()) {
    figures.failed(kCorvaneSporadicPerCpu, "request " + std::to_string(latencies.size()) + ": " + problem +
                                               lastLines(readText(server.log()), 3));
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  char note[256];
  std::snprintf(note, sizeof note,
                "Op_GetFile 4 KiB, %d requests one at a time, new conversation each, %d-%d ms apart (seed %u), "
                "%.1f s, server CPU %.3f s, median answer %.1f ms",
                ctx.sporadic, kSporadicMinGapMs, kSporadicMaxGapMs, unsigned(ctx.seed), wall, cpu,
                latencies[latencies.size() / 2]);
  addPerCpu(ctx, figures, kCorvaneSporadicPerCpu, double(ctx.sporadic), cpu, note);
  if (cpu > 0) {
    std::snprintf(note, sizeof note,
                  "server CPU per sporadic request, the time between included; about %.2f ms of it the idle "
                  "rate's (context)",
                  idleRate * wall * 1000 / ctx.sporadic);
    figures.add({kCorvaneSporadicCpuMs, cpu * 1000 / ctx.sporadic, "ms/request", note});
  }
}

// Lone gets after an idle gap: ctx.lone gets to Corvane's server and as many to the serial
// floor server (started here, beside it), alternating (which goes first rotates pair by
// pair), each after a gap of 0.5-1 s drawn from ctx.seed, so that either server waits
// 1-2 s with no request between two of its gets. Every get is a new client's (a new
// conversation: connection and key exchanges), as a user's after a pause. Each server's
// CPU is read just before each of its gets and once more a gap after the last, so a
// get's figure is all that server's CPU from its get to its next one: the waking up,
// the get, what follows the answer (close, log) and the idle time. Per CPU-second over
// the whole stretch, with the median and range of the gets' own figures.
void measureLoneGets(const BenchContext& ctx, const CorvaneServer& corvane, int32_t fileId, Figures& figures) {
  const int port = freeServerPort();
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--floor-server", std::to_string(port),
                                   ctx.smallFile.string()};
  if (ctx.floorCorruptDigest) argv.push_back("--floor-corrupt-digest");
  Server floor("floor server", argv, ctx.tempDir / "floor-lone.log");
  if (!waitForPort(floor, port)) {
    figures.failed(kFloorLonePerCpu, "the floor server did not start:" + lastLines(readText(floor.log()), 3));
    return;
  }
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
  const std::string expected = readText(ctx.smallFile);
  const int64_t expectedBytes = int64_t(expected.size());
  std::mt19937 random(ctx.seed);
  std::uniform_int_distribution<int> gapMs(kLoneMinGapMs, kLoneMaxGapMs);
  auto gap = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(ctx.smoke ? 20 : gapMs(random))); };

  struct Side {
    const char* perCpu = nullptr;
    const char* cpuMs = nullptr;
    std::function<double()> cpu;
    std::function<std::string()> get;
    std::vector<double> cpuMsEach;
    std::vector<double> latencyMs;
    double first = 0, last = 0;
    std::string problem;
  };
  Side sides[2];
  sides[0].perCpu = kCorvaneLonePerCpu;
  sides[0].cpuMs = kCorvaneLoneCpuMs;
  sides[0].cpu = [&] { return ctx.cpuSecondsOfTree(corvane.pid()); };
  sides[0].get = [&]() -> std::string {
    cvclient::FileClient client(corvane.clientOptions());
    HRESULT hr = client.GetFile(firstVersionOf(fileId), cvclient::LocalSink{devNull, {}});
    std::string problem;
    if (hr != 0)
      problem =
          "GetFile: " + cvclient::gzResultText(hr) + " " + client.last().text + lastLines(readText(corvane.log()), 3);
    else if (client.last().bytes != expectedBytes)
      problem = std::to_string(client.last().bytes) + " bytes read back";
    client.mvClose();
    return problem;
  };
  sides[1].perCpu = kFloorLonePerCpu;
  sides[1].cpuMs = kFloorLoneCpuMs;
  sides[1].cpu = [&] { return ctx.cpuSeconds(floor.pid()); };
  sides[1].get = [&] { return wirefloor::getOnNewConversation(port, expected); };

  // The floor server makes its RSA key after it listens: one get, untimed, so that none of
  // it is counted (Corvane's server has served the small document's check already).
  if (std::string problem = wirefloor::getOnNewConversation(port, expected); !problem.empty()) {
    ::close(devNull);
    figures.failed(kFloorLonePerCpu, "the first get: " + problem);
    return;
  }
  const double rsaBefore = rsaRateNow(ctx);
  std::this_thread::sleep_for(std::chrono::seconds(ctx.smoke ? 0 : 1));
  for (Side& side : sides) side.first = side.last = side.cpu();
  const auto start = Clock::now();
  for (int i = 0; i < ctx.lone && !g_interrupted; ++i) {
    for (int k = 0; k < 2 && !g_interrupted; ++k) {
      Side& side = sides[(i + k) % 2];
      if (!side.problem.empty()) continue;
      gap();
      const double now = side.cpu();
      if (i > 0) side.cpuMsEach.push_back((now - side.last) * 1000);
      side.last = now;
      const auto sent = Clock::now();
      side.problem = side.get();
      side.latencyMs.push_back(secondsSince(sent) * 1000);
    }
  }
  gap();
  for (Side& side : sides) {
    const double now = side.cpu();
    side.cpuMsEach.push_back((now - side.last) * 1000);
    side.last = now;
  }
  const double wall = secondsSince(start);
  addAdjacentBound(figures, kRsaAtLone, rsaBefore, rsaRateNow(ctx));
  ::close(devNull);
  for (Side& side : sides) {
    if (g_interrupted) {
      figures.failed(side.perCpu, "interrupted");
      continue;
    }
    if (!side.problem.empty()) {
      figures.failed(side.perCpu, "request " + std::to_string(side.latencyMs.size()) + ": " + side.problem);
      continue;
    }
    const double cpu = side.last - side.first;
    std::vector<double> each = side.cpuMsEach;
    std::sort(each.begin(), each.end());
    std::sort(side.latencyMs.begin(), side.latencyMs.end());
    char note[320];
    std::snprintf(note, sizeof note,
                  "%s, 4 KiB, %d lone gets on a new conversation each, %s of idle before each (seed %u), %.1f s, "
                  "CPU %.4f s; a get's CPU median %.3f ms (%.3f-%.3f), median answer %.2f ms",
                  &side == &sides[0] ? "Op_GetFile" : "minimal server of the wire", ctx.lone,
                  ctx.smoke ? "40 ms" : "1-2 s", unsigned(ctx.seed), wall, cpu, benchsupport::median(each),
                  each.front(), each.back(), side.latencyMs[side.latencyMs.size() / 2]);
    addPerCpu(ctx, figures, side.perCpu, double(ctx.lone), cpu, note);
    if (cpu > 0)
      figures.add({side.cpuMs, cpu * 1000 / ctx.lone, "ms/request",
                   "server CPU per lone get, the idle time after it included"});
  }
}

// The protocol floor (WireFloor.h): this program as the minimal server of the wire
// (--floor-server, a process of its own), its CPU read as the server's is, under the
// same three small cases: kept conversations and a new conversation per request from
// ctx.clients threads, then sporadic requests with the same spacing and seed.
// The multiplexed server (multiplexed) runs the two steady cases only.
void measureFloor(const BenchContext& ctx, Figures& figures, bool multiplexed) {
  const int port = freeServerPort();
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--floor-server", std::to_string(port),
                                   ctx.smallFile.string()};
  if (ctx.floorCorruptDigest) argv.push_back("--floor-corrupt-digest");
  if (multiplexed) argv.push_back("--floor-multiplexed");
  Server server(multiplexed ? "multiplexed floor server" : "floor server", argv,
                ctx.tempDir / (multiplexed ? "floor-mux.log" : "floor.log"));
  if (!waitForPort(server, port)) {
    figures.failed(multiplexed ? kMuxSmallPerCpu : kFloorSmallPerCpu,
                   "the floor server did not start:" + lastLines(readText(server.log()), 3));
    return;
  }
  const std::string expected = readText(ctx.smallFile);
  const std::vector<SmallMode> modes =
      multiplexed
          ? std::vector<SmallMode>{{kFewClients, false, kMuxFewKeepRps, kMuxFewKeepPerCpu, kRsaAtMuxFewKept},
                                   {ctx.clients, false, kMuxKeepRps, kMuxKeepPerCpu, kRsaAtMuxKept},
                                   {ctx.clients, true, kMuxSmallRps, kMuxSmallPerCpu, kRsaAtMuxNew}}
          : std::vector<SmallMode>{{kFewClients, false, kFloorFewKeepRps, kFloorFewKeepPerCpu, kRsaAtFloorFewKept},
                                   {ctx.clients, false, kFloorKeepRps, kFloorKeepPerCpu, kRsaAtFloorKept},
                                   {ctx.clients, true, kFloorSmallRps, kFloorSmallPerCpu, kRsaAtFloorNew}};
  for (const SmallMode& mode : modes) {
    if (g_interrupted) return;
    const double rsaBefore = rsaRateNow(ctx);
    const double cpuBefore = ctx.cpuSeconds(server.pid());
    wirefloor::Result r =
        wirefloor::load(port, expected, mode.clients, ctx.seconds, mode.newConversation, g_interrupted);
    const double cpu = ctx.cpuSeconds(server.pid()) - cpuBefore;
    addAdjacentBound(figures, mode.bound, rsaBefore, rsaRateNow(ctx));
    if (g_interrupted) return;
    if (r.requests == 0 || r.failures > 0) {
      figures.failed(mode.perCpu, std::to_string(r.requests) + " requests answered, " + std::to_string(r.failures) +
                                      " failed: " + r.problem);
      continue;
    }
    char note[256];
    std::snprintf(note, sizeof note, "%s server of the wire, 4 KiB, %s, %d clients, %.1f s, floor CPU %.3f s",
                  multiplexed ? "multiplexed minimal" : "minimal",
                  mode.newConversation ? "new conversation per request" : "kept conversation", mode.clients, r.seconds,
                  cpu);
    figures.add({mode.rps, double(r.requests) / r.seconds, "requests/s", note});
    addPerCpu(ctx, figures, mode.perCpu, double(r.requests), cpu, "per CPU-second of the floor server");
  }
  if (g_interrupted || multiplexed) return;
  const double rsaBefore = rsaRateNow(ctx);
  std::this_thread::sleep_for(std::chrono::seconds(ctx.smoke ? 0 : 1));
  const double cpuBefore = ctx.cpuSeconds(server.pid());
  wirefloor::Result r =
      wirefloor::sporadic(port, expected, ctx.sporadic, ctx.seed, kSporadicMinGapMs, kSporadicMaxGapMs, g_interrupted);
  const double cpu = ctx.cpuSeconds(server.pid()) - cpuBefore;
  addAdjacentBound(figures, kRsaAtFloorSporadic, rsaBefore, rsaRateNow(ctx));
  if (g_interrupted) return;
  if (r.failures > 0) {
    figures.failed(kFloorSporadicPerCpu, "request " + std::to_string(r.latenciesMs.size()) + ": " + r.problem);
    return;
  }
  std::sort(r.latenciesMs.begin(), r.latenciesMs.end());
  char note[256];
  std::snprintf(note, sizeof note,
                "minimal server of the wire, %d requests one at a time, new conversation each, %d-%d ms apart "
                "(seed %u), %.1f s, floor CPU %.4f s, median answer %.2f ms",
                ctx.sporadic, kSporadicMinGapMs, kSporadicMaxGapMs, unsigned(ctx.seed), r.seconds, cpu,
                r.latenciesMs[r.latenciesMs.size() / 2]);
  addPerCpu(ctx, figures, kFloorSporadicPerCpu, double(r.requests), cpu, note);
  if (cpu > 0)
    figures.add({kFloorSporadicCpuMs, cpu * 1000 / double(r.requests), "ms/request",
                 "floor server CPU per sporadic request, the time between included"});
}

// One server for the round: the bulk transfers, then the small requests on it; then the
// protocol floor's server under the same small requests.
void measureCorvane(const BenchContext& ctx, Figures& figures) {
  {
    CorvaneServer server(ctx);
    if (std::string problem = server.start(); !problem.empty()) {
      figures.failed(kCorvaneAdd, problem);
      return;
    }
    // The port listens before the server has made its RSA pair and its event log, and the
    // vault's database opens at the vault's first request: a connection test first,
    // untimed, so that the add is timed on a server that is up (as cp + sync is timed on a
    // file system that is mounted), not with the rest of the server's start.
    {
      cvclient::FileClient client(server.clientOptions());
      const auto start = Clock::now();
      const HRESULT hr = client.TestConnection(kBenchVault);
      std::printf("corvane: first conversation (connection test, untimed) %.0f ms\n", secondsSince(start) * 1000);
      std::fflush(stdout);
      client.mvClose();
      if (hr != 0) {
        figures.failed(kCorvaneAdd, "TestConnection: " + cvclient::gzResultText(hr) + " " + client.last().text +
                                        lastLines(readText(server.log()), 3));
        return;
      }
    }
    const int32_t smallId = 2;
    if (ctx.loneOnly) {
      if (!g_interrupted && addSmallDocument(ctx, server, smallId, figures))
        measureLoneGets(ctx, server, smallId, figures);
      return;
    }
    measureCorvaneBulk(ctx, server, figures);
    if (g_interrupted || !addSmallDocument(ctx, server, smallId, figures)) return;
    measureCorvaneSmall(ctx, server, smallId, figures);
    if (!g_interrupted) measureCorvaneSporadic(ctx, server, smallId, figures);
    if (!g_interrupted) measureLoneGets(ctx, server, smallId, figures);
  }
  if (!g_interrupted) measureFloor(ctx, figures, false);
  if (!g_interrupted) measureFloor(ctx, figures, true);
}

// ---------------------------------------------------------------------------------------

// A ratio of two figures of the same round, and its goal (0: context, no goal).
struct RatioRow {
  const char* label;
  const char* num;
  const char* den;
  double goal;
};

// The goal table, then context. The durable add's ratio is cp+sync's time over the
// add's, which is the add's MiB/s over cp+sync's.
const RatioRow kRatios[] = {
    // The load goals of the small gets: sporadic requests, kept conversations of 8
    // clients and of --clients (32: saturation), each per server CPU-second against its
    // adjacent RSA bound and against the wire floor's same case of the round. For the
    // kept conversations the multiplexed floor (the one that spends less CPU on them),
    // for sporadic requests the serial one (the multiplexed floor runs no sporadic case).
    {"load goal, sporadic: per server CPU-s / adjacent RSA bound", kCorvaneSporadicPerCpu, kRsaAtSporadic, 0.5},
    {"load goal, sporadic: corvane / serial floor per CPU-s", kCorvaneSporadicPerCpu, kFloorSporadicPerCpu, 0.9},
    {"load goal, lone get after an idle gap: corvane / serial floor per CPU-s", kCorvaneLonePerCpu, kFloorLonePerCpu,
     0.8},
    {"load goal, kept, 8 clients: per server CPU-s / adjacent RSA bound", kCorvaneFewKeepPerCpu, kRsaAtFewKept, 0.7},
    {"load goal, kept, 8 clients: corvane / multiplexed floor (lower CPU) per CPU-s", kCorvaneFewKeepPerCpu,
     kMuxFewKeepPerCpu, 0.9},
    {"load goal, kept, saturation: per server CPU-s / adjacent RSA bound", kCorvaneSmallKeepPerCpu, kRsaAtKept, 0.85},
    {"load goal, kept, saturation: corvane / multiplexed floor (lower CPU) per CPU-s", kCorvaneSmallKeepPerCpu,
     kMuxKeepPerCpu, 0.9},
    {"4 KiB get, new conversation: per server CPU-s / RSA bound", kCorvaneSmallPerCpu, kRsaBound, 0.6},
    {"4 KiB get, kept conversation: per server CPU-s / RSA bound", kCorvaneSmallKeepPerCpu, kRsaBound, 0.8},
    {"4 KiB get, sporadic: per server CPU-s / RSA bound", kCorvaneSporadicPerCpu, kRsaBound, 0.6},
    {"4 KiB get, new conversation: per server CPU-s / adjacent RSA bound", kCorvaneSmallPerCpu, kRsaAtNew, 0.6},
    {"4 KiB get, kept conversation: per server CPU-s / adjacent RSA bound", kCorvaneSmallKeepPerCpu, kRsaAtKept, 0.8},
    {"4 KiB get, sporadic: per server CPU-s / adjacent RSA bound", kCorvaneSporadicPerCpu, kRsaAtSporadic, 0.6},
    {"4 KiB get, lone after an idle gap: per server CPU-s / adjacent RSA bound", kCorvaneLonePerCpu, kRsaAtLone, 0},
    {"floor, lone after an idle gap: per floor CPU-s / adjacent RSA bound", kFloorLonePerCpu, kRsaAtLone, 0},
    {"floor, new conversation: per floor CPU-s / adjacent RSA bound", kFloorSmallPerCpu, kRsaAtFloorNew, 0},
    {"floor, kept conversation: per floor CPU-s / adjacent RSA bound", kFloorKeepPerCpu, kRsaAtFloorKept, 0},
    {"floor, sporadic: per floor CPU-s / adjacent RSA bound", kFloorSporadicPerCpu, kRsaAtFloorSporadic, 0},
    {"floor multiplexed, new conversation: per floor CPU-s / adjacent RSA bound", kMuxSmallPerCpu, kRsaAtMuxNew, 0},
    {"floor multiplexed, kept conversation: per floor CPU-s / adjacent RSA bound", kMuxKeepPerCpu, kRsaAtMuxKept, 0},
    {"floor, kept, 8 clients: per floor CPU-s / adjacent RSA bound", kFloorFewKeepPerCpu, kRsaAtFloorFewKept, 0},
    {"floor multiplexed, kept, 8 clients: per floor CPU-s / adjacent RSA bound", kMuxFewKeepPerCpu, kRsaAtMuxFewKept,
     0},
    {"4 KiB get, new conversation: corvane / floor per CPU-s", kCorvaneSmallPerCpu, kFloorSmallPerCpu, 0},
    {"4 KiB get, kept conversation: corvane / floor per CPU-s", kCorvaneSmallKeepPerCpu, kFloorKeepPerCpu, 0},
    {"4 KiB get, sporadic: corvane / floor per CPU-s", kCorvaneSporadicPerCpu, kFloorSporadicPerCpu, 0},
    {"4 KiB get, new conversation: corvane / multiplexed floor per CPU-s", kCorvaneSmallPerCpu, kMuxSmallPerCpu, 0},
    {"4 KiB get, kept conversation: corvane / multiplexed floor per CPU-s", kCorvaneSmallKeepPerCpu, kMuxKeepPerCpu, 0},
    {"4 KiB get, kept conversation, 8 clients: corvane / floor per CPU-s", kCorvaneFewKeepPerCpu, kFloorFewKeepPerCpu,
     0},
    {"1 GiB get to disk / scp download to disk", kCorvaneGet, kScpDownload, 2.0},
    {"1 GiB get to disk (the storage), wall / AES-256-CBC one core, CPU", kCorvaneGet, kAesEncrypt, 1.5},
    {"1 GiB get to /dev/null (the wire), wall / AES-256-CBC one core, CPU", kCorvaneGetNull, kAesEncrypt, 0},
    {"1 GiB add / scp upload", kCorvaneAdd, kScpUpload, 2.0},
    {"durable 1 GiB add / cp + sync (cp+sync time / add time)", kCorvaneAdd, kCpSync, 0.9},
    {"1 GiB add to disk (the storage), wall / AES-256-CBC one core, CPU", kCorvaneAdd, kAesEncrypt, 1.5},
    {"4 KiB get, new conversation: per CPU-s / nginx per CPU-s", kCorvaneSmallPerCpu, kNginxPerCpu, 1.0},
    {"4 KiB get, kept conversation: per CPU-s / nginx per CPU-s", kCorvaneSmallKeepPerCpu, kNginxPerCpu, 0},
    {"1 GiB get to /dev/null / scp download to /dev/null", kCorvaneGetNull, kScpDownloadNull, 0},
};

std::optional<double> ratioOf(const Figures& figures, const RatioRow& row) {
  auto a = figures.get(row.num), b = figures.get(row.den);
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

std::string goalText(const RatioRow& row) {
  if (row.goal <= 0) return "context";
  char text[32];
  std::snprintf(text, sizeof text, "goal >= %.2f", row.goal);
  return text;
}

const char* verdict(const RatioRow& row, double ratio) {
  if (row.goal <= 0) return "";
  return ratio >= row.goal ? "met" : "not met";
}

// One round's ratios, a line each.
void printRatios(const Figures& figures) {
  for (const RatioRow& row : kRatios) {
    if (auto ratio = ratioOf(figures, row)) {
      std::printf("%-80s %8.2f   (%s%s%s)\n", row.label, *ratio, goalText(row).c_str(), row.goal > 0 ? ": " : "",
                  verdict(row, *ratio));
    } else {
      std::printf("%-80s %8s   (%s; %s not measured)\n", row.label, "n/a", goalText(row).c_str(),
                  !figures.get(row.num) ? row.num : row.den);
    }
  }
}

using benchsupport::median;

std::string figureText(const Figure* f) {
  if (!f) return "n/a";
  char text[128];
  std::snprintf(text, sizeof text, "%s %.1f %s", f->name.c_str(), f->value, f->unit.c_str());
  return text;
}

// The closing table: every ratio with the anchor figures it was made of, round by round,
// and the median of the rounds that measured it; then every figure's median.
void printSummary(const std::vector<Figures>& rounds) {
  std::printf("\nratios of %zu round(s), each from its own round's figures; the goal is judged on the median\n",
              rounds.size());
  for (const RatioRow& row : kRatios) {
    std::printf("\n%s  (%s)\n", row.label, goalText(row).c_str());
    std::vector<double> ratios;
    for (size_t i = 0; i < rounds.size(); ++i) {
      auto ratio = ratioOf(rounds[i], row);
      char cell[32] = "n/a";
      if (ratio) {
        ratios.push_back(*ratio);
        std::snprintf(cell, sizeof cell, "%.2f", *ratio);
      }
      std::printf("  round %zu  %8s   %s / %s\n", i + 1, cell, figureText(rounds[i].find(row.num)).c_str(),
                  figureText(rounds[i].find(row.den)).c_str());
    }
    if (ratios.empty()) {
      std::printf("  median   %8s\n", "n/a");
    } else {
      const double m = median(ratios);
      std::printf("  median   %8.2f   %s (of %zu round(s); range %.2f-%.2f)\n", m,
                  row.goal > 0 ? verdict(row, m) : "context", ratios.size(),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
  }
  std::printf("\nfigures, round by round, and their medians\n");
  std::map<std::string, std::string> units;
  for (const auto& round : rounds)
    for (const auto& [name, f] : round.all()) units[name] = f.unit;
  for (const auto& [name, unit] : units) {
    std::vector<double> values;
    std::string line;
    for (const auto& round : rounds) {
      char cell[32];
      if (auto v = round.get(name)) {
        values.push_back(*v);
        std::snprintf(cell, sizeof cell, " %10.1f", *v);
      } else {
        std::snprintf(cell, sizeof cell, " %10s", "n/a");
      }
      line += cell;
    }
    std::printf("%-30s%s   median %10.1f %s\n", name.c_str(), line.c_str(), median(values), unit.c_str());
  }
}

using benchsupport::printLoadAverage;

struct Options {
  bool smoke = false;
  bool scp = true, openssl = true, nginx = true, corvane = true, cp = true;
  int rounds = 3;
  uint64_t sizeMiB = 1024;
  std::optional<double> seconds;
  int clients = 32;
  int sporadic = 60;
  int lone = 20;
  bool loneOnly = false;
  uint32_t seed = 51;
  std::string scpCipher;
  std::string fault;
};

// The named faults of the rig's own tests (--fault NAME): "cpu-unread" reads every CPU
// time as zero, as in a load shorter than /proc's clock tick (a per-CPU figure the run
// cannot give); "wrong-copy" checks Corvane's bulk get against the small file, as if the
// get brought the wrong bytes back (a measurement that fails).
constexpr const char* kFaultCpuUnread = "cpu-unread";
constexpr const char* kFaultWrongCopy = "wrong-copy";
// "floor-digest": the floor server flips a byte of every answer's digest, as a server
// that skipped or botched the SHA-1 would (its client must refuse every answer).
constexpr const char* kFaultFloorDigest = "floor-digest";
// "server-port-held": Corvane's server port is held on 127.0.0.2 while it starts (it
// cannot bind the wildcard address): the failure must say what the server said.
constexpr const char* kFaultServerPortHeld = "server-port-held";

[[noreturn]] void usage(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: transfer_bench [--smoke] [--rounds N]\n"
               "                      [--scp-only] [--openssl-only] [--nginx-only] [--corvane-only] [--cp-only]\n"
               "                      [--size-mib N] [--seconds S] [--clients N] [--sporadic N] [--seed N]\n"
               "                      [--lone N] [--lone-only] [--scp-cipher CIPHER]\n"
               "  --rounds N    rounds of every contender in turn, the first rotating (default 3)\n"
               "  --X-only      only the contenders named (corvane, scp, openssl, nginx, cp); combinable;\n"
               "                corvane includes the protocol floor (the minimal server of the wire)\n"
               "  --sporadic N  sporadic requests per round, 60-180 ms apart (default 60)\n"
               "  --seed N      seed of the sporadic requests' and the lone gets' spacing (default 51)\n"
               "  --lone N      lone gets after an idle gap of 1-2 s, to Corvane and to the serial floor\n"
               "                in turn (default 20 each)\n"
               "  --lone-only   of Corvane's contender, the lone gets only (with their floor)\n"
               "  --fault NAME  the rig's own tests: cpu-unread (every CPU time reads zero),\n"
               "                wrong-copy (the bulk get is checked against the wrong file),\n"
               "                floor-digest (the floor server sends a wrong SHA-1 in every answer) or\n"
               "                server-port-held (Corvane's server port is held on 127.0.0.2 as it starts)\n"
               "  --smoke       tiny run (one round, 1 MiB file, 0.5 s of requests, 5 sporadic): checks that\n"
               "                the rig starts and stops the server, sshd and nginx and leaves no process or\n"
               "                temp folder behind\n"
               "  CV_BENCH_DIR  parent of the temp folder (default $TMPDIR or /tmp)\n");
  std::exit(code);
}

Options parse(int argc, char** argv) {
  Options o;
  // The first --X-only leaves that contender alone; each further one adds its own.
  bool onlyGiven = false;
  auto only = [&o, &onlyGiven](bool& which) {
    if (!onlyGiven) o.scp = o.openssl = o.nginx = o.corvane = o.cp = false;
    onlyGiven = true;
    which = true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (a == "--smoke")
      o.smoke = true;
    else if (a == "--scp-only")
      only(o.scp);
    else if (a == "--openssl-only")
      only(o.openssl);
    else if (a == "--nginx-only")
      only(o.nginx);
    else if (a == "--corvane-only")
      only(o.corvane);
    else if (a == "--cp-only")
      only(o.cp);
    else if (a == "--rounds")
      o.rounds = std::stoi(value());
    else if (a == "--size-mib")
      o.sizeMiB = std::stoull(value());
    else if (a == "--seconds")
      o.seconds = std::stod(value());
    else if (a == "--clients")
      o.clients = std::stoi(value());
    else if (a == "--sporadic")
      o.sporadic = std::stoi(value());
    else if (a == "--lone")
      o.lone = std::stoi(value());
    else if (a == "--lone-only") {
      only(o.corvane);
      o.loneOnly = true;
    } else if (a == "--seed")
      o.seed = uint32_t(std::stoul(value()));
    else if (a == "--scp-cipher")
      o.scpCipher = value();
    else if (a == "--fault")
      o.fault = value();
    else if (a == "-h" || a == "--help")
      usage(0);
    else
      usage(2);
  }
  if (o.smoke) {
    o.sizeMiB = 1;
    o.rounds = 1;
    o.sporadic = 5;
    o.lone = 3;
  }
  if (o.sizeMiB == 0 || o.clients <= 0 || o.rounds <= 0 || o.sporadic <= 0 || o.lone <= 0) usage(2);
  if (!o.fault.empty() && o.fault != kFaultCpuUnread && o.fault != kFaultWrongCopy && o.fault != kFaultFloorDigest &&
      o.fault != kFaultServerPortHeld)
    usage(2);
  return o;
}

struct Contender {
  const char* name;
  std::function<void(const BenchContext&, Figures&)> measure;
};

int runBench(const Options& o) {
  TempFolder temp;
  BenchContext ctx;
  ctx.tempDir = temp.path();
  ctx.bigFile = temp.path() / "big.dat";
  ctx.smallFile = temp.path() / "small.dat";
  ctx.bigBytes = o.sizeMiB << 20;
  ctx.clients = o.clients;
  ctx.seconds = o.seconds.value_or(o.smoke ? 0.5 : 5.0);
  ctx.sporadic = o.sporadic;
  ctx.lone = o.lone;
  ctx.loneOnly = o.loneOnly;
  ctx.seed = o.seed;
  ctx.smoke = o.smoke;
  ctx.bulkReference = o.fault == kFaultWrongCopy ? ctx.smallFile : ctx.bigFile;
  ctx.floorCorruptDigest = o.fault == kFaultFloorDigest;
  ctx.serverPortHeld = o.fault == kFaultServerPortHeld;
  ctx.rsaSeconds = o.smoke ? 0.05 : 0.5;
  if (o.fault == kFaultCpuUnread)
    ctx.cpuSeconds = ctx.cpuSecondsOfTree = ctx.threadsCpuSeconds = [](pid_t) { return 0.0; };
  if (!o.fault.empty()) std::printf("transfer_bench: fault %s injected\n", o.fault.c_str());
  printLoadAverage("start");
  // The big file only for the measurements that send it.
  if (o.scp || (o.corvane && !o.loneOnly) || o.cp) writeRandomFile(ctx.bigFile, ctx.bigBytes);
  writeRandomFile(ctx.smallFile, 4096);
  std::printf(
      "transfer_bench: %llu MiB and 4 KiB random files in %s; %d clients for %.1f s; %d sporadic requests; "
      "%d round(s)\n",
      static_cast<unsigned long long>(o.sizeMiB), ctx.tempDir.c_str(), ctx.clients, ctx.seconds, ctx.sporadic,
      o.rounds);

  std::vector<Contender> contenders;
  if (o.corvane) contenders.push_back({"corvane", measureCorvane});
  if (o.scp) contenders.push_back({"scp", [&o](const BenchContext& c, Figures& f) { measureScp(c, o.scpCipher, f); }});
  if (o.openssl) contenders.push_back({"openssl", measureOpenSsl});
  if (o.nginx) contenders.push_back({"nginx", measureNginx});
  if (o.cp) contenders.push_back({"cp", measureCpSync});

  std::vector<Figures> rounds;
  int failures = 0;
  for (int round = 0; round < o.rounds && !g_interrupted; ++round) {
    std::string order;
    for (size_t i = 0; i < contenders.size(); ++i)
      order += std::string(i ? ", " : "") + contenders[(size_t(round) + i) % contenders.size()].name;
    std::printf("\nround %d of %d: %s\n", round + 1, o.rounds, order.c_str());
    std::fflush(stdout);
    Figures figures;
    for (size_t i = 0; i < contenders.size() && !g_interrupted; ++i) {
      settle(ctx.tempDir);
      contenders[(size_t(round) + i) % contenders.size()].measure(ctx, figures);
    }
    std::printf("\nround %d ratios\n", round + 1);
    printRatios(figures);
    failures += figures.failures();
    rounds.push_back(std::move(figures));
  }
  if (!rounds.empty()) printSummary(rounds);
  std::printf("\n");
  printLoadAverage("end");

  const fs::path folder = temp.path();
  temp.remove();
  int status = g_interrupted ? 130 : failures > 0 ? 1 : 0;
  // Every process started has been stopped (and reaped, as this process is their
  // subreaper); nothing of the run is left.
  auto start = Clock::now();
  std::vector<pid_t> left;
  do {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left = childrenOf(::getpid());
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (secondsSince(start) < 5);
  for (pid_t pid : left) {
    std::fprintf(stderr, "transfer_bench: process %d left running; killing it\n", int(pid));
    ::kill(pid, SIGKILL);
    status = 1;
  }
  if (fs::exists(folder)) {
    std::fprintf(stderr, "transfer_bench: %s left behind\n", folder.c_str());
    status = 1;
  }
  if (o.smoke && status == 0) std::printf("\nsmoke: servers stopped, no process or temp folder left\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor server's process (measureFloor starts it): --floor-server PORT FILE
  // [--floor-corrupt-digest] [--floor-multiplexed]. Not in the usage: the benchmark's own.
  if (argc >= 4 && std::strcmp(argv[1], "--floor-server") == 0) {
    bool corrupt = false, multiplexed = false;
    for (int i = 4; i < argc; ++i) {
      corrupt = corrupt || std::strcmp(argv[i], "--floor-corrupt-digest") == 0;
      multiplexed = multiplexed || std::strcmp(argv[i], "--floor-multiplexed") == 0;
    }
    return wirefloor::serveMain(std::atoi(argv[2]), argv[3], corrupt, multiplexed);
  }
  Options o = parse(argc, argv);
  // Children that the servers leave (sshd's session processes, nginx's worker) are
  // re-parented to this process, which reaps them and checks that none is left.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return runBench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    return 1;
  }
}
