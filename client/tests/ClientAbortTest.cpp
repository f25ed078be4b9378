// FileClient::mvAbortConnection: a peer that accepts a download and then says nothing
// (a stalled server) holds the client's request only until another thread aborts it,
// not until the client's time-out; an aborted client refuses its next request at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CWinSocket.h"
#include "FileClient.h"
#include "TestSupport.h"
#include "platform/Sync.h"

namespace {

// The peer: accepts one connection, says it was accepted, and reads what comes until
// the client's side ends (an abort shuts it down: the read sees the end).
struct SilentPeer {
  CWinSocket listener;
  int port = 0;
  plat::Event accepted{true};
  std::thread thread;

  SilentPeer() {
    AddrInfoList any = testsupport::numericEntry("127.0.0.1", 0);
    listener.mvCreate(any[0]);
    listener.mvBind(any[0]);
    listener.mvListen();
    port = testsupport::boundPort(listener);
    thread = std::thread([this] {
      SOCKET s = INVALID_SOCKET;
      if (!listener.mbAccept(s)) return;
      CWinSocket control(s);
      accepted.set();
      try {
        uint8_t byte = 0;
        while (control.miReceive(&byte, 1, 120) > 0) {
        }
      } catch (const CWinSocketException&) {
      }
      control.mvCloseQuiet();
    });
  }
  ~SilentPeer() {
    listener.mvCloseQuiet();
    thread.join();
  }
};

TEST(AbortClientConversation, AStalledDownloadEndsAtTheAbort) {
  SilentPeer peer;
  cvclient::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = peer.port;
  o.timeoutSeconds = 120;  // far beyond the test's bound: only the abort ends the wait
  cvclient::FileClient client(o);
  std::thread aborter([&] {
    if (plat::waitForAny({&peer.accepted}, 30000) == WAIT_OBJECT_0) client.mvAbortConnection();
  });
  cvclient::FileRequest r;
  r.vault = "T";
  r.fileId = 7;
  const auto start = std::chrono::steady_clock::now();
  const HRESULT result = client.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; });
  const auto took = std::chrono::steady_clock::now() - start;
  aborter.join();
  EXPECT_LT(result, 0);
  EXPECT_LT(took, std::chrono::seconds(30));
  // Aborted for good: the next request fails without a wait.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_LT(client.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}

}  // namespace
