#include "ClientCountServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CArchiveService.h"
#include "CServiceModule.h"
#include "platform/Boundary.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"

// ---- CSocketCallback ----

CSocketCallback::CSocketCallback(int fd) : fd_(fd) {}

CSocketCallback::~CSocketCallback() {
  if (fd_ >= 0) ::close(fd_);
}

HRESULT CSocketCallback::SetConnectedClients(int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (cutOff_) return S_OK;
  const std::string line = std::to_string(count) + "\n";
  ssize_t n;
  do {
    n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // A full buffer (the watcher does not read) or a gone peer: cut it off rather than wait.
    cutOff_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  return S_OK;
}

void CSocketCallback::CutOff() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!cutOff_) {
    cutOff_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

bool CSocketCallback::IsCutOff() {
  std::lock_guard<std::mutex> hold(lock_);
  return cutOff_;
}

// ---- ClientCountServer ----

struct ClientCountServer::Connection {
  int fd = -1;
  plat::ComPtr<CArchiveService> service;
  plat::ComPtr<CSocketCallback> watcher;  // set by WATCH; then it owns the socket
  std::string input;
  uint64_t lastActiveMs = 0;
  bool closed = false;
};

ClientCountServer::ClientCountServer(CServiceModule& module) : module_(module) {}

ClientCountServer::~ClientCountServer() { Stop(); }

std::string ClientCountServer::DefaultPath() { return plat::stateRoot() + "/corvane-service.sock"; }

namespace {

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when a process accepts connections on the path.
bool someoneListens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

int ClientCountServer::Start(const std::string& path) {
  if (Running()) return EALREADY;
  sockaddr_un addr;
  if (!makeAddress(path, addr)) return ENAMETOOLONG;

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    if (someoneListens(addr)) return EADDRINUSE;
    ::unlink(path.c_str());  // left behind by a process that ended
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  listenFd_ = fd;
  wakeFd_ = wake;
  path_ = path;
  try {
    thread_ = std::thread([this] { plat::atBoundary("client-count socket", [this] { Loop(); }); });
  } catch (const std::system_error& e) {
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    ::unlink(path.c_str());
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  return 0;
}

void ClientCountServer::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
  thread_.join();
  for (auto& c : connections_) Close(*c);
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  ::unlink(path_.c_str());
}

bool ClientCountServer::Send(Connection& c, const std::string& text) {
  ssize_t n;
  do {
    n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

void ClientCountServer::Close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  if (c.watcher) {
    c.watcher->CutOff();
    c.watcher.reset();  // the callback closes the socket when its last reference goes
  } else {
    ::close(c.fd);
  }
  c.service.reset();  // releases the callback this connection connected
  c.fd = -1;
}

void ClientCountServer::HandleLine(Connection& c, const std::string& line) {
  if (line == "GET") {
    int32_t count = 0;
    c.service->GetConnectedClients(&count);
    if (!Send(c, std::to_string(count) + "\n")) Close(c);
  } else if (line == "WATCH") {
    auto callback = plat::ComPtr<CSocketCallback>::attach(new CSocketCallback(c.fd));
    c.watcher = callback;
    {
      // Under the module's callback lock, so no change of the count slips in between
      // the current count and the first change.
      auto hold = module_.LockCallback();
      c.service->ConnectInterface(callback.get());
      callback->SetConnectedClients(module_.GetConnectedClients());
    }
    // The module keeps one callback: an earlier watcher is no longer told anything.
    for (auto& other : connections_) {
      if (other.get() != &c && other->watcher && !module_.IsKeptCallback(other->watcher.get())) Close(*other);
    }
    c.input.clear();
  } else {
    Send(c, "ERR unknown command\n");
    Close(c);
  }
}

void ClientCountServer::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
    // Woken by a connection, the stop, or the first idle bound to pass: a server with
    // no connection that may idle out (none, or only watchers) sleeps without a
    // time-out, so an idle server does not wake every second for nothing.
    int timeoutMs = -1;
    const uint64_t before = plat::tickCount64();
    for (auto& c : connections_) {
      if (c->closed || c->watcher) continue;
      const uint64_t end = c->lastActiveMs + static_cast<uint64_t>(idleMs_) + 1;
      const int left = end > before ? static_cast<int>(std::min<uint64_t>(end - before, idleMs_ + 1)) : 0;
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    const uint64_t now = plat::tickCount64();

    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = *connections_[i];
      const short ev = fds[i + 2].revents;
      if (c.closed) continue;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          Close(c);
          continue;
        }
        if (got < 0) continue;
        c.lastActiveMs = now;
        if (c.watcher) continue;  // a watcher has nothing more to ask; its input is dropped
        c.input.append(buf, static_cast<size_t>(got));
        size_t eol;
        while (!c.closed && !c.watcher && (eol = c.input.find('\n')) != std::string::npos) {
          std::string line = c.input.substr(0, eol);
          c.input.erase(0, eol + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          HandleLine(c, line);
        }
        if (!c.closed && !c.watcher && c.input.size() > kMaxLine) {
          Send(c, "ERR line too long\n");
          Close(c);
        }
      } else if (!c.watcher && now - c.lastActiveMs > static_cast<uint64_t>(idleMs_)) {
        Close(c);
      }
    }
    // A watcher cut off by a failed write is dropped as soon as the server notices.
    for (auto& c : connections_) {
      if (!c->closed && c->watcher && c->watcher->IsCutOff()) Close(*c);
    }
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->closed; });

    if (n > 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (connections_.size() >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->service = plat::ComPtr<CArchiveService>::attach(new CArchiveService(module_));
        c->lastActiveMs = now;
        connections_.push_back(std::move(c));
      }
    }
  }
}
