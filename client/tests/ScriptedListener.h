// The server's half of a conversation in the client tests: a listener of its own on the
// loopback address, and one accepted connection on which a script plays the server
// while the client runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "CWinSocket.h"
#include "FileClient.h"
#include "TestSupport.h"

namespace testsupport {

class ScriptedListener {
 public:
  explicit ScriptedListener(bool oldScheme = false) : oldScheme_(oldScheme) {
    AddrInfoList any = numericEntry("127.0.0.1", 0);
    listener_.mvCreate(any[0]);
    listener_.mvBind(any[0]);
    listener_.mvListen();
    port = boundPort(listener_);
  }

  cvclient::ClientOptions options() const {
    cvclient::ClientOptions o;
    o.port = port;
    o.useOldCrypt = oldScheme_;
    o.timeoutSeconds = 10;
    return o;
  }

  // Runs `script` on the accepted socket while `client` runs here; the socket is closed
  // after the script.
  void runOnAccepted(const std::function<void(CWinSocket& control)>& script, const std::function<void()>& client) {
    auto out = runBoth(
        [&] {
          SOCKET s = INVALID_SOCKET;
          ASSERT_TRUE(listener_.mbAccept(s));
          CWinSocket control(s);
          script(control);
          control.mvCloseQuiet();
        },
        client);
    EXPECT_EQ(out.server, nullptr) << (out.server ? out.server->mzGetErrorText() : "");
    EXPECT_EQ(out.client, nullptr);
  }

  // A client that ends before it connects: the waiting accept gives up (and fails).
  void mvStopAccepting() { listener_.mvCloseQuiet(); }

  int port = 0;

 protected:
  bool oldScheme_;

 private:
  CWinSocket listener_;
};

}  // namespace testsupport
