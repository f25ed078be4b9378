/*
 * Turns a host name into dotted IPv4 text within the caller's time limit. Literal addresses are
 * settled at once, without the resolver; other names go to getaddrinfo on a detached thread, since
 * that call takes no deadline. The thread publishes its outcome in the shared Lookup under the
 * mutex, and the waiting caller translates failures to Winsock codes.
 */
#include "HostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Boundary.h"
#include "platform/Types.h"

namespace {

// One lookup, shared by the caller and the thread that runs it: a caller that stops
// waiting leaves the thread to finish and free it.
struct Lookup {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  int gaiResult = 0;
  std::string address;
};

void runLookup(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  std::string text;
  if (rc == 0) {
    // Stays in place when the list holds no IPv4 entry, so the caller gets WSANO_DATA; otherwise
    // the first IPv4 entry alone decides.
    rc = EAI_NODATA;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      char host[NI_MAXHOST];
      rc = ::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
      if (rc == 0) text = host;
      break;
    }
    ::freeaddrinfo(list);
  }
  std::lock_guard<std::mutex> g(lookup->lock);
  lookup->gaiResult = rc;
  lookup->address = text;
  lookup->finished = true;
  lookup->done.notify_all();
}

}  // namespace

int gnResolveErrorOfGai(int gaiResult) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSANO_DATA;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    default:
      return WSANO_RECOVERY;
  }
}

bool gbResolveHostAddress(const char* hostName, std::string* result, int* error, unsigned timeoutMs) {
  // This refusal leaves `error` unwritten, unlike the failures below.
  if (!hostName || !result) return false;
  if (error) *error = 0;

  in_addr v4{};
  if (::inet_aton(hostName, &v4) != 0) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) {
      *result = text;
      return true;
    }
    if (error) *error = WSANO_RECOVERY;
    return false;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hostName, &v6) == 1) {
    if (error) *error = WSANO_DATA;  // an address, but not an IPv4 one
    return false;
  }

  // The thread gets its own copy of the name, as it may outlive the caller's buffer.
  auto lookup = std::make_shared<Lookup>();
  // A lookup that throws never finishes: the caller's wait ends as a time-out.
  std::thread([lookup, name = std::string(hostName)] {
    plat::atBoundary("address lookup of " + name, [&] { runLookup(lookup, name); });
  }).detach();
  std::unique_lock<std::mutex> g(lookup->lock);
  // The predicate covers spurious wake-ups and a lookup that finished before the wait began. On a
  // time-out `result` keeps its old text.
  if (!lookup->done.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return lookup->finished; })) {
    if (error) *error = WSAETIMEDOUT;
    return false;
  }
  if (lookup->gaiResult != 0) {
    if (error) *error = gnResolveErrorOfGai(lookup->gaiResult);
    return false;
  }
  *result = lookup->address;
  return true;
}
