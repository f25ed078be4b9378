// The process-wide sender of keep-waiting words: while a request is busy in a long
// step, its client socket receives the status E_ZLC_WAIT every 5 seconds.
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
