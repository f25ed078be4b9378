// Clients that send a request header and then nothing ("stallers"), end to end: the
// project's client against a running server, with the stallers on several loopback
// addresses (a socket bound to its source address before it connects).
//
// A staller must hold its own conversation only: not the lock of the user requests (a
// log-in, a listing, a notification registration of another client answers at once),
// and not the server's threads (a new client is served while a thousand stallers
// from seventeen addresses hold conversations). The bounds are far from what the
// stalls cost before (a minute each, or a refused connection), so these are no timing
// tests: an answer either comes at once or not for a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "TransferFixture.h"
#include "base/LineBudget.h"
#include "login/LoginThrottle.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LoginClient;

// What a staller's answer may take at most here; the stalls cost a minute (the read's
// time-out) before.
constexpr double kPromptSeconds = 5.0;

class StalledPeers : public TransferTest {
 protected:
  void configure() override {
    // An own-users vault whose administrator logs in with a password, as an
    // installation leaves it.
    setOwnUsersVault(7, "Adm1n-secret");
    log();  // the server's messages, from its start
  }
  void TearDown() override {
    for (int s : stallers_) ::close(s);
    stallers_.clear();
    TransferTest::TearDown();
  }

  // A client whose every step gives up after 10 s, so a case on a server that makes it
  // wait a minute ends sooner.
  cvclient::ClientOptions quick() const {
    cvclient::ClientOptions o = options();
    o.timeoutSeconds = 10;
    return o;
  }

  // A connection to the server from the loopback address `from`; -1 when it cannot be
  // made. Its reads give up after 10 s.
  int connectFrom(const char* from) { return plat::testing::connectTo(static_cast<uint16_t>(port_), from); }

  // A staller from `from`: the whole header of `op` (on document 7 of the vault), then
  // nothing. -1 when the connection could not be made.
  int stall(const char* from, int32_t op) {
    const int s = stallUnkept(from, op);
    if (s >= 0) stallers_.push_back(s);
    return s;
  }
  // The same, kept by the caller (any thread).
  int stallUnkept(const char* from, int32_t op) {
    const int s = connectFrom(from);
    if (s < 0) return -1;
    cvclient::FileRequest r = request(7);
    r.revision = 1;
    r.versionUid = 701;
    CHeader header = cvclient::gBuildHeader(op, r, 0);
    try {
      CWinSocket socket(s);
      header.mvSendHeader(socket, 5);
    } catch (const CWinSocketException&) {
      ::close(s);
      return -1;
    }
    return s;
  }

  // Seconds that `step` took; its result into `result`.
  static double timed(const std::function<HRESULT()>& step, HRESULT& result) {
    const auto start = std::chrono::steady_clock::now();
    result = step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The three requests of a new client, each timed: identify, the 4 KiB document and
  // the administrator's log-in.
  void expectPromptAnswers(const Bytes& document, const std::string& when, double bound = kPromptSeconds) {
    HRESULT hr = E_FAIL;
    LoginClient identify(quick());
    double spent = timed([&] { return identify.Identify(kVault); }, hr);
    EXPECT_EQ(hr, S_OK) << when << ": identify: " << identify.last().text;
    EXPECT_LT(spent, bound) << when << ": identify";

    FileClient get(quick());
    cvclient::FileRequest r = request(7);
    r.revision = 1;
    r.versionUid = 701;
    const std::string back = outPath();
    spent = timed([&] { return get.GetFile(r, cvclient::LocalSink{-1, back}); }, hr);
    EXPECT_EQ(hr, S_OK) << when << ": get: " << get.last().text;
    EXPECT_LT(spent, bound) << when << ": get";
    if (hr == S_OK) {
      EXPECT_EQ(readBytes(back), document) << when;
    }

    LoginClient admin(quick());
    spent = timed([&] { return admin.SimpleConnect(kVault, "Admin", "Adm1n-secret", false); }, hr);
    EXPECT_EQ(hr, S_OK) << when << ": log-in: " << admin.last().text;
    EXPECT_LT(spent, bound) << when << ": log-in";
  }

  std::vector<int> stallers_;
};

// A client that stalls inside a user request (after its header, before its key or its
// record) holds no lock of other clients: the administrator's log-in beside it answers
// at once, also beside a second staller of the same kind.
TEST_P(StalledPeers, StallInAUserRequestHoldsNoOtherClient) {
  struct Case {
    const char* what;
    int32_t op;
  };
  const Case cases[] = {
      {"log-in (102)", Op_SimpleConnect},  {"log-in with the vault's facts (107)", Op_SimpleConnect2},
      {"user listing (103)", Op_GetUsers}, {"adding a user (104)", Op_AddUser},
      {"user type (202)", Op_GetUserType}, {"notification registration (109)", Op_BNAddClient},
  };
  for (const Case& c : cases) {
    for (int n = 0; n < 2; ++n) {
      const int s = stall("127.0.0.2", c.op);
      ASSERT_GE(s, 0) << c.what;
      // The request's status word shows that its handler runs; the staller reads
      // nothing more and answers nothing.
      uint8_t first[4];
      ASSERT_EQ(::recv(s, first, sizeof first, MSG_WAITALL), 4) << c.what;
    }
    LoginClient admin(quick());
    HRESULT hr = E_FAIL;
    const double spent = timed([&] { return admin.SimpleConnect(kVault, "Admin", "Adm1n-secret", false); }, hr);
    EXPECT_EQ(hr, S_OK) << c.what << ": " << admin.last().text;
    EXPECT_LT(spent, kPromptSeconds) << c.what;
    for (int s : stallers_) ::close(s);
    stallers_.clear();
  }
}

// 64 stallers from each of 17 addresses (1,088 conversations, above the 1,024 threads of
// the default bound), half in a document's read and half in a user listing (103), and
// one more in a listing from an address of its own (log-ins that stall so hold no
// thread: SlowLogInClientsTest): a new client's identify, 4 KiB read and log-in
// are served at once, and so they are after the stallers have gone. Each message to the
// host takes 20 ms here, as a write to the event log does: the stallers' end is not a
// thousand messages that every conversation waits behind.
TEST_P(StalledPeers, ThousandStalledConversationsLeaveRoomForANewClient) {
  log().delayMs = 20;
  if (plat::testing::raiseDescriptorLimit(8192) < 2600) GTEST_SKIP() << "needs 2600 descriptors";

  const Bytes document = pattern(4096, 7);
  {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  expectPromptAnswers(document, "before the stallers");

  constexpr int kAddresses = 17, kPerAddress = 64;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < kPerAddress; ++i)
      ASSERT_GE(stall(from.c_str(), i % 2 == 0 ? Op_GetFile : Op_GetUsers), 0) << from << " " << i;
  }
  ASSERT_GE(stall("127.0.0.27", Op_GetUsers), 0);
  // Each staller's conversation has begun: its first word has come (or the server has
  // closed it, which a full server does at once).
  for (int s : stallers_) {
    uint8_t first[4];
    (void)::recv(s, first, sizeof first, MSG_WAITALL);
  }
  expectPromptAnswers(document, "beside 1,089 stallers");
  EXPECT_TRUE(log().waitFor("were closed to make room for new ones"));

  for (int s : stallers_) ::close(s);
  stallers_.clear();
  expectPromptAnswers(document, "after the stallers");
}

INSTANTIATE_TEST_SUITE_P(Current, StalledPeers, ::testing::Values(Scheme{false, true}), schemeName);

// Young stalls from many addresses, with a pool of 24 conversation threads and a header
// bound of 30 s (a stall silent since its header gives way after 117 ms).
class YoungStalls : public StalledPeers {
 protected:
  static constexpr DWORD kThreads = 24;
  void configure() override {
    StalledPeers::configure();
    setServerDword("MaxConnectionThreads", kThreads);
    setServerDword("HeaderTimeoutSeconds", 30);
  }
};

// Each of 100 addresses holds one user listing (103) that sent its header and nothing
// more (a log-in, 102, that does so is held without a thread: SlowLogInClientsTest),
// renewed every 0.8 s (the old one closed, a new one opened): no stall reaches the age
// at which any arrival may close it, and no address holds more than an arrival, so the
// 24 threads and the queue for the next free one stay full of them. A new client sends
// its requests promptly: at the bound a conversation silent since its header for 1/256
// of the header bound gives way to it, and its identify, 4 KiB read and the
// administrator's log-in answer within 2 s, every time, while the flood goes on (the
// pool turns over faster than the flood comes, as 1,024 threads do against 1,600 new
// connections a second). (Before, the arrivals found every thread and the queue taken by
// conversations no younger than theirs and were refused: the connection closed at once.)
TEST_P(YoungStalls, RenewedYoungStallsFromManyAddressesLeaveRoomForAPromptClient) {
  const Bytes document = pattern(4096, 7);
  {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  expectPromptAnswers(document, "before the flood");
  constexpr int kAddresses = 100, kRenewMs = 800;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> held(kAddresses, -1);
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; !stop.load(); ++tick) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(tick * kRenewMs * 1000 / kAddresses));
      const int a = tick % kAddresses;
      if (held[a] >= 0) ::close(held[a]);
      const std::string from = "127.0.2." + std::to_string(1 + a);
      held[a] = stallUnkept(from.c_str(), Op_GetUsers);
      ++opened;
    }
    for (int s : held)
      if (s >= 0) ::close(s);
  });
  // The flood fills the threads, and then the queue for the next free thread or, once
  // its stalls give way, turns the threads over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Every address has renewed its stall once at least.
  while ((opened.load() < 2 * kAddresses || (server_->miGetQueuedConversations() < MainClass::kMaxQueuedConversations &&
                                             server_->mullGetClosedStalls() < 2 * kThreads)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(server_->miGetConnectionThreads(), static_cast<int32_t>(kThreads));
  for (int round = 0; round < 3; ++round)
    expectPromptAnswers(document, "during the flood, round " + std::to_string(round), 2.0);
  stop = true;
  flood.join();
  std::printf("%d stalls opened; %llu closed to make room\n", opened.load(),
              static_cast<unsigned long long>(server_->mullGetClosedStalls()));
}

INSTANTIATE_TEST_SUITE_P(Current, YoungStalls, ::testing::Values(Scheme{false, true}), schemeName);

// Control sessions (116) that stop in their key exchange, with a pool of 8 conversation
// threads: as a flood of wrong control log-ins leaves them, by thousands a minute.
class ControlSessionEnds : public StalledPeers {
 protected:
  static constexpr DWORD kThreads = 8;
  void configure() override {
    StalledPeers::configure();
    setServerDword("MaxConnectionThreads", kThreads);
  }
  // The lines of control sessions' failures on their sockets.
  int sessionFailureLines() {
    int n = 0;
    for (const RecordingHost::Entry& e : log().entries()) n += e.source == "SCConnection::mvRun";
    return n;
  }
  // Until every conversation has ended (its line, if any, written), at most 20 s.
  void awaitNoConversation() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->miGetConnectionThreads() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server_->miGetConnectionThreads(), 0);
  }
};

// A control session that the server closes to make room writes no line of its own (the
// server's closings are summarised in a line a minute), and those whose clients went
// away share the budget of such lines of all conversations (LineBudget): 3 x its burst
// of them make at most a burst. (Before, each wrote a line, "Could not read more data
// from ... closed gracefully": a flood of wrong control log-ins, whose sessions the pool
// closes at its bound, wrote over ten thousand lines a minute.)
TEST_P(ControlSessionEnds, ClosedOrGoneControlSessionsMakeFewLines) {
  struct Case {
    const char* what;
    int sessions;
    bool closedForRoom;  // else the client closes once the session has begun
    int mostLines;
  };
  const Case cases[] = {
      {"closed to make room", static_cast<int>(kThreads), true, 0},
      {"clients gone", 3 * LineBudget::kBurst, false, LineBudget::kBurst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int linesBefore = sessionFailureLines();
    const uint64_t closedBefore = server_->mullGetClosedStalls();
    int opened = 0;
    // A session from an address of its own that has begun (its first word came) and
    // waits for its client's key.
    auto open = [&](bool keep) {
      const std::string from = std::string(keep ? "127.0.4." : "127.0.5.") + std::to_string(1 + opened++);
      const int s = stallUnkept(from.c_str(), Op_SCOpen);
      ASSERT_GE(s, 0) << from;
      uint8_t first[4];
      ASSERT_EQ(::recv(s, first, sizeof first, MSG_WAITALL), 4) << from;
      if (keep)
        stallers_.push_back(s);
      else
        ::close(s);
    };
    for (int i = 0; i < c.sessions; ++i) open(c.closedForRoom);
    if (c.closedForRoom) {
      // The pool is full of them: a new client's identify, or a new session, closes one
      // that has been silent since its header; each closed one is replaced by a new one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server_->mullGetClosedStalls() - closedBefore < kThreads && std::chrono::steady_clock::now() < until) {
        LoginClient identify(quick());
        EXPECT_EQ(identify.Identify(kVault), S_OK) << identify.last().text;
        open(true);
      }
      const uint64_t closed = server_->mullGetClosedStalls() - closedBefore;
      ASSERT_GE(closed, kThreads) << "no session was closed to make room";
      // The closed ones have ended: only the sessions still held run.
      const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server_->miGetConnectionThreads() > opened - static_cast<int>(closed) &&
             std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(server_->miGetConnectionThreads(), opened - static_cast<int>(closed));
    } else {
      awaitNoConversation();
    }
    const int lines = sessionFailureLines() - linesBefore;
    EXPECT_LE(lines, c.mostLines);
    std::printf("%s: %d sessions, %d lines\n", c.what, opened, lines);
    for (int s : stallers_) ::close(s);
    stallers_.clear();
    awaitNoConversation();
  }
}

INSTANTIATE_TEST_SUITE_P(Current, ControlSessionEnds, ::testing::Values(Scheme{false, true}), schemeName);

// A flood of wrong log-ins, with the pool of conversation threads (8) smaller than the
// flood's connections (30).
class LogInFlood : public StalledPeers {
 protected:
  static constexpr DWORD kThreads = 8;
  void configure() override {
    StalledPeers::configure();
    setServerDword("MaxConnectionThreads", kThreads);
  }
};

// 30 connections from 5 addresses loop wrong passwords of 6 accounts (5 connections
// each, so that nearly every try is admitted): most of their time is the waits the server
// imposes (the account's turn, up to 5 s, and the 5 s delay after every third failure).
// Those waits hold no thread: they are paused, neither stalled nor working, so the
// flood's waits never fill the 8 threads, and a new client's identify, 4 KiB read and
// the administrator's log-in answer within a second, every time, while the flood goes
// on. (Held on their threads, the waits fill the pool: the new client's requests wait
// for a thread to free, seconds, or are closed.) The same holds for every request whose
// password check takes a turn and the delay: the log-in (102), the change of a user
// whose acting user's password is wrong (104), and the vault's SQL login for a caller
// that must log in (259, as the other requests that show accounts' data to their caller).
TEST_P(LogInFlood, WrongLogInsFromManyAddressesLeaveRoomForANewClient) {
  const Bytes document = pattern(4096, 7);
  {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  const struct {
    const char* what;
    std::function<HRESULT(LoginClient& client, const std::string& account)> guess;
  } requests[] = {
      {"log-in (102)",
       [](LoginClient& client, const std::string& account) {
         return client.SimpleConnect(kVault, account, "guess", false);
       }},
      {"user change (104)",
       [](LoginClient& client, const std::string& account) {
         return client.AddUser(kVault, account, "New-pw-1", account, "guess");
       }},
      {"SQL login for a caller (259)",
       [](LoginClient& client, const std::string& account) {
         return client.GetSqlCredentials(kVault, account, "guess");
       }},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.what);
    LoginThrottle::instance().mvForget();  // the accounts' turns and failures of the case before
    constexpr int kConnections = 30, kAddresses = 5, kAccounts = 6;
    constexpr auto kFlood = std::chrono::seconds(14);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> answered{0}, admitted{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kConnections; ++i)
      flood.emplace_back([&, i] {
        cvclient::ClientOptions o = quick();
        o.sourceAddress = "127.0.0." + std::to_string(30 + i % kAddresses);
        const std::string account = "guessed" + std::to_string(i % kAccounts);
        while (std::chrono::steady_clock::now() - start < kFlood) {
          LoginClient guesser(o);
          const HRESULT hr = r.guess(guesser, account);
          ++answered;
          admitted += hr == S_OK;
        }
      });
    // The flood waits: its tries queue for their accounts' turns and sit out their delays.
    int paused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (paused < 2 * static_cast<int>(kThreads) && std::chrono::steady_clock::now() < until) {
      paused = std::max(paused, server_->miGetPausedConversations());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(paused, 2 * static_cast<int>(kThreads)) << "the flood's waits were not held without a thread";
    for (int round = 0; round < 3; ++round)
      expectPromptAnswers(document, std::string(r.what) + ", during the flood, round " + std::to_string(round), 1.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFlood) << "the rounds did not run during the flood";
    for (std::thread& t : flood) t.join();
    EXPECT_EQ(admitted.load(), 0);
    std::printf("%s: %d wrong tries answered; at most %d paused at once\n", r.what, answered.load(), paused);
  }
}

INSTANTIATE_TEST_SUITE_P(Current, LogInFlood, ::testing::Values(Scheme{false, true}), schemeName);

// 48 connections from 24 addresses loop wrong log-ins of the administrator, most of them
// refused unchecked at once (the account's turns are taken) and looping again at once,
// with 8 conversation threads and each message to the host taking 20 ms, as a write to
// the event log does. The flood's conversations must not wait in turn behind those
// writes (a line for each failure, and the client count at every conversation's start
// and end), where they are working, neither stalled nor paused, so that nothing can make
// room; and the flood's arrivals must neither close a new client's conversation nor push
// it out of the queue for the next free thread: a new client's identify, 4 KiB read and
// the administrator's log-in answer within a second, every time, while the flood goes on.
// The flood's refusals make at most two lines in the event log (LoginFailureLines).
// The new client holds two conversations at once (the read's, waiting for its next
// request, beside the log-in), and on a loaded machine each of them waits on the client
// now and then: an arrival of an address that holds one or none takes neither.
TEST_P(LogInFlood, FloodFromManyAddressesNeitherClosesNorRefusesANewClient) {
  log().delayMs = 20;
  const Bytes document = pattern(4096, 7);
  {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  // The administrator has logged in from this address before.
  expectPromptAnswers(document, "before the flood");
  constexpr int kConnections = 48, kAddresses = 24;
  constexpr auto kFlood = std::chrono::seconds(16);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0}, admitted{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kConnections; ++i)
    flood.emplace_back([&, i] {
      cvclient::ClientOptions o = quick();
      o.sourceAddress = "127.0.0." + std::to_string(60 + i % kAddresses);
      while (std::chrono::steady_clock::now() - start < kFlood) {
        LoginClient guesser(o);
        const HRESULT hr = guesser.SimpleConnect(kVault, "Admin", "guess", false);
        ++answered;
        admitted += hr == S_OK;
      }
    });
  // The flood under way: its wrong log-ins are answered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answered.load() < 2 * kConnections && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int round = 0; round < 4; ++round)
    expectPromptAnswers(document, "during the flood, round " + std::to_string(round), 1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFlood) << "the rounds did not run during the flood";
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(admitted.load(), 0);
  // The refusals, all of one cause, are summarised: a line at the first, the next one
  // a minute later with the count (a line each, or twenty a minute, before).
  const int lines = logged("failed to log in to vault");
  EXPECT_LE(lines, 2);
  std::printf("%d wrong log-ins answered, %d lines of them\n", answered.load(), lines);
}

}  // namespace
}  // namespace transfertest
