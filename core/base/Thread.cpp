/*
 * Runs mdwRun on a thread held through a shared handle; starting, closing and reading the handle
 * take one lock, waiting does not.
 */
#include "base/Thread.h"

#include <mutex>

void Thread::mvStart(size_t stackSize) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (handle_) return;
  handle_ = plat::ThreadHandle::start([this] { guiThreadProc(this); }, stackSize);
}

uint32_t Thread::guiThreadProc(Thread* self) {
  bool selfDeleting = self->selfDeleting_;
  uint32_t rc = self->mdwRun();
  if (selfDeleting) delete self;
  return rc;
}

DWORD Thread::mdwWait(DWORD milliseconds) {
  // The wait uses a copy of the handle, outside the lock: mbIsRunning is not held up, and
  // mvCloseHandle cannot destroy the handle under a waiter.
  std::shared_ptr<plat::ThreadHandle> h;
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    h = handle_;
  }
  return h ? h->wait(milliseconds) : WAIT_OBJECT_0;
}

bool Thread::mbIsRunning() {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  return handle_ != nullptr;
}

long Thread::mlGetThreadId() {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  return handle_ ? handle_->id() : 0;
}

void Thread::mvCloseHandle() {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  handle_.reset();
}
