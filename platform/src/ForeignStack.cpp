#include "platform/ForeignStack.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace plat {

namespace {

// Room above the foreign call's own stack on its thread: the thread's control block and
// static TLS live at the top of its stack, and the call's first frames are ours. With
// it, a call nested inside a foreign call still finds kForeignStackBytes free and runs
// on the same thread.
constexpr size_t kOwnReserve = size_t{256} << 10;

std::atomic<int> startFailure{0};
std::atomic<uint64_t> threadStarts{0};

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

// One call, from its caller's frame; `done` and `ended` under the pool's lock.
struct Call {
  const std::function<void()>* body = nullptr;
  std::exception_ptr error;
  bool returned = false;
  bool done = false;
  std::condition_variable ended;
};

// A thread of foreign calls; `call` (under the pool's lock) is the call it is given.
struct Worker {
  Call* call = nullptr;
  std::condition_variable wake;
};

// The threads of foreign calls, and the calls that wait for one of them. Never
// destroyed: idle threads wait on it until the process ends.
struct Pool {
  std::mutex lock;
  std::vector<Worker*> idle;  // the last one parked (the warmest) last
  size_t threads = 0;         // alive, busy or idle (at most kMostForeignThreads)
  std::deque<Call*> pending;  // calls that found every thread busy, the oldest first
};
std::atomic<Pool*> pool{nullptr};

Pool& thePool() {
  static std::once_flag once;
  std::call_once(once, [] {
    pool.store(new Pool);
    // A forked child has only the forking thread: the parent's idle threads are not
    // there to take its calls (and the lock may have been held by one of them).
    ::pthread_atfork(nullptr, nullptr, [] { pool.store(new Pool); });
  });
  return *pool.load();
}

// Tells a call's caller that it has ended (under the pool's lock).
void tellEnded(Call& call) {
  call.done = true;
  call.ended.notify_one();
}

extern "C" void* workerMain(void* argument);

// Starts a thread of foreign calls for `call`, counted in the pool's threads already;
// the system's error number when it could not be started (0: started).
int startWorker(Call* call) {
  int rc = startFailure.load(std::memory_order_relaxed);
  if (rc != 0) return rc;
  auto* worker = new Worker;
  worker->call = call;
  pthread_attr_t attr;
  rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstacksize(&attr, kForeignStackBytes + kOwnReserve);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    if (rc == 0) rc = ::pthread_create(&thread, &attr, workerMain, worker);
    ::pthread_attr_destroy(&attr);
  }
  if (rc == 0)
    ++threadStarts;
  else
    delete worker;
  return rc;
}

// A thread of foreign calls ends (under the pool's lock): a call that waits for a thread
// gets a new one in its place, or is told that none could be started.
void endWorkerLocked(Pool& p) {
  if (p.pending.empty()) {
    --p.threads;
    return;
  }
  Call* next = p.pending.front();
  p.pending.pop_front();
  if (const int rc = startWorker(next); rc != 0) {
    --p.threads;
    next->error = std::make_exception_ptr(
        std::system_error(rc, std::generic_category(), "starting the thread of a foreign call"));
    tellEnded(*next);
  }
}

void runBody(Call& call) {
  try {
    (*call.body)();
    call.returned = true;
  } catch (abi::__forced_unwind&) {
    throw;  // the body ended its thread (pthread_exit): the caller is told so
  } catch (...) {
    call.error = std::current_exception();
  }
}

extern "C" void* workerMain(void* argument) {
  ::pthread_setname_np(::pthread_self(), "foreign call");
  // Ended by the body (pthread_exit) or idle: its own to delete.
  std::unique_ptr<Worker> self(static_cast<Worker*>(argument));
  Pool& p = thePool();
  for (;;) {
    Call* call = nullptr;
    {
      std::lock_guard<std::mutex> hold(p.lock);
      call = std::exchange(self->call, nullptr);
    }
    {
      // The caller learns of the call's end however it ends, its thread's end included.
      struct Ending {
        Pool& p;
        Call* call;
        bool told = false;
        ~Ending() {
          if (told) return;
          // The body ended the thread (pthread_exit).
          std::lock_guard<std::mutex> hold(p.lock);
          tellEnded(*call);
          endWorkerLocked(p);
        }
      } ending{p, call};
      runBody(*call);
      ending.told = true;
    }
    std::unique_lock<std::mutex> hold(p.lock);
    tellEnded(*call);
    // A call that waits for a thread is this thread's next, the oldest first.
    if (!p.pending.empty()) {
      self->call = p.pending.front();
      p.pending.pop_front();
      continue;
    }
    // Else listed as waiting (before its caller's next call can look: the lock is held
    // from the end's notice on), so that the caller's next call finds it.
    if (startFailure.load() != 0) {
      endWorkerLocked(p);
      break;
    }
    p.idle.push_back(self.get());
    // A caller that takes this thread takes it off the idle list and gives it its call
    // under the lock: a wait that ends without a call has ended idle, still listed.
    if (!self->wake.wait_for(hold, std::chrono::milliseconds(kForeignThreadIdleMs),
                             [&self] { return self->call != nullptr; })) {
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), self.get()));
      endWorkerLocked(p);
      break;
    }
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
  Call call;
  call.body = &body;
  Pool& p = thePool();
  std::unique_lock<std::mutex> hold(p.lock);
  const int failure = startFailure.load(std::memory_order_relaxed);
  if (failure == 0 && !p.idle.empty()) {
    Worker* worker = p.idle.back();
    p.idle.pop_back();
    worker->call = &call;
    worker->wake.notify_one();
  } else if (failure == 0 && p.threads >= kMostForeignThreads) {
    // Every thread is busy: the next one to end its call takes this one.
    p.pending.push_back(&call);
  } else {
    ++p.threads;
    hold.unlock();
    const int rc = startWorker(&call);
    hold.lock();
    if (rc != 0) {
      endWorkerLocked(p);
      hold.unlock();
      throw std::system_error(rc, std::generic_category(), "starting the thread of a foreign call");
    }
  }
  call.ended.wait(hold, [&call] { return call.done; });
  hold.unlock();
  if (call.error) std::rethrow_exception(call.error);
  if (!call.returned)
    throw std::system_error(std::make_error_code(std::errc::interrupted), "a foreign call ended its thread");
}

uint64_t foreignThreadStarts() { return threadStarts.load(); }

void setForeignThreadStartFailure(int error) { startFailure.store(error, std::memory_order_relaxed); }

}  // namespace plat
