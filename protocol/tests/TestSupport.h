// Helpers of the protocol tests: golden bytes from Python, caught socket exceptions,
// loopback connections, an in-memory socket, and a watch on large allocations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

}  // namespace testsupport
