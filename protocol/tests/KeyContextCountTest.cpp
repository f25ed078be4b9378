// The server's side of the key exchange sets its private-key context up once per thread:
// the test program puts its own EVP_PKEY_CTX_new in front of OpenSSL's and counts the
// contexts made on the server's thread while exchanges run one after another on it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "CryptSocket.h"
#include "TestSupport.h"

namespace {
std::atomic<std::thread::id> gCounted{};
std::atomic<int> gContexts{0};
}  // namespace

extern "C" EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* key, ENGINE* engine) {
  static const auto real =
      reinterpret_cast<EVP_PKEY_CTX* (*)(EVP_PKEY*, ENGINE*)>(::dlsym(RTLD_NEXT, "EVP_PKEY_CTX_new"));
  if (std::this_thread::get_id() == gCounted.load()) ++gContexts;
  return real(key, engine);
}

namespace {

TEST(KeyContexts, AThreadsExchangesShareOnePrivateKeyContext) {
  constexpr int kExchanges = 4;
  std::thread serverThread([] {
    gCounted = std::this_thread::get_id();
    for (int i = 0; i < kExchanges; ++i) {
      testsupport::SocketPair pair;
      CryptSocket server(false), client(false, 256);
      server.mvSetHandle(pair.fds[0]);
      client.mvSetHandle(pair.fds[1]);
      std::thread clientThread(
          [&] { EXPECT_EQ(testsupport::catchSocketError([&] { client.mvInitClient(); }), nullptr); });
      EXPECT_EQ(testsupport::catchSocketError([&] { server.mvInitServer(); }), nullptr);
      clientThread.join();
      // The session keys agree: a message passes.
      const uint8_t message[3] = {1, 2, 3};
      uint8_t got[3] = {};
      std::thread reader([&] { client.mvRead(got, 3, 10); });
      server.miWrite(message, 3, 10);
      reader.join();
      EXPECT_EQ(got[2], 3);
      server.mvSetHandle(INVALID_SOCKET);
      client.mvSetHandle(INVALID_SOCKET);
    }
    gCounted = std::thread::id();
  });
  serverThread.join();
  EXPECT_LE(gContexts.load(), 1) << "contexts set up on the server's thread for " << kExchanges << " exchanges";
}

}  // namespace
