// The process-wide sender of keep-waiting words: while a request is busy in a long
// step, its client socket receives the status E_ZLC_WAIT every 5 seconds.
//
// The handler's thread sleeps on a kernel timer (a timerfd), never on a periodic look:
// the timer is set to when the earliest registration's word is due, so the thread wakes
// only to send a word, or for a registration that has ended since (below).
//
// Nearly every registration ends long before its first word is due, and a request
// registers several times. So a registration sets the timer only when it is not set
// (one system call, no wake-up), and a removal leaves it as it is: the registrations of
// a steady stream of requests share one timer, and cost at most one look per 5 s
// between them. A conversation's end (mvQuiet) clears a timer that nothing registered
// needs any more, so that a lone request costs the thread no wake-up at all; an idle
// handler's thread never wakes.
//
// Every conversation thread registers and removes its socket several times a request,
// so the registrations are kept in shards by socket, each under a lock of its own: the
// threads of many conversations at once rarely meet on one lock (a single lock for all
// of them was the most waited-for lock of a busy server, and each wait a sleep). The
// timer has its own lock, taken by a registration only when the timer is not set early
// enough already; a count of the waiting registrations lets a conversation's end see,
// without any shard's lock, that nothing needs the timer.
//
// Times are read from the platform's clock (platform/Sync.h). A registration that finds
// the earliest word already due on that clock (a test clock moved on) sets the timer to
// fire at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "CCriticalSection.h"
#include "base/Thread.h"
#include "platform/Sync.h"

class CWinSocket;

class WaitHandler : public Thread {
 public:
  WaitHandler();
  ~WaitHandler() override;

  // Registers a socket; the first word goes out about 5 s later.
  void mvAdd(CWinSocket* socket);
  // Unregisters a socket; returns only when no send to it is in progress, so the caller
  // may use or close the socket afterwards.
  void mvRemove(CWinSocket* socket);
  // The caller expects no registration of its own soon (its conversation ended): when
  // nothing is registered, the timer is cleared, so that the thread does not wake for
  // registrations that have all ended.
  void mvQuiet();
  // Stops the thread and waits for it up to the given time.
  void mvStop(DWORD milliseconds);

  uint32_t mdwRun() override;

 private:
  struct Entry {
    CWinSocket* socket = nullptr;
    HRESULT result = 0;
    uint64_t time = 0;  // plat::tickCount64 of the registration or of the last word
  };
  // The registrations of the sockets that hash to it; `current` is the one whose word is
  // being sent (out of `waiting` meanwhile, still counted in waitingCount_).
  struct Shard {
    utility::CCriticalSection lock;
    std::list<Entry> waiting;
    std::list<Entry> failed;
    // Nodes of ended registrations, up to kSpareEntries, taken again by the next ones: a
    // request registers and ends a registration or more, and a node moved between lists
    // is no allocation.
    std::list<Entry> spare;
    CWinSocket* current = nullptr;
    // Ends the registration at `it` of `from`: its node goes to `spare` (or is freed
    // when that is full). `lock` is held.
    void mvSpare(std::list<Entry>& from, std::list<Entry>::iterator it);
  };
  static constexpr size_t kSpareEntries = 8;
  static constexpr size_t kShards = 16;
  Shard& mrShardOf(const CWinSocket* socket);
  // The oldest waiting entry over all shards (its word is due first): its socket and
  // time; false when none waits. Takes each shard's lock in turn.
  bool mbFindOldest(CWinSocket*& socket, uint64_t& time);
  // Sets the timer to `due` (platform clock ms; at once when not after `now`), or clears
  // it (kNotSet). timerLock_ is held.
  void mvSetTimer(uint64_t due, uint64_t now);
  // Makes the timer and starts the thread on the first registration.
  void mvStartOnce();
  // The thread's look after a wake: true when a word is due now; else the timer is set
  // to the next word's time, or cleared when nothing waits.
  bool mbLook();
  void mvDispatch();

  Shard shards_[kShards];
  std::atomic<int64_t> waitingCount_{0};  // entries of every shard's `waiting`, and `current`
  std::mutex timerLock_;
  std::atomic<bool> started_{false};
  plat::Event dispatchDone_{false};
  plat::Event stop_{true};
  int timer_ = -1;                  // timerfd on CLOCK_MONOTONIC, blocking
  std::atomic<uint64_t> timerDue_;  // when the timer fires (platform clock ms); kNotSet: cleared
  bool timerAtOnce_ = false;        // the timer was set to fire at once (timerLock_)
};

WaitHandler* gpoGetWaitHandler();

// Registers a socket with the process's WaitHandler for the span of one call into the
// archive, the database or the replication code, and removes it on every way out.
class WaitRegistration {
 public:
  explicit WaitRegistration(CWinSocket& socket) : socket_(&socket) { gpoGetWaitHandler()->mvAdd(socket_); }
  ~WaitRegistration() { mvEnd(); }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  // Removes the registration early.
  void mvEnd() {
    if (socket_) gpoGetWaitHandler()->mvRemove(std::exchange(socket_, nullptr));
  }

 private:
  CWinSocket* socket_;
};
