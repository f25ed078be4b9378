// Conversations that wait for a time the server imposes (a log-in's turn, the delay
// after failed log-ins), held without a thread: one thread for all of them sleeps until
// the earliest is due and hands each due one back (`Resume`), which gives it a thread of
// the pool again. A wait the server imposes is the server's choice, not its client's:
// it holds no thread, and it is no stall (nothing to close to make room).
//
// At most `maxHeld` are held at once; a conversation over that waits on its own thread
// as before (mbHold answers false). The stop hands every held one to `drop` (on the
// stopping thread) and takes no more.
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
  size_t muiGetHeld();

 private:
  struct Held {
    Task resume;
    Task drop;
  };
  void mvRun();

  const size_t maxHeld_;
  std::mutex lock_;
  std::multimap<uint64_t, Held> due_;  // by the monotonic millisecond they are due
  bool running_ = false;
  bool stopping_ = false;
  plat::Event wake_{false};  // auto reset: a new earliest entry, or the stop
  std::shared_ptr<plat::ThreadHandle> thread_;
};
