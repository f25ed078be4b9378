/*
 * Keeps services in a heap ordered by due time and runs them one after another on the scheduler's
 * thread. The loop in ServiceScheduler::mvRun sleeps until the first service is due or until a
 * stop or reload event wakes it. ScheduleService works out the due times from a parsed schedule in
 * local time. VaultSchedulerRegister makes one scheduler per vault, starts each as a work of the
 * executor and passes vault events on; setUp_ orders whole set-ups and lock_ guards only the list,
 * with setUp_ taken first.
 */
#include "schedule/ServiceScheduler.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

uint64_t nowCount() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return gullLocalTimeToCount(now);
}

bool isOff(const std::string& text) {
  if (text.size() != 3) return false;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "off";
}

// "Service a comes after service b": a has no due time while b has one, or both have
// one and a's is later.
bool comesAfter(const std::shared_ptr<IService>& a, const std::shared_ptr<IService>& b) {
  uint32_t ta = 0, tb = 0;
  const bool ha = a->mbGetTimeToDue(ta);
  const bool hb = b->mbGetTimeToDue(tb);
  if (!ha) return hb;
  if (!hb) return false;
  return ta > tb;
}

// Marks the scheduler busy for the length of one run and idle again afterwards, also when the run
// throws.
class IdleScope {
 public:
  explicit IdleScope(ServiceScheduler& s) : s_(s) { s_.mvSetIdle(false); }
  ~IdleScope() { s_.mvSetIdle(true); }

 private:
  ServiceScheduler& s_;
};

}  // namespace

// ---- ScheduleService ----

ScheduleService::ScheduleService(const std::string& scheduleText) {
  // schedule_ stays unset here, so the service reports no due time and sinks to the back of the
  // heap.
  if (scheduleText.empty() || isOff(scheduleText)) return;
  ScheduleSpec schedule;
  if (!schedule.mbParse(scheduleText)) throw ScheduleParseError();
  SYSTEMTIME t;
  GetLocalTime(&t);
  // The first due time is counted from now, so set-up itself starts no run. A schedule that yields
  // no next time is refused like one that cannot be parsed.
  if (!schedule.mbAdvance(t)) throw ScheduleParseError();
  due_ = gullLocalTimeToCount(t);
  schedule_ = schedule;
}

bool ScheduleService::mbGetTimeToDue(uint32_t& milliseconds) {
  if (!schedule_) return false;
  // Counts are 100-nanosecond units: 25,000,000 left are 2500 ms. The subtraction is signed so
  // that an overdue service gives a negative number, and then 0, instead of a huge wait.
  const int64_t left = (static_cast<int64_t>(due_) - static_cast<int64_t>(nowCount())) / 10000;
  // INFINITE would mean "never": the longest finite wait stands below it.
  milliseconds = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, INFINITE - 1));
  return true;
}

void ScheduleService::mvRun() {
  if (!schedule_) return;
  SYSTEMTIME t = gstCountToLocalTime(due_);
  if (!schedule_->mbAdvance(t)) return;
  uint64_t next = gullLocalTimeToCount(t);
  const uint64_t now = nowCount();
  // Times missed during a long run or a sleep are skipped, not made up. On a quarter-hour schedule
  // that was due at 10:00 and runs at 10:50, the next time would be 10:15, so it is worked out
  // from 10:50 and becomes 11:00.
  if (next <= now) {
    SYSTEMTIME fromNow = gstCountToLocalTime(now);
    if (schedule_->mbAdvance(fromNow)) next = gullLocalTimeToCount(fromNow);
  }
  due_ = next;
}

// ---- ReloadService ----

void ReloadService::mvRun() { scheduler_->moGetReloadEvent().set(); }

// ---- ServiceScheduler ----

void ServiceScheduler::mvStop() {
  // The flag goes up before the event, so a thread woken by the event already finds it set.
  stopping_.store(true);
  stop_.set();
}

void ServiceScheduler::mvSetIdle(bool idle) {
  if (idle)
    idle_.set();
  else
    idle_.reset();
}

void ServiceScheduler::mvAddService(std::unique_ptr<IService>& service) {
  if (!service) return;
  services_.push_back(std::shared_ptr<IService>(service.release()));
  // With comesAfter as the order, the service due soonest stands at the front.
  std::push_heap(services_.begin(), services_.end(), comesAfter);
}

void ServiceScheduler::mvRun() {
  mvReload();
  for (;;) {
    // Stays INFINITE when there is no service or the first has no due time; only an event ends the
    // wait then.
    DWORD wait = INFINITE;
    std::shared_ptr<IService> top;
    if (!services_.empty()) {
      top = services_.front();
      uint32_t ms = 0;
      if (top->mbGetTimeToDue(ms)) wait = ms;
    }
    const DWORD woke = plat::waitForAnyOnClock({&stop_, &reload_}, wait);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_OBJECT_0 + 1) {
      // A reload drops all services and builds them anew, so their due times are counted afresh.
      services_.clear();
      top.reset();
      mvReload();
      continue;
    }
    if (woke != WAIT_TIMEOUT || !top) {
      plat::throwComError(E_ZLC_UNKNOWN_ERROR,
                          "The call to WaitForMultipleObjects failed. The service scheduler will now terminate. Error "
                          "code = " +
                              std::to_string(woke));
    }
    {
      IdleScope running(*this);
      top->mvRun();
    }
    // The run has changed the due time, so the service is taken out and put back to get its new
    // place.
    std::pop_heap(services_.begin(), services_.end(), comesAfter);
    services_.pop_back();
    // In run-once mode a service that does not recur is dropped and the scheduler stops itself;
    // the next wait then sees the stop event and returns.
    if (runOnce_ && !top->mbIsRecurring()) {
      if (stopping_.load()) return;
      mvStop();
      continue;
    }
    services_.push_back(top);
    std::push_heap(services_.begin(), services_.end(), comesAfter);
  }
}

// ---- VaultScheduler ----

void VaultScheduler::mvOnVaultEvent(unsigned event, const std::string& vault) {
  if (event == VE_Removed && vault == vault_) mvStop();
}

// ---- VaultSchedulerRegister ----

VaultSchedulerRegister::VaultSchedulerRegister(Factory factory, std::string listFailure, std::string source)
    : factory_(std::move(factory)), listFailure_(std::move(listFailure)), source_(std::move(source)) {}

VaultSchedulerRegister::~VaultSchedulerRegister() {
  for (auto& s : maGetSchedulers()) s->mvStop();
}

void VaultSchedulerRegister::mvOnStartup() {
  try {
    struct Apartment {
      HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      ~Apartment() {
        // Only a successful CoInitializeEx may be balanced by CoUninitialize.
        if (SUCCEEDED(hr)) CoUninitialize();
      }
    } apartment;
    std::lock_guard<std::mutex> setUp(setUp_);
    std::vector<std::string> vaults;
    gvGetVaultNames(vaults);
    for (const std::string& vault : vaults) mbSetUpVaultHeld(vault);
  } catch (const plat::ComError& e) {
    std::string text = listFailure_;
    const size_t at = text.find("%1%");
    if (at != std::string::npos) text.replace(at, 3, e.Description());
    gpoGetUserInterface()->mvLogError(e.Error(), text, source_ + "::Register::mvOnStartup", 0);
  }
}

void VaultSchedulerRegister::mvOnVaultEvent(unsigned event, const std::string& vault) {
  if (event == VE_Installed) {
    mbSetUpVault(vault);
    return;
  }
  // Waits for a set-up in progress, so a vault removed meanwhile has its scheduler in the list and
  // gets the event.
  std::lock_guard<std::mutex> setUp(setUp_);
  for (auto& s : maGetSchedulers()) s->mvOnVaultEvent(event, vault);
}

bool VaultSchedulerRegister::mbSetUpVault(const std::string& vault) {
  std::lock_guard<std::mutex> setUp(setUp_);
  return mbSetUpVaultHeld(vault);
}

// The caller must hold setUp_. It keeps a second set-up of the same vault out while lock_ is
// released for the factory call, between the check and the push_back.
bool VaultSchedulerRegister::mbSetUpVaultHeld(const std::string& vault) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A stopped scheduler's loop ends on its own; the register lets go of it here.
    std::erase_if(schedulers_, [](const std::shared_ptr<VaultScheduler>& s) { return s->mbIsStopping(); });
    for (const auto& s : schedulers_)
      if (s->mzGetVault() == vault) return false;
  }
  std::shared_ptr<VaultScheduler> scheduler = factory_(vault);
  if (!scheduler) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    schedulers_.push_back(scheduler);
  }
  gpoGetWorkExecutor()->mlStartWork(std::make_shared<SchedulerRunner>(scheduler), kWorkDeleteWhenFinished, "");
  return true;
}

void VaultSchedulerRegister::mvReloadAll() {
  for (auto& s : maGetSchedulers()) s->moGetReloadEvent().set();
}

// Returns a copy, so callers can signal the schedulers without holding lock_.
std::vector<std::shared_ptr<VaultScheduler>> VaultSchedulerRegister::maGetSchedulers() {
  std::lock_guard<std::mutex> hold(lock_);
  return schedulers_;
}
