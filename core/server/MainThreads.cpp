// The thread bodies of the main object: accept, connection, settings backup,
// notification and replication threads (the discovery's is DiscoveryResponder's).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Blob.h"
#include "CHeader.h"
#include "Connection.h"
#include "Connections.h"
#include "OperationFacts.h"
#include "PeerWait.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "SettingsLight.h"
#include "backup/BackupThread.h"
#include "base/UserInterface.h"
#include "notify/NotificationConnections.h"
#include "platform/Errors.h"
#include "platform/RegistryWatch.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"
#include "replication/ReplicatorSet.h"
#include "requests/RequestConnection.h"
#include "requests/WaitHandler.h"
#include "server/HeaderWaiter.h"
#include "server/MainClass.h"
#include "server/PausedConversations.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

std::string cut(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) : s; }

// The policy that keeps Nagle's algorithm on: settings::kDisableWriteThrough = 1 in the
// machine policy key (used only when the value is there), else in the server key. A registry
// read costs more than a short conversation's own work: the value is kept, as requests
// keep their settings, and read again after the server's start and after the
// settings-changed notice (MainClass::gvForgetWriteThrough).
std::atomic<int> keptWriteThrough{-1};  // -1: not read yet

bool readDisableWriteThrough() {
  const char* keys[] = {kServerPolicyKey, kServerKey};
  for (const char* path : keys) {
    Registry key;
    DWORD value;
    if (key.mbOpen(HKEY_LOCAL_MACHINE, path, KEY_READ) &&
        settings::glReadDword(key.hKey, settings::kDisableWriteThrough, value) == ERROR_SUCCESS)
      return value == 1;
  }
  return false;
}

bool disableWriteThrough() {
  int kept = keptWriteThrough.load();
  if (kept < 0) {
    kept = readDisableWriteThrough() ? 1 : 0;
    keptWriteThrough.store(kept);
  }
  return kept == 1;
}

}  // namespace

void MainClass::gvForgetWriteThrough() {
  static std::once_flag once;
  std::call_once(once, [] {
    serverSignals().addListener([](unsigned code, uint64_t) {
      if (code == kServerEventSettingsChanged) keptWriteThrough.store(-1);
    });
  });
  keptWriteThrough.store(-1);
}

uint32_t MainClass::muiListenThread(bool ipv6) {
  mvAcceptLoop(ipv6, false);
  return 0;
}

void MainClass::mvAcceptLoop(bool ipv6, bool pooled) {
  CWinSocket& listener = ipv6 ? listen6_ : listen4_;
  std::atomic<int32_t>& free = freeAccepters_[ipv6 ? 1 : 0];
  {
    std::lock_guard<std::mutex> hold(acceptLoopsLock_);
    ++acceptLoops_;
  }
  ++runningAcceptThreads_;
  ++free;
  bool left = false;  // counted out of `free` by mbLeaveAcceptLoop
  try {
    for (;;) {
      if (mbIsStopping() || listener.miGetHandle() == INVALID_SOCKET) break;
      SOCKET accepted = INVALID_SOCKET;
      sockaddr_storage peer{};
      bool holdsWake = false;
      if (!listener.mbAccept(accepted, peer, holdsWake)) {
        mvSignalStop();
        break;
      }
      HeldWake wake(holdsWake ? &listener : nullptr);
      // A pooled loop that has served a conversation ends when enough others accept
      // without it. Its leaving is the decrement itself, made only while the others
      // stay at least that many: an accept thread that takes a connection at the same
      // moment counts itself out first (mbServeOnAcceptingThread), so the two can never
      // both go and leave the listener with nobody in accept.
      if (mvAdmitConnection(accepted, peer, ipv6, &wake) && pooled && mbLeaveAcceptLoop(free)) {
        left = true;
        break;
      }
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("MainClass::muiListenThread");
    ui()->mvLogError(e.mhGetCode(), cut(e.mzGetErrorText()) + "\nUnrecoverable error, shutting down server.",
                     e.mzGetFunction(), kCatNone);
    mvSignalStop();
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nUnrecoverable error, shutting down server.",
                     "MainClass:muiListenThread", kCatNone);
    mvSignalStop();
  }
  if (!left) --free;
  --runningAcceptThreads_;
  events_.acceptThreadEnded->set();
  std::lock_guard<std::mutex> hold(acceptLoopsLock_);
  if (--acceptLoops_ == 0) acceptLoopsEnded_.notify_all();
}

bool MainClass::mbLeaveAcceptLoop(std::atomic<int32_t>& free) const {
  const int32_t stay = static_cast<int32_t>(listenThreads_ == 0 ? 1 : listenThreads_);
  int32_t now = free.load();
  // `now` counts this loop: the others are now - 1.
  while (now - 1 >= stay)
    if (free.compare_exchange_weak(now, now - 1)) return true;
  return false;
}

bool MainClass::mbAwaitHeaderBriefly(SOCKET socket, bool ipv6) {
  std::atomic<int32_t>& free = freeAccepters_[ipv6 ? 1 : 0];
  // The last thread in accept on the listener never waits on one peer.
  if (free.fetch_sub(1) <= 1) {
    ++free;
    return false;
  }
  pollfd wait{socket, POLLIN | POLLRDHUP, 0};
  const bool came = ::poll(&wait, 1, static_cast<int>(kHeaderGraceMs)) > 0;
  ++free;
  return came;
}

bool MainClass::mbServeOnAcceptingThread(SOCKET socket, const sockaddr_storage& peer, const std::string& host,
                                         bool ipv6, OwnDataSocket* own, bool controlKnown) {
  if (!conversations_) return false;
  if (++connectionThreads_ > static_cast<int32_t>(maxConnectionThreads_)) {
    --connectionThreads_;
    return false;
  }
  std::atomic<int32_t>& free = freeAccepters_[ipv6 ? 1 : 0];
  // The last thread waiting in accept on this listener: a pool thread takes the accept
  // over before this one serves (a waiting pool thread, else a new one).
  if (free.fetch_sub(1) == 1 && !conversations_->mbRun([this, ipv6] { mvAcceptLoop(ipv6, true); })) {
    ++free;
    --connectionThreads_;
    return false;
  }
  // While it serves, the thread is no accept thread that the server's end waits for
  // (it waits for the conversations apart).
  if (--runningAcceptThreads_ == 0 && mbIsStopping()) events_.acceptThreadEnded->set();
  muiThreadProc(socket, host, static_cast<int>(headerTimeout_), &peer, own, controlKnown);
  if (--connectionThreads_ < static_cast<int32_t>(maxConnectionThreads_) * 9 / 10) capWarned_ = false;
  // A conversation queued for the next thread that frees (at the bound) may have waited
  // for this one.
  mvRunQueuedConversations();
  ++runningAcceptThreads_;
  ++free;
  return true;
}

void MainClass::mvRunQueuedConversations() {
  for (;;) {
    // Its count is down (a place is free): a queuing under the lock either saw that and
    // started its conversation at once, or has queued it before this look. The lock is
    // taken only while some are queued; seq_cst orders that look against the queuing's
    // count (queuedConversations_ up, then connectionThreads_ read).
    if (queuedConversations_.load() > 0 || queuedResumes_.load() > 0) {
      std::lock_guard<std::mutex> after(queueLock_);
    }
    if (!conversations_->mbRunQueued()) return;
  }
}

void MainClass::mvRunNextQueued() {
  Queued next;
  {
    // The queued conversation of the address that holds the fewest goes first (the
    // oldest of those): a new client waits behind no flood.
    std::lock_guard<std::mutex> ordered(queueLock_);
    if (queued_.empty()) return;
    if (roomMadeForQueued_ > 0) --roomMadeForQueued_;
    auto first = mitFirstQueuedLocked();
    next = std::move(*first);
    queued_.erase(first);
    --(next.resumed ? queuedResumes_ : queuedConversations_);
  }
  if (next.resumed) {
    const uint64_t waited = plat::tickCount64() - next.queuedAt;
    for (uint64_t most = longestResumeWaitMs_.load();
         waited > most && !longestResumeWaitMs_.compare_exchange_weak(most, waited);) {
    }
    // The rest of a paused request: its own reads' time-outs bound it from here on.
    if (mbIsStopping())
      mvEndConversation(*next.resumed);
    else
      mvRunConversation(std::move(next.resumed));
    if (--connectionThreads_ < static_cast<int32_t>(maxConnectionThreads_) * 9 / 10) capWarned_ = false;
    return;
  }
  const uint64_t waitedMs = plat::tickCount64() - next.queuedAt;
  const int64_t leftMs = static_cast<int64_t>(next.secondsLeft) * 1000 - static_cast<int64_t>(waitedMs);
  if (leftMs < 1000 || mbIsStopping()) {
    mvReleasePeerSlot(next.host, PeerSlot::Waiting);
    ::close(next.socket);
  } else {
    muiThreadProc(next.socket, next.host, static_cast<int>(leftMs / 1000));
  }
  if (--connectionThreads_ < static_cast<int32_t>(maxConnectionThreads_) * 9 / 10) capWarned_ = false;
}

std::deque<MainClass::Queued>::iterator MainClass::mitFirstQueuedLocked() {
  auto first = queued_.begin();
  // A resumed conversation had its place before its pause: the oldest goes first.
  if (queuedResumes_.load() > 0) {
    for (auto it = queued_.begin(); it != queued_.end(); ++it)
      if (it->resumed && (!first->resumed || it->queuedAt < first->queuedAt)) first = it;
    if (first->resumed) return first;
  }
  std::lock_guard<std::mutex> peers(peersLock_);
  uint32_t fewest = UINT32_MAX;
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->resumed) continue;
    const uint32_t holds = miPeerHoldingsLocked(it->host);
    if (holds < fewest || (holds == fewest && it->queuedAt < first->queuedAt)) {
      fewest = holds;
      first = it;
    }
  }
  return first;
}

void MainClass::mvScheduleRoomForQueued() {
  if (!paused_ || roomRetryScheduled_.exchange(true)) return;
  if (!paused_->mbHold(
          kRoomRetryMs,
          [this] {
            roomRetryScheduled_ = false;
            mvMakeRoomForQueued();
          },
          [this] { roomRetryScheduled_ = false; }))
    roomRetryScheduled_ = false;
}

void MainClass::mvMakeRoomForQueued() {
  // The conversations queued while no stall could be closed: the young conversations of
  // then may have aged since, and no new arrival may come to close them. A stall is
  // closed for each queued one that none has been closed for yet; the closed
  // conversation's thread, once it has ended, runs the queued one that goes first.
  while (!mbIsStopping() && conversations_) {
    std::string first;
    {
      std::lock_guard<std::mutex> ordered(queueLock_);
      if (queued_.size() <= roomMadeForQueued_) break;
      first = mitFirstQueuedLocked()->host;
    }
    StalledConversations::Closed closed;
    if (!stalls_.mbCloseLongestStall(nullptr, closed, &first)) break;
    mvNoteStallClosed(closed, "all addresses");
    std::lock_guard<std::mutex> ordered(queueLock_);
    ++roomMadeForQueued_;
  }
  // Again while some are queued; the next queuing schedules it anew. (Scheduled after
  // the queue had emptied, it came back every kRoomRetryMs for good, one more timed
  // wait held among the paused conversations.)
  bool queued = false;
  {
    std::lock_guard<std::mutex> ordered(queueLock_);
    queued = !queued_.empty();
  }
  if (queued) mvScheduleRoomForQueued();
}

uint32_t MainClass::miPeerHoldingsLocked(const std::string& host) const {
  auto it = peers_.find(host);
  return it == peers_.end() ? 0 : it->second.conversations + it->second.waiting;
}

namespace {
std::atomic<MainClass::RoomMadeHook> roomMadeHook{nullptr};
}  // namespace

void MainClass::gvSetRoomMadeHookForTests(RoomMadeHook hook) { roomMadeHook.store(hook); }

bool MainClass::mbTakePeerSlot(const std::string& host) {
  if (maxConnectionsPerAddress_ == 0 || host.empty()) return true;
  {
    std::lock_guard<std::mutex> hold(peersLock_);
    PeerSlots& slots = peers_[host];
    if (slots.conversations + slots.waiting < 2 * maxConnectionsPerAddress_) {
      ++slots.waiting;
      return true;
    }
  }
  mvWarnPeerBound(host);
  return false;
}

bool MainClass::mbBecomeConversation(const std::string& host) {
  if (maxConnectionsPerAddress_ == 0 || host.empty()) return true;
  StalledConversations::Closed closed;
  {
    std::lock_guard<std::mutex> hold(peersLock_);
    PeerSlots& slots = peers_[host];
    // The host's longest stall makes room for the new conversation (it counts as
    // closing until it has ended); without one, the new conversation is refused.
    const auto held = [&] { return slots.conversations > slots.closing ? slots.conversations - slots.closing : 0; };
    if (held() >= maxConnectionsPerAddress_ && stalls_.mbCloseLongestStall(&host, closed)) ++slots.closing;
    if (held() < maxConnectionsPerAddress_) {
      if (slots.waiting > 0) --slots.waiting;
      ++slots.conversations;
    } else {
      closed.host.clear();
      closed.stalledMs = UINT64_MAX;  // refused
    }
  }
  if (closed.stalledMs == UINT64_MAX) {
    mvWarnPeerBound(host);
    return false;
  }
  if (!closed.host.empty()) mvNoteStallClosed(closed, "one address");
  return true;
}

void MainClass::mvWarnPeerBound(const std::string& host) {
  bool warn = true;
  {
    // One warning for a host's whole episode of refusals.
    std::lock_guard<std::mutex> hold(peersLock_);
    auto it = peers_.find(host);
    if (it != peers_.end()) {
      warn = !it->second.warned;
      it->second.warned = true;
    }
  }
  if (warn)
    ui()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                       "Too many connections at once from one address (" + std::to_string(maxConnectionsPerAddress_) +
                           "); its new connections are refused until some end.",
                       "MainClass::muiListenThread", kCatNone);
}

void MainClass::mvReleasePeerSlot(const std::string& host, PeerSlot slot, bool closedToMakeRoom) {
  if (maxConnectionsPerAddress_ == 0 || host.empty() || slot == PeerSlot::None) return;
  std::lock_guard<std::mutex> hold(peersLock_);
  mvReleasePeerSlotLocked(host, slot, closedToMakeRoom);
}

void MainClass::mvReleasePeerSlotLocked(const std::string& host, PeerSlot slot, bool closedToMakeRoom) {
  if (maxConnectionsPerAddress_ == 0 || host.empty() || slot == PeerSlot::None) return;
  auto it = peers_.find(host);
  if (it == peers_.end()) return;
  PeerSlots& slots = it->second;
  uint32_t& count = slot == PeerSlot::Waiting ? slots.waiting : slots.conversations;
  if (count > 0) --count;
  if (closedToMakeRoom && slots.closing > 0) --slots.closing;
  // The episode of refusals ends when the host is well below its bound again.
  if (slots.conversations < maxConnectionsPerAddress_ * 9 / 10 &&
      slots.conversations + slots.waiting < maxConnectionsPerAddress_ * 9 / 5)
    slots.warned = false;
  if (slots.conversations + slots.waiting == 0) peers_.erase(it);
}

int32_t MainClass::miGetPeerConnections(const sockaddr_storage& address) {
  std::lock_guard<std::mutex> hold(peersLock_);
  auto it = peers_.find(Connections::mzBoundKey(address));
  return it == peers_.end() ? 0 : static_cast<int32_t>(it->second.conversations + it->second.waiting);
}

int32_t MainClass::miGetWaitingConnections() { return waiter_ ? static_cast<int32_t>(waiter_->muiGetCount()) : 0; }

bool MainClass::mvAdmitConnection(SOCKET socket, const sockaddr_storage& peer, bool ipv6, HeldWake* wake) {
  // Passed on before anything that may wait; a conversation served here passes it on
  // itself once it has looked for its data socket.
  auto passOn = [wake] {
    if (wake) wake->mvPassOn();
  };
  // Each peer host has a bound of its own, well below the total one, so that one peer
  // cannot fill the total bound and lock the others out. The address is the accept's.
  std::string host = Connections::mzBoundKey(peer);
  if (!mbTakePeerSlot(host)) {
    passOn();
    ::close(socket);
    return false;
  }
  if (!waiter_) {
    passOn();
    // No waiter (the system refused it at start): the connection waits on a thread.
    mvStartConnectionThread(socket, host, static_cast<int>(headerTimeout_));
    return false;
  }
  // A client sends its header as it connects: most often it has come with the
  // connection, and the waiter's round (its descriptor set, its wake-up and the hand-off
  // from its thread) would be all that the connection waits for.
  uint8_t seen[HeaderWaiter::kLookBytes];
  size_t seenSize = 0;
  for (bool first = true;; first = false) {
    switch (HeaderWaiter::geLook(socket, false, seen, &seenSize)) {
      case HeaderWaiter::Look::Ready: {
        // Served here: the thread that accepted it reads its header and answers it.
        LookedHeader looked;
        looked.mbParse(seen, seenSize);
        if (mbPairDataSocketAtOnce(socket, &peer, host, seen, seenSize, &looked)) return false;
        if (wake) {
          OwnDataSocket own;
          mvTakeOwnDataSocket(*wake, host, looked, own);
          if (mbServeOnAcceptingThread(socket, peer, host, ipv6, &own, looked.mbIsControl())) return true;
          mvPairOwnDataSocket(own);
        }
        passOn();
        mvStartConnectionThread(socket, host, static_cast<int>(headerTimeout_));
        return false;
      }
      case HeaderWaiter::Look::Close:
        HeaderWaiter::gvCloseConnection(socket);
        mvReleasePeerSlot(host, PeerSlot::Waiting);
        return false;
      case HeaderWaiter::Look::Wait:
        break;
    }
    passOn();
    if (!first || !wake || !mbAwaitHeaderBriefly(socket, ipv6)) break;
  }
  // A connection that has not sent a whole header costs no thread: the header waiter
  // holds it, and at its bound closes the oldest one to make room.
  if (waiter_->mbAdd(socket, host)) {
    if (!waitingWarned_.exchange(true))
      ui()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                         "Too many connections without a request at once (" + std::to_string(maxWaitingConnections_) +
                             "); the oldest connections without a request are closed to make room.",
                         "MainClass::muiListenThread", kCatNone);
  } else if (waitingWarned_.load() && waiter_->muiGetCount() < maxWaitingConnections_ * 9 / 10) {
    waitingWarned_ = false;
  }
  return false;
}

// The operation and transfer id of a whole request header among the first bytes of a
// socket (its frame parsed as a conversation thread parses it).
bool MainClass::LookedHeader::mbParse(const uint8_t* seen, size_t size) {
  whole = false;
  frame = CHeader::gllFrameSize(seen, size);
  if (frame <= 0 || frame > static_cast<int64_t>(size)) return false;
  try {
    CHeader header;
    Blob body;
    const auto length = static_cast<uint32_t>(frame - static_cast<int64_t>(CHeader::kFramePrefixSize));
    std::memcpy(body.mpReserve(length), seen + CHeader::kFramePrefixSize, length);
    body.mvSetLength(length);
    body.mvSetPosition(0);
    if (!header.mbParseBody(body)) return false;
    op = header.miGetOperation();
    transfer = *header.mpGetTransferGuid();
    whole = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool MainClass::mbPairDataSocketAtOnce(SOCKET socket, const sockaddr_storage* peer, const std::string& host,
                                       const uint8_t* seen, size_t size, const LookedHeader* looked) {
  // The header as the conversation thread would parse it; a header it would refuse goes
  // that way and is refused there.
  LookedHeader parsed;
  if (!looked) {
    parsed.mbParse(seen, size);
    looked = &parsed;
  }
  if (!looked->mbIsDataSocket()) return false;
  const GUID transfer = looked->transfer;
  const int64_t frame = looked->frame;
  sockaddr_storage lookedUp{};
  if (!peer) {
    socklen_t length = sizeof lookedUp;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&lookedUp), &length) != 0) return false;
    peer = &lookedUp;
  }
  bool taken = false;
  const bool handed = Connections::mpoGetInstance()->mbHandOverDataSocket(transfer, socket, *peer, [&] {
    uint8_t frameBytes[HeaderWaiter::kLookBytes];
    taken = ::recv(socket, frameBytes, static_cast<size_t>(frame), MSG_DONTWAIT) == frame;
    return taken;
  });
  if (!handed && !taken) return false;
  // Read off but not taken (the request was offered another socket meanwhile, which the
  // registry's lock rules out): the socket has lost its header and is closed.
  if (!handed) ::close(socket);
  mvReleasePeerSlot(host, PeerSlot::Waiting);
  return true;
}

void MainClass::mvNoteStallClosed(const StalledConversations::Closed& closed, const char* bound) {
  constexpr uint64_t kLineEveryMs = 60000;
  uint64_t count = 0, longest = 0;
  {
    std::lock_guard<std::mutex> hold(stallLogLock_);
    ++stallsUnlogged_;
    stallLongestMs_ = std::max(stallLongestMs_, closed.stalledMs);
    const uint64_t now = plat::tickCount64();
    if (stallLogAt_ != 0 && now - stallLogAt_ < kLineEveryMs) return;
    stallLogAt_ = now;
    count = stallsUnlogged_;
    longest = stallLongestMs_;
    stallsUnlogged_ = 0;
    stallLongestMs_ = 0;
  }
  ui()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                     "Conversations whose clients sent nothing were closed to make room for new ones (bound of " +
                         std::string(bound) + " reached): " + std::to_string(count) +
                         (count == 1 ? " conversation" : " conversations") +
                         " since the last such line, the longest "
                         "silent for " +
                         std::to_string(longest / 1000) + " s; the last from " + closed.host + ".",
                     "MainClass::muiThreadProc", kCatNone);
}

void MainClass::mvStartConnectionThread(SOCKET socket, const std::string& host, int secondsLeft) {
  // Each conversation runs on a thread of the pool, with a small stack; their number is
  // bounded so that a flood of requests cannot exhaust the process. At the bound the
  // conversation that has waited longest for its client is closed and the new one takes
  // its thread; without one, the new conversation is closed at once and the server goes
  // on.
  auto refuseOverBound = [&] {
    mvReleasePeerSlot(host, PeerSlot::Waiting);
    ::close(socket);
    if (!capWarned_.exchange(true))
      ui()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                         "Too many connections at once (" + std::to_string(maxConnectionThreads_) +
                             "); new connections are refused until some end.",
                         "MainClass::muiListenThread", kCatNone);
  };
  auto body = [this, socket, host, secondsLeft] {
    muiThreadProc(socket, host, secondsLeft);
    if (--connectionThreads_ < static_cast<int32_t>(maxConnectionThreads_) * 9 / 10) capWarned_ = false;
  };
  // Every thread taken and none waiting for its client: the conversation waits for the
  // next thread that frees (after a flood of clients went away their threads are
  // ending), a few at once and within its header's time left; over that it is closed.
  // A conversation that ends on a thread outside the pool looks for queued ones once
  // and goes back to accept: under queueLock_ a place freed since the bound was seen
  // starts the conversation at once instead, so a queued one never waits for a thread
  // that has already looked (mvRunQueuedConversations).
  auto queueForNextThread = [&] {
    if (!conversations_) return false;
    std::lock_guard<std::mutex> ordered(queueLock_);
    if (queuedConversations_.load() >= kMaxQueuedConversations) {
      // Full: the arrival takes the place of the newest queued conversation of the
      // address that holds the most, when that address holds more than the arrival's
      // does (a flood's arrivals never push a new client out of the queue).
      std::lock_guard<std::mutex> peers(peersLock_);
      const uint32_t arrivingHolds = miPeerHoldingsLocked(host);
      auto victim = queued_.end();
      uint32_t most = 0;
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (it->resumed) continue;  // a resumed conversation is never pushed out
        const uint32_t holds = miPeerHoldingsLocked(it->host);
        if (holds > most || (holds == most && victim != queued_.end() && it->queuedAt >= victim->queuedAt)) {
          most = holds;
          victim = it;
        }
      }
      if (victim == queued_.end() || most <= arrivingHolds) return false;
      ::close(victim->socket);
      const std::string pushedOut = victim->host;
      queued_.erase(victim);
      // Its place in the count of threads and its runner go to the arrival.
      queued_.push_back({socket, host, secondsLeft, plat::tickCount64(), nullptr});
      mvReleasePeerSlotLocked(pushedOut, PeerSlot::Waiting);
      return true;
    }
    ++queuedConversations_;
    if (connectionThreads_.load() < static_cast<int32_t>(maxConnectionThreads_)) {
      --queuedConversations_;
      ++connectionThreads_;
      if (conversations_->mbRun(body)) return true;
      --connectionThreads_;
      return false;
    }
    ++connectionThreads_;
    queued_.push_back({socket, host, secondsLeft, plat::tickCount64(), nullptr});
    // Each queued conversation has a runner in the pool's queue; the runner takes the
    // queued conversation that comes first when it runs (mvRunNextQueued).
    if (conversations_->mbRunNext([this] { mvRunNextQueued(); })) {
      mvScheduleRoomForQueued();
      return true;
    }
    queued_.pop_back();
    --queuedConversations_;
    --connectionThreads_;
    return false;
  };
  // At the bound the longest stall is closed, and the new conversation starts at once on
  // a waiting or new thread of the pool while the pool has room (its bound keeps room
  // for the accept loops, which seldom take it all): it need not wait for the closed
  // conversation's thread, which may be an accept thread that has already gone back to
  // accept. Its count stays above the bound only until the closed conversation has
  // ended. Without a thread it is queued for the next that frees (the closed one's).
  auto makeRoom = [&] {
    StalledConversations::Closed closed;
    if (!conversations_ || !stalls_.mbCloseLongestStall(nullptr, closed, &host)) return false;
    if (const RoomMadeHook hook = roomMadeHook.load()) hook(*this);
    mvNoteStallClosed(closed, "all addresses");
    ++connectionThreads_;
    if (conversations_->mbRun(body)) return true;
    --connectionThreads_;
    return queueForNextThread();
  };
  if (connectionThreads_.load() >= static_cast<int32_t>(maxConnectionThreads_)) {
    if (!makeRoom() && !queueForNextThread()) refuseOverBound();
    return;
  }
  ++connectionThreads_;
  if (conversations_ && conversations_->mbRun(body)) return;
  --connectionThreads_;
  // A conversation that has just ended may hold its pool thread a moment longer than
  // its count: a full pool is the bound, anything else the system's refusal.
  if (conversations_ && conversations_->muiGetThreads() >= mullConversationPoolBound()) {
    if (!makeRoom() && !queueForNextThread()) refuseOverBound();
    return;
  }
  mvReleasePeerSlot(host, PeerSlot::Waiting);
  ::close(socket);
  // Too many threads for the system right now: this connection is refused, the
  // server goes on.
  ui()->mvLogError(E_UNEXPECTED, "Error creating thread.", "MainClass::muiListenThread", kCatNone);
}

uint32_t MainClass::muiThreadProc(SOCKET socket) {
  // Outside the accept path: no slot of the per-host bound was taken.
  return muiThreadProc(socket, std::string(), 0);
}

// One conversation from its first header to its end, run on one thread or, across the
// waits the server imposes on it (PausedConversations), on several one after another.
struct MainClass::Conversation {
  Conversation(MainClass& server, const std::string& host, int secondsLeft)
      : server(server),
        connection(std::make_unique<RequestConnection>()),
        host(host),
        secondsLeft(secondsLeft),
        stall(server.stalls_, *connection, host) {}
  // What the connection holds of its host's bound is given back whichever way it ends.
  ~Conversation() { server.mvReleasePeerSlot(host, slot, stall.mbClosedForItsHost()); }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  MainClass& server;
  std::unique_ptr<RequestConnection> connection;
  const std::string host;
  const int secondsLeft;  // of the first header's bound, which began at the accept
  // Its waits on its client are stalls that a new conversation may end (see
  // StalledConversations.h).
  StalledConversations::Registration stall;
  PeerSlot slot = PeerSlot::Waiting;
  bool registered = false;
  bool closeSocket = true;
  bool first = true;
  bool resuming = false;  // the rest of a paused request runs next
  // Its data socket, taken by its accepting thread before the request was registered.
  OwnDataSocket own;
};

uint32_t MainClass::muiThreadProc(SOCKET socket, const std::string& host, int secondsLeft, const sockaddr_storage* peer,
                                  OwnDataSocket* own, bool controlKnown) {
  auto conversation = std::make_shared<Conversation>(*this, host, secondsLeft);
  if (own) std::swap(conversation->own, *own);
  RequestConnection& connection = *conversation->connection;
  if (peer)
    connection.mvSetControlSocket(socket, *peer);
  else
    connection.mvSetControlSocket(socket);
  if (controlKnown) connection.mvNoteControlConnection();
  // Accepted by a listener of this server (a host key is known): what it took from it.
  if (listenerOptions_ && !host.empty())
    connection.moGetControlSocket().mvNoteInheritedOptions(Connection::kWordTimeout, true);
  connection.mvSetHeaderTimeout(static_cast<int>(headerTimeout_));
  // The waits the server imposes cost no thread: the conversation is held paused.
  connection.mvAllowPauses(paused_ != nullptr);
  mvRunConversation(std::move(conversation));
  return 0;
}

void MainClass::mvRunConversation(std::shared_ptr<Conversation> conversation) {
  Conversation& c = *conversation;
  RequestConnection* connection = c.connection.get();
  const SOCKET socket = connection->moGetControlSocket().miGetHandle();
  PeerWaitScope watched(&c.stall);
  try {
    for (;;) {
      int32_t op = connection->meGetOperation();
      const OperationFacts* facts = gpoFindOperationFacts(op);
      if (c.resuming) {
        // The rest of a request that paused for a wait the server imposed.
        c.resuming = false;
        const HRESULT result = connection->mhResumeNonFileOp();
        if (connection->mbPaused()) {
          if (mbPauseConversation(conversation)) return;
          continue;
        }
        mvLogOperation(connection, result, 2);
        if (result < 0) break;
        const int wait = facts ? facts->keepAliveSeconds : 0;
        if (wait == 0 || !connection->mbIsDataAvailable(wait)) break;
        continue;
      }
      // The first header's bound began when the connection was accepted.
      const bool received = connection->mbReceiveHeader(c.first ? c.secondsLeft : 0);
      if (c.first) {
        c.first = false;
        if (!received) break;
        c.stall.mvNoteHeaderRead();
        if (connection->meGetOperation() != Op_Data) {
          if (!mbBecomeConversation(c.host)) break;
          c.slot = PeerSlot::Conversation;
        }
      }
      if (!received) break;
      op = connection->meGetOperation();
      facts = gpoFindOperationFacts(op);
      if (facts && facts->cancellable) connection->mvSetCancellationTable(gpoGetCancellationTable());

      if (op == Op_Data) {
        GUID id;
        Connections::mvGetTransferGuid(connection, id);
        bool otherPeer = false;
        Connections* registry = Connections::mpoGetInstance();
        // A data socket is most often paired at once; one that must wait holds its thread,
        // so only so many may wait at a time.
        uint64_t seen = registry->mullGetAddedCount();
        // The socket's peer as the accept gave it (the connection keeps it): no look-up
        // per hand-over, however often the wait below looks again.
        sockaddr_storage dataPeer{};
        const sockaddr_storage* knownPeer = connection->mbGetPeerAddress(dataPeer) ? &dataPeer : nullptr;
        if (registry->mbHandOverDataSocket(id, socket, &otherPeer, knownPeer)) {
          c.closeSocket = false;
          return;
        }
        const int32_t waiting = ++pendingDataSockets_;
        struct PendingCount {
          std::atomic<int32_t>& count;
          ~PendingCount() { --count; }
        } pendingCount{pendingDataSockets_};
        if (!otherPeer && maxPendingDataSockets_ != 0 && waiting > static_cast<int32_t>(maxPendingDataSockets_)) {
          ui()->mvLog(connection, E_ZLC_TOO_MANY_FILES,
                      "Too many data sockets wait for their requests; this one is closed.", "MainClass::muiThreadProc",
                      0);
          break;
        }
        // The request's header may still be on its way (a client sends both at once):
        // look again when the request of this GUID is registered, and at least once a
        // second, for a minute in all.
        const uint64_t deadline = plat::tickCount64() + 60000;
        while (!otherPeer && !mbIsStopping() && plat::tickCount64() < deadline) {
          registry->mbWaitForEntry(id, seen, 1000);
          seen = registry->mullGetAddedCount();
          if (registry->mbHandOverDataSocket(id, socket, &otherPeer, knownPeer)) {
            c.closeSocket = false;
            return;
          }
        }
        ui()->mvLog(connection, E_ZLC_UNKNOWN_ERROR,
                    otherPeer ? "No matching socket found for transfer (the request came from another address, "
                                "or it has its data socket already)."
                              : "No matching socket found for transfer.",
                    "MainClass::muiThreadProc", 0);
        break;
      }

      if (!c.registered) {
        c.registered = Connections::mpoGetInstance()->mbAddEntry(connection);
        // No delay (taken from the listener, or set here), unless the policy keeps it off.
        if (!disableWriteThrough())
          connection->moGetControlSocket().mbSetNoDelay(true);
        else if (listenerOptions_)
          connection->moGetControlSocket().mbSetNoDelay(false);
      }
      // Registered: its data socket, taken already, is paired with it on this thread.
      if (c.own.socket != INVALID_SOCKET) mvPairOwnDataSocket(c.own);

      if (op == Op_SCOpen) {
        mvLogOperation(connection, S_ZLC_STARTED, 2);
        HRESULT result = connection->mhRunControlConnection();
        if (connection->mbPaused()) {
          // A log-in of the session waits without a thread; the session goes on after it
          // (the resume above, and the conversation ends with the session).
          if (mbPauseConversation(conversation)) return;
          continue;
        }
        mvLogOperation(connection, result, 2);
        break;
      }

      if (op < 100) {
        mvLogOperation(connection, S_ZLC_STARTED, 1);
        // While the file's bytes move, the conversation's waits go last when room is made.
        auto dataPhase = [&] {
          c.stall.mvSetMovingFile(true);
          const HRESULT moved = connection->mhRunDataPhase();
          c.stall.mvSetMovingFile(false);
          return moved;
        };
        HRESULT result;
        if (connection->miGetTransferMode() == 2) {
          result = dataPhase();
        } else {
          result = connection->mhInitTransferOperation();
          if (result >= 0) {
            result = dataPhase();
            if (result < 0)
              connection->mhAbandonTransferOperation();
            else
              result = connection->mhFinishTransferOperation();
          }
        }
        mvLogOperation(connection, result, 1);
        connection->mvLetGoOfArchives();
        if (result < 0) break;
      } else {
        mvLogOperation(connection, S_ZLC_STARTED, 2);
        bool kept = false;
        HRESULT result = connection->mhHandleNonFileOp(kept);
        if (result == 1) break;  // no handler serves this operation
        if (connection->mbPaused()) {
          if (mbPauseConversation(conversation)) return;
          continue;
        }
        mvLogOperation(connection, result, 2);
        if (kept) {
          if (c.registered) Connections::mpoGetInstance()->mbRemoveEntry(connection);
          c.registered = false;
          c.closeSocket = false;
          return;
        }
        if (result < 0) break;
      }

      // Keep-alive: the next request of the conversation is awaited for a while.
      const int wait = facts ? facts->keepAliveSeconds : 0;
      if (wait == 0 || !connection->mbIsDataAvailable(wait)) break;
    }
  } catch (const CWinSocketException& e) {
    // As every socket failure of a conversation: not one line each for a flood of
    // clients that went away, none for one closed to make room.
    connection->mvLogSocketError(e);
  } catch (const std::exception&) {
    ui()->mvLog(connection, E_UNEXPECTED, "Unhandled exception caught.", "MainClass::muiThreadProc", 0);
  }
  mvEndConversation(c);
}

void MainClass::mvTakeOwnDataSocket(HeldWake& wake, const std::string& host, const LookedHeader& ours,
                                    OwnDataSocket& own) {
  CWinSocket* listener = wake.mpoListener();
  // The conversation's first header, whose transfer id its data socket names.
  const bool known = listener && ours.mbIsControl();
  SOCKET taken = INVALID_SOCKET;
  sockaddr_storage peer{};
  // A client connects the data socket of a request that moves data right after that
  // request's header: when it has not come yet, the holder waits for it a moment on the
  // listener (whose next connection it takes, its own or not) rather than let another
  // thread wake for it.
  const OperationFacts* facts = known ? gpoFindOperationFacts(ours.op) : nullptr;
  const int waitMs = facts && facts->data != DataFlow::None ? static_cast<int>(kDataSocketGraceMs) : 0;
  const bool took = known && listener->mbTakeWaitingConnection(taken, peer, waitMs);
  // The next connection wakes a waiting thread from now on.
  wake.mvPassOn();
  if (!took) return;
  uint8_t look[HeaderWaiter::kLookBytes];
  size_t looked = 0;
  const std::string itsHost = Connections::mzBoundKey(peer);
  LookedHeader its;
  const bool mine = itsHost == host && HeaderWaiter::geLook(taken, false, look, &looked) == HeaderWaiter::Look::Ready &&
                    its.mbParse(look, looked) && its.mbIsDataSocket() && its.transfer == ours.transfer;
  if (mine && mbTakePeerSlot(itsHost)) {
    own.socket = taken;
    own.peer = peer;
    own.host = itsHost;
    own.header = its;
    return;
  }
  // Another connection: the way of any connection accepted by another thread.
  mvAdmitConnection(taken, peer, listener == &listen6_, nullptr);
}

void MainClass::mvPairOwnDataSocket(OwnDataSocket& own) {
  const SOCKET socket = own.socket;
  own.socket = INVALID_SOCKET;
  if (socket == INVALID_SOCKET) return;
  if (mbPairDataSocketAtOnce(socket, &own.peer, own.host, nullptr, 0, &own.header)) return;
  // Its request is not there (the conversation ended first): a data socket that waits
  // for its request, as from any accept.
  mvStartConnectionThread(socket, own.host, static_cast<int>(headerTimeout_));
}

void MainClass::mvEndConversation(Conversation& c) {
  mvPairOwnDataSocket(c.own);
  if (c.registered) Connections::mpoGetInstance()->mbRemoveEntry(c.connection.get());
  c.registered = false;
  if (c.closeSocket) c.connection->mvCloseSockets();
  c.closeSocket = false;
  // The conversation's registrations have ended: a lone request leaves the keep-waiting
  // thread asleep rather than waking it for them 5 s later.
  gpoGetWaitHandler()->mvQuiet();
}

bool MainClass::mbPauseConversation(const std::shared_ptr<Conversation>& conversation) {
  Conversation& c = *conversation;
  c.resuming = true;
  const DWORD ms = c.connection->mdwPauseMs();
  if (c.connection->mbPausedForPeer()) {
    // A wait for the client's next bytes: held until they have come, without a thread; when
    // the holder cannot, the rest runs here at once and its read waits for them.
    const SOCKET socket = c.connection->moGetControlSocket().miGetHandle();
    return paused_ && !mbIsStopping() &&
           paused_->mbHoldUntilReadable(
               socket, ms, c.connection->muiPeerBytes(), [this, conversation] { mvResumeConversation(conversation); },
               [this, conversation] { mvEndConversation(*conversation); });
  }
  // Held without a thread; when the holder is full or stopped, the wait is made here.
  if (paused_ && !mbIsStopping() &&
      paused_->mbHold(
          ms, [this, conversation] { mvResumeConversation(conversation); },
          [this, conversation] { mvEndConversation(*conversation); }))
    return true;
  plat::waitForAnyOnClock({}, ms);
  return false;
}

void MainClass::mvResumeConversation(const std::shared_ptr<Conversation>& conversation) {
  // Called by the holder of paused conversations, which must not wait here. A place
  // under the bound: a thread of the pool takes the conversation at once. At the bound
  // (or while the pool is full) it is queued for the next thread that frees, ahead of
  // the new conversations queued there, and counted as a place meanwhile, so that no
  // arrival takes the place a thread frees before it. Under queueLock_, as a new
  // conversation's queuing: a conversation that ends on a thread outside the pool then
  // either freed its place before this look or finds this one queued
  // (mvRunQueuedConversations).
  if (conversations_ && !mbIsStopping()) {
    std::lock_guard<std::mutex> ordered(queueLock_);
    ++queuedResumes_;
    if (connectionThreads_.load() < static_cast<int32_t>(maxConnectionThreads_)) {
      --queuedResumes_;
      ++connectionThreads_;
      if (conversations_->mbRun([this, conversation] {
            mvRunConversation(conversation);
            if (--connectionThreads_ < static_cast<int32_t>(maxConnectionThreads_) * 9 / 10) capWarned_ = false;
          }))
        return;
      --connectionThreads_;
      ++queuedResumes_;
    }
    ++connectionThreads_;
    queued_.push_back({INVALID_SOCKET, conversation->host, 0, plat::tickCount64(), conversation});
    if (conversations_->mbRunNext([this] { mvRunNextQueued(); })) {
      ++resumesQueued_;
      // Threads that wait for their clients give way to it as to a new conversation.
      mvScheduleRoomForQueued();
      return;
    }
    queued_.pop_back();
    --queuedResumes_;
    --connectionThreads_;
  }
  mvEndConversation(*conversation);
}

void MainClass::mvLogOperation(Connection* connection, HRESULT code, uint32_t level) {
  // The level is asked first: the text and source below are strings made for the line,
  // twice a request, and most servers do not write these lines.
  if (!ui()->mbLevelPasses(level)) return;
  const char* text = code == S_ZLC_STARTED ? "Operation started."
                     : code >= 0           ? "Operation completed successfully."
                                           : "Operation failed.";
  ui()->mvLog(connection, code, text, "MainClass::mvLogOperation", level);
}

uint32_t MainClass::muiBackupProc() {
  try {
    // The backup settings are changed by other programs (the backup tool, the
    // configuration program): the thread sleeps until the store is written, in the
    // same wait as for its stop.
    plat::RegistryWatch watch;
    gvRunBackupLoop(*events_.backupStop,
                    {[this](HRESULT result, const std::string& text) {
                       ui()->mvLogError(result, text, "MainClass::muiBackupProc", kCatBackup);
                     },
                     [this](const std::string& text) {
                       ui()->mvLogInformation(text, "MainClass::muiBackupProc", 0, kCatBackup, 0);
                     }},
                    &watch);
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nBackup disabled.", "MainClass::muiBackupProc",
                     kCatBackup);
  }
  events_.backupEnded->set();
  return 0;
}

uint32_t MainClass::muiNotificationProc() {
  const char* source = "MainClass::muiNotificationProc";
  try {
    for (;;) {
      HRESULT hr = gpoGetNotificationConnections()->mhSendNotifications();
      if (hr < 0) {
        ui()->mvLogError(hr, "Failed to send out notifications!\nNotifications disabled.", source, kCatNotification);
        break;
      }
      NotificationSettings settings;
      hr = settings.mhLoad();
      if (hr < 0) {
        ui()->mvLogError(hr, "Failed to get notification send interval from registry!\nNotifications disabled.", source,
                         kCatNotification);
        break;
      }
      DWORD interval = settings.mulGetSendInterval();
      const uint64_t ms = interval > INFINITE / 1000 ? INFINITE - 1 : interval * 1000ull;
      // Asleep until an event is queued; then the events that follow within the send
      // interval since the last pass go in the same pass (an event waits at most the
      // interval, as when the queue was looked at every interval, and an idle server's
      // thread does not wake).
      const uint64_t lastPass = plat::tickCount64();
      bool stop = !gpoGetNotificationConnections()->mbWaitForQueued(*events_.notificationStop);
      if (!stop) {
        const uint64_t since = plat::tickCount64() - lastPass;
        stop = events_.notificationStop->wait(static_cast<DWORD>(since >= ms ? 0 : ms - since)) == WAIT_OBJECT_0;
      }
      if (stop) {
        gpoGetNotificationConnections()->mvShutdown();
        break;
      }
    }
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nNotifications disabled.", source, kCatNotification);
  }
  events_.notificationEnded->set();
  return 0;
}

uint32_t MainClass::muiReplicationProc() {
  const char* source = "MainClass::muiReplicationProc";
  try {
    ReplicatorSet* dbs = ReplicatorSet::mpoGetInstance();
    dbs->mvLoadReplicationSchedules();
    dbs->mvReplicateAllUserDat();
    for (;;) {
      DWORD wait = dbs->mulGetReplicationWait();
      if (wait == INFINITE)
        ui()->mvLogInformation("No scheduled replication.\n", source, 0, kCatReplication, 16);
      else
        ui()->mvLogInformation("Time to next replication " + std::to_string(wait) + " (ms)", source, 0, kCatReplication,
                               16);
      DWORD which = plat::waitForAny({events_.replicationStop.get(), events_.reloadSchedules.get(),
                                      events_.settingsChanged.get(), events_.replicationWake.get()},
                                     wait);
      if (which == WAIT_OBJECT_0) break;
      if (which == WAIT_OBJECT_0 + 1) {
        ui()->mvLogInformation("Reloading replication schedules.", source, 0, kCatReplication, 16);
        dbs->mvLoadReplicationSchedules();
      } else if (which == WAIT_OBJECT_0 + 2) {
        ui()->mvLogInformation("Replicating setting changes.", source, 0, kCatReplication, 16);
        dbs->mvReplicateAllUserDat();
      } else if (which == WAIT_OBJECT_0 + 3) {
        // A vault's schedules were read again on their own (control command 167): the
        // next run is looked for again, nothing else is read.
      } else if (which == WAIT_TIMEOUT) {
        dbs->mvRunDueReplications();
      } else {
        plat::throwComError(E_FAIL);
      }
    }
  } catch (const plat::ComError& e) {
    ui()->mvLogError(e.Error(), "Unrecoverable error occurred.\nReplication disabled.", source, kCatReplication);
  } catch (const std::exception&) {
    ui()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nReplication disabled.", source, kCatReplication);
  }
  events_.replicationEnded->set();
  return 0;
}
