// The framework of the scheduled services: services that know when they are next due,
// a scheduler loop per vault and service kind that runs them in due order on a thread
// of its own (a work of the registry of works), and the registration of one kind's
// schedulers, one per vault, at server start and when a vault is installed.
//
// Every wait of the loop runs on the platform clock (plat::waitForAnyOnClock), so tests
// drive schedules of hours and days with a test clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ScheduleSpec.h"
#include "platform/Sync.h"
#include "works/WorkRegistry.h"

// What a vault event tells the listeners: a vault was installed on this server (0) or
// removed from it (1). Other values are ignored.
enum VaultEvent : unsigned {
  VE_Installed = 0,
  VE_Removed = 1,
};

// One schedulable unit of work.
class IService {
 public:
  virtual ~IService() = default;
  // Milliseconds until the service is due (0 when it is overdue); false when it has no
  // due time and is never due.
  virtual bool mbGetTimeToDue(uint32_t& milliseconds) = 0;
  virtual void mvRun() = 0;
  // Whether the service stays scheduled after a run (asked only in run-once mode).
  virtual bool mbIsRecurring() = 0;
};

// A service timed by a schedule text. An empty text or "off" (any letter case) gives a
// disabled service; another text that does not parse, or that allows no time at all,
// makes the constructor throw ScheduleParseError. The first due time is the first
// allowed minute after the local time of construction.
//
// Concrete services override mvRun and call this one first: it moves the due time to
// the next occurrence before the work starts, so a run that fails does not repeat at
// once. Occurrences that are already past when a run starts (a late or long run, a clock
// jump) are covered by that one run: the next due time is the first occurrence after
// now.
class ScheduleService : public IService {
 public:
  explicit ScheduleService(const std::string& scheduleText);
  bool mbGetTimeToDue(uint32_t& milliseconds) override;
  void mvRun() override;
  bool mbIsRecurring() override { return recurring_; }

  bool mbIsEnabled() const { return schedule_.has_value(); }
  // The due time as a 100-nanosecond count of local time (0 when disabled).
  uint64_t mullGetDue() const { return due_; }

 protected:
  void mvSetRecurring(bool recurring) { recurring_ = recurring; }

 private:
  std::optional<ScheduleSpec> schedule_;
  bool recurring_ = true;
  uint64_t due_ = 0;
};

class ServiceScheduler;

// When due (after `delay` ms without another wake-up of its loop), makes its scheduler
// reload all its services: the retry after a failed reload.
class ReloadService : public IService {
 public:
  ReloadService(ServiceScheduler* scheduler, uint32_t delayMs) : scheduler_(scheduler), delay_(delayMs) {}
  bool mbGetTimeToDue(uint32_t& milliseconds) override {
    milliseconds = delay_;
    return true;
  }
  void mvRun() override;
  bool mbIsRecurring() override { return true; }

 private:
  ServiceScheduler* scheduler_;
  uint32_t delay_;
};

// A loop on one thread over a set of services ordered by due time: it waits until the
// earliest is due, runs it and puts it back; the stop event ends it, the reload event
// drops every service and lets mvReload build them again. The services and the heap
// belong to the loop's thread; other threads only stop, reload or watch the idle event.
class ServiceScheduler {
 public:
  // In run-once mode a service that does not recur ends the scheduler after its run.
  explicit ServiceScheduler(bool runOnce = false) : runOnce_(runOnce) {}
  virtual ~ServiceScheduler() = default;
  ServiceScheduler(const ServiceScheduler&) = delete;
  ServiceScheduler& operator=(const ServiceScheduler&) = delete;

  // Sets the stopping flag and the stop event; returns at once.
  virtual void mvStop();
  // Builds the services (with mvAddService); runs on the loop's thread.
  virtual void mvReload() = 0;

  // Takes the service over (the caller's pointer becomes null). Loop thread only.
  void mvAddService(std::unique_ptr<IService>& service);
  // The loop; returns on the stop event or by the run-once rule. An exception from
  // mvReload or from a service's run leaves it. plat::ComError E_ZLC_UNKNOWN_ERROR
  // when the wait itself fails.
  void mvRun();
  void mvSetIdle(bool idle);

  plat::Event& moGetStopEvent() { return stop_; }
  plat::Event& moGetReloadEvent() { return reload_; }
  // Set while no service runs.
  plat::Event& moGetIdleEvent() { return idle_; }
  bool mbIsStopping() const { return stopping_.load(); }

 private:
  plat::Event stop_{true, false};
  plat::Event reload_{false, false};
  plat::Event idle_{true, true};
  std::vector<std::shared_ptr<IService>> services_;
  bool runOnce_;
  std::atomic<bool> stopping_{false};
};

// A scheduler loop as a work of the registry of works. It shares the scheduler's
// ownership, so the scheduler outlives its loop whoever lets go of it first.
class SchedulerRunner : public CVWorkItem {
 public:
  explicit SchedulerRunner(std::shared_ptr<ServiceScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  void mvRun(ICVFeedback&) override { scheduler_->mvRun(); }

 private:
  std::shared_ptr<ServiceScheduler> scheduler_;
};

// The scheduler of one vault for one service kind.
class VaultScheduler : public ServiceScheduler {
 public:
  explicit VaultScheduler(std::string vault) : vault_(std::move(vault)) {}
  const std::string& mzGetVault() const { return vault_; }
  // A removal of exactly this vault (letter case counts) stops the scheduler.
  virtual void mvOnVaultEvent(unsigned event, const std::string& vault);

 private:
  std::string vault_;
};

// One service kind's schedulers, one per vault set up so far. Each is started as an
// internal work (deleted when it ends, not listed to clients). Destroying the register
// stops its schedulers; their loops end on their own threads.
//
// A vault has at most one running scheduler of the kind, whichever way it comes: the
// start-up's listing and an installation's event may both name a vault installed while
// the server starts (its key is listed from the moment it is written, and its event
// comes once its database is made), and an event may come twice. The set-up of a vault,
// the start-up's listing with its set-ups, and a removal take one lock, so a vault is
// set up only when it has no running scheduler (one stopped by its removal does not
// count), and a removal never falls between a listing and the set-up of what it listed.
class VaultSchedulerRegister {
 public:
  using Factory = std::function<std::shared_ptr<VaultScheduler>(const std::string& vault)>;
  // `listFailure`: the log text when the vaults cannot be listed ("%1%" is the
  // description of the error); `source`: the log source of the kind.
  VaultSchedulerRegister(Factory factory, std::string listFailure, std::string source);
  ~VaultSchedulerRegister();
  VaultSchedulerRegister(const VaultSchedulerRegister&) = delete;
  VaultSchedulerRegister& operator=(const VaultSchedulerRegister&) = delete;

  // Sets up every vault of the server.
  void mvOnStartup();
  // Installed: set up the vault; removed: told to the schedulers.
  void mvOnVaultEvent(unsigned event, const std::string& vault);
  // Starts the vault's scheduler unless it has a running one (letter case counts, as
  // for removals); true when it started one.
  bool mbSetUpVault(const std::string& vault);
  // Sets every scheduler's reload event.
  void mvReloadAll();
  std::vector<std::shared_ptr<VaultScheduler>> maGetSchedulers();

 private:
  // Under setUp_: the set-up of one vault.
  bool mbSetUpVaultHeld(const std::string& vault);

  Factory factory_;
  std::string listFailure_, source_;
  // Taken by set-ups, the start-up's listing and removals (before lock_).
  std::mutex setUp_;
  std::mutex lock_;
  std::vector<std::shared_ptr<VaultScheduler>> schedulers_;
};
