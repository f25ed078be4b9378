// Conversations that wait for a time the server imposes (a log-in's turn, the delay
// after failed log-ins), held without a thread: one thread for all of them sleeps until
// the earliest is due and hands each due one back (`Resume`), which gives it a thread of
// the pool again. A wait the server imposes is the server's choice, not its client's:
// it holds no thread, and it is no stall (nothing to close to make room).
//
// Conversations that wait for their client's next bytes where the server can tell the
// wait apart (a log-in between the server's key and the client's key and record) are
// held the same way (mbHoldUntilReadable): a second thread waits on all their sockets
// at once (epoll) and hands each back once it has bytes to read or its peer closed it;
// one whose bound passes goes to `drop`. Ten thousand log-ins whose clients take their
// time hold ten thousand descriptors here, and no thread.
//
// At most `maxHeld` are held at once (both kinds together); a conversation over that
// waits on its own thread as before (mbHold, mbHoldUntilReadable answer false). The stop
// hands every held one to `drop` (on the stopping thread) and takes no more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Sync.h"

class PausedConversations {
 public:
  using Task = std::function<void()>;

  explicit PausedConversations(size_t maxHeld);
  ~PausedConversations();
  PausedConversations(const PausedConversations&) = delete;
  PausedConversations& operator=(const PausedConversations&) = delete;

  // Starts the thread; false when the system refuses it (nothing is held then).
  bool mbStart();
  // Ends the thread; every conversation still held goes to its `drop`.
  void mvStop();
  // Holds a conversation for `ms` (on the platform clock), then calls `resume` on the
  // waiting thread (it must not block: it hands the conversation on). False (nothing
  // taken) when full, stopped or not started.
  bool mbHold(uint32_t ms, Task resume, Task drop);
  // Holds a conversation until `socket` has `bytes` to read (at least one; or its peer
  // closed it or it failed), then calls `resume` on the waiting thread (it must not
  // block); when that has not happened within `ms`, `drop` instead. A client that sends
  // them a few at a time is held until the last has come. The socket stays the
  // caller's: it is only watched. False (nothing taken) when full, stopped or not
  // started.
  bool mbHoldUntilReadable(int socket, uint32_t ms, size_t bytes, Task resume, Task drop);
  size_t muiGetHeld();

 private:
  struct Held {
    Task resume;
    Task drop;
  };
  void mvRun();
  // The readiness thread: waits on the watched sockets and the earliest bound.
  void mvRunPeers();
  // Takes the watched entry of `socket` out (epoll and tables), under lock_.
  Held mvTakeWatchedLocked(int socket);

  const size_t maxHeld_;
  std::mutex lock_;
  std::multimap<uint64_t, Held> due_;  // by the monotonic millisecond they are due
  // Waiting for their client: by socket, and their bounds (plat::tickCount64) in order.
  struct Watched {
    Held held;
    std::multimap<uint64_t, int>::iterator bound;
  };
  std::map<int, Watched> watched_;
  std::multimap<uint64_t, int> bounds_;
  int epoll_ = -1;
  int peersWake_ = -1;  // eventfd: a new earliest bound, or the stop
  std::shared_ptr<plat::ThreadHandle> peersThread_;
  bool running_ = false;
  bool stopping_ = false;
  plat::Event wake_{false};  // auto reset: a new earliest entry, or the stop
  std::shared_ptr<plat::ThreadHandle> thread_;
};
