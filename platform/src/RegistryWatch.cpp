#include "platform/RegistryWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/Registry.h"

namespace plat {

RegistryWatch::RegistryWatch() : path_(registryPath()) {
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ < 0) return;
  // The folder: the store or its WAL made, or a store renamed over the path.
  if (::inotify_add_watch(inotify_, folder_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(inotify_);
    inotify_ = -1;  // active() says so; the caller looks on a period
    return;
  }
  addFileWatches();
}

RegistryWatch::~RegistryWatch() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool RegistryWatch::addFileWatches() {
  // A file's watch ends by itself when the file goes (IN_IGNORED); adding one again
  // to a watched file only replaces its mask. Writes only: every process that reads the
  // store opens its files for writing, so their closes (IN_CLOSE_WRITE) say nothing.
  constexpr uint32_t kMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
  const bool store = ::inotify_add_watch(inotify_, path_.c_str(), kMask) >= 0;
  (void)::inotify_add_watch(inotify_, (path_ + "-wal").c_str(), kMask);
  return store;
}

bool RegistryWatch::takeChanges() {
  if (inotify_ < 0) return false;
  alignas(inotify_event) char buffer[4096];
  bool changed = false, rewatch = false;
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len > 0) {
        // An entry of the folder: only the store's own files count.
        const std::string entry(e->name);
        if (entry != name_ && entry != name_ + "-wal") continue;
        rewatch = true;
      }
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) rewatch = true;
      changed = true;
    }
  }
  if (rewatch) addFileWatches();
  return changed;
}

DWORD RegistryWatch::waitForAny(const std::vector<Event*>& events, DWORD milliseconds) {
  if (inotify_ < 0) return waitForAnyOnClock(events, milliseconds);
  const DWORD written = WAIT_OBJECT_0 + static_cast<DWORD>(events.size());
  const uint64_t start = clock().monotonicMs();
  for (;;) {
    DWORD left = milliseconds;
    if (milliseconds != INFINITE) {
      const uint64_t spent = clock().monotonicMs() - start;
      left = spent >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - spent);
    }
    const DWORD r = waitForAnyOrReadableOnClock(events, inotify_, left);
    if (r != written) return r;
    if (takeChanges()) return written;
    if (left == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace plat
