/*
 * Starts, stops and feeds four kinds of per-vault background work: cold storage, cleaning,
 * compression and backup clean-up. Each kind has a slot in one shared Kinds object; starting a
 * kind fills the slot with a register built on a factory that makes a vault's scheduler, and
 * stopping empties it. One listener passes vault events to the registers then in their slots. Cold
 * storage has its own scheduler; the other three share TextScheduler, which puts one service on a
 * schedule text from the settings.
 */
#include "services/ScheduledServices.h"

#include <memory>
#include <mutex>

#include "base/ServerSignals.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "services/ColdStorageService.h"
#include "services/ServiceScheduler.h"
#include "base/UserInterface.h"
#include "vaultdb/VaultDbInfo.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

constexpr WORD kCatGeneral = 0;
constexpr WORD kCatColdStorage = 10;

std::mutex g_observerLock;
std::function<void(const std::string&, const std::string&)> g_observer;

// A scheduled service whose run is not available yet: the scheduling is real, the run
// says so in one line.
class PendingService : public ScheduleService {
 public:
  PendingService(const std::string& text, std::string kind, std::string vault, WORD category)
      : ScheduleService(text), kind_(std::move(kind)), vault_(std::move(vault)), category_(category) {}
  void mvRun() override {
    ScheduleService::mvRun();
    gpoGetUserInterface()->mvLogInformation(
        "The scheduled " + kind_ + " of vault '" + vault_ + "' is not available on this server yet.",
        "ScheduledService::mvRun", 0, category_, 0);
    // Copied under the lock and called after it is released, so an observer may itself set another
    // observer without a deadlock.
    std::function<void(const std::string&, const std::string&)> observer;
    {
      std::lock_guard<std::mutex> hold(g_observerLock);
      observer = g_observer;
    }
    if (observer) observer(kind_, vault_);
  }

 private:
  std::string kind_, vault_;
  WORD category_;
};

// One vault's scheduler with one service on a schedule text read at set-up.
class TextScheduler : public VaultScheduler {
 public:
  TextScheduler(const std::string& vault, std::string text, std::string kind, std::string source)
      : VaultScheduler(vault), text_(std::move(text)), kind_(std::move(kind)), source_(std::move(source)) {}
  // The text was fixed when the scheduler was made, so a reload parses the same text again; a
  // changed setting needs a new scheduler from the factory. A text that does not parse is logged
  // and leaves this vault without the service.
  void mvReload() override {
    std::unique_ptr<IService> service;
    try {
      service = std::make_unique<PendingService>(text_, kind_, mzGetVault(), kCatGeneral);
    } catch (const ScheduleParseError& e) {
      gpoGetUserInterface()->mvLogError(E_ZLC_SCHEDULE_PARSE_ERROR,
                                        "The " + kind_ + " schedule \"" + text_ + "\" of vault '" + mzGetVault() +
                                            "' cannot be used: " + e.what() + " The " + kind_ + " of the vault is off.",
                                        source_ + "::mvReload", kCatGeneral);
      return;
    }
    mvAddService(service);
  }

 private:
  std::string text_, kind_, source_;
};

// `found` tells a missing key or value from one that was read, so a caller can fall back to its
// default only when nothing was read.
std::string readString(const std::string& path, const char* name, bool& found) {
  Registry key;
  std::string text;
  found = key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) && key.mbQueryString(name, text);
  return text;
}

std::string cleanerSchedule(const std::string& vault) {
  std::string text = gzGetVaultProperty(vault, "CleanerSchedule");
  return text.empty() ? "0 3 *" : text;
}

// The first source that answers wins: the vault's property, the policy key, the server key, then
// "off". The policy text counts only while its Compression value is exactly 1; with 1 but no text
// there, the server key is still asked.
std::string compressorSchedule(const std::string& vault) {
  std::string text = gzGetVaultProperty(vault, "CompressionSchedule");
  if (!text.empty()) return text;
  bool found = false;
  Registry policy;
  DWORD on = 0;
  if (policy.mbOpen(HKEY_LOCAL_MACHINE, kServerPolicyKey, KEY_READ) && policy.mbQueryDword("Compression", on) &&
      on == 1) {
    text = readString(kServerPolicyKey, "CompressionSchedule", found);
    if (found) return text;
  }
  text = readString(kServerKey, "CompressionSchedule", found);
  return found ? text : "off";
}

std::string backupCleanupSchedule(const std::string& vault) {
  bool found = false;
  std::string text = readString(std::string(kVaultsKey) + "\\" + vault, "ArchiveFileBackupCleanupSchedule", found);
  return found ? text : "0,15,30,45 * *";
}

// Wanted unless a zero can be read: a missing key or value leaves `run` at 1. Only the start asks,
// so a later change does not stop a running clean-up.
bool backupCleanupWanted() {
  Registry key;
  DWORD run = 1;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ) && key.mbQueryDword("RunArchiveFileBackupCleanupThread", run))
    return run != 0;
  return true;
}

// The registers of the kinds, and the one vault-event listener that reaches them. The
// listener stays registered with the main object for good; it finds no register once a
// kind has stopped.
struct Kinds {
  // Guards the four slots. It is released before a register's mvOnStartup, mvOnVaultEvent or
  // mvReloadAll is called, so slow work there does not block the other kinds.
  std::mutex lock;
  std::shared_ptr<VaultSchedulerRegister> coldStorage, cleaner, compressor, backupCleaner;
};
Kinds& kinds() {
  // Allocated once and not deleted, so the listener still finds a valid object while statics are
  // destroyed at exit.
  static Kinds* k = new Kinds();
  return *k;
}

// `data` carries the address of a std::string with the vault's name, which must live until this
// call has copied it; zero is ignored.
void forwardVaultEvent(unsigned event, uint64_t data) {
  if (!data) return;
  const std::string vault = *reinterpret_cast<const std::string*>(data);
  // These shared pointers keep each register alive through its call even if stop() empties the
  // slot meanwhile, so a register can still get an event just after its kind was stopped.
  std::vector<std::shared_ptr<VaultSchedulerRegister>> live;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    // Cold storage follows installations only at the next start; removals stop it.
    for (auto* r : {&k.cleaner, &k.compressor, &k.backupCleaner})
      if (*r) live.push_back(*r);
    if (k.coldStorage && event == VE_Removed) live.push_back(k.coldStorage);
  }
  for (auto& r : live) r->mvOnVaultEvent(event, vault);
}

void listenForVaultEvents() {
  static std::once_flag once;
  // Every start comes through here, and a second registration would deliver each event twice.
  std::call_once(once, [] {
    serverSignals().addListener(forwardVaultEvent);
  });
}

using Factory = VaultSchedulerRegister::Factory;

// `slot` names the member of Kinds to fill; a kind already started is left as it is. The slot is
// filled before mvOnStartup runs, so a vault event that arrives during start-up reaches the
// register too.
void start(std::shared_ptr<VaultSchedulerRegister> Kinds::*slot, Factory factory, const char* listFailure,
           const char* source) {
  listenForVaultEvents();
  std::shared_ptr<VaultSchedulerRegister> made;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.*slot) return;
    made = std::make_shared<VaultSchedulerRegister>(std::move(factory), listFailure, source);
    k.*slot = made;
  }
  made->mvOnStartup();
}

void stop(std::shared_ptr<VaultSchedulerRegister> Kinds::*slot) {
  std::shared_ptr<VaultSchedulerRegister> gone;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    // Moved out under the lock but released at the function's end, after the lock is gone, so a
    // register's destructor does not run with the slots locked. An empty slot makes this a no-op.
    gone = std::move(k.*slot);
    k.*slot = nullptr;
  }
}

// The schedule is read each time the factory makes a scheduler, not when the kind starts. `kind`
// and `source` are kept as bare pointers, so they must outlive the factory, as string literals do.
Factory textKind(std::string (*schedule)(const std::string&), const char* kind, const char* source) {
  return [schedule, kind, source](const std::string& vault) -> std::shared_ptr<VaultScheduler> {
    return std::make_shared<TextScheduler>(vault, schedule(vault), kind, source);
  };
}

}  // namespace

void gvStartColdStorage() {
  start(&Kinds::coldStorage,
        [](const std::string& vault) -> std::shared_ptr<VaultScheduler> {
          return std::make_shared<ColdStorageScheduler>(vault);
        },
        "Could not get a list of vaults to run cold storage on.\nDetails:\n%1%", "ColdStorage");
}

void gvStartCleaner() {
  start(&Kinds::cleaner, textKind(cleanerSchedule, "cleaner", "CVCleanerScheduler"),
        "Could not get a list of vaults to run cleanup on.\nDetails:\n%1%", "Cleaner");
}

void gvStartCompressor() {
  start(&Kinds::compressor, textKind(compressorSchedule, "compressor", "CVCompressorScheduler"),
        "Could not get a list of vaults to run compression on.\nDetails:\n%1%", "Compressor");
}

void gvStartFileBackupCleaner() {
  if (!backupCleanupWanted()) return;
  start(&Kinds::backupCleaner, textKind(backupCleanupSchedule, "backup clean-up", "CVFileBackupCleanerScheduler"),
        "Could not get a list of vaults to run the clean-up of version backups on.\nDetails:\n%1%",
        "FileBackupCleaner");
}

void gvStartADSync() {}

void gvStopColdStorage() { stop(&Kinds::coldStorage); }
void gvStopCleaner() { stop(&Kinds::cleaner); }
void gvStopCompressor() { stop(&Kinds::compressor); }
void gvStopFileBackupCleaner() { stop(&Kinds::backupCleaner); }
void gvStopADSync() {}

// Does nothing while cold storage is stopped.
void gvReloadColdStorageSchedules() {
  std::shared_ptr<VaultSchedulerRegister> r;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    r = k.coldStorage;
  }
  if (r) r->mvReloadAll();
}

// An empty function turns observing off. A run that has already copied the previous observer may
// still call it after this returns.
void gvSetScheduledRunObserverForTests(std::function<void(const std::string&, const std::string&)> observer) {
  std::lock_guard<std::mutex> hold(g_observerLock);
  g_observer = std::move(observer);
}

void gvGetGroupsOrUsersNotExist(std::set<std::string>&, const std::string&, bool groups) {
  plat::throwComError(E_NOTIMPL, std::string("Failed to verify ") + (groups ? "Groups" : "Users") +
                                     " on this server at gvGetGroupsOrUsersNotExist: directory synchronisation is "
                                     "not available yet.");
}
