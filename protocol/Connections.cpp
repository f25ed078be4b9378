/*
 * Keeps an index of live request connections by transfer GUID and pairs accepted data sockets with
 * them. An add lists the request under its GUID, records where it is listed, and then wakes the
 * waits for that GUID; a remove undoes both records without a search. For a wait to miss nothing,
 * a caller reads the added count first, then tries the hand-over, and passes that earlier count to
 * mbWaitForEntry. lock_ guards the index and addedLock_ the waits; the code here takes them one
 * after the other, not nested.
 */
#include "Connections.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

#include "Connection.h"

// Created by the first call, which C++ makes safe among threads, and not deleted, so threads still
// running at exit can go on using it.
Connections* Connections::mpoGetInstance() {
  static Connections* instance = new Connections();
  return instance;
}

void Connections::mvGetTransferGuid(Connection* connection, GUID& out) { out = connection->moGetTransferGuid(); }

bool Connections::mbAddEntry(Connection* connection) {
  int32_t count;
  std::function<void(int32_t)> listener;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    // Tested before byGuid_ is touched: a second listing would have no Place of its own, and a
    // removal would leave that pointer behind.
    if (places_.count(connection)) return false;
    const GUID& guid = connection->moGetTransferGuid();
    Listed& listed = byGuid_[guid];
    listed.push_back(connection);
    // The iterator stays valid until its own element is erased, whatever else is added or removed.
    // The Place has its own copy of the GUID, so removal finds the right list without asking the
    // connection.
    places_.emplace(connection, Place{guid, std::prev(listed.end())});
    count = ++count_;
    // Copied here and called after the lock is released, so a listener may itself call the
    // registry.
    listener = countListener_;
  }
  {
    // Only the data sockets that wait for this request are woken (each on its own
    // condition): under the lock, so a waiter cannot leave between being found and told.
    const GUID& id = connection->moGetTransferGuid();
    std::lock_guard<std::mutex> hold(addedLock_);
    // Raised only after the request is listed. The other way round, a caller could read the new
    // count, find no request, and then wait for an addition already counted.
    ++added_;
    for (Waiter* w : waiters_) {
      // A waiter already told stays listed until its thread runs again; skipping it keeps
      // waitsWoken_ at one per wait.
      if (w->woken || !(w->guid == id)) continue;
      w->woken = true;
      ++waitsWoken_;
      w->wake.notify_one();
    }
  }
  if (listener) listener(count);
  return true;
}

uint64_t Connections::mullGetAddedCount() {
  std::lock_guard<std::mutex> hold(addedLock_);
  return added_;
}

uint64_t Connections::mullGetWaitsWoken() {
  std::lock_guard<std::mutex> hold(addedLock_);
  return waitsWoken_;
}

size_t Connections::muGetWaiting() {
  std::lock_guard<std::mutex> hold(addedLock_);
  return waiters_.size();
}

// True means "look again", not "your request is here": with `seen` 7 and added_ 8 it returns at
// once, even if the eighth entry had another GUID.
bool Connections::mbWaitForEntry(const GUID& transferGuid, uint64_t seen, DWORD milliseconds) {
  std::unique_lock<std::mutex> hold(addedLock_);
  // An addition since the caller last looked may have been its request.
  if (added_ != seen) return true;
  Waiter self;
  self.guid = transferGuid;
  waiters_.push_front(&self);
  const auto at = waiters_.begin();
  // Sleeping releases addedLock_, and the flag is tested again on each wake-up, so a spurious one
  // does not end the wait.
  const bool woken = self.wake.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return self.woken; });
  // Must happen before returning, still under the lock: the list points at `self` on this stack.
  waiters_.erase(at);
  return woken;
}

bool Connections::mbRemoveEntry(Connection* connection) {
  int32_t count;
  // Taken with the count, under the one lock (the registry's lock is the busiest of a
  // new conversation's).
  std::function<void(int32_t)> listener;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    auto place = places_.find(connection);
    if (place == places_.end()) return false;
    auto listed = byGuid_.find(place->second.guid);
    listed->second.erase(place->second.at);
    // No empty list stays in the map; mpoFirstLocked relies on this when it calls front().
    if (listed->second.empty()) byGuid_.erase(listed);
    places_.erase(place);
    count = --count_;
    listener = countListener_;
  }
  if (listener) listener(count);
  return true;
}

void Connections::mvSetListenerOptions(int sendTimeoutSeconds, bool noDelay) {
  listenerSendTimeout_.store(sendTimeoutSeconds);
  listenerNoDelay_.store(noDelay);
}

void Connections::mvSetClientCountListener(std::function<void(int32_t)> listener) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  countListener_ = std::move(listener);
}

size_t Connections::GuidHash::operator()(const GUID& guid) const noexcept {
  uint64_t halves[2];
  static_assert(sizeof halves == sizeof(GUID));
  std::memcpy(halves, &guid, sizeof halves);
  // The odd multiplier keeps equal halves from cancelling: a plain XOR would give 0 for every such
  // GUID.
  return std::hash<uint64_t>{}(halves[0] ^ (halves[1] * 0x9e3779b97f4a7c15ull));
}

Connection* Connections::mpoFirstLocked(const GUID& transferGuid) const {
  auto listed = byGuid_.find(transferGuid);
  return listed == byGuid_.end() ? nullptr : listed->second.front();
}

Connection* Connections::mpoGetConnection(const GUID& transferGuid) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  return mpoFirstLocked(transferGuid);
}

// The key is a family digit and the raw address bytes, 5 or 17 characters in all. The bytes may
// include zeros, hence the explicit lengths.
std::string Connections::mzHostKey(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in.sin_addr), 4);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const char*>(&in6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
    return std::string("6") + std::string(bytes, 16);
  }
  return {};
}

std::string Connections::mzPeerHostKey(SOCKET socket) {
  if (socket == INVALID_SOCKET) return {};
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  return mzHostKey(peer);
}

std::string Connections::mzBoundKey(const sockaddr_storage& address) {
  std::string key = mzHostKey(address);
  // Keeps the digit and the first 8 address bytes, so 17 characters become 9.
  if (!key.empty() && key[0] == '6') key.resize(1 + 8);
  return key;
}

std::string Connections::mzPeerBoundKey(SOCKET socket) {
  if (socket == INVALID_SOCKET) return {};
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  return mzBoundKey(peer);
}

bool Connections::mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket, bool* otherPeer,
                                       const sockaddr_storage* dataPeer) {
  if (otherPeer) *otherPeer = false;
  // Worked out before locking, so that a system call does not hold up the registry.
  const std::string dataHost = dataPeer ? mzHostKey(*dataPeer) : mzPeerHostKey(socket);
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  Connection* request = mpoFirstLocked(transferGuid);
  // `otherPeer` is still false here, which tells the caller that waiting may help.
  if (!request) return false;
  sockaddr_storage requestPeer{};
  // The request's own peer host must be known and equal to the data socket's.
  if (dataHost.empty() || !request->mbGetPeerAddress(requestPeer) || mzHostKey(requestPeer) != dataHost) {
    if (otherPeer) *otherPeer = true;
    return false;
  }
  // A conversation takes one data socket at a time; a second one is refused.
  if (request->mvSetDataSocket(socket, listenerSendTimeout_.load(), listenerNoDelay_.load())) return true;
  if (otherPeer) *otherPeer = true;
  return false;
}

bool Connections::mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket, const sockaddr_storage& dataPeer,
                                       const std::function<bool()>& take) {
  const std::string dataHost = mzHostKey(dataPeer);
  if (dataHost.empty()) return false;
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  Connection* request = mpoFirstLocked(transferGuid);
  if (!request) return false;
  sockaddr_storage requestPeer{};
  // take() stands last because it consumes the header; each earlier test can refuse with the
  // socket unread.
  if (!request->mbCanTakeDataSocket() || !request->mbGetPeerAddress(requestPeer) ||
      mzHostKey(requestPeer) != dataHost || !take())
    return false;
  return request->mvSetDataSocket(socket, listenerSendTimeout_.load(), listenerNoDelay_.load());
}
