// The process-wide sender of keep-waiting words: while a request is busy in a long
// step, its client socket receives the status E_ZLC_WAIT every 5 seconds.
//
// Nearly every registration ends long before its first word is due, and a request
// registers several times; so a registration wakes the handler's thread only when that
// thread would otherwise look too late (it sleeps past the new entry's first word, or
// its look is already due), and a removal never wakes it (a look that finds nothing due
// just sleeps again). After a registration the thread stays armed for one more interval
// even when nothing waits, so that a steady or sporadic stream of requests costs it one
// look per interval rather than a wake-up per request; an idle server's handler sleeps
// without a time-out.
#pragma once

#include <cstdint>
#include <list>
#include <set>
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
  // Stops the thread and waits for it up to the given time.
  void mvStop(DWORD milliseconds);

  uint32_t mdwRun() override;

 private:
  struct Entry {
    CWinSocket* socket = nullptr;
    HRESULT result = 0;
    uint32_t time = 0;
  };
  uint32_t muiWaitingTime();
  void mvDispatch();
  std::list<Entry>::iterator mpFindOldest();

  utility::CCriticalSection lock_;
  plat::Event wake_{false};
  plat::Event dispatchDone_{false};
  plat::Event stop_{true};
  std::list<Entry> waiting_;
  std::list<Entry> failed_;
  Entry current_;
  uint64_t lookAt_ = UINT64_MAX;  // when the thread looks next (plat::tickCount64); max: not before a wake
  bool addedSinceLook_ = false;   // a registration came since the thread last looked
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
