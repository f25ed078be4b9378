// A thread object with a virtual body. A self-deleting thread deletes its object when
// the body has returned.
#pragma once

#include <memory>

#include "platform/Sync.h"
#include "platform/Types.h"

class Thread {
 public:
  explicit Thread(bool selfDeleting = false) : selfDeleting_(selfDeleting) {}
  virtual ~Thread() { mvCloseHandle(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread body; its result is the thread's exit code.
  virtual uint32_t mdwRun() = 0;

  // Starts the thread unless one is already held. Throws std::system_error when the
  // system cannot start a thread.
  void mvStart(size_t stackSize = 0);
  // WAIT_OBJECT_0 when the body has returned (or no thread was started), else WAIT_TIMEOUT.
  DWORD mdwWait(DWORD milliseconds);
  bool mbIsRunning();
  // The started thread's id as gettid() gives it (0 before a start): for logs, and for
  // tests that read its counters under /proc.
  long mlGetThreadId();
  void mvCloseHandle();

  static uint32_t guiThreadProc(Thread* self);

 private:
  plat::CriticalSection lock_;
  std::shared_ptr<plat::ThreadHandle> handle_;
  bool selfDeleting_;
};
