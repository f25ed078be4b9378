// The test program's own poll and send, in front of the C library's: each counts the
// calls on the watched descriptor, then passes the call on unchanged.
#include "SocketCallWatch.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

namespace {
// -1 means no watch. The state is atomic because calls from any thread of the program are counted.
std::atomic<int> gWatched{-1};
std::atomic<int> gPolls{0};
std::atomic<int> gSends{0};
std::atomic<int> gReceives{0};

template <class Fn>
Fn next(const char* name) {
  // RTLD_NEXT finds the definition after this one in the search order; a plain call by name would
  // come back here and recurse without end.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  const int watched = gWatched.load();
  // Without a watch the loop is skipped: poll allows negative descriptors as ignored entries, and
  // those would match -1.
  for (nfds_t i = 0; watched >= 0 && i < count; ++i)
    if (fds[i].fd == watched) {
      ++gPolls;
      // One poll call counts once, even if the descriptor is listed twice.
      break;
    }
  return real(fds, count, timeout);
}

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  if (fd == gWatched.load()) ++gSends;
  return real(fd, buffer, size, flags);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
  if (fd == gWatched.load()) ++gReceives;
  return real(fd, buffer, size, flags);
}

namespace testsupport {

SocketCallWatch::SocketCallWatch(int fd) {
  gPolls = 0;
  gSends = 0;
  gReceives = 0;
  // Set last, so that no call counted for this watch is wiped by the resets above.
  gWatched = fd;
}

SocketCallWatch::~SocketCallWatch() { gWatched = -1; }

int SocketCallWatch::polls() const { return gPolls.load(); }
int SocketCallWatch::sends() const { return gSends.load(); }
int SocketCallWatch::receives() const { return gReceives.load(); }

}  // namespace testsupport
