#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ResultCodes.h"
#include "platform/testing/TempStateRoot.h"

// ---- allocation watch: every heap allocation of the test program passes here ----
//
// Without AddressSanitizer, malloc and realloc are replaced (operator new and the C
// library's own allocations end in malloc). Under AddressSanitizer that replacement
// would run before the sanitizer's allocator is ready, so the sanitizer's allocation
// hook does the counting instead; it sees malloc, realloc, calloc and new alike.

#if defined(__SANITIZE_ADDRESS__)
#define CV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_TEST_ASAN 1
#endif
#endif

#ifdef CV_TEST_ASAN
// From the sanitizer runtime (clang's <sanitizer/allocator_interface.h>, which GCC does
// not ship): the hooks run after every allocation and before every release.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {
std::atomic<size_t> gLargest{0};
void note(size_t n) {
  size_t seen = gLargest.load(std::memory_order_relaxed);
  while (n > seen && !gLargest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

#ifdef CV_TEST_ASAN
namespace {
void onAllocate(const volatile void*, size_t n) { note(n); }
void onFree(const volatile void*) {}
// Installed before main, so that no test runs unwatched.
[[maybe_unused]] const int gHooks = __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree);
}  // namespace
#else
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
extern "C" void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
#endif

namespace testsupport {

void resetLargestAllocation() { gLargest.store(0); }
size_t largestAllocation() { return gLargest.load(); }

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
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProtocolEnvironment);
}  // namespace

std::unique_ptr<CWinSocketException> catchSocketError(const std::function<void()>& f) {
  try {
    f();
  } catch (CWinSocketException* e) {
    return std::unique_ptr<CWinSocketException>(e);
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
  AddrInfoList any = numericEntry(address, 0);
  if (any.mbIsEmpty()) return nullptr;
  lb->listener.mvCreate(any[0]);
  lb->listener.mvBind(any[0]);
  lb->listener.mvListen();
  lb->port = boundPort(lb->listener);
  AddrInfoList target = numericEntry(address, lb->port);
  lb->client.mvCreate(target[0], blockingClient);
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
  if (static_cast<size_t>(n) > input_.size() - at_) {
    at_ = input_.size();
    throw new CWinSocketException(E_ZLC_SOCKET_CLOSED, "Could not read more data from socket.", "CWinSocket::mvRead", 0);
  }
  if (n) std::memcpy(buffer, input_.data() + at_, static_cast<size_t>(n));
  at_ += static_cast<size_t>(n);
}

}  // namespace testsupport
