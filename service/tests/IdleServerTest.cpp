// What an idle server (no client) costs: the real service process is started, tells
// systemd it is ready (its NOTIFY_SOCKET is the test's), serves one request, settles, and
// is then watched for a few seconds in the kernel's counters of each of its threads (voluntary
// context switches: the times a thread went to sleep, so the times it woke). A thread
// that looks at something on a period (a poll of the settings, of a queue, of the
// network) shows here; the server's threads sleep until an event or a real deadline.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "DemoRoot.h"
#include "FileClient.h"
#include "TestHelpers.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"

using namespace svctest;

namespace {

// The idle window: long enough that a thread looking every second shows three times.
constexpr DWORD kIdleMs = 3000;
// Before the window the server has settled: every thread has been still this long
// (its start-up work and the request's last steps are done; under load they end late).
constexpr DWORD kStillMs = 1000;
// Wake-ups of the whole process allowed in the window: one, for a late step of the
// start-up. Nothing wakes on its own: the settings backup sleeps until its next time or
// a write of the settings store, the notification sender until an event is queued, the
// keep-waiting sender until a word is due, the discovery thread until a datagram. A
// thread that looked every second would add 3. Measured: 0; before these threads slept
// so, the backup and notification threads looked every 5 s each.
constexpr long kIdleWakeCeiling = 1;

const char* const kServerKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

// Each thread's name and voluntary context switches.
std::map<long, std::pair<std::string, long>> threadCounts(pid_t pid) {
  std::map<long, std::pair<std::string, long>> counts;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return counts;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    std::string name;
    long voluntary = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::stol(line.substr(24));
    }
    if (voluntary >= 0) counts[std::stol(e->d_name)] = {name, voluntary};
  }
  ::closedir(d);
  return counts;
}

// A datagram socket in the role of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Waits for a message that holds `line` (each message read is kept in `seen`).
  bool awaitLine(const std::string& line, int timeoutMs, std::string& seen) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      const std::string message(buf, static_cast<size_t>(n));
      seen += message + "|";
      if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(IdleServer, AnIdleServerSleepsUntilAnEventOrADeadline) {
  plat::testing::TempStateRoot root;
  const uint16_t port = plat::testing::freePort();
  prepareDemoRoot(root.path(), port, [] {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "BroadcastPort", plat::testing::freePort()),
              ERROR_SUCCESS);
  });
  if (HasFatalFailure()) return;
  NotifySocket notify(root.path() + "/notify.sock");
  ASSERT_TRUE(notify.bound());
  const std::string err = root.path() + "/err.txt";
  Child service;
  ASSERT_TRUE(service.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"},
                            {"CORVANE_ROOT=" + root.path(), "NOTIFY_SOCKET=" + root.path() + "/notify.sock"},
                            root.path() + "/out.txt", err));
  std::string seen;
  ASSERT_TRUE(notify.awaitLine("READY=1", 30000, seen)) << seen << "\n" << readText(err);

  // One request and its conversation's end: what it leaves armed (the keep-waiting
  // sender's timer, the keep-alive wait) must not wake the server later.
  {
    cvclient::ClientOptions o;
    o.port = port;
    cvclient::FileClient client(o);
    cvclient::FileRequest get;
    get.vault = "Demo";
    get.fileId = 4711;  // no such document: refused after the vault's set-up
    get.revision = 1;
    get.versionUid = 1;
    EXPECT_NE(client.GetFile(get, cvclient::LocalSink{-1, "/dev/null"}), 0);
    client.mvClose();
  }

  // Settled: the threads' counts stay the same for kStillMs (looked at every 100 ms,
  // for at most a minute).
  auto before = threadCounts(service.pid());
  ASSERT_FALSE(before.empty());
  bool settled = false;
  DWORD waited = 0;
  for (DWORD still = 0; waited < 60000; waited += 100) {
    plat::sleepMs(100);
    const auto now = threadCounts(service.pid());
    still = now == before ? still + 100 : 0;
    before = now;
    if (still >= kStillMs) {
      settled = true;
      break;
    }
  }
  ASSERT_TRUE(settled) << "the server's threads never kept still for " << kStillMs << " ms";
  plat::sleepMs(kIdleMs);  // the idle window itself
  const auto after = threadCounts(service.pid());
  long wakes = 0;
  std::string report;
  for (const auto& [tid, entry] : after) {
    auto was = before.find(tid);
    const long d = entry.second - (was == before.end() ? 0 : was->second.second);
    wakes += d;
    if (d > 0 || was == before.end())
      report += "  thread " + std::to_string(tid) + " '" + entry.first + "': " + std::to_string(d) +
                (was == before.end() ? " (started in the window)" : "") + "\n";
  }
  std::printf("idle server (settled after %u ms): %ld threads, %ld wake-ups in %u ms (ceiling %ld)\n%s",
              static_cast<unsigned>(waited), static_cast<long>(after.size()), wakes, static_cast<unsigned>(kIdleMs),
              kIdleWakeCeiling, report.c_str());
  EXPECT_LE(wakes, kIdleWakeCeiling) << report;
  EXPECT_EQ(after.size(), before.size()) << "threads started or ended while idle\n" << report;

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
}

}  // namespace
