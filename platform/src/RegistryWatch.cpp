#include "platform/RegistryWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Registry.h"

namespace plat {

RegistryWatch::RegistryWatch() : path_(registryPath()) {
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The folder: the store or its WAL made, or a store renamed over the path.
  if (inotify_ < 0 || wake_ < 0 || ::inotify_add_watch(inotify_, folder_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return;
  addFileWatches();
  try {
    thread_ = ThreadHandle::start([this] { run(); }, 64 * 1024, "registry watch");
  } catch (const std::system_error&) {
    thread_.reset();  // active() says so; the caller looks on a period
  }
}

RegistryWatch::~RegistryWatch() {
  if (thread_) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_->wait(INFINITE);
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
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

void RegistryWatch::run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd p[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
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
    if (changed) changed_.set();
  }
}

}  // namespace plat
