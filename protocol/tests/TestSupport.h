// Helpers of the protocol tests: golden bytes from Python, caught socket exceptions,
// loopback connections, an in-memory socket, and a watch on large allocations.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "platform/testing/PythonBytes.h"

namespace testsupport {

using plat::testing::Bytes;
using plat::testing::hex;
using plat::testing::pythonBytes;

// Runs f and returns the CWinSocketException it throws (null when it throws none).
std::unique_ptr<CWinSocketException> catchSocketError(const std::function<void()>& f);

// A loopback TCP connection: a listener of the family, a client and the accepted end.
struct Loopback {
  CWinSocket listener;
  CWinSocket client;
  CWinSocket server;  // the accepted socket (blocking)
  int port = 0;
  ~Loopback();
};
// Sets up a connected pair over 127.0.0.1 (or ::1); the client is blocking unless said.
std::unique_ptr<Loopback> makeLoopback(int family = AF_INET, bool blockingClient = true);
// A resolver entry for a numeric address and port.
AddrInfoList numericEntry(const std::string& address, int port);
int boundPort(const CWinSocket& socket);

// A socket that serves reads from a byte buffer and records writes, one entry per call,
// as the encrypting socket will see them.
class MemorySocket : public CWinSocket {
 public:
  struct Call {
    int size;
    int timeout;
  };
  explicit MemorySocket(Bytes input = {}) : input_(std::move(input)) {}

  int miWrite(const void* buffer, int n, int timeoutSeconds) override;
  void mvRead(void* buffer, int n, int timeoutSeconds) override;

  Bytes written;
  std::vector<Call> writes;
  std::vector<Call> reads;

 private:
  Bytes input_;
  size_t at_ = 0;
};

// One int32 word (little-endian) written or read with a 10-second time-out, as the
// status and answer words of the conversations travel.
void writeWord(CWinSocket& socket, int32_t word);
int32_t readWord(CWinSocket& socket);

// Two connected stream sockets; the handles still open are closed at the end.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int i) {
    ::close(fds[i]);
    fds[i] = -1;
  }
};

// Runs `server` on a thread of its own and `client` here; gives what each threw.
struct Outcome {
  std::unique_ptr<CWinSocketException> server, client;
};
inline Outcome runBoth(const std::function<void()>& server, const std::function<void()>& client) {
  Outcome out;
  std::thread t([&] { out.server = catchSocketError(server); });
  out.client = catchSocketError(client);
  t.join();
  return out;
}

// n bytes of a pattern that differs with the seed and along the buffer.
inline Bytes patterned(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace testsupport
