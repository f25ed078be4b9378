/*
 * Gives the protocol tests their process-wide set-up and their socket fixtures. Before the first
 * test, a registered environment creates a temporary state root and installs default socket
 * settings. Real TCP pairs are then built on one thread: bind, listen, look up the chosen port,
 * connect, accept. Where no network is wanted, the in-memory socket overrides the virtual read and
 * write, so code taking a CWinSocket, such as the word helpers here, runs on it unchanged.
 */
#include "TestSupport.h"

#include "platform/Bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ResultCodes.h"
#include "platform/testing/TempStateRoot.h"

namespace testsupport {

// ---- process set-up: a private state root and the default socket settings ----

namespace {
class ProtocolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    CWinSocket::gvOverrideSettings(CWinSocket::Settings{});
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<plat::testing::TempStateRoot> root_;
};
// The initialiser registers the environment during static initialisation, before the tests run.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnvironment);
}  // namespace

std::unique_ptr<CWinSocketException> catchSocketError(const std::function<void()>& f) {
  try {
    f();
  } catch (const CWinSocketException& e) {
    // Copied because the caught object dies with the handler. Exceptions of other types pass
    // through to the caller.
    return std::make_unique<CWinSocketException>(e);
  }
  return nullptr;
}

// ---- loopback ----

AddrInfoList numericEntry(const std::string& address, int port) {
  AddrInfoList list;
  int rc = ghGetStreamAddrInfo(address, std::to_string(port), list, AI_NUMERICHOST | AI_NUMERICSERV);
  EXPECT_EQ(rc, 0) << address;
  return list;
}

int boundPort(const CWinSocket& socket) {
  sockaddr_storage a{};
  socket.mvGetSockAddr(a);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

Loopback::~Loopback() {
  client.mvCloseQuiet();
  server.mvCloseQuiet();
  listener.mvCloseQuiet();
}

std::unique_ptr<Loopback> makeLoopback(int family, bool blockingClient) {
  auto lb = std::make_unique<Loopback>();
  const std::string address = family == AF_INET ? "127.0.0.1" : "::1";
  // Port 0 lets the kernel pick a free port, so parallel runs don't collide; boundPort reads the
  // choice back after the bind.
  AddrInfoList any = numericEntry(address, 0);
  if (any.mbIsEmpty()) return nullptr;
  lb->listener.mvCreate(any[0]);
  lb->listener.mvBind(any[0]);
  lb->listener.mvListen();
  lb->port = boundPort(lb->listener);
  AddrInfoList target = numericEntry(address, lb->port);
  lb->client.mvCreate(target[0], blockingClient);
  // The kernel completes the handshake from the listen backlog, so connecting before accepting
  // does not deadlock this single thread.
  lb->client.mvConnect(target[0]);
  SOCKET accepted = INVALID_SOCKET;
  if (!lb->listener.mbAccept(accepted)) return nullptr;
  lb->server.mvSetHandle(accepted);
  return lb;
}

// ---- in-memory socket ----

int MemorySocket::miWrite(const void* buffer, int n, int timeoutSeconds) {
  writes.push_back({n, timeoutSeconds});
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  written.insert(written.end(), p, p + n);
  return n;
}

void MemorySocket::mvRead(void* buffer, int n, int timeoutSeconds) {
  reads.push_back({n, timeoutSeconds});
  // A short read takes everything left and throws: with 10 bytes of input and at_ at 8, asking for
  // 4 moves at_ to 10. at_ never exceeds the size, so the subtraction cannot wrap.
  if (static_cast<size_t>(n) > input_.size() - at_) {
    at_ = input_.size();
    throw CWinSocketException(E_ZLC_SOCKET_CLOSED, "Could not read more data from socket.", "CWinSocket::mvRead", 0);
  }
  if (n) std::memcpy(buffer, input_.data() + at_, static_cast<size_t>(n));
  at_ += static_cast<size_t>(n);
}

void writeWord(CWinSocket& socket, int32_t word) {
  uint8_t bytes[4];
  plat::storeLittleEndian<int32_t>(bytes, word);
  socket.miWrite(bytes, 4, 10);
}

int32_t readWord(CWinSocket& socket) {
  uint8_t bytes[4];
  socket.mvRead(bytes, 4, 10);
  return plat::loadLittleEndian<int32_t>(bytes);
}

}  // namespace testsupport
