// Each side of the key exchange sets its key context up once per thread: the server's
// private-key context, and a client's public-key context for a server it asks again and
// again (a replication worker's kept conversation). The test program puts its own
// EVP_PKEY_CTX_new in front of OpenSSL's and counts the contexts made on one side's
// thread while exchanges run one after another on it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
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

// Exchanges one after another, the side counted on one thread throughout, the other
// side on a thread of each exchange's own; the contexts made on the counted thread.
int contextsOfExchanges(bool countServer, int exchanges) {
  gContexts = 0;
  std::thread counted([&] {
    gCounted = std::this_thread::get_id();
    for (int i = 0; i < exchanges; ++i) {
      testsupport::SocketPair pair;
      CryptSocket server(false), client(false, 256);
      server.mvSetHandle(pair.fds[0]);
      client.mvSetHandle(pair.fds[1]);
      auto serve = [&] { EXPECT_EQ(testsupport::catchSocketError([&] { server.mvInitServer(); }), nullptr); };
      auto ask = [&] { EXPECT_EQ(testsupport::catchSocketError([&] { client.mvInitClient(); }), nullptr); };
      std::thread other(countServer ? std::function<void()>(ask) : std::function<void()>(serve));
      countServer ? serve() : ask();
      other.join();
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
  counted.join();
  return gContexts.load();
}

TEST(KeyContexts, AThreadsExchangesShareOneKeyContext) {
  constexpr int kExchanges = 4;
  for (const bool server : {true, false}) {
    SCOPED_TRACE(server ? "the server's private key" : "a client's peer key");
    EXPECT_LE(contextsOfExchanges(server, kExchanges), 1)
        << "contexts set up on the " << (server ? "server's" : "client's") << " thread for " << kExchanges
        << " exchanges";
  }
}

}  // namespace
