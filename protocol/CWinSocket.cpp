#include "CWinSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "PeerWait.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "platform/Errors.h"
#include "platform/ForeignStack.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"

namespace {

// Waits of the receive and send paths that have no caller's time-out of their own.
constexpr int kRetryWaitMs = 5000;
// Held writes sent before a read: as a status word's write.
constexpr int kHeldWritesTimeout = 60;
constexpr int kConnectWaitSeconds = 60;
constexpr int kConnectAddrInUseRetries = 3000;

// The settings in force, read by every send (its wait choice) without a lock: an
// immutable copy published through an atomic pointer. A reload or override publishes a
// new copy under gSettingsLock; the copies it replaced stay (a reader may still read
// one), a few small ones over the process's life.
std::mutex gSettingsLock;
std::atomic<const CWinSocket::Settings*> gSettings{nullptr};
std::vector<std::unique_ptr<const CWinSocket::Settings>> gSettingsCopies;  // under gSettingsLock
std::function<void()> gSettingsPublishHook;                                // tests; under gSettingsLock

// Under gSettingsLock: makes `s` the settings in force.
void publishSettings(const CWinSocket::Settings& s) {
  if (gSettingsPublishHook) gSettingsPublishHook();
  gSettingsCopies.push_back(std::make_unique<const CWinSocket::Settings>(s));
  gSettings.store(gSettingsCopies.back().get(), std::memory_order_release);
}

std::mutex gFailureLogLock;
CWinSocket::FailureLog gFailureLog;

CWinSocket::Settings readSettings() {
  CWinSocket::Settings s;
  Registry key;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ)) {
    DWORD v = 0;
    if (settings::glReadDword(key.hKey, settings::kEnableSendSelect, v) == ERROR_SUCCESS) s.enableSendSelect = v != 0;
    if (settings::glReadDword(key.hKey, settings::kAdjustBufSize, v) == ERROR_SUCCESS) s.adjustBufSize = v != 0;
    // Above 30 no size fits a signed 32-bit count: the catalogue's read gives the default.
    s.bufferSizeMultiplier = settings::guiReadDwordOr(key.hKey, settings::kBufferSizeMultiplier);
  }
  s.transferBufferSize = 1u << s.bufferSizeMultiplier;
  return s;
}

// Maps errno to the Windows Sockets numbering and records it as the thread's last
// socket error.
int lastWsa(int err) {
  int wsa = plat::wsaFromErrno(err);
  CWinSocketException::gvSetLastSocketError(wsa);
  return wsa;
}

int secondsToMs(int seconds) {
  if (seconds < 0) return -1;
  if (seconds > INT_MAX / 1000) return INT_MAX;
  return seconds * 1000;
}

std::string fill(const char* format, const std::string& value) {
  std::string out = format;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void writeFailureLog(const CWinSocketException& e) {
  std::lock_guard<std::mutex> lock(gFailureLogLock);
  if (gFailureLog) gFailureLog(e);
}

bool setBlocking(SOCKET s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(s, F_SETFL, wanted) == 0;
}

// Accept errors after which the listening socket is still good: resources that run
// out for a while, and network errors of the new connection that Linux reports through
// accept().
bool isPassingAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- resolver entries ----

void AddrInfoList::mvAppend(const addrinfo& entry) {
  auto e = std::make_unique<Entry>();
  e->info = entry;
  e->info.ai_next = nullptr;
  e->info.ai_addr = nullptr;
  e->info.ai_addrlen = 0;
  if (entry.ai_addr && entry.ai_addrlen <= sizeof(e->address)) {
    std::memcpy(&e->address, entry.ai_addr, entry.ai_addrlen);
    e->info.ai_addr = reinterpret_cast<sockaddr*>(&e->address);
    e->info.ai_addrlen = entry.ai_addrlen;
  }
  if (entry.ai_canonname) e->canonicalName = entry.ai_canonname;
  entries_.push_back(std::move(e));
  mvRelink();
}

void AddrInfoList::mvRelink() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = *entries_[i];
    e.info.ai_canonname = e.canonicalName.empty() ? nullptr : e.canonicalName.data();
    e.info.ai_next = i + 1 < entries_.size() ? &entries_[i + 1]->info : nullptr;
  }
}

int ghGetStreamAddrInfo(const std::string& host, const std::string& service, AddrInfoList& out, int flags) {
  out.mvClear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  // The name service's modules run on a stack of their size (platform/ForeignStack.h);
  // errno stays on the thread that ran them.
  int lookupErrno = 0;
  int rc = plat::onForeignStack([&] {
    const int found = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.empty() ? nullptr : service.c_str(),
                                    &hints, &list);
    lookupErrno = errno;
    return found;
  });
  if (rc != 0) {
    int wsa;
    switch (rc) {
      case EAI_NONAME:
        wsa = WSAHOST_NOT_FOUND;
        break;
#ifdef EAI_NODATA
      case EAI_NODATA:
        wsa = WSANO_DATA;
        break;
#endif
      case EAI_AGAIN:
        wsa = WSATRY_AGAIN;
        break;
      case EAI_FAIL:
        wsa = WSANO_RECOVERY;
        break;
      case EAI_FAMILY:
        wsa = WSAEAFNOSUPPORT;
        break;
      case EAI_SOCKTYPE:
        wsa = WSAESOCKTNOSUPPORT;
        break;
      case EAI_SERVICE:
        wsa = 10109;
        break;  // WSATYPE_NOT_FOUND
      case EAI_MEMORY:
        wsa = 8;
        break;  // WSA_NOT_ENOUGH_MEMORY
      case EAI_BADFLAGS:
        wsa = WSAEINVAL;
        break;
      case EAI_SYSTEM:
        wsa = plat::wsaFromErrno(lookupErrno);
        break;
      default:
        wsa = WSANO_RECOVERY;
        break;
    }
    CWinSocketException::gvSetLastSocketError(wsa);
    return wsa;
  }
  // The server uses the resolver's last entry first.
  std::vector<const addrinfo*> entries;
  for (const addrinfo* p = list; p; p = p->ai_next) entries.push_back(p);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.mvAppend(**it);
  ::freeaddrinfo(list);
  return 0;
}

// ---- settings ----

CWinSocket::Settings CWinSocket::gsGetSettings() {
  if (const Settings* current = gSettings.load(std::memory_order_acquire)) return *current;
  std::lock_guard<std::mutex> lock(gSettingsLock);
  if (!gSettings.load(std::memory_order_relaxed)) publishSettings(readSettings());
  return *gSettings.load(std::memory_order_relaxed);
}

void CWinSocket::gvReloadSettings() {
  Settings s = readSettings();
  std::lock_guard<std::mutex> lock(gSettingsLock);
  publishSettings(s);
}

void CWinSocket::gvOverrideSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  publishSettings(settings);
}

void CWinSocket::gvSetSettingsPublishHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettingsPublishHook = std::move(hook);
}

void CWinSocket::gvSetFailureLog(FailureLog log) {
  std::lock_guard<std::mutex> lock(gFailureLogLock);
  gFailureLog = std::move(log);
}

// ---- handle ----

void CWinSocket::mvSetHandle(SOCKET handle) {
  socket_.store(handle);
  listening_ = false;
  sendTimeoutSet_ = 0;
  noDelaySet_ = false;
  blockingReceives_ = false;
  receiveWaitSet_ = false;
  awaitNext_ = false;
  ahead_.clear();
  aheadAt_ = 0;
}

void CWinSocket::mvShareHandle(CWinSocket& owner) {
  mvSetHandle(owner.miGetHandle());
  mvNoteOptionsOf(owner);
  blockingReceives_ = owner.blockingReceives_;
}

void CWinSocket::mvNoteOptionsOf(CWinSocket& sharer) {
  if (sharer.miGetHandle() != miGetHandle() || &sharer == this) return;
  sendTimeoutSet_ = sharer.sendTimeoutSet_;
  noDelaySet_ = sharer.noDelaySet_;
  receiveWaitSet_ = sharer.receiveWaitSet_;
  // The other object's unread bytes came off the stream before any this one holds.
  if (sharer.muiReadAhead() > 0) {
    std::vector<uint8_t> bytes(sharer.ahead_.begin() + static_cast<std::ptrdiff_t>(sharer.aheadAt_),
                               sharer.ahead_.end());
    bytes.insert(bytes.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), ahead_.end());
    ahead_ = std::move(bytes);
    aheadAt_ = 0;
  }
  sharer.ahead_.clear();
  sharer.aheadAt_ = 0;
}

size_t CWinSocket::muiDropReadAhead() {
  const size_t dropped = muiReadAhead();
  ahead_.clear();
  aheadAt_ = 0;
  return dropped;
}

void CWinSocket::mvPutBack(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  ahead_.insert(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), bytes, bytes + n);
}

int CWinSocket::miTakeAhead(void* buffer, int size) {
  const size_t n = std::min(static_cast<size_t>(size), muiReadAhead());
  std::memcpy(buffer, ahead_.data() + aheadAt_, n);
  aheadAt_ += n;
  if (aheadAt_ == ahead_.size()) {
    ahead_.clear();
    aheadAt_ = 0;
  }
  return static_cast<int>(n);
}

bool CWinSocket::mbSetAcceptedOptions(int sendTimeoutSeconds, bool noDelay) {
  timeval tv{};
  tv.tv_sec = sendTimeoutSeconds > 0 ? sendTimeoutSeconds : 0;
  timeval wait{};
  wait.tv_sec = kFirstReceiveWaitMs / 1000;
  wait.tv_usec = (kFirstReceiveWaitMs % 1000) * 1000;
  const int value = noDelay ? 1 : 0;
  const SOCKET s = socket_.load();
  // The receive wait bounds a blocking accept on the listener too: its loop polls and
  // accepts again (mbAcceptWaiting).
  return sendTimeoutSeconds > 0 && ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 &&
         ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

bool CWinSocket::mbAcceptOnceDataCame(int seconds) {
  const int value = seconds > 0 ? seconds : 0;
  return ::setsockopt(socket_.load(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, sizeof value) == 0;
}

void CWinSocket::mvNoteInheritedOptions(int sendTimeoutSeconds, bool noDelay) {
  sendTimeoutSet_ = sendTimeoutSeconds > 0 ? sendTimeoutSeconds : 0;
  noDelaySet_ = noDelay;
  // A listener gives a send time-out only with the receive wait (mbSetAcceptedOptions).
  receiveWaitSet_ = sendTimeoutSeconds > 0;
}

bool CWinSocket::mbSetNoDelay(bool on) {
  if (on && noDelaySet_) return true;
  int value = on ? 1 : 0;
  if (::setsockopt(socket_.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    lastWsa(errno);
    return false;
  }
  noDelaySet_ = on;
  return true;
}

// ---- create, bind, listen ----

void CWinSocket::mvCreate(const addrinfo& entry, bool stayBlocking) {
  static const char* const kRoutine = "CWinSocket::mvCreate";
  SOCKET s = ::socket(entry.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw CWinSocketException(E_ZLC_SOCKET_CANT_CREATE, "Could not create socket.", kRoutine, lastWsa(errno));

  auto fail = [&](const char* text) {
    int wsa = lastWsa(errno);
    ::close(s);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_CREATE, text, kRoutine, wsa);
  };
  if (entry.ai_family == AF_INET6) {
    // An IPv6 socket carries IPv6 only, so that the IPv4 listener can share the port.
    int on = 1;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) fail("Could not create socket.");
  }
  const Settings settings = gsGetSettings();
  if (settings.adjustBufSize) {
    int size = static_cast<int>(settings.transferBufferSize);
    if (::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
      fail("Could not adjust send buffer size for socket.");
  }
  if (!stayBlocking && !setBlocking(s, false)) fail("Could not make socket non-blocking.");

  socket_.store(s);
  listening_ = false;
  sendTimeoutSet_ = 0;
  noDelaySet_ = false;
  blockingReceives_ = false;
  receiveWaitSet_ = false;
  awaitNext_ = false;
}

void CWinSocket::mvBind(const addrinfo& entry) {
  const SOCKET s = socket_.load();
  // A restarted server must get its port back while old connections are in TIME_WAIT.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, entry.ai_addr, entry.ai_addrlen) != 0) {
    int wsa = lastWsa(errno);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_BIND, fill("Could not bind to %s.", mzEndpointText(entry.ai_addr)),
                              "CWinSocket::mvBind", wsa);
  }
}

void CWinSocket::mvListen() {
  if (::listen(socket_.load(), SOMAXCONN) != 0) {
    int wsa = lastWsa(errno);
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    std::string text = ::getsockname(socket_.load(), reinterpret_cast<sockaddr*>(&own), &len) == 0
                           ? fill("Could not start listening on %s.", mzAddressText(own))
                           : std::string("Could not start listening on the socket.");
    throw CWinSocketException(E_ZLC_SOCKET_CANT_LISTEN, text, "CWinSocket::mvListen", wsa);
  }
  listening_ = true;
}

// ---- accept ----

CWinSocket::AcceptWait::~AcceptWait() {
  if (epoll >= 0) ::close(epoll);
  if (stop >= 0) ::close(stop);
}

namespace {
// The tokens of the accept wait's epoll set.
constexpr uint64_t kListenerToken = 1;
constexpr uint64_t kStopToken = 2;
}  // namespace

bool CWinSocket::mbAcceptLastWaiterFirst() {
  const SOCKET listener = socket_.load();
  if (listener == INVALID_SOCKET || !listening_.load()) return false;
  // A set of an earlier listener of this object (closed, its waiters gone) is let go.
  acceptWait_.reset();
  auto wait = std::make_unique<AcceptWait>();
  wait->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  wait->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wait->epoll < 0 || wait->stop < 0) return false;
  epoll_event stop{};
  stop.events = EPOLLIN;  // level-triggered: every waiter sees it
  stop.data.u64 = kStopToken;
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.u64 = kListenerToken;
  if (::epoll_ctl(wait->epoll, EPOLL_CTL_ADD, wait->stop, &stop) != 0 ||
      ::epoll_ctl(wait->epoll, EPOLL_CTL_ADD, listener, &listen) != 0 || !setBlocking(listener, false))
    return false;
  acceptWait_ = std::move(wait);
  return true;
}

bool CWinSocket::mbAwaitConnection(SOCKET listener, bool& armed) {
  epoll_event event{};
  const int ready = ::epoll_wait(acceptWait_->epoll, &event, 1, -1);
  if (ready < 0 && errno != EINTR) {
    // Not a wait that can fail on a valid set; the listener's own poll takes over.
    pollfd p{listener, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return socket_.load() != INVALID_SOCKET;
  }
  if (ready <= 0) return true;
  if (event.data.u64 == kStopToken) return false;
  armed = true;
  return true;
}

void CWinSocket::mvRearmListener(SOCKET listener) const {
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLONESHOT;
  listen.data.u64 = kListenerToken;
  // A listener closed meanwhile is out of the set: nothing to arm.
  ::epoll_ctl(acceptWait_->epoll, EPOLL_CTL_MOD, listener, &listen);
}

bool CWinSocket::mbAccept(SOCKET& accepted) {
  sockaddr_storage peer{};
  return mbAccept(accepted, peer);
}

bool CWinSocket::mbAccept(SOCKET& accepted, sockaddr_storage& peer) { return mbAcceptWaiting(accepted, peer, nullptr); }

bool CWinSocket::mbAccept(SOCKET& accepted, sockaddr_storage& peer, bool& holdsWake) {
  holdsWake = false;
  return mbAcceptWaiting(accepted, peer, &holdsWake);
}

bool CWinSocket::mbTakeWaitingConnection(SOCKET& accepted, sockaddr_storage& peer, int waitMs) {
  const SOCKET listener = socket_.load();
  if (listener == INVALID_SOCKET || !acceptWait_) return false;
  socklen_t peerLength = sizeof peer;
  SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (s < 0 && waitMs > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The listener is unarmed in the wait set while its wake is held: a poll of the
    // listener itself wakes this thread alone.
    pollfd next{listener, POLLIN, 0};
    if (::poll(&next, 1, waitMs) > 0) {
      peerLength = sizeof peer;
      s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    }
  }
  if (s < 0) return false;
  accepted = s;
  return true;
}

void CWinSocket::mvPassWakeOn() {
  const SOCKET listener = socket_.load();
  if (listener != INVALID_SOCKET && acceptWait_) mvRearmListener(listener);
}

bool CWinSocket::mbAcceptWaiting(SOCKET& accepted, sockaddr_storage& peer, bool* holdsWake) {
  static const char* const kRoutine = "CWinSocket::mbAccept";
  auto fail = [&](SOCKET listener, int wsa) {
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    std::string text = ::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &len) == 0
                           ? fill("Could not accept incoming connection from %s.", mzAddressText(own))
                           : std::string("Could not accept incoming connection.");
    throw CWinSocketException(E_ZLC_SOCKET_CANT_ACCEPT, text, kRoutine, wsa);
  };

  // This thread took the listener's one wake of the accept wait set: it re-arms it after
  // its accept, whatever that gave, so that a connection left there wakes the next waiter.
  bool armed = false;
  // In the wait set the wait comes first: an armed listener with a connection there
  // answers it at once, and an unarmed one is held by a thread that passes it on.
  bool waitFirst = acceptWait_ != nullptr;
  for (;;) {
    const SOCKET listener = socket_.load();
    // Closed by the shutdown thread.
    if (listener == INVALID_SOCKET) return false;
    if (waitFirst) {
      waitFirst = false;
      if (!mbAwaitConnection(listener, armed)) return false;
      continue;
    }

    // A connection that is there is taken at once; only when none is does the call wait.
    // On a blocking listener it waits in accept itself, where the system wakes one
    // waiting thread per connection (not every thread that waits on the listener); on a
    // non-blocking one in poll, or in the accept wait set (mbAcceptLastWaiterFirst),
    // which wakes one waiter, the last come. The close shuts the listener down first
    // (and signals the wait set's stop), which ends each wait at once; the poll's bound
    // only covers a listener closed some other way.
    // The accepted socket is blocking: it never takes the listener's O_NONBLOCK.
    socklen_t peerLength = sizeof peer;
    SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    const int err = errno;
    if (armed && s >= 0 && holdsWake) {
      // The caller passes the wake on (mvPassWakeOn).
      *holdsWake = true;
    } else if (armed) {
      armed = false;
      mvRearmListener(listener);
    }
    if (s >= 0) {
      accepted = s;
      return true;
    }
    // The listening socket was closed or shut down under us.
    if (err == EBADF || err == ENOTSOCK || err == EINVAL) return false;
    if ((err == EAGAIN || err == EWOULDBLOCK) && acceptWait_) {
      if (!mbAwaitConnection(listener, armed)) return false;
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{listener, POLLIN, 0};
      int ready = ::poll(&p, 1, 1000);
      if (ready < 0) {
        int perr = errno;
        if (perr == EINTR) continue;
        if (perr == EBADF || perr == ENOTSOCK) return false;
        fail(listener, lastWsa(perr));
      }
      if (ready > 0 && (p.revents & POLLNVAL)) {
        CWinSocketException::gvSetLastSocketError(WSAENOTSOCK);
        return false;
      }
      continue;
    }
    // A flood of connections or a full descriptor table must not end the service:
    // such errors mean "nothing accepted this round", and the loop tries again after
    // a pause (a longer one while descriptors are short). Only an error that says the
    // listening socket itself is unusable is thrown.
    if (isPassingAcceptError(err)) {
      if (err == EINTR) continue;
      plat::sleepMs(err == EMFILE || err == ENFILE ? 100 : 10);
      continue;
    }
    fail(listener, lastWsa(err));
  }
}

// ---- connect ----

void CWinSocket::mvConnect(const addrinfo& entry, bool logFailure) {
  static const char* const kRoutine = "CWinSocket::mvConnect";
  auto fail = [&](const std::string& text, int wsa) {
    CWinSocketException e(E_ZLC_SOCKET_CANT_CONNECT, text, kRoutine, wsa);
    if (logFailure) writeFailureLog(e);
    throw e;
  };
  const std::string address = mzAddrInfoText(entry);

  for (int retries = 0;;) {
    if (::connect(socket_.load(), entry.ai_addr, entry.ai_addrlen) == 0) return;
    int err = errno;
    int wsa = lastWsa(err);
    if (err == EADDRINUSE && retries < kConnectAddrInUseRetries) {
      ++retries;
      mvCloseQuiet();
      plat::sleepMs(100);
      mvCreate(entry, true);
      continue;
    }
    // A connect that goes on in the background (non-blocking socket, or a blocking one
    // interrupted by a signal): wait until it is done.
    if (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
      int waitError = 0;
      if (!mbWaitFor(POLLOUT, kConnectWaitSeconds * 1000, waitError)) {
        if (waitError) fail(fill("Could not connect to %s.", address), waitError);
        CWinSocketException::gvSetLastSocketError(WSAETIMEDOUT);
        fail("Timeout (" + std::to_string(kConnectWaitSeconds) + " secs) occurred while connecting to " + address + ".",
             WSAETIMEDOUT);
      }
      // Writable also when the attempt failed: the pending error tells which.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(socket_.load(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError == 0) return;
      wsa = lastWsa(soError);
    }
    fail(fill("Could not connect to %s.", address), wsa);
  }
}

// ---- waiting ----

bool CWinSocket::mbWaitFor(short events, int timeoutMs, int& wsaError, short* revents) const {
  wsaError = 0;
  if (revents) *revents = 0;
  if (timeoutMs == 0) {
    // Only a look: no wait on the peer.
    pollfd p{socket_.load(), events, 0};
    int ready = ::poll(&p, 1, 0);
    if (revents && ready > 0) *revents = p.revents;
    if (ready > 0 && (p.revents & POLLNVAL)) {
      wsaError = WSAENOTSOCK;
      CWinSocketException::gvSetLastSocketError(wsaError);
      return false;
    }
    if (ready >= 0 || errno == EINTR) return ready > 0;
    wsaError = lastWsa(errno);
    return false;
  }
  PeerWait waiting(socket_.load(), (events & POLLIN) != 0 ? PeerWaitWatch::Awaits::Bytes : PeerWaitWatch::Awaits::Room);
  const uint64_t start = plat::tickCount64();
  int remaining = timeoutMs;
  for (;;) {
    pollfd p{socket_.load(), events, 0};
    int ready = ::poll(&p, 1, remaining);
    if (revents && ready > 0) *revents = p.revents;
    if (ready > 0) {
      if (p.revents & POLLNVAL) {
        wsaError = WSAENOTSOCK;
        CWinSocketException::gvSetLastSocketError(wsaError);
        return false;
      }
      // Errors and hang-ups count as ready: the following call reports them.
      return true;
    }
    if (ready == 0) return false;
    if (errno != EINTR) {
      wsaError = lastWsa(errno);
      return false;
    }
    if (timeoutMs >= 0) {
      uint64_t spent = plat::tickCount64() - start;
      if (spent >= static_cast<uint64_t>(timeoutMs)) return false;
      remaining = timeoutMs - static_cast<int>(spent);
    }
  }
}

HRESULT CWinSocket::mhIsDataAvailable(int timeoutSeconds, int readAhead) {
  static const char* const kRoutine = "CWinSocket::mhIsDataAvailable";
  if (readAhead < 0 || readAhead > kMaxReadAhead)
    throw CWinSocketException(E_INVALIDARG, "Invalid buffer size.", kRoutine, 0);
  if (holding_) mvSendHeldWrites(kHeldWritesTimeout);
  if (muiReadAhead() > 0) return S_OK;
  int waitMs = secondsToMs(timeoutSeconds);
  if (readAhead > 0 && blockingReceives_ && readDeadline_ == 0 && (waitMs < 0 || waitMs >= kFirstReceiveWaitMs) &&
      mbApplyReceiveWait()) {
    // The wait is the receive itself (SO_RCVTIMEO bounds it to the first wait).
    const uint64_t start = plat::tickCount64();
    uint8_t room[kMaxReadAhead];
    PeerWait waiting(socket_.load());
    for (;;) {
      const ssize_t got = ::recv(socket_.load(), room, static_cast<size_t>(readAhead), 0);
      if (got > 0) {
        ahead_.assign(room, room + got);
        aheadAt_ = 0;
        return S_OK;
      }
      if (got == 0) return E_ZLC_SOCKET_CLOSED;
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) mvThrowTransferError(TransferDirection::Receive, lastWsa(err), kRoutine);
      break;
    }
    if (waitMs >= 0) {
      const uint64_t spent = plat::tickCount64() - start;
      if (spent >= static_cast<uint64_t>(waitMs)) return S_FALSE;
      waitMs -= static_cast<int>(spent);
    }
  }
  int wsa = 0;
  short revents = 0;
  if (!mbWaitFor(POLLIN | POLLRDHUP, waitMs, wsa, &revents)) {
    if (wsa) mvThrowTransferError(TransferDirection::Receive, wsa, kRoutine);
    return S_FALSE;
  }
  // Bytes to read and the peer's side still open: data, without a look at them (the
  // look below tells data from an orderly close only when the peer may have closed).
  if (revents == POLLIN) return S_OK;
  for (;;) {
    char byte;
    ssize_t got = ::recv(socket_.load(), &byte, 1, MSG_PEEK);
    if (got > 0) return S_OK;
    if (got == 0) return E_ZLC_SOCKET_CLOSED;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return S_FALSE;
    mvThrowTransferError(TransferDirection::Receive, lastWsa(err), kRoutine);
  }
}

// ---- receive ----

CWinSocket::ReadBound::ReadBound(CWinSocket& socket, int seconds) : socket_(socket), saved_(socket.readDeadline_) {
  if (seconds < 0) return;
  const uint64_t deadline = plat::tickCount64() + static_cast<uint64_t>(seconds) * 1000;
  if (saved_ == 0 || deadline < saved_) socket_.readDeadline_ = deadline;
}

int CWinSocket::miReceive(void* buffer, int size, int timeoutSeconds) {
  static const char* const kRoutine = "CWinSocket::miReceive";
  if (size < 0) throw CWinSocketException(E_INVALIDARG, "Invalid buffer size.", kRoutine, 0);
  if (holding_) mvSendHeldWrites(kHeldWritesTimeout);
  if (size > 0 && muiReadAhead() > 0) return miTakeAhead(buffer, size);
  // An awaited answer (mbAwaitReadable): the receive itself waits, up to the first wait
  // (SO_RCVTIMEO); past it the bounded wait below takes over. The caller's time-out is
  // made a deadline first, so that the first wait counts against it.
  std::optional<ReadBound> awaitedBound;
  if (std::exchange(awaitNext_, false) && size > 0) {
    awaitedBound.emplace(*this, timeoutSeconds);
    // Only with the first wait inside the bound (a nearer one set since the await: none).
    const uint64_t now = plat::tickCount64();
    const bool roomy = readDeadline_ == 0 ||
                       (readDeadline_ > now && readDeadline_ - now >= static_cast<uint64_t>(kFirstReceiveWaitMs));
    PeerWait waiting(socket_.load());
    while (roomy) {
      ssize_t got = ::recv(socket_.load(), buffer, static_cast<size_t>(size), 0);
      if (got >= 0) return static_cast<int>(got);
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      mvThrowTransferError(TransferDirection::Receive, lastWsa(err), kRoutine);
    }
  }
  // Bytes that are there already are taken at once: the wait below is for a socket
  // that has none, so a header read field by field costs one call per field, not two.
  while (size > 0) {
    ssize_t got = ::recv(socket_.load(), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (got >= 0) return static_cast<int>(got);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) mvThrowTransferError(TransferDirection::Receive, lastWsa(err), kRoutine);
    break;
  }
  int wsa = 0;
  // The caller's time-out, shortened to the read deadline when one is nearer.
  auto limitMs = [this](int ms) {
    if (readDeadline_ == 0) return ms;
    const uint64_t now = plat::tickCount64();
    const uint64_t left = readDeadline_ > now ? readDeadline_ - now : 0;
    return ms >= 0 && static_cast<uint64_t>(ms) < left ? ms : static_cast<int>(std::min<uint64_t>(left, INT_MAX));
  };
  if (timeoutSeconds < 0 && readDeadline_ == 0) {
    // No limit: wait in rounds of 5 seconds.
    while (!mbWaitFor(POLLIN, kRetryWaitMs, wsa))
      if (wsa) mvThrowTransferError(TransferDirection::Receive, wsa, kRoutine);
  } else if (!mbWaitFor(POLLIN, limitMs(secondsToMs(timeoutSeconds)), wsa)) {
    if (!wsa) CWinSocketException::gvSetLastSocketError(wsa = WSAETIMEDOUT);
    mvThrowTransferError(TransferDirection::Receive, wsa, kRoutine);
  }
  for (;;) {
    ssize_t got = ::recv(socket_.load(), buffer, static_cast<size_t>(size), 0);
    if (got >= 0) return static_cast<int>(got);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (mbWaitFor(POLLIN, limitMs(kRetryWaitMs), wsa)) continue;
      if (!wsa) CWinSocketException::gvSetLastSocketError(wsa = WSAEWOULDBLOCK);
      mvThrowTransferError(TransferDirection::Receive, wsa, kRoutine);
    }
    mvThrowTransferError(TransferDirection::Receive, lastWsa(err), kRoutine);
  }
}

namespace {

// The bound of a whole read of n bytes: one time-out, one more per full MiB.
int wholeReadSeconds(int n, int timeoutSeconds) {
  const int64_t rounds = 1 + n / (1 << 20);
  return timeoutSeconds < 0 ? -1 : static_cast<int>(std::min<int64_t>(INT_MAX / 1000, timeoutSeconds * rounds));
}

}  // namespace

void CWinSocket::mvThrowClosedGracefully(const char* routine) const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string text =
      ::getpeername(socket_.load(), reinterpret_cast<sockaddr*>(&peer), &len) == 0
          ? "Could not read more data from " + mzAddressText(peer) +
                ". The socket was closed gracefully on the other end."
          : std::string("Could not read more data from socket. The socket was closed gracefully on the other end.");
  throw CWinSocketException(E_ZLC_SOCKET_CLOSED, text, routine, 0);
}

void CWinSocket::mvRead(void* buffer, int n, int timeoutSeconds) {
  // Exactly n bytes: the loop, the whole read's bound and the failures are miReadSome's,
  // under this routine's name.
  miReadSome(buffer, n, n, timeoutSeconds, "CWinSocket::mvRead");
}

int CWinSocket::miReadSome(void* buffer, int least, int most, int timeoutSeconds, const char* routine, int readAhead) {
  if (least < 0 || most < least || readAhead > kMaxReadAhead)
    throw CWinSocketException(E_INVALIDARG, "Invalid buffer size.", routine, 0);
  // A read-ahead receives into room of its own; what is past `most` stays in ahead_.
  // Bytes already received ahead are read first and never read ahead again.
  const bool ahead = readAhead > most && muiReadAhead() == 0;
  uint8_t room[kMaxReadAhead];
  char* out = ahead ? reinterpret_cast<char*>(room) : static_cast<char*>(buffer);
  const int take = ahead ? readAhead : most;
  int got = 0;
  bool closed = false;
  ReadBound whole(*this, wholeReadSeconds(least, timeoutSeconds));
  try {
    do {
      int r = miReceive(out + got, take - got, timeoutSeconds);
      if (r == 0 && got < least) {
        closed = true;
        break;
      }
      got += r;
    } while (got < least);
  } catch (CWinSocketException& e) {
    e.mvSetFunction(routine);
    throw;
  }
  if (closed) mvThrowClosedGracefully(routine);
  if (ahead) {
    const int given = std::min(got, most);
    std::memcpy(buffer, room, static_cast<size_t>(given));
    if (got > given) {
      ahead_.assign(room + given, room + got);
      aheadAt_ = 0;
    }
    return given;
  }
  return got;
}

bool CWinSocket::mbAwaitReadable(int timeoutSeconds) {
  // Whatever is held goes first: it may be what the peer is to answer.
  if (holding_) mvSendHeldWrites(kHeldWritesTimeout);
  if (muiReadAhead() > 0) return true;
  int ms = secondsToMs(timeoutSeconds);
  if (readDeadline_ != 0) {
    const uint64_t now = plat::tickCount64();
    const uint64_t left = readDeadline_ > now ? readDeadline_ - now : 0;
    if (ms < 0 || static_cast<uint64_t>(ms) > left) ms = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
  }
  if (ms == 0) return false;
  if (blockingReceives_ && (ms < 0 || ms >= kFirstReceiveWaitMs) && mbApplyReceiveWait()) {
    awaitNext_ = true;
    return true;
  }
  int wsa = 0;
  return mbWaitFor(POLLIN, ms, wsa);
}

bool CWinSocket::mbApplyReceiveWait() {
  if (receiveWaitSet_) return true;
  timeval tv{};
  tv.tv_sec = kFirstReceiveWaitMs / 1000;
  tv.tv_usec = (kFirstReceiveWaitMs % 1000) * 1000;
  receiveWaitSet_ = ::setsockopt(socket_.load(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  return receiveWaitSet_;
}

// ---- send ----

void CWinSocket::mvApplySendTimeout(int timeoutSeconds) {
  // A blocking socket would otherwise wait without end for a peer that stops reading;
  // SO_SNDTIMEO makes the send return, and the would-block path below then reports the
  // send time-out. Non-blocking sockets ignore the option.
  int wanted = timeoutSeconds > 0 ? timeoutSeconds : 0;
  if (wanted == sendTimeoutSet_) return;
  timeval tv{};
  tv.tv_sec = wanted;
  if (::setsockopt(socket_.load(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) sendTimeoutSet_ = wanted;
}

int CWinSocket::miSend(const void* buffer, int size, int timeoutSeconds) {
  static const char* const kRoutine = "CWinSocket::miSend";
  if (size < 0) throw CWinSocketException(E_INVALIDARG, "Invalid buffer size.", kRoutine, 0);
  const bool sendSelect = gbEnableSendSelect();
  int wsa = 0;
  // A send blocks while the peer's window is full: a wait on the peer, for room.
  PeerWait waiting(socket_.load(), PeerWaitWatch::Awaits::Room);
  if (sendSelect && !mbWaitFor(POLLOUT, secondsToMs(timeoutSeconds), wsa)) {
    if (!wsa) CWinSocketException::gvSetLastSocketError(wsa = WSAETIMEDOUT);
    mvThrowTransferError(TransferDirection::Send, wsa, kRoutine);
  }
  mvApplySendTimeout(timeoutSeconds);

  const uint64_t start = plat::tickCount64();
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here, not a SIGPIPE that ends the
    // process.
    ssize_t sent = ::send(socket_.load(), buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) mvThrowTransferError(TransferDirection::Send, lastWsa(err), kRoutine);
    lastWsa(err);
    if (sendSelect) {
      if (mbWaitFor(POLLOUT, kRetryWaitMs, wsa)) continue;
      if (!wsa) CWinSocketException::gvSetLastSocketError(wsa = WSAEWOULDBLOCK);
      mvThrowTransferError(TransferDirection::Send, wsa, kRoutine);
    }
    if (timeoutSeconds >= 0 && plat::tickCount64() - start >= static_cast<uint64_t>(timeoutSeconds) * 1000u) {
      CWinSocketException::gvSetLastSocketError(WSAETIMEDOUT);
      mvThrowTransferError(TransferDirection::Send, WSAETIMEDOUT, kRoutine);
    }
    plat::sleepMs(100);
  }
}

namespace {
// What a hold leaves room for after a write: a digest frame (int32 length and at most 64
// digest bytes), rounded up.
constexpr size_t kHeldRoom = 128;
}  // namespace

int CWinSocket::miWrite(const void* buffer, int n, int timeoutSeconds) {
  static const char* const kRoutine = "CWinSocket::miWrite";
  if (n < 0) throw CWinSocketException(E_INVALIDARG, "Invalid buffer size.", kRoutine, 0);
  const char* in = static_cast<const char*>(buffer);
  if (holding_) {
    // Room for what follows held bytes at once (a small transfer's digest frame after its
    // last piece): the hold makes one block, instead of a second one of twice the piece's
    // size that copies it again (which the allocator maps afresh, faults in and unmaps).
    if (held_.capacity() - held_.size() < static_cast<size_t>(n)) held_.reserve(held_.size() + n + kHeldRoom);
    held_.insert(held_.end(), in, in + n);
    return n;
  }
  int sent = 0;
  bool stalled = false;
  try {
    do {
      int r = miSend(in + sent, n - sent, timeoutSeconds);
      if (r <= 0 && sent < n) {
        stalled = true;
        break;
      }
      sent += r;
    } while (sent < n);
  } catch (CWinSocketException& e) {
    e.mvSetFunction(kRoutine);
    throw;
  }
  if (stalled) throw CWinSocketException(E_UNEXPECTED, "Could not send data.", kRoutine, 0);
  return n;
}

void CWinSocket::mvSendHeldWrites(int timeoutSeconds) {
  holding_ = false;
  std::vector<uint8_t> held;
  held.swap(held_);
  // The held bytes are already what went through this object's miWrite (ciphertext of
  // an encrypting socket): they go out as they are, in one write; the peer sees the
  // same stream as from the writes one by one.
  if (!held.empty()) CWinSocket::miWrite(held.data(), static_cast<int>(held.size()), timeoutSeconds);
}

void CWinSocket::mvDropHeldWrites() {
  holding_ = false;
  held_.clear();
}

// ---- close ----

void CWinSocket::mvShutdownFromOtherThread() {
  std::lock_guard<std::mutex> hold(closeLock_);
  const SOCKET s = socket_.load();
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

void CWinSocket::mvClose() {
  std::unique_lock<std::mutex> hold(closeLock_);
  const SOCKET s = socket_.exchange(INVALID_SOCKET);
  sendTimeoutSet_ = 0;
  noDelaySet_ = false;
  ahead_.clear();
  aheadAt_ = 0;
  if (s == INVALID_SOCKET) {
    CWinSocketException::gvSetLastSocketError(WSAENOTSOCK);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_CLOSE, "Could not close socket.", "CWinSocket::mvClose", WSAENOTSOCK);
  }
  // Wakes a thread that waits on a listening socket; accept then fails and the accept
  // loop ends.
  if (listening_.exchange(false)) ::shutdown(s, SHUT_RDWR);
  // After close() the descriptor is gone even when it reports EINTR; do not retry.
  const int closed = ::close(s);
  mvStopAcceptWaits();
  if (closed != 0 && errno != EINTR) {
    int wsa = lastWsa(errno);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_CLOSE, "Could not close socket.", "CWinSocket::mvClose", wsa);
  }
}

void CWinSocket::mvCloseQuiet() {
  std::lock_guard<std::mutex> hold(closeLock_);
  const SOCKET s = socket_.exchange(INVALID_SOCKET);
  sendTimeoutSet_ = 0;
  noDelaySet_ = false;
  ahead_.clear();
  aheadAt_ = 0;
  if (s == INVALID_SOCKET) return;
  if (listening_.exchange(false)) ::shutdown(s, SHUT_RDWR);
  ::close(s);
  mvStopAcceptWaits();
}

void CWinSocket::mvStopAcceptWaits() {
  // Every thread that waits for a connection in the accept wait set leaves it (the stop
  // descriptor stays readable), and the set serves no new listener of this object.
  if (!acceptWait_) return;
  const uint64_t one = 1;
  (void)!::write(acceptWait_->stop, &one, sizeof one);
}

// ---- addresses ----

void CWinSocket::mvGetPeerAddr(sockaddr_storage& address) const {
  socklen_t len = sizeof address;
  if (::getpeername(socket_.load(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    int wsa = lastWsa(errno);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_GET_PEERNAME, "Could not get peer name.", "CWinSocket::mvGetPeerAddr",
                              wsa);
  }
}

void CWinSocket::mvGetSockAddr(sockaddr_storage& address) const {
  socklen_t len = sizeof address;
  if (::getsockname(socket_.load(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    int wsa = lastWsa(errno);
    throw CWinSocketException(E_ZLC_SOCKET_CANT_GET_SOCKET_NAME, "Could not get socket name.",
                              "CWinSocket::mvGetSockAddr", wsa);
  }
}

std::string CWinSocket::mzAddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!address) return kUnknownHost;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
  }
  return kUnknownHost;
}

std::string CWinSocket::mzAddrInfoText(const addrinfo& entry) { return mzAddressText(entry.ai_addr); }

std::string CWinSocket::mzEndpointText(const sockaddr* address) {
  const std::string host = mzAddressText(address);
  if (host == kUnknownHost) return host;
  if (address->sa_family == AF_INET6)
    return "[" + host + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port));
  return host + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
}

std::string CWinSocket::mzPeerText() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(socket_.load(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return kUnknownHost;
  return mzAddressText(peer);
}

void CWinSocket::mvThrowTransferError(TransferDirection direction, int wsaError, const std::string& routine) const {
  HRESULT code;
  std::string text;
  switch (direction) {
    case TransferDirection::Send:
      if (wsaError == WSAETIMEDOUT) {
        code = E_ZLC_SOCKET_SEND_TIMEOUT;
        text = fill("Timeout occurred while sending data to %s.", mzPeerText());
      } else {
        code = E_ZLC_SOCKET_CANT_SEND;
        text = fill("Could not send data to %s.", mzPeerText());
      }
      break;
    case TransferDirection::Receive:
      if (wsaError == WSAETIMEDOUT) {
        code = E_ZLC_SOCKET_RECEIVE_TIMEOUT;
        text = fill("Timeout occurred while receiving data from %s.", mzPeerText());
      } else {
        code = E_ZLC_SOCKET_CANT_RECEIVE;
        text = fill("Could not receive data from %s.", mzPeerText());
      }
      break;
    default:
      code = E_ZLC_UNKNOWN_ERROR;
      text = "Transfer error occurred.";
      break;
  }
  throw CWinSocketException(code, text, routine, wsaError);
}
