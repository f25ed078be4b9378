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
// Times are read from the platform's clock (platform/Sync.h). A registration that finds
// the earliest word already due on that clock (a test clock moved on) sets the timer to
// fire at once.
#pragma once

#include <cstdint>
#include <list>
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
  // Ends the registration at `it` of `from`: its node goes to spare_ (or is freed when
  // spare_ is full). lock_ is held.
  void mvSpare(std::list<Entry>& from, std::list<Entry>::iterator it);
  // The oldest waiting entry (its word is due first), or end.
  std::list<Entry>::iterator mpFindOldest();
  // Sets the timer to `due` (platform clock ms; at once when not after `now`), or clears
  // it (kNotSet). lock_ is held.
  void mvSetTimer(uint64_t due, uint64_t now);
  // The thread's look after a wake: true when a word is due now; else the timer is set
  // to the next word's time, or cleared when nothing waits.
  bool mbLook();
  void mvDispatch();

  utility::CCriticalSection lock_;
  plat::Event dispatchDone_{false};
  plat::Event stop_{true};
  std::list<Entry> waiting_;
  std::list<Entry> failed_;
  // Nodes of ended registrations, up to kSpareEntries, taken again by the next ones: a
  // request registers and ends a registration or more, and a node moved between lists
  // is no allocation.
  static constexpr size_t kSpareEntries = 64;
  std::list<Entry> spare_;
  Entry current_;
  int timer_ = -1;            // timerfd on CLOCK_MONOTONIC, blocking
  uint64_t timerDue_;         // when the timer fires (platform clock ms); kNotSet: cleared
  bool timerAtOnce_ = false;  // the timer was set to fire at once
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
