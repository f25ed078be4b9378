#include "server/HeaderWaiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "CHeader.h"

namespace {

// A header whose frame is larger than this may not fit in the socket's receive buffer;
// once its prefix has come, its thread reads the rest (within the time left).
constexpr int64_t kLargestWaitedFrame = 64 * 1024;

}  // namespace

void HeaderWaiter::gvCloseConnection(SOCKET socket) {
  uint8_t sink[4096];
  for (int i = 0; i < 16 && ::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(socket);
}

HeaderWaiter::HeaderWaiter(uint32_t headerTimeoutSeconds, uint32_t maxWaiting, Ready ready, Dropped dropped)
    : headerTimeoutMs_(headerTimeoutSeconds * 1000),
      maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting),
      ready_(std::move(ready)),
      dropped_(std::move(dropped)) {}

HeaderWaiter::~HeaderWaiter() {
  mvStop();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool HeaderWaiter::mbStart() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  try {
    thread_ = plat::ThreadHandle::start([this] { mvRun(); }, 0, "headers");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void HeaderWaiter::mvStop() {
  std::list<Entry> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  mvWake();
  if (thread_) thread_->wait(INFINITE);
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(entries_);
    bySocket_.clear();
  }
  for (Entry& e : left) {
    gvCloseConnection(e.socket);
    dropped_(e.host);
  }
}

void HeaderWaiter::mvWake() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

size_t HeaderWaiter::muiGetCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

HeaderWaiter::Entry HeaderWaiter::mvTakeLocked(std::list<Entry>::iterator it) {
  Entry e = std::move(*it);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.socket, nullptr);
  bySocket_.erase(e.socket);
  entries_.erase(it);
  return e;
}

bool HeaderWaiter::mbAdd(SOCKET socket, const std::string& host) {
  std::vector<Entry> closed;
  bool madeRoom = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      closed.push_back(Entry{socket, host, 0});
    } else {
      while (entries_.size() >= maxWaiting_) {
        closed.push_back(mvTakeLocked(entries_.begin()));
        madeRoom = true;
      }
      const bool wasEmpty = entries_.empty();
      entries_.push_back(Entry{socket, host, plat::tickCount64() + headerTimeoutMs_});
      auto it = std::prev(entries_.end());
      bySocket_[socket] = it;
      // Edge-triggered: a header that has partly come is looked at again only when more
      // bytes come, not on every round.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.fd = socket;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &ev) != 0) {
        bySocket_.erase(socket);
        entries_.erase(it);
        closed.push_back(Entry{socket, host, 0});
      } else {
        // The thread sleeps without a deadline while none waits: it must learn this one
        // (told after the lock is let go, which the thread takes as it wakes).
        wake = wasEmpty;
      }
    }
  }
  if (wake) mvWake();
  for (Entry& e : closed) {
    gvCloseConnection(e.socket);
    dropped_(e.host);
  }
  return madeRoom;
}

HeaderWaiter::Look HeaderWaiter::geLook(SOCKET socket, bool peerDone, uint8_t* seenCopy, size_t* seenSize) {
  uint8_t own[kLookBytes];
  uint8_t* seen = seenCopy ? seenCopy : own;
  ssize_t got = ::recv(socket, seen, kLookBytes, MSG_PEEK | MSG_DONTWAIT);
  if (seenSize) *seenSize = got > 0 ? static_cast<size_t>(got) : 0;
  if (got == 0) return Look::Close;  // the peer closed before a whole header
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Look::Wait : Look::Close;
  const int64_t frame = CHeader::gllFrameSize(seen, static_cast<size_t>(got));
  if (frame < 0) return Look::Close;  // as the header read would end it, without a word
  // A peer that has sent all it will (it shut its side down) never completes a header.
  if (frame == 0) return peerDone ? Look::Close : Look::Wait;
  if (frame <= got || frame > kLargestWaitedFrame) return Look::Ready;
  int64_t available = got;
  if (got == static_cast<ssize_t>(kLookBytes)) {
    int more = 0;
    if (::ioctl(socket, FIONREAD, &more) != 0) return Look::Close;
    available = more;
  }
  if (available >= frame) return Look::Ready;
  return peerDone ? Look::Close : Look::Wait;
}

void HeaderWaiter::mvRun() {
  std::vector<epoll_event> events(256);
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      if (!entries_.empty()) {
        timeoutMs = plat::msUntilTick(entries_.front().deadline);
      }
    }
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
    if (n < 0 && errno != EINTR) return;
    std::vector<Entry> closed;
    struct Came {
      Entry entry;
      int secondsLeft;
      std::vector<uint8_t> seen;
    };
    std::vector<Came> ready;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        const SOCKET s = events[i].data.fd;
        if (s == wake_) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        auto found = bySocket_.find(s);
        if (found == bySocket_.end()) continue;
        uint8_t seen[kLookBytes];
        size_t seenSize = 0;
        const Look look = geLook(s, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, seen, &seenSize);
        if (look == Look::Wait) continue;
        const uint64_t now = plat::tickCount64();
        const uint64_t deadline = found->second->deadline;
        Entry e = mvTakeLocked(found->second);
        if (look == Look::Close) {
          closed.push_back(std::move(e));
        } else {
          const int left = deadline > now ? static_cast<int>((deadline - now + 999) / 1000) : 1;
          ready.push_back(Came{std::move(e), left, std::vector<uint8_t>(seen, seen + seenSize)});
        }
      }
      // The header bound: the first in line is the first to run out.
      const uint64_t now = plat::tickCount64();
      while (!entries_.empty() && entries_.front().deadline <= now) closed.push_back(mvTakeLocked(entries_.begin()));
    }
    for (Entry& e : closed) {
      gvCloseConnection(e.socket);
      dropped_(e.host);
    }
    for (Came& c : ready) ready_(c.entry.socket, c.entry.host, c.secondsLeft, c.seen);
    if (n == static_cast<int>(events.size())) events.resize(events.size() * 2);
  }
}
