// Log-ins whose clients take their time with their key, end to end: a log-in (102)
// waits for its client between the server's key and the client's key and record. That
// wait is the client's, as long as the client likes within the exchange's bound, and in a
// flood of log-ins from many addresses it is where their conversations spend their time.
// It holds no thread: the conversation is held (PausedConversations) until the client's
// whole key frame has come (a client that sends part of it stays held), so two hundred
// such log-ins from eight addresses, with eight conversation threads, fill neither the
// pool nor its queue; none of them is closed to make room, a new client's identify, 4 KiB
// read and the administrator's log-in answer at once beside them, and when their clients
// go their conversations end. (Held on threads, the waits filled the eight, and the
// arrivals closed all but a few of the two hundred to make room.) About 2 s.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "LoginClient.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/testing/Network.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LoginClient;

constexpr const char* kAdminPassword = "Adm1n-secret";

class SlowLogInClients : public TransferTest {
 protected:
  static constexpr DWORD kThreads = 8;
  void configure() override {
    setOwnUsersVault(7, kAdminPassword);
    setServerDword("MaxConnectionThreads", kThreads);
  }
  void TearDown() override {
    for (int s : slow_) ::close(s);
    slow_.clear();
    TransferTest::TearDown();
  }

  // A log-in from `from` that reads the server's status word and key and sends nothing
  // more; false when those did not come within 3 s (the connection is kept either way).
  bool slowLogIn(const char* from) {
    const int s = plat::testing::connectTo(static_cast<uint16_t>(port_), from);
    if (s < 0) return false;
    slow_.push_back(s);
    timeval wait{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    cvclient::FileRequest r = request(7);
    CHeader header = cvclient::gBuildHeader(Op_SimpleConnect, r, 0);
    try {
      CWinSocket socket(s);
      header.mvSendHeader(socket, 5);
    } catch (const CWinSocketException&) {
      return false;
    }
    uint8_t word[4];
    int32_t length = 0;
    if (::recv(s, word, 4, MSG_WAITALL) != 4 || ::recv(s, &length, 4, MSG_WAITALL) != 4 || length <= 0 || length > 1024)
      return false;
    std::vector<uint8_t> key(static_cast<size_t>(length));
    return ::recv(s, key.data(), key.size(), MSG_WAITALL) == length;
  }
  // The slow log-ins the server has not closed (it sent them nothing more).
  int stillOpen() const {
    int open = 0;
    for (int s : slow_) {
      uint8_t b;
      const ssize_t n = ::recv(s, &b, 1, MSG_DONTWAIT);
      open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return open;
  }

  std::vector<int> slow_;
};

TEST_P(SlowLogInClients, LogInsWaitingForTheirClientsHoldNoThread) {
  const Bytes document = pattern(4096, 7);
  {
    FileClient add(options());
    ASSERT_EQ(add.AddFile(request(7), cvclient::LocalSource{-1, file(document), -1}), S_OK) << add.last().text;
  }
  constexpr int kSlow = 200, kAddresses = 8;  // 25 from each address, within its bound
  int keyed = 0;
  for (int i = 0; i < kSlow; ++i) keyed += slowLogIn(("127.0.5." + std::to_string(1 + i % kAddresses)).c_str());
  EXPECT_EQ(keyed, kSlow) << "log-ins that did not get the server's key within 3 s";
  // Held without a thread, every one of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->miGetPausedConversations() < kSlow && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->miGetPausedConversations(), kSlow);
  EXPECT_LE(server_->miGetConnectionThreads(), 2);
  EXPECT_EQ(stillOpen(), kSlow) << "slow log-ins closed by the server";
  // A quarter of them begin their key frame (its length) and stop: still held, until
  // their whole key has come.
  for (size_t i = 0; i < slow_.size(); i += 4) {
    const int32_t length = 256;
    EXPECT_EQ(::send(slow_[i], &length, sizeof length, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof length));
  }

  // A new client beside them, served at once (generous bounds: what the waits on threads
  // cost was seconds, or a closed connection).
  const auto timed = [](const std::function<HRESULT()>& step, HRESULT& result) {
    const auto start = std::chrono::steady_clock::now();
    result = step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  cvclient::ClientOptions quick = options();
  quick.timeoutSeconds = 10;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HRESULT hr = E_FAIL;
    LoginClient identify(quick);
    EXPECT_LT(timed([&] { return identify.Identify(kVault); }, hr), 2.0);
    EXPECT_EQ(hr, S_OK) << identify.last().text;
    FileClient get(quick);
    cvclient::FileRequest r = request(7);
    r.revision = 1;
    r.versionUid = 701;
    const std::string back = outPath();
    EXPECT_LT(timed([&] { return get.GetFile(r, cvclient::LocalSink{-1, back}); }, hr), 2.0);
    EXPECT_EQ(hr, S_OK) << get.last().text;
    if (hr == S_OK) {
      EXPECT_EQ(readBytes(back), document);
    }
    LoginClient admin(quick);
    EXPECT_LT(timed([&] { return admin.SimpleConnect(kVault, "Admin", kAdminPassword, false); }, hr), 2.0);
    EXPECT_EQ(hr, S_OK) << admin.last().text;
  }
  EXPECT_EQ(stillOpen(), kSlow) << "slow log-ins closed by the server for the new client";
  EXPECT_EQ(server_->miGetPausedConversations(), kSlow) << "log-ins with part of their key taken back onto threads";
  EXPECT_LE(server_->miGetConnectionThreads(), 2);

  // Their clients go: the held conversations end with them.
  for (int s : slow_) ::close(s);
  slow_.clear();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->miGetPausedConversations() > 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->miGetPausedConversations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Current, SlowLogInClients, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
