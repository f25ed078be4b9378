#include "platform/RegistryWatch.h"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/Registry.h"

namespace plat {
namespace {

// The settling transaction's busy handler: it gives up once one of the waiter's events
// is set or the waiter's time is up, and otherwise lets SQLite ask for the lock again
// after a short pause.
struct Settling {
  const std::vector<Event*>* events;
  uint64_t deadlineMs;
};

int onBusy(void* context, int) {
  const auto* s = static_cast<const Settling*>(context);
  for (Event* e : *s->events)
    if (e->isSet()) return 0;
  if (s->deadlineMs != UINT64_MAX && clock().monotonicMs() >= s->deadlineMs) return 0;
  ::usleep(1000);
  return 1;
}

}  // namespace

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
  closeSettling();
  if (inotify_ >= 0) ::close(inotify_);
}

void RegistryWatch::closeSettling() {
  if (settling_) sqlite3_close_v2(settling_);
  settling_ = nullptr;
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

bool RegistryWatch::readReports() {
  if (inotify_ < 0) return false;
  alignas(inotify_event) char buffer[4096];
  bool changed = false, rewatch = false, replaced = false;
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
        replaced = replaced || entry == name_;
      }
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) rewatch = replaced = true;
      changed = true;
    }
  }
  // The watches are added again before the lock is asked for, so a write after that
  // question is reported anew.
  if (rewatch) addFileWatches();
  if (replaced) closeSettling();  // another file under the path: a connection to it
  if (changed) unsettled_ = true;
  return changed;
}

bool RegistryWatch::settle(const std::vector<Event*>& events, uint64_t deadlineMs) {
  if (!settling_) {
    // Never made here: with no store, there is no writer to wait for.
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return true;
    }
    settling_ = db;
  }
  Settling context{&events, deadlineMs};
  sqlite3_busy_handler(settling_, onBusy, &context);
  const int rc = sqlite3_exec(settling_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(settling_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_busy_handler(settling_, nullptr, nullptr);
  if ((rc & 0xFF) != SQLITE_BUSY) return true;  // taken, or not to be had (a store that is read-only here)
  // Given up by the handler: an event or the time-out came first.
  for (Event* e : events)
    if (e->isSet()) return false;
  return deadlineMs == UINT64_MAX || clock().monotonicMs() < deadlineMs;
}

bool RegistryWatch::takeChanges() {
  readReports();
  if (!unsettled_) return false;
  settle({}, UINT64_MAX);
  unsettled_ = false;
  return true;
}

DWORD RegistryWatch::waitForAny(const std::vector<Event*>& events, DWORD milliseconds) {
  if (inotify_ < 0) return waitForAnyOnClock(events, milliseconds);
  const DWORD written = WAIT_OBJECT_0 + static_cast<DWORD>(events.size());
  const uint64_t start = clock().monotonicMs();
  const uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : start + milliseconds;
  for (;;) {
    DWORD left = milliseconds;
    if (milliseconds != INFINITE) {
      const uint64_t spent = clock().monotonicMs() - start;
      left = spent >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - spent);
    }
    if (unsettled_) {
      // A write reported: told once its transaction has ended. The events come first.
      const DWORD set = waitForAnyOnClock(events, 0);
      if (set != WAIT_TIMEOUT) return set;
      if (settle(events, deadline)) {
        // Reports that came meanwhile stay for the next wait: their transactions may
        // still be open.
        unsettled_ = false;
        return written;
      }
      const DWORD r = waitForAnyOnClock(events, 0);
      return r != WAIT_TIMEOUT ? r : static_cast<DWORD>(WAIT_TIMEOUT);
    }
    const DWORD r = waitForAnyOrReadableOnClock(events, inotify_, left);
    if (r != written) return r;
    if (readReports()) continue;
    if (left == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace plat
