// CWinSocket over real loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "Connection.h"
#include "TestSupport.h"
#include "platform/ResultCodes.h"

using testsupport::Bytes;
using testsupport::catchSocketError;
using testsupport::Loopback;
using testsupport::makeLoopback;
using testsupport::numericEntry;

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Closes with an immediate reset instead of a graceful close.
void resetClose(CWinSocket& s) {
  linger l{1, 0};
  ::setsockopt(s.miGetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  s.mvClose();
}

bool isNonBlocking(SOCKET s) { return (::fcntl(s, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace

TEST(CWinSocket, Ipv6AndIpv4ListenersShareOnePort) {
  // The IPv6 listener binds the wildcard first: without IPV6_V6ONLY it would take the
  // IPv4 port as well and the second bind would fail.
  // The port the kernel gives the IPv6 listener may be held on IPv4 by another process's
  // connection (an ephemeral port of a client elsewhere on the machine): then another.
  std::unique_ptr<CWinSocket> v6p, v4p;
  int port = 0;
  for (int attempt = 0; attempt < 20 && !v4p; ++attempt) {
    v6p = std::make_unique<CWinSocket>();
    AddrInfoList any6 = numericEntry("::", 0);
    ASSERT_FALSE(any6.mbIsEmpty());
    v6p->mvCreate(any6[0]);
    v6p->mvBind(any6[0]);
    v6p->mvListen();
    port = testsupport::boundPort(*v6p);
    AddrInfoList any4 = numericEntry("0.0.0.0", port);
    auto v4 = std::make_unique<CWinSocket>();
    v4->mvCreate(any4[0]);
    try {
      v4->mvBind(any4[0]);
    } catch (const CWinSocketException& e) {
      if (std::string(e.what()).find("EADDRINUSE") == std::string::npos) throw;
      continue;
    }
    v4->mvListen();
    v4p = std::move(v4);
  }
  ASSERT_TRUE(v4p) << "no port free on both families in 20 tries";
  CWinSocket& v6 = *v6p;
  CWinSocket& v4 = *v4p;

  for (const char* address : {"127.0.0.1", "::1"}) {
    AddrInfoList target = numericEntry(address, port);
    CWinSocket client;
    client.mvCreate(target[0], true);
    client.mvConnect(target[0]);
    CWinSocket& listener = target[0].ai_family == AF_INET ? v4 : v6;
    SOCKET accepted = INVALID_SOCKET;
    ASSERT_TRUE(listener.mbAccept(accepted)) << address;
    CWinSocket server(accepted);
    sockaddr_storage peer{};
    server.mvGetPeerAddr(peer);
    EXPECT_EQ(CWinSocket::mzAddressText(peer), address);
    EXPECT_FALSE(isNonBlocking(accepted)) << "accepted sockets are blocking";
    client.mvClose();
    server.mvClose();
  }
  v4.mvClose();
  v6.mvClose();
}

TEST(CWinSocket, ResolverListIsReversed) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  ASSERT_EQ(::getaddrinfo(nullptr, "4711", &hints, &raw), 0);
  std::vector<std::string> rawOrder;
  for (addrinfo* p = raw; p; p = p->ai_next) rawOrder.push_back(CWinSocket::mzAddrInfoText(*p));
  ::freeaddrinfo(raw);

  AddrInfoList ours;
  ASSERT_EQ(ghGetStreamAddrInfo("", "4711", ours), 0);
  std::vector<std::string> ourOrder;
  for (const addrinfo* p = ours.mpGetHead(); p; p = p->ai_next) ourOrder.push_back(CWinSocket::mzAddrInfoText(*p));
  std::reverse(rawOrder.begin(), rawOrder.end());
  EXPECT_EQ(ourOrder, rawOrder);
  EXPECT_EQ(ourOrder.size(), ours.miGetCount());
}

TEST(CWinSocket, UnresolvableHostGivesAnError) {
  AddrInfoList list;
  int rc = ghGetStreamAddrInfo("no-such-host.invalid", "80", list);
  EXPECT_TRUE(rc == WSAHOST_NOT_FOUND || rc == WSATRY_AGAIN || rc == WSANO_DATA) << rc;
  EXPECT_TRUE(list.mbIsEmpty());
}

TEST(CWinSocket, CreateAppliesBlockingModeAndSendBuffer) {
  CWinSocket::Settings s;
  s.bufferSizeMultiplier = 16;
  s.transferBufferSize = 1u << 16;
  CWinSocket::gvOverrideSettings(s);
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  CWinSocket a, b;
  a.mvCreate(entry[0]);
  b.mvCreate(entry[0], true);
  EXPECT_TRUE(isNonBlocking(a.miGetHandle()));
  EXPECT_FALSE(isNonBlocking(b.miGetHandle()));
  int size = 0;
  socklen_t len = sizeof size;
  ::getsockopt(a.miGetHandle(), SOL_SOCKET, SO_SNDBUF, &size, &len);
  EXPECT_EQ(size, 2 * 65536);  // Linux reports twice the size asked for
  a.mvClose();
  b.mvClose();
  CWinSocket::gvOverrideSettings(CWinSocket::Settings{});
}

TEST(CWinSocket, ReadAndWriteExactCounts) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  int written = -1;
  std::thread writer([&] { written = lb->client.miWrite(data.data(), static_cast<int>(data.size()), 5); });
  std::vector<uint8_t> got(data.size());
  // Two reads whose sizes cut across the writer's chunks.
  lb->server.mvRead(got.data(), 1000, 5);
  lb->server.mvRead(got.data() + 1000, static_cast<int>(got.size()) - 1000, 5);
  writer.join();
  EXPECT_EQ(written, static_cast<int>(data.size()));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(lb->server.mhIsDataAvailable(0), S_FALSE) << "nothing beyond the count";
}

TEST(CWinSocket, WritingZeroBytesSucceeds) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  char dummy = 0;
  EXPECT_EQ(lb->client.miWrite(&dummy, 0, 1), 0);
  EXPECT_EQ(lb->server.mhIsDataAvailable(0), S_FALSE);
}

struct TimeoutCase {
  int family;
  int bytes;
  int timeout;
  const char* peer;
};

class ReceiveTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReceiveTimeout, NamesThePeer) {
  const TimeoutCase& c = GetParam();
  auto lb = makeLoopback(c.family);
  ASSERT_TRUE(lb);
  char buf[8];
  const auto start = Clock::now();
  auto e = catchSocketError([&] { lb->server.mvRead(buf, c.bytes, c.timeout); });
  const double spent = secondsSince(start);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_RECEIVE_TIMEOUT);
  EXPECT_EQ(e->miGetWsaError(), 10060);
  EXPECT_EQ(e->mzGetErrorText(), std::string("Timeout occurred while receiving data from ") + c.peer +
                                     ". (ETIMEDOUT: Connection timed out)");
  EXPECT_EQ(e->mzGetFunction(), "CWinSocket::mvRead<-CWinSocket::miReceive");
  EXPECT_GE(spent, c.timeout - 0.05);
  EXPECT_LT(spent, c.timeout + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveTimeout,
                         ::testing::Values(TimeoutCase{AF_INET, 4, 1, "127.0.0.1"}, TimeoutCase{AF_INET6, 4, 1, "::1"},
                                           TimeoutCase{AF_INET, 4, 0, "127.0.0.1"},    // polls once
                                           TimeoutCase{AF_INET, 0, 0, "127.0.0.1"}));  // 0 bytes still waits

// A peer that sends one byte at a time, each well within the time-out, must not keep a
// read going for ever: the time-out bounds the whole read, and a request header as a
// whole (it is several reads).
struct TrickleCase {
  const char* name;
  // Reads from the server end with a 1-second bound; true when it succeeded.
  std::function<bool(CWinSocket&)> read;
  Bytes bytes;  // what the peer trickles
};

class TrickledRead : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TrickledRead, EndsAtTheWholeBound) {
  const TrickleCase& c = GetParam();
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte every 200 ms: each comes well within the 1-second bound of a receive.
    for (size_t i = 0; i < c.bytes.size() && !stop.load(); ++i) {
      if (::send(lb->client.miGetHandle(), &c.bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = Clock::now();
  const bool done = c.read(lb->server);
  const double spent = secondsSince(start);
  stop = true;
  trickle.join();
  EXPECT_FALSE(done) << c.name << ": the trickle was read to its end";
  EXPECT_LT(spent, 1.6) << c.name;
}

Bytes headerBytes() {
  testsupport::MemorySocket out;
  CHeader h;
  h.mvSetOperation(Op_GetFile);
  h.mvSetVault("Vault");
  h.mvSendHeader(out, 1);
  return out.written;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrickledRead,
                         ::testing::Values(TrickleCase{"one read of 12 bytes",
                                                       [](CWinSocket& s) {
                                                         char buf[12];
                                                         return catchSocketError(
                                                                    [&] { s.mvRead(buf, sizeof buf, 1); }) == nullptr;
                                                       },
                                                       Bytes(12, 'x')},
                                           TrickleCase{"a request header",
                                                       [](CWinSocket& s) {
                                                         Connection request;
                                                         request.mvSetControlSocket(s.miGetHandle());
                                                         const bool got = request.mbReceiveHeader(1);
                                                         request.moGetControlSocket().mvSetHandle(INVALID_SOCKET);
                                                         return got;
                                                       },
                                                       headerBytes()}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) {
                           return info.index == 0 ? "Read" : "Header";
                         });

TEST(CWinSocket, HeaderTimeoutCarriesTheWholeChain) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  CHeader h;
  auto e = catchSocketError([&] { h.mvReceiveHeader(lb->server, 1); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_RECEIVE_TIMEOUT);
  EXPECT_EQ(e->mzGetFunction(), "CHeader::mvReceiveHeader<-CWinSocket::mvRead<-CWinSocket::miReceive");
}

TEST(CWinSocket, HeaderCrossesARealConnection) {
  auto lb = makeLoopback(AF_INET6);
  ASSERT_TRUE(lb);
  CHeader out;
  out.mvSetOperation(Op_GetFile);
  out.mvSetVault("Vault");
  out.mvSetFileName("a.txt");
  out.mvSendHeader(lb->client, 1);
  CHeader in;
  in.mvReceiveHeader(lb->server, 1);
  EXPECT_EQ(in.miGetOperation(), Op_GetFile);
  EXPECT_EQ(in.mzGetFileName(), "a.txt");
}

TEST(CWinSocket, GracefulCloseInTheMiddleOfARead) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  const char two[2] = {'x', 'y'};
  lb->client.miWrite(two, 2, 1);
  lb->client.mvClose();
  char buf[4];
  auto e = catchSocketError([&] { lb->server.mvRead(buf, 4, 1); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(e->miGetWsaError(), 0);
  EXPECT_EQ(e->mzGetErrorText(),
            "Could not read more data from 127.0.0.1. The socket was closed gracefully on the other end.");
  EXPECT_EQ(e->mzGetFunction(), "CWinSocket::mvRead");
  EXPECT_EQ(std::string(buf, 2), "xy");
}

// An awaited answer on an accepted socket that allows blocking receives: the receive
// waits in the kernel for the first second (SO_RCVTIMEO, read back from the kernel
// here), then the bounded wait takes over, so every bound stays what it was: an answer
// after the first wait is still read, a missing one fails at the read's time-out or at
// a nearer read deadline, and a shutdown from another thread ends the wait at once.
struct AwaitedCase {
  const char* name;
  int answerAfterMs;   // the peer's answer of 4 bytes comes then; -1: never
  int timeout;         // of the read, seconds
  int boundSeconds;    // a ReadBound around the read; -1: none
  bool shutDown;       // another thread shuts the socket down after 200 ms
  HRESULT failure;     // 0: the read succeeds
  double least, most;  // seconds the read takes
};

class AwaitedReceive : public ::testing::TestWithParam<AwaitedCase> {};

TEST_P(AwaitedReceive, KeepsTheBoundsOfARead) {
  const AwaitedCase& c = GetParam();
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  lb->server.mvAllowBlockingReceives();
  std::thread peer([&] {
    if (c.shutDown) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lb->server.mvShutdownFromOtherThread();
    } else if (c.answerAfterMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
      lb->client.miWrite("abcd", 4, 1);
    }
  });
  char buf[4] = {};
  const auto start = Clock::now();
  auto e = catchSocketError([&] {
    CWinSocket::ReadBound bound(lb->server, c.boundSeconds);
    lb->server.mbAwaitReadable(c.timeout);
    lb->server.mvRead(buf, 4, c.timeout);
  });
  const double spent = secondsSince(start);
  peer.join();
  if (c.failure == 0) {
    EXPECT_EQ(e, nullptr) << (e ? e->mzGetErrorText() : "");
    EXPECT_EQ(std::string(buf, 4), "abcd");
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mhGetCode(), c.failure) << e->mzGetErrorText();
  }
  EXPECT_GE(spent, c.least);
  EXPECT_LT(spent, c.most);
  if (c.boundSeconds < 0 && !c.shutDown) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(lb->server.miGetHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, CWinSocket::kFirstReceiveWaitMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwaitedReceive,
    ::testing::Values(AwaitedCase{"answer soon", 50, 5, -1, false, 0, 0.04, 0.9},
                      AwaitedCase{"answer after the first wait", 1500, 5, -1, false, 0, 1.45, 2.5},
                      AwaitedCase{"no answer", -1, 2, -1, false, E_ZLC_SOCKET_RECEIVE_TIMEOUT, 1.95, 2.9},
                      AwaitedCase{"no answer, a nearer deadline", -1, 60, 1, false, E_ZLC_SOCKET_RECEIVE_TIMEOUT, 0.95,
                                  1.9},
                      AwaitedCase{"no answer, a deadline past the first wait", -1, 60, 2, false,
                                  E_ZLC_SOCKET_RECEIVE_TIMEOUT, 1.95, 2.9},
                      AwaitedCase{"shut down from another thread", -1, 5, -1, true, E_ZLC_SOCKET_CLOSED, 0.15, 0.9}),
    [](const ::testing::TestParamInfo<AwaitedCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// An await whose read comes under a nearer deadline than the first wait (set after the
// await) does not block past it: the read fails at that deadline, as any read would.
TEST(CWinSocket, AnAwaitedReadKeepsADeadlineSetAfterTheAwait) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  lb->server.mvAllowBlockingReceives();
  ASSERT_TRUE(lb->server.mbAwaitReadable(5));
  char buf[4];
  const auto start = Clock::now();
  auto e = catchSocketError([&] {
    CWinSocket::ReadBound bound(lb->server, 0);
    lb->server.mvRead(buf, 4, 5);
  });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_RECEIVE_TIMEOUT);
  EXPECT_LT(secondsSince(start), 0.5);
}

TEST(CWinSocket, DataAvailable) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->server.mhIsDataAvailable(0), S_FALSE);
  const char one = 'z';
  lb->client.miWrite(&one, 1, 1);
  EXPECT_EQ(lb->server.mhIsDataAvailable(1), S_OK);
  char got = 0;
  lb->server.mvRead(&got, 1, 1);  // the peek left the byte in place
  EXPECT_EQ(got, 'z');
  lb->client.mvClose();
  EXPECT_EQ(lb->server.mhIsDataAvailable(1), E_ZLC_SOCKET_CLOSED);
}

TEST(CWinSocket, SendToAResetPeerRaisesNoSignal) {
  struct sigaction old {
  }, dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end the test program
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  resetClose(lb->client);
  std::vector<char> chunk(64 * 1024, 'q');
  auto write = [&] {
    return catchSocketError([&] { lb->server.miWrite(chunk.data(), static_cast<int>(chunk.size()), 1); });
  };
  std::unique_ptr<CWinSocketException> first;
  for (int i = 0; i < 100 && !first; ++i) {
    first = write();
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first failure reports the reset; the next send on the broken connection is
  // the one that gets EPIPE (and, without MSG_NOSIGNAL, SIGPIPE).
  auto second = write();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (const auto* e : {first.get(), second.get()}) {
    EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CANT_SEND);
    EXPECT_EQ(e->miGetWsaError(), 10054);
    EXPECT_EQ(e->mzGetText().rfind("Could not send data to ", 0), 0u) << e->mzGetText();
    EXPECT_EQ(e->mzGetFunction(), "CWinSocket::miWrite<-CWinSocket::miSend");
  }
}

namespace {
// Sends to a peer that never reads until the send fails; a watchdog drains the peer
// after 10 s so that a send without a time-out cannot hang the test.
std::unique_ptr<CWinSocketException> sendUntilStuck(CWinSocket& sender, CWinSocket& peer, double& spent) {
  std::vector<char> big(64 * 1024 * 1024, 'b');
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still sending after 10 s: drain the peer so that the send completes and the test
    // fails on the missing time-out instead of hanging.
    std::vector<char> sink(1 << 20);
    while (!done) {
      if (::recv(peer.miGetHandle(), sink.data(), sink.size(), MSG_DONTWAIT) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  auto e = catchSocketError([&] { sender.miWrite(big.data(), static_cast<int>(big.size()), 1); });
  spent = secondsSince(start);
  done = true;
  watchdog.join();
  return e;
}
}  // namespace

TEST(CWinSocket, SendTimeoutOnANonBlockingSocket) {
  auto lb = makeLoopback(AF_INET, /*blockingClient=*/false);
  ASSERT_TRUE(lb);
  double spent = 0;
  auto e = sendUntilStuck(lb->client, lb->server, spent);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_SEND_TIMEOUT);
  EXPECT_EQ(e->miGetWsaError(), 10060);
  EXPECT_EQ(e->mzGetText(), "Timeout occurred while sending data to 127.0.0.1.");
  EXPECT_EQ(e->mzGetFunction(), "CWinSocket::miWrite<-CWinSocket::miSend");
  EXPECT_LT(spent, 4.0);
}

TEST(CWinSocket, SendTimeoutOnABlockingAcceptedSocket) {
  // Accepted sockets block; the time-out still bounds a send to a peer that stopped
  // reading.
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  double spent = 0;
  auto e = sendUntilStuck(lb->server, lb->client, spent);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_SEND_TIMEOUT) << e->mzGetErrorText();
  EXPECT_LT(spent, 4.0);
}

TEST(CWinSocket, SendTimeoutWithSendSelect) {
  CWinSocket::Settings s;
  s.enableSendSelect = true;
  CWinSocket::gvOverrideSettings(s);
  auto lb = makeLoopback(AF_INET, false);
  ASSERT_TRUE(lb);
  double spent = 0;
  auto e = sendUntilStuck(lb->client, lb->server, spent);
  CWinSocket::gvOverrideSettings(CWinSocket::Settings{});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_SEND_TIMEOUT) << e->mzGetErrorText();
  EXPECT_LT(spent, 4.0);
}

TEST(CWinSocket, AcceptEndsWhenTheListenerIsClosed) {
  CWinSocket listener;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  listener.mvCreate(entry[0]);
  listener.mvBind(entry[0]);
  listener.mvListen();
  std::atomic<int> result{-1};
  std::thread acceptor([&] {
    SOCKET s = INVALID_SOCKET;
    bool ok = listener.mbAccept(s);
    if (ok) ::close(s);
    result = ok ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  listener.mvClose();
  acceptor.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_FALSE(listener.mbIsOpen());
}

// A listener's send time-out and no delay are in every socket it accepts, as the system
// reports them on the accepted socket (getsockopt): the server sets them once per
// listener and its conversations take them as in force. Both families; a listener
// without them gives neither.
TEST(CWinSocket, AcceptedSocketsTakeTheListenersOptions) {
  const struct {
    const char* address;
    int seconds;
    bool set;
  } cases[] = {{"127.0.0.1", 7, true}, {"::1", 9, true}, {"127.0.0.1", 0, false}};
  for (const auto& c : cases) {
    CWinSocket listener;
    AddrInfoList entry = numericEntry(c.address, 0);
    if (entry.mbIsEmpty()) continue;
    try {
      listener.mvCreate(entry[0], true);
      listener.mvBind(entry[0]);
    } catch (const CWinSocketException&) {
      // no IPv6 loopback here
      continue;
    }
    listener.mvListen();
    if (c.set) {
      ASSERT_TRUE(listener.mbSetAcceptedOptions(c.seconds, true)) << c.address;
    }
    AddrInfoList target = numericEntry(c.address, testsupport::boundPort(listener));
    CWinSocket client;
    client.mvCreate(target[0], true);
    client.mvConnect(target[0]);
    SOCKET accepted = INVALID_SOCKET;
    ASSERT_TRUE(listener.mbAccept(accepted)) << c.address;
    timeval tv{};
    socklen_t size = sizeof tv;
    ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &tv, &size), 0);
    int noDelay = -1;
    size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(tv.tv_sec, c.set ? c.seconds : 0) << c.address;
    EXPECT_EQ(noDelay != 0, c.set) << c.address;
    ::close(accepted);
  }
}

// A listener that accepts once the first bytes came: a connected client that has sent
// nothing is not offered to accept (the listener stays unreadable); once it sends, the
// accepted socket holds its bytes already, in their order; a client that never sends is
// offered all the same after the bound (a few seconds at most, the system's SYN-ACK
// retransmission). Without the option the silent connection is offered at once.
TEST(CWinSocket, AListenerThatAcceptsOnceDataCameHandsOverTheConnectionWithItsBytes) {
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "accepts once data came" : "accepts at once");
    CWinSocket listener;
    AddrInfoList entry = numericEntry("127.0.0.1", 0);
    listener.mvCreate(entry[0], true);
    listener.mvBind(entry[0]);
    listener.mvListen();
    if (deferred) {
      ASSERT_TRUE(listener.mbAcceptOnceDataCame(1));
    }
    AddrInfoList target = numericEntry("127.0.0.1", testsupport::boundPort(listener));
    CWinSocket talker, silent;
    talker.mvCreate(target[0], true);
    talker.mvConnect(target[0]);
    pollfd p{listener.miGetHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300) > 0, !deferred);
    if (!deferred) {
      SOCKET first = INVALID_SOCKET;
      ASSERT_TRUE(listener.mbAccept(first));
      ::close(first);
    }
    const uint8_t header[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(talker.miWrite(header, sizeof header, 10), static_cast<int>(sizeof header));
    if (deferred) {
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      SOCKET accepted = INVALID_SOCKET;
      ASSERT_TRUE(listener.mbAccept(accepted));
      uint8_t got[16] = {};
      // Everything the client sent is there when the accept returns: no wait for it.
      EXPECT_EQ(::recv(accepted, got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(sizeof header));
      EXPECT_EQ(std::memcmp(got, header, sizeof header), 0);
      ::close(accepted);
      // A client that says nothing is still accepted, after the bound.
      silent.mvCreate(target[0], true);
      silent.mvConnect(target[0]);
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      SOCKET quiet = INVALID_SOCKET;
      ASSERT_TRUE(listener.mbAccept(quiet));
      EXPECT_EQ(::recv(quiet, got, sizeof got, MSG_DONTWAIT), -1);
      ::close(quiet);
    }
    talker.mvCloseQuiet();
    silent.mvCloseQuiet();
    listener.mvCloseQuiet();
  }
}

TEST(CWinSocket, AcceptWaitsOutAFullDescriptorTable) {
  CWinSocket listener;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  listener.mvCreate(entry[0]);
  listener.mvBind(entry[0]);
  listener.mvListen();
  AddrInfoList target = numericEntry("127.0.0.1", testsupport::boundPort(listener));
  CWinSocket client;
  client.mvCreate(target[0], true);
  client.mvConnect(target[0]);  // completes in the backlog

  // No descriptor is free below the limit: accept fails with EMFILE.
  int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);

  // The accepting thread starts, and waits, before the descriptors run out: under
  // UndefinedBehaviorSanitizer the first check of an object's dynamic type needs a pipe,
  // so whatever type the thread meets while the table is full must have been met before
  // (the start of the thread itself here, the listener in its set-up above).
  std::atomic<int> result{-1};
  std::atomic<bool> started{false}, go{false};
  std::unique_ptr<CWinSocketException> failure;
  SOCKET accepted = INVALID_SOCKET;
  std::thread acceptor([&] {
    started = true;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    failure = catchSocketError([&] { result = listener.mbAccept(accepted) ? 1 : 0; });
    if (failure) result = 2;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
    const int err = errno;
    listener.mvClose();  // the thread's accept ends at once
    go = true;
    acceptor.join();
    FAIL() << "setrlimit: " << std::strerror(err);
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int during = result;
  ::setrlimit(RLIMIT_NOFILE, &old);
  acceptor.join();

  EXPECT_EQ(during, -1) << "the accept loop must keep waiting while descriptors are short";
  EXPECT_EQ(result, 1) << (failure ? failure->mzGetErrorText() : "");
  if (accepted != INVALID_SOCKET) ::close(accepted);
  client.mvClose();
  listener.mvClose();
}

struct ConnectCase {
  bool blocking;
};

class ConnectRefused : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectRefused, FailsAndIsLogged) {
  // A port that nobody listens on: bound and released again.
  int port;
  {
    CWinSocket probe;
    AddrInfoList entry = numericEntry("127.0.0.1", 0);
    probe.mvCreate(entry[0], true);
    probe.mvBind(entry[0]);
    port = testsupport::boundPort(probe);
    probe.mvClose();
  }
  std::vector<std::string> logged;
  CWinSocket::gvSetFailureLog([&](const CWinSocketException& e) { logged.push_back(e.mzGetErrorText()); });
  AddrInfoList target = numericEntry("127.0.0.1", port);
  CWinSocket client;
  client.mvCreate(target[0], GetParam().blocking);
  const auto start = Clock::now();
  auto e = catchSocketError([&] { client.mvConnect(target[0], true); });
  CWinSocket::gvSetFailureLog(nullptr);
  client.mvCloseQuiet();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CANT_CONNECT);
  EXPECT_EQ(e->mzGetErrorText(), "Could not connect to 127.0.0.1. (ECONNREFUSED: Connection refused)");
  EXPECT_EQ(e->mzGetFunction(), "CWinSocket::mvConnect");
  EXPECT_EQ(logged, std::vector<std::string>{e->mzGetErrorText()});
  EXPECT_LT(secondsSince(start), 2.0) << "a refused connect must not wait for the 60 s limit";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectRefused, ::testing::Values(ConnectCase{true}, ConnectCase{false}));

TEST(CWinSocket, SecondListenerOnAPortInUseIsRefused) {
  CWinSocket first, second;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  first.mvCreate(entry[0]);
  first.mvBind(entry[0]);
  first.mvListen();
  AddrInfoList same = numericEntry("127.0.0.1", testsupport::boundPort(first));
  second.mvCreate(same[0]);
  auto e = catchSocketError([&] { second.mvBind(same[0]); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CANT_BIND);
  EXPECT_EQ(e->mzGetErrorText(), "Could not bind to 127.0.0.1:" + std::to_string(testsupport::boundPort(first)) +
                                     ". (EADDRINUSE: Address already in use)");
  EXPECT_EQ(e->mzGetFunction(), "CWinSocket::mvBind");
  second.mvClose();
  first.mvClose();
}

TEST(CWinSocket, CloseAndAddressFailures) {
  CWinSocket s;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  s.mvCreate(entry[0]);

  auto peer = catchSocketError([&] {
    sockaddr_storage a{};
    s.mvGetPeerAddr(a);
  });
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->mhGetCode(), E_ZLC_SOCKET_CANT_GET_PEERNAME);
  EXPECT_EQ(peer->mzGetText(), "Could not get peer name.");

  s.mvClose();
  EXPECT_EQ(s.miGetHandle(), INVALID_SOCKET);
  auto again = catchSocketError([&] { s.mvClose(); });
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->mhGetCode(), E_ZLC_SOCKET_CANT_CLOSE);
  EXPECT_EQ(again->mzGetFunction(), "CWinSocket::mvClose");
  EXPECT_EQ(catchSocketError([&] { s.mvCloseQuiet(); }), nullptr);

  auto name = catchSocketError([&] {
    sockaddr_storage a{};
    s.mvGetSockAddr(a);
  });
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->mhGetCode(), E_ZLC_SOCKET_CANT_GET_SOCKET_NAME);
}

struct TransferCase {
  CWinSocket::TransferDirection direction;
  int error;
  HRESULT code;
  const char* text;
};

class TransferErrors : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferErrors, Table) {
  const TransferCase& c = GetParam();
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  auto e = catchSocketError([&] { lb->server.mvThrowTransferError(c.direction, c.error, "R"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mhGetCode(), c.code);
  EXPECT_EQ(e->mzGetText(), c.text);
  EXPECT_EQ(e->miGetWsaError(), c.error);
  EXPECT_EQ(e->mzGetFunction(), "R");
}

using Dir = CWinSocket::TransferDirection;
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferErrors,
    ::testing::Values(
        TransferCase{Dir::Send, 10060, E_ZLC_SOCKET_SEND_TIMEOUT, "Timeout occurred while sending data to 127.0.0.1."},
        TransferCase{Dir::Send, 10054, E_ZLC_SOCKET_CANT_SEND, "Could not send data to 127.0.0.1."},
        TransferCase{Dir::Receive, 10060, E_ZLC_SOCKET_RECEIVE_TIMEOUT,
                     "Timeout occurred while receiving data from 127.0.0.1."},
        TransferCase{Dir::Receive, 10035, E_ZLC_SOCKET_CANT_RECEIVE, "Could not receive data from 127.0.0.1."},
        TransferCase{Dir::Other, 10060, E_ZLC_UNKNOWN_ERROR, "Transfer error occurred."}));

TEST(CWinSocket, TransferErrorOfAnUnconnectedSocketSaysUnknownHost) {
  CWinSocket s;
  auto e = catchSocketError([&] { s.mvThrowTransferError(Dir::Receive, 10054, "R"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mzGetText(), "Could not receive data from <unknown host>.");
}

TEST(CWinSocket, AddressTexts) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(CWinSocket::mzAddressText(reinterpret_cast<sockaddr*>(&v4)), "192.0.2.1");
  EXPECT_EQ(CWinSocket::mzAddressText(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::1");
  EXPECT_EQ(CWinSocket::mzAddressText(reinterpret_cast<sockaddr*>(&un)), "<unknown host>");
  EXPECT_EQ(CWinSocket::mzAddressText(static_cast<const sockaddr*>(nullptr)), "<unknown host>");
}

TEST(CWinSocket, NoDelayCanBeSet) {
  auto lb = makeLoopback();
  ASSERT_TRUE(lb);
  ASSERT_TRUE(lb->server.mbSetNoDelay(true));
  int on = 0;
  socklen_t len = sizeof on;
  ::getsockopt(lb->server.miGetHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0);
}

namespace {

// The system call the thread `tid` of this process is stopped in
// (/proc/self/task/<tid>/syscall), -1 when it cannot be read.
long callOf(pid_t tid) {
  FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
  if (!f) return -1;
  long call = -1;
  if (std::fscanf(f, "%ld", &call) != 1) call = -1;
  std::fclose(f);
  return call;
}

// True once the thread sleeps in accept or in an epoll wait.
bool waitsForAConnection(pid_t tid) {
  const long call = callOf(tid);
  return call == SYS_accept4 || call == SYS_accept || call == SYS_epoll_wait || call == SYS_epoll_pwait;
}

// True while the thread waits in a poll (the wake's holder waiting on the listener).
bool pollsForAConnection(pid_t tid) {
  const long call = callOf(tid);
  return call == SYS_poll || call == SYS_ppoll;
}

// Threads that wait in mbAccept on one listener, each started once the one before
// waits; each records the order in which it took a connection.
struct Accepters {
  explicit Accepters(CWinSocket& listener) : listener(listener) {}
  ~Accepters() {
    // Every wait ends at the close.
    listener.mvCloseQuiet();
    for (std::thread& t : threads) t.join();
  }
  // Starts waiter number `index` and returns once it waits.
  void startOne(int index) {
    std::atomic<pid_t> tid{0};
    threads.emplace_back([this, index, &tid] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      SOCKET s = INVALID_SOCKET;
      sockaddr_storage peer{};
      bool holds = false;
      const bool ok = listener.mbAccept(s, peer, holds);
      if (holds) listener.mvPassWakeOn();
      std::lock_guard<std::mutex> hold(lock);
      (ok ? took : ended).push_back(index);
      if (ok) ::close(s);
      changed.notify_all();
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((tid.load() == 0 || !waitsForAConnection(tid.load())) && Clock::now() < deadline) std::this_thread::yield();
  }
  // Waits until `count` connections were taken (or the time passed).
  std::vector<int> takenWithin(size_t count, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, time, [&] { return took.size() >= count; });
    return took;
  }
  std::vector<int> taken(size_t count) { return takenWithin(count, std::chrono::seconds(10)); }
  CWinSocket& listener;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> took, ended;
};

}  // namespace

// Threads waiting in accept on a listener whose waits are last come, first served: the
// connection goes to the thread that began waiting last (blocked in accept itself,
// the system would wake the first), one wake per connection, so that two connections
// that come at once are both taken; the close ends every wait.
TEST(CWinSocket, TheThreadThatWaitedLastTakesTheNextConnection) {
  CWinSocket listener;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  listener.mvCreate(entry[0], true);
  listener.mvBind(entry[0]);
  listener.mvListen();
  ASSERT_TRUE(listener.mbAcceptLastWaiterFirst());
  AddrInfoList target = numericEntry("127.0.0.1", testsupport::boundPort(listener));
  {
    Accepters accepters(listener);
    for (int i = 0; i < 4; ++i) accepters.startOne(i);
    // One at a time: each goes to the waiter that came last of those left.
    CWinSocket first, second;
    first.mvCreate(target[0], true);
    first.mvConnect(target[0]);
    EXPECT_EQ(accepters.taken(1), std::vector<int>{3});
    second.mvCreate(target[0], true);
    second.mvConnect(target[0]);
    EXPECT_EQ(accepters.taken(2), (std::vector<int>{3, 2}));
    // Two at once: both are taken (each wake is passed on), by two of the waiters left.
    CWinSocket third, fourth;
    third.mvCreate(target[0], true);
    third.mvConnect(target[0]);
    fourth.mvCreate(target[0], true);
    fourth.mvConnect(target[0]);
    EXPECT_EQ(accepters.taken(4).size(), 4u);
    listener.mvClose();
  }
}

// A thread that holds the listener's wake after its accept (a conversation that looks
// for its own data socket): no other waiter wakes for the connection that comes
// meanwhile, the holder takes it without waiting, and once the wake is passed on the
// next connection goes to a waiter again.
TEST(CWinSocket, AHeldWakeLeavesTheNextConnectionToItsHolder) {
  CWinSocket listener;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  listener.mvCreate(entry[0], true);
  listener.mvBind(entry[0]);
  listener.mvListen();
  ASSERT_TRUE(listener.mbAcceptLastWaiterFirst());
  AddrInfoList target = numericEntry("127.0.0.1", testsupport::boundPort(listener));
  Accepters other(listener);
  other.startOne(0);
  // The holder waits last: it takes the first connection and holds the wake.
  std::atomic<pid_t> holderTid{0};
  std::atomic<bool> holding{false}, release{false};
  std::atomic<int> ownTaken{-1};
  std::thread holder([&] {
    holderTid = static_cast<pid_t>(::syscall(SYS_gettid));
    SOCKET s = INVALID_SOCKET;
    sockaddr_storage peer{};
    bool holds = false;
    if (!listener.mbAccept(s, peer, holds)) return;
    ::close(s);
    holding = holds;
    while (!release.load()) std::this_thread::yield();
    SOCKET own = INVALID_SOCKET;
    ownTaken = listener.mbTakeWaitingConnection(own, peer) ? 1 : 0;
    if (own != INVALID_SOCKET) ::close(own);
    listener.mvPassWakeOn();
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((holderTid.load() == 0 || !waitsForAConnection(holderTid.load())) && Clock::now() < deadline)
    std::this_thread::yield();
  CWinSocket first, second, third;
  first.mvCreate(target[0], true);
  first.mvConnect(target[0]);
  while (!holding.load() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(holding.load());
  second.mvCreate(target[0], true);
  second.mvConnect(target[0]);
  // The connection is in the listener's queue, and the other waiter is not woken for
  // it (given a while to take it, it has not).
  pollfd p{listener.miGetHandle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(other.takenWithin(1, std::chrono::milliseconds(100)).empty());
  release = true;
  holder.join();
  EXPECT_EQ(ownTaken.load(), 1);
  third.mvCreate(target[0], true);
  third.mvConnect(target[0]);
  EXPECT_EQ(other.taken(1), std::vector<int>{0});
  listener.mvClose();
}

// The holder of the listener's wake that waits a moment for the next connection (a
// request whose data socket comes right behind its header): it waits on the listener
// itself, takes the connection that comes meanwhile, and no other waiter wakes for it;
// with nothing coming it gives up once its moment has passed.
TEST(CWinSocket, AHeldWakeWaitsForTheNextConnectionAlone) {
  CWinSocket listener;
  AddrInfoList entry = numericEntry("127.0.0.1", 0);
  listener.mvCreate(entry[0], true);
  listener.mvBind(entry[0]);
  listener.mvListen();
  ASSERT_TRUE(listener.mbAcceptLastWaiterFirst());
  AddrInfoList target = numericEntry("127.0.0.1", testsupport::boundPort(listener));
  Accepters other(listener);
  other.startOne(0);
  std::atomic<pid_t> holderTid{0};
  std::atomic<bool> waiting{false};
  std::atomic<int> ownTaken{-1}, lateTaken{-1};
  std::thread holder([&] {
    holderTid = static_cast<pid_t>(::syscall(SYS_gettid));
    SOCKET s = INVALID_SOCKET;
    sockaddr_storage peer{};
    bool holds = false;
    if (!listener.mbAccept(s, peer, holds) || !holds) return;
    ::close(s);
    waiting = true;
    SOCKET own = INVALID_SOCKET;
    ownTaken = listener.mbTakeWaitingConnection(own, peer, 10000) ? 1 : 0;
    if (own != INVALID_SOCKET) ::close(own);
    // Nothing comes: the wait ends with its moment.
    own = INVALID_SOCKET;
    lateTaken = listener.mbTakeWaitingConnection(own, peer, 20) ? 1 : 0;
    if (own != INVALID_SOCKET) ::close(own);
    listener.mvPassWakeOn();
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((holderTid.load() == 0 || !waitsForAConnection(holderTid.load())) && Clock::now() < deadline)
    std::this_thread::yield();
  CWinSocket first, second, third;
  first.mvCreate(target[0], true);
  first.mvConnect(target[0]);
  // The holder took the first and now waits in its poll of the listener.
  while ((!waiting.load() || !pollsForAConnection(holderTid.load())) && Clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(pollsForAConnection(holderTid.load()));
  second.mvCreate(target[0], true);
  second.mvConnect(target[0]);
  holder.join();
  EXPECT_EQ(ownTaken.load(), 1);
  EXPECT_EQ(lateTaken.load(), 0);
  EXPECT_TRUE(other.takenWithin(1, std::chrono::milliseconds(100)).empty());
  third.mvCreate(target[0], true);
  third.mvConnect(target[0]);
  EXPECT_EQ(other.taken(1), std::vector<int>{0});
  listener.mvClose();
}
