/*
 * Provides events to set and wait for, threads that keep a result, and a clock that can be
 * replaced. A wait puts a Waiter on the list of every event it watches, sleeps, scans the events
 * again after each wake and takes itself off before it returns. Event states and waiter lists are
 * touched only under the one events' lock, so finding an auto-reset event set and clearing it is a
 * single step. Threads run detached, and their start and end are told through two manual-reset
 * events in a state shared with the handle. Tick counts and the OnClock waits go through the
 * current Clock.
 */
#include "platform/Sync.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/Boundary.h"

namespace plat {

// All events share one lock: a wait for several events must see their states at one
// moment, and the lock is held only for a few instructions.
namespace {
// A static inside a function is built at first use, so events that are globals elsewhere can use
// it while the program starts.
std::mutex& eventMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Lives on the waiting thread's stack; the events hold plain pointers to it, so it must leave
// every list before the wait returns.
struct Event::Waiter {
  std::condition_variable cv;
  bool forAll = false;  // a wait for every event, which a set alone may not end
  int wakeFd = -1;      // a wait that polls a descriptor too: woken through this eventfd
  // The events' lock is held.
  void wake() {
    if (wakeFd < 0) {
      cv.notify_all();
      return;
    }
    // The eventfd adds up its writes and stays readable until read. A write refused because the
    // counter is full loses nothing, as the descriptor is readable already.
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
};

namespace {
// The eventfd that wakes this thread's waits that poll a descriptor: made at the first
// such wait, closed with the thread; -1 when none could be made (the wait then looks at
// its events every kSliceMs).
int threadWakeFd() {
  struct Fd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Fd wake;
  return wake.fd;
}
// Without an eventfd, a set may go unnoticed for up to this long.
constexpr int kSliceMs = 50;
}  // namespace

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}

Event::~Event() = default;

// The caller holds the events' lock.
void Event::wakeWaiters() {
  if (waiters_.empty()) return;
  // A wait for all events may not take this one: then every waiter is told.
  if (manual_ || std::any_of(waiters_.begin(), waiters_.end(), [](const Waiter* w) { return w->forAll; })) {
    for (Waiter* w : waiters_) w->wake();
    return;
  }
  // Only one wait can take an auto-reset event, so one waiter is woken, the latest to join: with A
  // and then B waiting, B wakes.
  waiters_.back()->wake();
}

// The lowest index wins when several events are set; -1 means none. The lock must be held from
// here until the event is taken.
int Event::firstSet(const std::vector<Event*>& events) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i]->signaled_) return static_cast<int>(i);
  return -1;
}

// Passes on wakes this waiter got but did not use. Suppose it waits for auto-reset events A and B
// and both sets woke only this waiter: it takes A, and without this call another waiter for B
// would sleep on though B is set. Manual-reset events told every waiter already. With `taken` at
// -1 no event was taken.
void Event::handOn(const std::vector<Event*>& events, int taken) {
  for (size_t i = 0; i < events.size(); ++i)
    if (static_cast<int>(i) != taken && !events[i]->manual_ && events[i]->signaled_) events[i]->wakeWaiters();
}

// Sets do not add up: two in a row before a wait let one wait through on an auto-reset event.
void Event::set() {
  std::lock_guard<std::mutex> lock(eventMutex());
  signaled_ = true;
  wakeWaiters();
}

// A waiter that was woken but has not run yet scans again under the lock, finds the event cleared
// and goes back to sleep.
void Event::reset() {
  std::lock_guard<std::mutex> lock(eventMutex());
  signaled_ = false;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(eventMutex());
  return signaled_;
}

DWORD Event::wait(DWORD milliseconds) {
  // A poll of a manual-reset event consumes nothing: no list of events to wait on is
  // built for it (a server polls its stop event on every accept and request).
  if (milliseconds == 0 && manual_) return isSet() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  return waitForAny({this}, milliseconds);
}

// Returns WAIT_OBJECT_0 plus the index of the event it took, or WAIT_TIMEOUT. With 0 milliseconds
// it only looks. An empty list is never set, so it runs into the timeout, and with INFINITE it
// does not return.
DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(eventMutex());
  int idx = Event::firstSet(events);
  if (idx < 0 && milliseconds != 0) {
    Event::Waiter w;
    for (Event* e : events) e->waiters_.push_back(&w);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Scanned after every wake: condition variables may wake for no reason, and another wait may
    // have taken the event first.
    while ((idx = Event::firstSet(events)) < 0) {
      if (milliseconds == INFINITE) {
        w.cv.wait(lock);
      } else if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A last look, as an event may have been set between the timeout and getting the lock
        // back.
        idx = Event::firstSet(events);
        break;
      }
    }
    // An event listed twice was pushed twice, and each turn erases one entry.
    for (Event* e : events) e->waiters_.erase(std::find(e->waiters_.begin(), e->waiters_.end(), &w));
    // Comes after the waiter has left the lists, or the wake could go to this very waiter.
    Event::handOn(events, idx);
  }
  if (idx < 0) return WAIT_TIMEOUT;
  if (!events[static_cast<size_t>(idx)]->manual_) events[static_cast<size_t>(idx)]->signaled_ = false;
  return WAIT_OBJECT_0 + static_cast<DWORD>(idx);
}

// As waitForAny(), but also ends when `fd` has something to report, which returns WAIT_OBJECT_0
// plus the number of events. Events go first: if one is set at the start, the descriptor is not
// looked at.
DWORD waitForAnyOrReadable(const std::vector<Event*>& events, int fd, DWORD milliseconds) {
  const int wake = threadWakeFd();
  uint64_t drained = 0;
  if (wake >= 0) (void)!::read(wake, &drained, sizeof drained);  // a wake left by an earlier wait
  std::unique_lock<std::mutex> lock(eventMutex());
  int idx = Event::firstSet(events);
  bool readable = false, failed = false;
  if (idx < 0) {
    Event::Waiter w;
    w.wakeFd = wake;
    for (Event* e : events) e->waiters_.push_back(&w);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Rounded up: 1200 microseconds left give 2 ms. Rounding down would make the last part of
        // a millisecond a busy loop of polls with timeout 0.
        timeout = left > 0 ? static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX)) : 0;
      }
      if (wake < 0 && (timeout < 0 || timeout > kSliceMs)) timeout = kSliceMs;
      // The lock must be free during the poll, or no thread could set an event. A set in the gap
      // is not lost: the waiter is listed, and its eventfd stays readable until it is read.
      lock.unlock();
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(p, wake >= 0 ? 2 : 1, timeout);
      // Saved at once, since the calls below may change errno.
      const int error = errno;
      if (n > 0 && wake >= 0 && p[1].revents) (void)!::read(wake, &drained, sizeof drained);
      lock.lock();
      if ((idx = Event::firstSet(events)) >= 0) break;
      // Any revents count, so a hang-up or an error on the descriptor also ends the wait as
      // "readable", and the caller's own read tells which it was.
      if (n > 0 && p[0].revents) {
        readable = true;
        break;
      }
      // A signal that interrupts the poll only costs another turn of the loop.
      if (n < 0 && error != EINTR) {
        failed = true;
        break;
      }
      if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) break;
    }
    for (Event* e : events) e->waiters_.erase(std::find(e->waiters_.begin(), e->waiters_.end(), &w));
    Event::handOn(events, idx);
  }
  if (idx >= 0) {
    if (!events[static_cast<size_t>(idx)]->manual_) events[static_cast<size_t>(idx)]->signaled_ = false;
    return WAIT_OBJECT_0 + static_cast<DWORD>(idx);
  }
  if (readable) return WAIT_OBJECT_0 + static_cast<DWORD>(events.size());
  return failed ? WAIT_FAILED : WAIT_TIMEOUT;
}

// Takes all events or none: auto-reset events are cleared only once all are set, in the same hold
// of the lock. An empty list succeeds at once.
DWORD waitForAll(const std::vector<Event*>& events, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(eventMutex());
  auto allSet = [&] { return std::all_of(events.begin(), events.end(), [](Event* e) { return e->signaled_; }); };
  bool ok = allSet();
  if (!ok && milliseconds != 0) {
    Event::Waiter w;
    // Makes a set wake every waiter, since this one may be unable to use the event alone.
    w.forAll = true;
    for (Event* e : events) e->waiters_.push_back(&w);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!(ok = allSet())) {
      if (milliseconds == INFINITE) {
        w.cv.wait(lock);
      } else if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        ok = allSet();
        break;
      }
    }
    for (Event* e : events) e->waiters_.erase(std::find(e->waiters_.begin(), e->waiters_.end(), &w));
    if (!ok) Event::handOn(events, -1);
  }
  if (!ok) return WAIT_TIMEOUT;
  for (Event* e : events)
    if (!e->manual_) e->signaled_ = false;
  return WAIT_OBJECT_0;
}

// ---- threads ----

struct ThreadHandle::State {
  // This state is shared by the handle and the thread, so the handle may go away while the thread
  // still runs.
  std::function<void()> body;
  Event done{true};
  std::string name;
  // Written by the thread before `started` is set and read by start() after it.
  long tid = 0;
  Event started{true};
  HRESULT result = S_OK;  // written before `done` is set
};

ThreadHandle::ThreadHandle() = default;
ThreadHandle::~ThreadHandle() = default;

namespace {
// Takes over the heap-allocated pointer made by start(); `st` then keeps the state alive until the
// thread ends.
void* threadMain(void* arg) {
  auto* holder = static_cast<std::shared_ptr<ThreadHandle::State>*>(arg);
  std::shared_ptr<ThreadHandle::State> st = std::move(*holder);
  delete holder;
  st->tid = static_cast<long>(::syscall(SYS_gettid));
  // Linux allows 15 characters plus the NUL and refuses a longer name, so it is cut.
  if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  st->started.set();
  // A thread body that lets an exception out ends its thread, not the process; the
  // failure is logged under the thread's name and kept for its owner (result()).
  st->result = atBoundary(st->name.empty() ? "thread " + std::to_string(st->tid) : "thread '" + st->name + "'",
                          [&] { st->body(); });
  // Destroys what the body captured before `done` is set, so whoever waits for the end finds those
  // objects released.
  st->body = nullptr;
  st->done.set();
  return nullptr;
}
}  // namespace

// Returns once the thread is running and its id is known; throws std::system_error when it cannot
// be created.
std::shared_ptr<ThreadHandle> ThreadHandle::start(std::function<void()> body, size_t stackSize,
                                                  const std::string& name) {
  std::shared_ptr<ThreadHandle> h(new ThreadHandle());
  h->state_ = std::make_shared<State>();
  h->state_->body = std::move(body);
  h->state_->name = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A size below the system's minimum would be refused, so it is raised; 0 keeps the default size.
  if (stackSize > 0) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  auto* arg = new std::shared_ptr<State>(h->state_);
  pthread_t t;
  int rc = pthread_create(&t, &attr, threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never ran, so the pointer still belongs to this function.
    delete arg;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  h->state_->started.wait(INFINITE);
  h->tid_ = h->state_->tid;
  return h;
}

DWORD ThreadHandle::wait(DWORD milliseconds) { return state_->done.wait(milliseconds); }

bool ThreadHandle::finished() const { return state_->done.isSet(); }

// S_FALSE means still running. The result is read only after `done` was seen set, and the events'
// lock makes the thread's write visible.
HRESULT ThreadHandle::result() const { return finished() ? state_->result : S_FALSE; }

// ---- clock ----

namespace {
class SystemClock : public Clock {
 public:
  uint64_t monotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  int64_t realtimeNs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};
SystemClock g_systemClock;
// Not owned: a clock given to setClock() must live as long as anything may use it.
std::atomic<Clock*> g_clock{&g_systemClock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

DWORD Clock::waitForAny(const std::vector<Event*>& events, DWORD milliseconds) {
  // The qualifier is needed: inside the class the bare name finds this method, which would then
  // call itself.
  return plat::waitForAny(events, milliseconds);
}

DWORD Clock::waitForAnyOrReadable(const std::vector<Event*>& events, int fd, DWORD milliseconds) {
  return plat::waitForAnyOrReadable(events, fd, milliseconds);
}

DWORD waitForAnyOnClock(const std::vector<Event*>& events, DWORD milliseconds) {
  return clock().waitForAny(events, milliseconds);
}

DWORD waitForAnyOrReadableOnClock(const std::vector<Event*>& events, int fd, DWORD milliseconds) {
  return clock().waitForAnyOrReadable(events, fd, milliseconds);
}

// A null pointer brings the system clock back.
void setClock(Clock* c) { g_clock.store(c ? c : &g_systemClock, std::memory_order_release); }

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare two values by their unsigned difference.
uint32_t tickCount() { return static_cast<uint32_t>(clock().monotonicMs()); }

uint64_t tickCount64() { return clock().monotonicMs(); }

// Example: at tick 1000 a deadline of 1250 gives 250. A past deadline gives 0, and a far one is
// capped at INT_MAX.
int msUntilTick(uint64_t deadline) {
  const uint64_t now = tickCount64();
  return deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
}

// Sleeps in real time, whatever clock is set.
void sleepMs(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace plat
