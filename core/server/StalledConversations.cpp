#include "server/StalledConversations.h"

#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>

#include "Connection.h"
#include "PeerWait.h"
#include "platform/Sync.h"

StalledConversations::Registration::Registration(StalledConversations& registry, Connection& connection,
                                                 std::string host)
    : registry_(registry), connection_(connection), host_(std::move(host)) {
  std::lock_guard<std::mutex> hold(registry_.lock_);
  registry_.entries_.insert(this);
  ++registry_.perHost_[host_];
}

StalledConversations::Registration::~Registration() {
  std::lock_guard<std::mutex> hold(registry_.lock_);
  registry_.entries_.erase(this);
  // closed_ is written only under the registry's lock: a closed one was counted out then.
  if (!closed_) registry_.mvCountOutLocked(host_);
}

void StalledConversations::mvCountOutLocked(const std::string& host) {
  auto it = perHost_.find(host);
  if (it != perHost_.end() && --it->second == 0) perHost_.erase(it);
}

bool StalledConversations::Registration::mbBeginWait(SOCKET socket, Awaits what) {
  if (socket == INVALID_SOCKET) return false;
  // Only the client's own sockets: a wait on another server is not the client's stall.
  if (socket != connection_.moGetControlSocket().miGetHandle() && socket != connection_.moGetDataSocket().miGetHandle())
    return false;
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return false;  // closed to make room: its waits end at once
  waitedOn_ = socket;
  forBytes_.store(what == Awaits::Bytes);
  order_.store(++registry_.waitsBegun_);
  since_.store(std::max<uint64_t>(plat::tickCount64(), 1));
  return true;
}

void StalledConversations::Registration::mvNoteHeaderRead() {
  uint64_t bytes = 0;
  uint32_t cameMsAgo = 0;
  if (!gbBytesFromPeer(connection_.moGetControlSocket().miGetHandle(), bytes, &cameMsAgo)) return;
  const uint64_t now = plat::tickCount64();
  headerCame_.store(std::max<uint64_t>(1, now > cameMsAgo ? now - cameMsAgo : 1));
  headerBytes_.store(bytes);
}

void StalledConversations::Registration::mvEndWait() {
  std::lock_guard<std::mutex> hold(lock_);
  since_.store(0);
  waitedOn_ = INVALID_SOCKET;
}

bool StalledConversations::Registration::mbWasClosed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

bool StalledConversations::Registration::mbClosedForItsHost() {
  std::lock_guard<std::mutex> hold(lock_);
  return closedForHost_;
}

void StalledConversations::mvSetHeaderBound(uint32_t seconds) {
  silentMs_.store(std::max<uint64_t>(1, uint64_t{seconds} * 1000 / kSilentShareOfHeaderBound));
}

bool StalledConversations::mbSilentLocked(Registration* e, uint64_t now) {
  const uint64_t came = e->headerCame_.load();
  if (e->heard_ || !e->forBytes_.load() || came == 0 || now < came || now - came < silentMs_.load()) return false;
  const uint64_t atHeader = e->headerBytes_.load();
  if (atHeader == Registration::kNotRead) return false;
  // Its data socket has come: it sent something.
  if (e->connection_.moGetDataSocket().miGetHandle() != INVALID_SOCKET) {
    e->heard_ = true;
    return false;
  }
  uint64_t bytes = 0;
  // Nothing it could say (not a TCP connection) or more than its header: not silent.
  if (!gbBytesFromPeer(e->connection_.moGetControlSocket().miGetHandle(), bytes) || bytes > atHeader) {
    e->heard_ = true;
    return false;
  }
  return true;
}

bool StalledConversations::beganBefore(const Registration* a, uint64_t aSince, const Registration* b, uint64_t bSince) {
  return aSince < bSince || (aSince == bSince && a->order_.load() < b->order_.load());
}

bool StalledConversations::mbCloseLongestStall(const std::string* host, Closed& closed, const std::string* arriving) {
  std::lock_guard<std::mutex> hold(lock_);
  // A stall may end between the look and the shutdown: the next one is taken then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Registration* victim = nullptr;
    bool victimMustBeSilent = false;
    if (host) {
      // The lowest rank that has a stall of the host, and its longest stall.
      int rank = 2;
      for (Registration* e : entries_)
        if (e->since_.load() != 0 && e->host_ == *host) rank = std::min(rank, e->miRank());
      if (rank == 2) return false;
      for (Registration* e : entries_) {
        const uint64_t since = e->since_.load();
        if (since == 0 || e->host_ != *host || e->miRank() != rank) continue;
        if (!victim || beganBefore(e, since, victim, victim->since_.load())) victim = e;
      }
    } else {
      // Per host that has stalls: per rank its stalls and its longest stall (a
      // conversation closed to make room is leaving and counts no more).
      struct Holder {
        size_t stalls[2] = {0, 0};
        Registration* longest[2] = {nullptr, nullptr};
        uint64_t longestSince[2] = {0, 0};
        size_t oldStalls[2] = {0, 0};  // of conversations that are not young, or silent
        bool onlyOld = false;          // its young stalls are not closable for the arrival
        Registration* oldLongest[2] = {nullptr, nullptr};
        uint64_t oldLongestSince[2] = {0, 0};
      };
      std::unordered_map<std::string, Holder> holders;
      const uint64_t now = plat::tickCount64();
      for (Registration* e : entries_) {
        // closed_ is written only under the registry's lock_, held here. Only stalls make
        // holders: what a host holds in all is perHost_.
        if (e->closed_) continue;
        const uint64_t since = e->since_.load();
        if (since == 0) continue;
        Holder& h = holders[e->host_];
        const int rank = e->miRank();
        ++h.stalls[rank];
        if (!h.longest[rank] || beganBefore(e, since, h.longest[rank], h.longestSince[rank])) {
          h.longest[rank] = e;
          h.longestSince[rank] = since;
        }
        // Silent since its header and waiting long enough: a candidate, looked at more
        // closely (a system call) only if chosen.
        const uint64_t came = e->headerCame_.load();
        const bool maybeSilent = !e->heard_ && e->forBytes_.load() && came != 0 && now >= came &&
                                 now - came >= silentMs_.load() && e->headerBytes_.load() != Registration::kNotRead;
        if (now - e->began_ >= kYoungMs || maybeSilent) {
          ++h.oldStalls[rank];
          if (!h.oldLongest[rank] || beganBefore(e, since, h.oldLongest[rank], h.oldLongestSince[rank])) {
            h.oldLongest[rank] = e;
            h.oldLongestSince[rank] = since;
          }
        }
      }
      // Half-open conversations first: while any stalls (closable for this arrival
      // or not), none of the other rank is taken.
      int lowest = 2;
      for (const auto& [name, h] : holders)
        for (int rank = 0; rank < 2; ++rank)
          if (h.longest[rank]) lowest = std::min(lowest, rank);
      // See the header: a host whose stalls are two more than the arrival's address
      // holds with the arrival, else only the conversations that are not young.
      size_t arrivingHolds = 0;
      if (arriving) {
        auto found = perHost_.find(*arriving);
        arrivingHolds = 1 + (found != perHost_.end() ? found->second : 0);
        for (auto& [name, h] : holders) {
          if (h.stalls[0] + h.stalls[1] >= arrivingHolds + 2) continue;
          h.onlyOld = true;
          for (int rank = 0; rank < 2; ++rank) {
            h.stalls[rank] = h.oldStalls[rank];
            h.longest[rank] = h.oldLongest[rank];
            h.longestSince[rank] = h.oldLongestSince[rank];
          }
        }
      }
      for (int rank = lowest; rank == lowest && rank < 2 && !victim; ++rank) {
        const Holder* most = nullptr;
        for (const auto& [name, h] : holders) {
          if (h.stalls[rank] == 0) continue;
          if (!most || h.stalls[rank] > most->stalls[rank] ||
              (h.stalls[rank] == most->stalls[rank] &&
               beganBefore(h.longest[rank], h.longestSince[rank], most->longest[rank], most->longestSince[rank])))
            most = &h;
        }
        if (most) {
          victim = most->longest[rank];
          victimMustBeSilent = most->onlyOld;
        }
      }
    }
    if (!victim) return false;
    std::lock_guard<std::mutex> entry(victim->lock_);
    const uint64_t since = victim->since_.load();
    if (since == 0 || victim->closed_ || victim->waitedOn_ == INVALID_SOCKET) continue;
    // A young stall taken for an arrival only because it looked silent must be; if not,
    // its client is noted as heard and the next attempt looks again without it. (Under
    // the entry's lock while it waits: its sockets are open.)
    if (victimMustBeSilent && plat::tickCount64() - victim->began_ < kYoungMs &&
        !mbSilentLocked(victim, plat::tickCount64()))
      continue;
    // Both directions: a blocked read sees the end of the stream, a blocked send fails.
    ::shutdown(victim->waitedOn_, SHUT_RDWR);
    const SOCKET control = victim->connection_.moGetControlSocket().miGetHandle();
    if (control != INVALID_SOCKET && control != victim->waitedOn_) ::shutdown(control, SHUT_RDWR);
    victim->closed_ = true;
    mvCountOutLocked(victim->host_);
    victim->closedForHost_ = host != nullptr;
    victim->since_.store(0);  // no longer a candidate, though its wait may not have ended yet
    closed.host = victim->host_;
    const uint64_t now = plat::tickCount64();
    closed.stalledMs = now > since ? now - since : 0;
    ++closedCount_;
    return true;
  }
  return false;
}

size_t StalledConversations::muiGetStalled() {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (Registration* e : entries_) n += e->since_.load() != 0;
  return n;
}

uint64_t StalledConversations::mullGetClosed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closedCount_;
}
