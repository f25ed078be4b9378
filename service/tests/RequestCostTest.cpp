// What one small request costs the server in system calls, counted by strace attached to
// the real service process (every thread, -f) while a client reads a 4 KiB document 50
// times: on one kept conversation, and on a new conversation (connection, key exchange,
// data socket) each time. The counts include whatever the server does meanwhile on its
// own (its idle threads' polling), so a thread that wakes on a timer shows here too.
// Each figure has a ceiling a little above what the server reaches, so that a change
// that adds system calls, a hand-off between threads or a poll per request shows as a
// failure rather than as a slower benchmark. The server's sends per new conversation
// (strace) and its voluntary context switches, its wake-ups (from /proc, without strace),
// have ceilings too, and so have its heap allocations per request (a counter preloaded
// into the server, without strace).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemoRoot.h"
#include "FileClient.h"
#include "TestHelpers.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/testing/AllocationCount.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"

using namespace svctest;

namespace {

constexpr int kRequests = 50;
// System calls per request of the whole server process (4 KiB Op_GetFile, encrypted
// header and SHA-1 digest on). Measured on this code: 36.6-36.8 on a kept conversation
// and 58-61 on a new one under a loaded machine (two of a get's lookups are of the
// append mark a put's commit may leave behind a crash); 34.6 and 54-57 before that lookup (a new one's count depends on
// how many of its two connections came with their whole header and skipped the header waiter); each get still takes one
// read transaction of the registry (two fcntl), for the version its vault's kept Replicate flag is checked against.
// Before a document's set-up looked its index up first (an index found is a folder found): 36.4-36.7 and 55-58. Before
// a whole header went on from the accepting thread, the key came with the encrypted header's length and answers were
// waited for before they were read: 39.5-41 and 81-83; before the keep-waiting sender stopped being woken per
// registration and the header came in two receives: 54 and 123.
// A kept conversation's get at 26.7: the set-up and the read look at the folder's marks
// once, under a shared lock taken first (before: twice, and an exclusive try), and not
// at all in a folder whose settled stamp they found clean (one stat of the folder); an
// awaited answer (the key frames, the client's status word) is one blocking receive,
// not a poll and a receive; a small version's data and digest leave in one send.
// Before: 36.5.
// A kept conversation's get at 22.8: its plain header and the client's key with the
// encrypted header are read ahead, one receive each (before: two each), and the
// registry's version comes from its WAL index header, not a read transaction (before:
// two fcntl). Before: 26.7.
// A kept conversation's get at 19.7-20.0 (load 8-16): the set-up takes the index's
// presence from the folder's settled stamp (one lookup fewer), the folder lock takes the
// open folder that the last get left unlocked while the folder's path names it (no open
// and close of the folder), and the wait for the next request is the read-ahead receive
// of its header (no poll). Before: 22.7-23.5.
// A kept conversation's get at 17.4 (load 18-30): the version file read last time is
// still open (a process-wide set of small read-only version files, taken again while
// one stat of the path shows the same file), so a get reads it with one pread: no open,
// fstat or close. Before: 19.4-20.0.
constexpr double kKeptCeiling = 18.8;
// A new conversation, served on the thread that accepted it (no hand-off to a pool thread,
// its data socket paired by the thread that accepted that, the control socket's peer taken
// from the accept, the send time-out and no delay taken from the listener): 45.6 on a
// quiet machine, 46.1-46.5 at load 13-17; 57-59 before. With the key exchange's and the
// encrypted header's bytes read ahead as on a kept conversation: 34.9-37.3 at load 6-11.
// With the client's key and encrypted header in one send, and connections handed to
// accept with their header: 34.9-35.2 at load 13 (36.4-37.2 before, same load): a
// receive that found nothing and its poll, about one per request, are gone.
// With the accepting thread waiting on the listener for its request's data socket (no
// other thread's epoll wait, accept, look, receive and re-arm for it): 33.3-33.4 at load
// 10-18.
constexpr double kNewCeiling = 36;
// Heap allocations (malloc, calloc and realloc calls of the whole server process, counted
// by a preloaded counter, platform/testing/AllocationCount.h) per get, without strace.
// Measured: 122.4-122.5 on a kept conversation and 134-139.5 on a new one (a conversation
// on a thread that has not decrypted before copies the process key for it), of which about 37
// are the RSA decryption of the client's key inside the crypto library (one per
// request: the encrypted header comes with a key exchange of its own). Before: 153.5 and
// 163.4, when the AES and SHA-1 implementations were looked up at every set-up, each
// socket made its own cipher context and work room, the state root was copied out at
// every registry call and archive path, an item's path was made twice, and a lock that
// nobody waited for was queued as a request (with a queue that allocates when empty).
constexpr double kKeptAllocationCeiling = 128;
constexpr double kNewAllocationCeiling = 142;
// The server's sends per new-conversation get: the status word with its public key, the
// init status, the size with the data socket's key, the data with its digest, the data
// step's status and the finish status: 6.0.
constexpr double kNewSendsCeiling = 6.5;
// The server's receives (recvfrom) per new-conversation get: the look at the control
// socket's first bytes and its header read, the look at the data socket's and its header
// taken off, the client's key with the encrypted header, the data socket's key, the look
// for words the client sent unasked during the data step, the client's answer word and
// the end of the conversation: 9.0. Before the first header of a conversation whose
// accepting thread had looked at it was read ahead (its frame prefix and its body in one
// receive, as every later header): 10.0.
constexpr double kNewReceivesCeiling = 9.5;
// Peer address look-ups (getpeername) per new-conversation get: the accept gives both
// sockets' peers, and a data socket paired later, on a thread of its own, takes its peer
// from the accept too. 0.9 per request under load (32 clients, load 30) before that
// pairing stopped asking the socket at every look; 0 since.
constexpr double kNewPeerLookupCeiling = 0.1;
// Socket options set (setsockopt) per new-conversation get: every option a conversation
// wants (the send time-out, no delay, the receive wait of its awaited receives) comes
// from the listener with the accept. 2.0 before the receive wait did (one on the control
// socket, one on the data socket); 0 since.
constexpr double kNewSocketOptionCeiling = 0.1;
// The server's wake-ups (voluntary context switches of the whole process) per
// new-conversation get, the requests one after another: the protocol's own turns are two
// accepts, the two keys, the answer word and the close, and some of them find their bytes
// there already; under load fewer find them. 4.3-5.4 at load 14-25, 5.8-6.4 beside four
// busy loops and six copies of the thousand-staller test (load 23-24); 6.3-8.2 at load
// 13-22 before the client's key and encrypted header went in one send and connections
// came to accept with their header (a wake-up for the connection and another for its
// header; a receive that found only the key).
constexpr double kNewWakeCeiling = 7;
// The server's threads that wake at all while new-conversation gets come one after
// another: the accept threads wait last come, first served, so the thread that served
// one request takes the next, and it takes the request's data socket too when that
// has come with it. Measured: 2 at load 30 (the data socket's accept thread: it came
// after the accepting thread's look); before, the accept threads took connections in
// turn, each waking once every ten requests: 10. The server's system calls per
// new-conversation get went from 31.6 to 34.8 with it (the epoll wait and the re-arm of
// each accept, the accepting thread's look for its data socket), its wake-ups from 4.3
// to 4.1. Since that thread waits for a data socket that has not come yet on the
// listener itself (up to 10 ms), the data socket wakes no other thread: 1-2 at load
// 10-18 (a second thread when a conversation's end and the next connection cross), 3 in
// most rounds beside the transfer-load cases on a fast machine (the thread that served
// a request is still ending its conversation when the next one arrives). The ceiling
// leaves that room and still catches the threads taking connections in turn (10).
constexpr size_t kNewThreadsCeiling = 4;

// A large add (Op_AddFile of a new document, encrypted, digest on), counted the same way:
// threads started, futex calls per piece of one MiB, and the file flushes the store makes
// for durability. Measured for 1 GiB: 3 threads (the digest's, the sink's, and the
// write-behind's one flusher), 4.2 futex calls per piece, 5 fsync (the new folder's first
// index, the vault's folder, the version, the document's folder twice); for the 192 MiB
// here 3 threads and 3.1 futex calls per piece. Before, with four decryption workers and a
// thread per flush ahead: 20 threads and 9.0 per piece for 1 GiB, 8 and 8.2 here.
constexpr int64_t kLargeAddMiB = 192;  // the write-behind's window and two flush steps
constexpr long kLargeAddThreadCeiling = 4;
constexpr double kLargeAddFutexCeiling = 7;
constexpr long kLargeAddFsyncCeiling = 5;

const char* const kServerKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

std::string findStrace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// The tasks (threads) of a process.
std::vector<std::string> tasksOf(pid_t pid) {
  std::vector<std::string> tasks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') tasks.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  return tasks;
}

// A numeric field of a task's status file ("TracerPid:", "voluntary_ctxt_switches:").
long statusField(const std::string& task, const std::string& field) {
  std::ifstream in(task + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

bool everyTaskTraced(pid_t pid) {
  const std::vector<std::string> tasks = tasksOf(pid);
  if (tasks.empty()) return false;
  for (const std::string& t : tasks)
    if (statusField(t, "TracerPid:") <= 0) return false;
  return true;
}

long voluntarySwitches(pid_t pid) {
  long sum = 0;
  for (const std::string& t : tasksOf(pid)) sum += std::max(0L, statusField(t, "voluntary_ctxt_switches:"));
  return sum;
}

// Each task's voluntary context switches, by its folder.
std::map<std::string, long> switchesByTask(pid_t pid) {
  std::map<std::string, long> byTask;
  for (const std::string& t : tasksOf(pid)) byTask[t] = statusField(t, "voluntary_ctxt_switches:");
  return byTask;
}

// The tasks that woke (a voluntary switch more, or new) between two readings.
size_t tasksThatWoke(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  size_t woke = 0;
  for (const auto& [task, switches] : after) {
    const auto it = before.find(task);
    if (it == before.end() || switches > it->second) ++woke;
  }
  return woke;
}

// The tasks that woke between two readings: the server's accept threads ("accept4",
// "accept6") and the others apart, and each as "<tid> (<name>)" for a failure's text.
struct WokenTasks {
  size_t accept = 0;
  size_t other = 0;
  std::string names;
};

WokenTasks wokenTasks(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  WokenTasks woken;
  for (const auto& [task, switches] : after) {
    const auto it = before.find(task);
    if (it != before.end() && switches <= it->second) continue;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    ++(name.rfind("accept", 0) == 0 ? woken.accept : woken.other);
    woken.names += (woken.names.empty() ? "" : ", ") + task.substr(task.rfind('/') + 1) + " (" + name + ")";
  }
  return woken;
}

// strace -c's summary: the calls of each system call and the total.
struct CallCount {
  long total = -1;
  std::map<std::string, long> byName;
  std::string text;
};

CallCount parseSummary(const std::string& text) {
  CallCount c;
  c.text = text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    long calls = 0;
    try {
      calls = std::stol(w[3]);
    } catch (const std::exception&) {
      continue;
    }
    if (w.back() == "total")
      c.total = calls;
    else
      c.byName[w.back()] = calls;
  }
  return c;
}

class RequestCost : public ::testing::Test {
 protected:
  void SetUp() override {
    strace_ = findStrace();
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
    port_ = plat::testing::freePort();
    prepareDemoRoot(root_.path(), port_, [] {
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "BroadcastPort", plat::testing::freePort()),
                ERROR_SUCCESS);
    });
    if (HasFatalFailure()) return;
    err_ = root_.path() + "/err.txt";
    std::vector<std::string> env = {"CORVANE_ROOT=" + root_.path(), "NOTIFY_SOCKET="};
    for (const std::string& e : allocations_.environment()) env.push_back(e);
    ASSERT_TRUE(service_.Start(std::string(CV_BIN_DIR) + "/CorvaneService", {"-Service"}, env,
                               root_.path() + "/out.txt", err_));
    ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port_); }, 10000)) << readText(err_);

    // A 4 KiB document made by another program.
    const std::string original = root_.path() + "/small.bin";
    ASSERT_EQ(plat::testing::run("head -c 4096 /dev/urandom > " + plat::testing::shellQuoted(original)), 0);
    addFile(kFileId, "small.bin", original);
  }

  // Adds the file at `path` as document `fileId` of Demo, on a conversation of its own.
  void addFile(int32_t fileId, const std::string& name, const std::string& path) {
    cvclient::FileClient client(options());
    cvclient::FileRequest add;
    add.vault = "Demo";
    add.fileId = fileId;
    add.fileName = name;
    ASSERT_EQ(client.AddFile(add, cvclient::LocalSource{-1, path, -1}), 0) << client.last().text;
    client.mvClose();
  }

  void TearDown() override {
    if (!service_.Running()) return;
    service_.Signal(SIGTERM);
    EXPECT_EQ(service_.Wait(20000), 0) << readText(err_);
  }

  cvclient::ClientOptions options() const {
    cvclient::ClientOptions o;
    o.port = port_;
    return o;
  }

  static cvclient::FileRequest firstVersion() {
    cvclient::FileRequest r;
    r.vault = "Demo";
    r.fileId = kFileId;
    r.revision = 1;
    r.versionUid = 1;
    return r;
  }

  // `count` reads of the document, on one kept conversation or a new one each.
  void readDocument(int count, bool newConversation) {
    cvclient::FileClient client(options());
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(client.GetFile(firstVersion(), cvclient::LocalSink{-1, "/dev/null"}), 0)
          << "request " << i << ": " << client.last().text;
      ASSERT_EQ(client.last().bytes, 4096);
      if (newConversation) client.mvClose();
    }
    client.mvClose();
  }

  // The server's system calls while `count` reads run, strace attached to every thread.
  CallCount countCalls(int count, bool newConversation) {
    return countCallsDuring([&] { readDocument(count, newConversation); });
  }

  // The server's system calls while `work` runs.
  CallCount countCallsDuring(const std::function<void()>& work) {
    const std::string summary = root_.path() + "/strace-" + std::to_string(tracings_++) + ".txt";
    Child tracer;
    const std::vector<std::string> args = {"-f", "-c", "-qq", "-o", summary, "-p", std::to_string(service_.pid())};
    EXPECT_TRUE(tracer.Start(strace_, args, {}, root_.path() + "/strace-out.txt", root_.path() + "/strace-err.txt"));
    EXPECT_TRUE(waitUntil([&] { return everyTaskTraced(service_.pid()); }, 10000))
        << readText(root_.path() + "/strace-err.txt");
    work();
    // What the server does after the last answer (the closing of the conversation).
    plat::sleepMs(200);
    tracer.Signal(SIGINT);
    // strace ends with the status of the interrupt it was stopped by.
    const int ended = tracer.Wait(10000);
    EXPECT_TRUE(ended == 0 || ended == 128 + SIGINT) << ended << readText(root_.path() + "/strace-err.txt");
    return parseSummary(readText(summary));
  }

  static constexpr int32_t kFileId = 4243;
  plat::testing::TempStateRoot root_;
  plat::testing::AllocationCount allocations_;
  std::string strace_, err_;
  uint16_t port_ = 0;
  Child service_;
  int tracings_ = 0;
};

TEST_F(RequestCost, SystemCallsPerSmallRequestOnKeptAndNewConversations) {
  // The first requests start the conversation threads and read what the server keeps.
  readDocument(5, false);
  readDocument(5, true);
  if (HasFatalFailure()) return;

  // Whatever else the server does while a round runs (a pool thread started under load,
  // a timer's work) only adds to a round's counts, so each count is the fewest of up to
  // three rounds; a request that costs more shows in every round.
  using Calls = plat::testing::AllocationCount::Calls;
  Calls kept, fresh;
  long switches = 0;
  size_t threadsWoken = 0;
  for (int round = 0; round < 3; ++round) {
    const Calls keptBefore = allocations_.calls();
    readDocument(kRequests, false);
    const Calls keptRound = allocations_.calls() - keptBefore;
    const long switchesBefore = voluntarySwitches(service_.pid());
    const auto tasksBefore = switchesByTask(service_.pid());
    const Calls newBefore = allocations_.calls();
    readDocument(kRequests, true);
    const Calls freshRound = allocations_.calls() - newBefore;
    const long switchesRound = voluntarySwitches(service_.pid()) - switchesBefore;
    const size_t threadsRound = tasksThatWoke(tasksBefore, switchesByTask(service_.pid()));
    if (HasFatalFailure()) return;
    if (round == 0 || keptRound.total() < kept.total()) kept = keptRound;
    if (round == 0 || freshRound.total() < fresh.total()) fresh = freshRound;
    if (round == 0 || switchesRound < switches) switches = switchesRound;
    if (round == 0 || threadsRound < threadsWoken) threadsWoken = threadsRound;
    if (double(kept.total()) / kRequests <= kKeptAllocationCeiling &&
        double(fresh.total()) / kRequests <= kNewAllocationCeiling && double(switches) / kRequests <= kNewWakeCeiling &&
        threadsWoken <= kNewThreadsCeiling)
      break;
  }
  if (allocations_.ready()) {
    struct AllocationCase {
      const Calls& calls;
      double ceiling;
      const char* name;
    };
    for (const AllocationCase& c : {AllocationCase{kept, kKeptAllocationCeiling, "kept conversation"},
                                    AllocationCase{fresh, kNewAllocationCeiling, "new conversation"}}) {
      const double perRequest = double(c.calls.total()) / kRequests;
      std::printf("heap allocations per request, %s: %.1f (malloc %.1f, calloc %.1f, realloc %.1f; ceiling %.0f)\n",
                  c.name, perRequest, double(c.calls.malloc) / kRequests, double(c.calls.calloc) / kRequests,
                  double(c.calls.realloc) / kRequests, c.ceiling);
      EXPECT_GT(c.calls.total(), 0) << c.name << ": the counter saw nothing";
      EXPECT_LE(perRequest, c.ceiling) << c.name;
    }
  } else {
    // Only a sanitizer's malloc, which must stay in place, leaves the count out.
    EXPECT_FALSE(plat::testing::AllocationCount::available()) << "the counter's file could not be made";
  }
  std::printf("voluntary context switches per new-conversation request: %.1f (ceiling %.1f)\n",
              double(switches) / kRequests, kNewWakeCeiling);
  EXPECT_LE(double(switches) / kRequests, kNewWakeCeiling);
  std::printf("threads woken by %d new-conversation requests one after another: %zu (ceiling %zu)\n", kRequests,
              threadsWoken, kNewThreadsCeiling);
  EXPECT_LE(threadsWoken, kNewThreadsCeiling);

  struct Case {
    bool newConversation;
    double ceiling;
    const char* name;
  };
  for (const Case& c : {Case{false, kKeptCeiling, "kept conversation"}, Case{true, kNewCeiling, "new conversation"}}) {
    const CallCount calls = countCalls(kRequests, c.newConversation);
    if (HasFatalFailure()) return;
    ASSERT_GT(calls.total, 0) << calls.text;
    const double perRequest = double(calls.total) / kRequests;
    std::printf("system calls per request, %s: %.1f (ceiling %.1f)\n%s\n", c.name, perRequest, c.ceiling,
                calls.text.c_str());
    EXPECT_LE(perRequest, c.ceiling) << c.name << ":\n" << calls.text;
    if (c.newConversation) {
      const auto sends = calls.byName.find("sendto");
      const double sendsPerRequest = sends == calls.byName.end() ? 0 : double(sends->second) / kRequests;
      std::printf("sends per request, new conversation: %.1f (ceiling %.1f)\n", sendsPerRequest, kNewSendsCeiling);
      EXPECT_GT(sendsPerRequest, 0) << calls.text;
      EXPECT_LE(sendsPerRequest, kNewSendsCeiling) << calls.text;
      const auto receives = calls.byName.find("recvfrom");
      const double receivesPerRequest = receives == calls.byName.end() ? 0 : double(receives->second) / kRequests;
      std::printf("receives per request, new conversation: %.2f (ceiling %.2f)\n", receivesPerRequest,
                  kNewReceivesCeiling);
      EXPECT_GT(receivesPerRequest, 0) << calls.text;
      EXPECT_LE(receivesPerRequest, kNewReceivesCeiling) << calls.text;
      const auto lookups = calls.byName.find("getpeername");
      const double lookupsPerRequest = lookups == calls.byName.end() ? 0 : double(lookups->second) / kRequests;
      std::printf("peer look-ups per request, new conversation: %.2f (ceiling %.2f)\n", lookupsPerRequest,
                  kNewPeerLookupCeiling);
      EXPECT_LE(lookupsPerRequest, kNewPeerLookupCeiling) << calls.text;
      const auto options = calls.byName.find("setsockopt");
      const double optionsPerRequest = options == calls.byName.end() ? 0 : double(options->second) / kRequests;
      std::printf("socket options set per request, new conversation: %.2f (ceiling %.2f)\n", optionsPerRequest,
                  kNewSocketOptionCeiling);
      EXPECT_LE(optionsPerRequest, kNewSocketOptionCeiling) << calls.text;
    }
  }
}

// Lone gets: one client's get on a new conversation after an idle gap, as a user's after
// a pause, the server idle between them. The gap is the case itself (the server has
// nothing to do in it), not a wait for something. Each get wakes the one accept thread
// that took its connection, which serves it to its end and takes its data socket, and
// the next get the same thread: no other thread of the server wakes, neither for the get
// nor in the gaps after it, which last longer than the keep-waiting words' 5 s in all (a
// timer a get left set would wake that sender's thread). Measured: 1 thread for 8 lone gets, 2.5-2.9 voluntary switches
// per get (the accept, and the waits for the client's key, its data key and its answer word, some of which find their
// bytes there), and 30.2-30.9 system calls per get, 9.0 of them receives; 31.3-31.4 and 10.0 before the first header
// was read ahead (see kNewReceivesCeiling).
constexpr int kLoneGets = 8;
constexpr DWORD kLoneGapMs = 700;
// No thread but the accept threads wakes; of those one on a quiet machine, and under
// load now and then a second (2 in one run of five beside other tests' load): the
// ceiling leaves it that room.
constexpr size_t kLoneOtherThreadsCeiling = 0;
constexpr size_t kLoneAcceptThreadsCeiling = 2;
constexpr double kLoneWakeCeiling = 5;
constexpr double kLoneCallsCeiling = 32;
// Its receives as a new conversation's in a row (kNewReceivesCeiling).
constexpr double kLoneReceivesCeiling = 9.5;

TEST_F(RequestCost, LoneGetsAfterAnIdleGapWakeOneThreadEach) {
  // The conversation threads started, the version file kept, what the server keeps read.
  readDocument(5, true);
  if (HasFatalFailure()) return;
  auto loneGets = [&](DWORD gapMs, int gets) {
    for (int i = 0; i < gets && !HasFatalFailure(); ++i) {
      plat::sleepMs(gapMs);
      readDocument(1, true);
    }
    // The gap after the last get, in which nothing of it may wake a thread either.
    plat::sleepMs(gapMs);
  };
  // Wake-ups without strace (its attach interrupts every thread's wait); the fewest of up
  // to two rounds, as the steady case counts them.
  WokenTasks woken;
  long switches = 0;
  for (int round = 0; round < 2; ++round) {
    const auto tasksBefore = switchesByTask(service_.pid());
    const long switchesBefore = voluntarySwitches(service_.pid());
    loneGets(kLoneGapMs, kLoneGets);
    if (HasFatalFailure()) return;
    const WokenTasks wokenRound = wokenTasks(tasksBefore, switchesByTask(service_.pid()));
    const long switchesRound = voluntarySwitches(service_.pid()) - switchesBefore;
    if (round == 0 || wokenRound.accept + wokenRound.other < woken.accept + woken.other) woken = wokenRound;
    if (round == 0 || switchesRound < switches) switches = switchesRound;
    if (woken.other <= kLoneOtherThreadsCeiling && woken.accept <= kLoneAcceptThreadsCeiling &&
        double(switches) / kLoneGets <= kLoneWakeCeiling)
      break;
  }
  std::printf(
      "threads woken by %d lone gets %lu ms apart: %zu accept threads (ceiling %zu), %zu others (ceiling "
      "%zu): %s; voluntary switches per get %.1f (ceiling %.1f)\n",
      kLoneGets, static_cast<unsigned long>(kLoneGapMs), woken.accept, kLoneAcceptThreadsCeiling, woken.other,
      kLoneOtherThreadsCeiling, woken.names.c_str(), double(switches) / kLoneGets, kLoneWakeCeiling);
  EXPECT_LE(woken.other, kLoneOtherThreadsCeiling) << woken.names;
  EXPECT_LE(woken.accept, kLoneAcceptThreadsCeiling) << woken.names;
  EXPECT_LE(double(switches) / kLoneGets, kLoneWakeCeiling);

  // System calls: the server does nothing in a gap (above), so shorter gaps count the
  // same calls. strace's attach interrupts the wait of every thread, which begins it
  // again: those calls, counted over a gap without gets, are taken off.
  constexpr DWORD kCountedGapMs = 100;
  constexpr int kCountedGets = 20;
  const CallCount attach = countCallsDuring([&] { plat::sleepMs(kCountedGapMs); });
  const CallCount calls = countCallsDuring([&] { loneGets(kCountedGapMs, kCountedGets); });
  if (HasFatalFailure()) return;
  ASSERT_GT(calls.total, 0) << calls.text;
  const long attachCalls = std::max(0L, attach.total);  // none at all: no summary line
  const double perGet = double(calls.total - attachCalls) / kCountedGets;
  std::printf("system calls per lone get: %.1f (ceiling %.1f; %ld of the attach taken off)\n%s\n", perGet,
              kLoneCallsCeiling, attachCalls, calls.text.c_str());
  EXPECT_LE(perGet, kLoneCallsCeiling) << calls.text << "\nthe attach alone:\n" << attach.text;
  auto perGetOf = [&](const char* name) {
    const auto in = calls.byName.find(name);
    const auto out = attach.byName.find(name);
    const long n = (in == calls.byName.end() ? 0 : in->second) - (out == attach.byName.end() ? 0 : out->second);
    return double(n) / kCountedGets;
  };
  std::printf("receives per lone get: %.2f (ceiling %.2f)\n", perGetOf("recvfrom"), kLoneReceivesCeiling);
  EXPECT_LE(perGetOf("recvfrom"), kLoneReceivesCeiling) << calls.text;
}

// Kept conversations reading the same small document at once share its kept version
// file: no version file (nor any other) is opened per get. Measured: 0 opens per get with
// 8 clients at once; 0.5-0.6 (and as many fstat and close calls) before readers of one
// version at once shared its descriptor (the kept one served one reader at a time).
constexpr int kConcurrentClients = 8;
constexpr double kConcurrentOpensCeiling = 0.05;

TEST_F(RequestCost, ConcurrentKeptConversationsOpenNoFilePerRequest) {
  readDocument(5, false);  // the version file is kept from here on
  if (HasFatalFailure()) return;
  const CallCount calls = countCallsDuring([&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrentClients; ++i) clients.emplace_back([&] { readDocument(kRequests, false); });
    for (std::thread& t : clients) t.join();
  });
  if (HasFatalFailure()) return;
  ASSERT_GT(calls.total, 0) << calls.text;
  auto count = [&](const char* name) {
    const auto it = calls.byName.find(name);
    return it == calls.byName.end() ? 0L : it->second;
  };
  const double opensPerRequest = double(count("openat") + count("open")) / (kConcurrentClients * kRequests);
  std::printf("opens per request, %d kept conversations at once: %.2f (ceiling %.2f)\n%s\n", kConcurrentClients,
              opensPerRequest, kConcurrentOpensCeiling, calls.text.c_str());
  EXPECT_LE(opensPerRequest, kConcurrentOpensCeiling) << calls.text;
}

TEST_F(RequestCost, ALargeAddStartsFewThreadsAndWakesFewPerPiece) {
  const std::string big = root_.path() + "/big.bin";
  ASSERT_EQ(plat::testing::run("head -c " + std::to_string(kLargeAddMiB << 20) + " /dev/urandom > " +
                               plat::testing::shellQuoted(big)),
            0);
  auto add = [&](int32_t fileId) { addFile(fileId, "big.bin", big); };
  // The first large add starts the conversation threads the next one reuses.
  add(kFileId + 1);
  if (HasFatalFailure()) return;
  const CallCount calls = countCallsDuring([&] { add(kFileId + 2); });
  if (HasFatalFailure()) return;
  ASSERT_GT(calls.total, 0) << calls.text;
  auto count = [&](const char* name) {
    const auto it = calls.byName.find(name);
    return it == calls.byName.end() ? 0L : it->second;
  };
  const long threads = count("clone") + count("clone3");
  const double futexPerPiece = double(count("futex")) / double(kLargeAddMiB);
  std::printf(
      "a %lld MiB add: %ld threads started (ceiling %ld), %.1f futex calls per piece (ceiling %.0f), "
      "%ld fsync, %ld fdatasync\n%s\n",
      static_cast<long long>(kLargeAddMiB), threads, kLargeAddThreadCeiling, futexPerPiece, kLargeAddFutexCeiling,
      count("fsync"), count("fdatasync"), calls.text.c_str());
  EXPECT_LE(threads, kLargeAddThreadCeiling) << calls.text;
  EXPECT_LE(futexPerPiece, kLargeAddFutexCeiling) << calls.text;
  // The flushes durability needs are made, and no more.
  EXPECT_GE(count("fsync"), 1) << calls.text;
  EXPECT_LE(count("fsync"), kLargeAddFsyncCeiling) << calls.text;
}

}  // namespace
