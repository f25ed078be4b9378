#include "platform/ForeignStack.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>

namespace plat {

namespace {

// Room above the foreign call's own stack on its thread: the thread's control block and
// static TLS live at the top of its stack, and the call's first frames are ours. With
// it, a call nested inside a foreign call still finds kForeignStackBytes free and runs
// on the same thread.
constexpr size_t kOwnReserve = size_t{256} << 10;

std::atomic<int> startFailure{0};

// The lowest usable address of this thread's stack (above its guard), read once per
// thread; 0 when it cannot be read.
thread_local uintptr_t stackLow = 0;
thread_local bool stackLowRead = false;

uintptr_t lowestStackAddress() {
  if (!stackLowRead) {
    stackLowRead = true;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      void* address = nullptr;
      size_t size = 0;
      if (::pthread_attr_getstack(&attr, &address, &size) == 0) stackLow = reinterpret_cast<uintptr_t>(address);
      ::pthread_attr_destroy(&attr);
    }
  }
  return stackLow;
}

struct Call {
  const std::function<void()>* body;
  std::exception_ptr error;
  bool returned = false;
};

extern "C" void* runCall(void* argument) {
  auto* call = static_cast<Call*>(argument);
  try {
    (*call->body)();
    call->returned = true;
  } catch (abi::__forced_unwind&) {
    throw;  // the body ended its thread (pthread_exit): the caller is told so below
  } catch (...) {
    call->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

size_t freeStackBytes() {
  const uintptr_t low = lowestStackAddress();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return low != 0 && here > low ? here - low : 0;
}

void runOnForeignStack(const std::function<void()>& body) {
  if (freeStackBytes() >= kForeignStackBytes) {
    body();
    return;
  }
  Call call{&body, nullptr};
  int rc = startFailure.load(std::memory_order_relaxed);
  pthread_t thread{};
  if (rc == 0) {
    pthread_attr_t attr;
    rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
      rc = ::pthread_attr_setstacksize(&attr, kForeignStackBytes + kOwnReserve);
      if (rc == 0) rc = ::pthread_create(&thread, &attr, runCall, &call);
      ::pthread_attr_destroy(&attr);
    }
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "starting the thread of a foreign call");
  ::pthread_setname_np(thread, "foreign call");
  ::pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  if (!call.returned)
    throw std::system_error(std::make_error_code(std::errc::interrupted), "a foreign call ended its thread");
}

void setForeignThreadStartFailure(int error) { startFailure.store(error, std::memory_order_relaxed); }

}  // namespace plat
