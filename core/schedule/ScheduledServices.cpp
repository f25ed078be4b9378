/*
 * Runs the cleaner, the compressor, the backup clean-up and cold storage on a schedule for each
 * vault. Each start function puts one register into its slot of Kinds, and the register uses a
 * factory to make a scheduler per vault. For the kinds with a schedule text, the scheduler builds
 * one VaultService, whose mvRun moves the due time on, holds the archive folders, calls mvWork and
 * logs what fails. One listener passes vault events to the registers that are live. The slots are
 * shared between threads and are read and changed under the lock of Kinds, while the registers are
 * called outside it.
 */
#include "schedule/ScheduledServices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "CVCleaner.h"
#include "CVCompressor.h"
#include "IArchive.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/ArchiveObjects.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "platform/CodeNames.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/ResultCodes.h"
#include "schedule/ColdStorageService.h"
#include "schedule/FileBackupCleanup.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

constexpr WORD kCatGeneral = 0;
constexpr WORD kCatColdStorage = 10;

// Guards g_observer, which a test may replace while scheduler threads are running.
std::mutex g_observerLock;
std::function<void(const std::string&, const std::string&)> g_observer;

// Calls a copy outside the lock, so a slow observer blocks nobody and an observer may itself set
// another one without a deadlock.
void notifyObserver(const std::string& kind, const std::string& vault) {
  std::function<void(const std::string&, const std::string&)> observer;
  {
    std::lock_guard<std::mutex> hold(g_observerLock);
    observer = g_observer;
  }
  if (observer) observer(kind, vault);
}

// One vault's scheduled service. The due time moves on before the work, so a run that
// fails (a database out of reach, say) is logged in one line and tried again at the
// next due time, never at once.
class VaultService : public ScheduleService {
 public:
  // The base constructor throws ScheduleParseError for a text it cannot use, so no service exists
  // then. The stop event is borrowed from the scheduler that owns the service and must outlive it.
  VaultService(const std::string& text, std::string kind, std::string vault, plat::Event* stop)
      : ScheduleService(text), kind_(std::move(kind)), vault_(std::move(vault)), stop_(stop) {}
  // Exceptions are caught here because one that left mvRun would end the scheduler's loop, and
  // with it the later runs for this vault. The hold is taken inside the try, so a failure to get
  // it is logged like a failure of the work. The observer is told after a failed run as well.
  void mvRun() override {
    ScheduleService::mvRun();
    try {
      // The cleaner, the compressor and the backup clean-up work in the vault's archive
      // folders: none of them moves meanwhile (vaultdb/ArchiveHold.h).
      const ArchiveHold folders(vault_);
      mvWork();
    } catch (const plat::ComError& e) {
      // An error without a description is shown by the name of its code, so the log line still
      // says something.
      const std::string details = e.Description().empty() ? gzGetCodeName(e.Error()) : e.Description();
      gpoGetUserInterface()->mvLogError(e.Error(), failureText() + details, source(), kCatGeneral);
    } catch (const std::exception&) {
      gpoGetUserInterface()->mvLogError(E_ZLC_UNKNOWN_ERROR, failureText() + "Unhandled exception.", source(),
                                        kCatGeneral);
    }
    notifyObserver(kind_, vault_);
  }

 protected:
  // The work of one run. It is called with the archive folders held and reports failure by
  // throwing; mvRun turns that into one log line.
  virtual void mvWork() = 0;
  // "Could not run <service> on vault <name>.\nDetails:\n"
  virtual std::string failureText() const = 0;
  virtual std::string source() const = 0;
  const std::string& vault() const { return vault_; }
  plat::Event* stopEvent() const { return stop_; }

 private:
  std::string kind_, vault_;
  // Not owned. The long runs get it so that they can notice a stop of the scheduler.
  plat::Event* stop_;
};

// The vault's format version as major * 100 + minor (settings::kFileVersion "9.0" is 900).
int32_t vaultFormat(const std::string& vault) {
  const std::string text = gzGetVaultProperty(vault, settings::kFileVersion.value);
  int major = 0, minor = 0;
  // Both numbers must be there: "9.5" gives 905, while "9" fills only one of them and is refused.
  if (text.empty() || std::sscanf(text.c_str(), "%d.%d", &major, &minor) < 2)
    plat::throwComError(E_INVALIDARG, "The vault's FileVersion \"" + text + "\" cannot be read.");
  return major * 100 + minor;
}

// A count setting of a vault: empty gives the default; otherwise a signed decimal
// number after optional blanks (the rest ignored). Anything else is an error.
long countSetting(const std::string& vault, const char* name, long fallback) {
  const std::string text = gzGetVaultProperty(vault, name);
  if (text.empty()) return fallback;
  // strtol sets errno only when the number overflows and never clears it, so an old ERANGE would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // An end that has not moved means no digits were found, as in "abc". "12abc" is accepted as 12,
  // and a negative number passes through unchanged.
  if (end == text.c_str() || errno == ERANGE)
    throw std::invalid_argument(std::string(name) + " \"" + text + "\" is not a number");
  return value;
}

// The cleaner: removes from this server's archive what the vault database marks
// destroyed (libCVCleaner.so). The vault's session is the server's own.
class CleanerService : public VaultService {
 public:
  using VaultService::VaultService;

 protected:
  void mvWork() override {
    // Vaults below format 9.0 are left alone without a log line. The due time has already moved
    // on, so the check simply comes again at the next one.
    if (vaultFormat(vault()) < 900) return;
    // Held until the run is over, because the session handed to the cleaner comes from it.
    std::shared_ptr<SpArchiveRef> db = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault());
    plat::ComPtr<IArchive> archive =
        gpoMakeArchiveObject<IArchive>(CLSID_Archive, "Failed to create IArchive interface.");
    const long retries = countSetting(vault(), "CleanerDBRetries", 5);
    const CVCleaner::CleanerCounts done =
        CVCleaner::gvRun(db->mpoGetSession(), db->miGetServerId(), archive.get(), vault(), retries, stopEvent());
    gpoGetUserInterface()->mvLogInformation("Cleaner run on vault " + vault() + " done: removed " +
                                                std::to_string(done.versionsRemoved) + " version(s) and " +
                                                std::to_string(done.documentsRemoved) +
                                                " document(s) that the vault database marks destroyed; " +
                                                std::to_string(done.skipped) + " left for the next run.",
                                            source(), 0, kCatGeneral, 0);
  }
  std::string failureText() const override {
    return "Could not run cleaner service on vault " + vault() + ".\nDetails:\n";
  }
  std::string source() const override { return "CVCleanerService::mvRun"; }
};

// One vault's scheduler with one service on a schedule text read at set-up.
class TextScheduler : public VaultScheduler {
 public:
  using Make =
      std::function<std::unique_ptr<IService>(const std::string& text, const std::string& vault, plat::Event* stop)>;
  // The text is kept as it was at set-up, and a reload uses this same text. A changed setting
  // therefore takes effect only when a new scheduler is made for the vault.
  TextScheduler(const std::string& vault, std::string text, std::string kind, std::string source, Make make)
      : VaultScheduler(vault),
        text_(std::move(text)),
        kind_(std::move(kind)),
        source_(std::move(source)),
        make_(std::move(make)) {}
  // Runs on the scheduler's own thread, at the start of its loop and after each reload event. When
  // the text is refused no service is added, and the loop then has nothing to wait for but a stop
  // or a reload.
  void mvReload() override {
    std::unique_ptr<IService> service;
    try {
      // The service gets the address of this scheduler's stop event, which ties its life to the
      // scheduler's.
      service = make_(text_, mzGetVault(), &moGetStopEvent());
    } catch (const ScheduleParseError&) {
      gpoGetUserInterface()->mvLogError(
          E_ZLC_SCHEDULE_PARSE_ERROR,
          "The " + kind_ + " schedule \"" + ScheduleSpec::mzShown(text_) + "\" of vault '" + mzGetVault() +
              "' cannot be used: " + ScheduleSpec::mzRefusal(text_) + " The " + kind_ + " of the vault is off.",
          source_ + "::mvReload", kCatGeneral);
      return;
    }
    // Ownership passes to the scheduler, and the local pointer is empty afterwards.
    mvAddService(service);
  }

 private:
  std::string text_, kind_, source_;
  Make make_;
};

// found tells a value that is present but empty from one that is missing. Callers need the
// difference, since an empty schedule text leaves a service without a due time, while a missing
// one sends them to the next source or the default.
std::string readString(const std::string& path, const char* name, bool& found) {
  Registry key;
  std::string text;
  found = key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) && key.mbQueryString(name, text);
  return text;
}

// The archive objects of the compressor's threads, made as the server makes any.
class CompressorArchives : public CVCompressor::ArchiveMaker {
 public:
  plat::ComPtr<IArchive> mpoMake() override {
    return gpoMakeArchiveObject<IArchive>(CLSID_Archive, "Failed to create IArchive interface.");
  }
};

// The compressor: gzips the older versions of every document (libCVCompressor.so),
// several documents side by side, at the lowest CPU and I/O priority of the vault's
// scheduler thread, which runs nothing else, so that it never slows requests.
class CompressorService : public VaultService {
 public:
  using VaultService::VaultService;

 protected:
  void mvWork() override {
    if (vaultFormat(vault()) < 900) return;
    // The priority is not raised again after the run, so it stays low for the whole life of this
    // scheduler thread.
    plat::lowerThreadPriority();
    // Its threads are started by this one and inherit the low priority.
    CompressorArchives archives;
    const CVCompressor::CompressorCounts done = CVCompressor::gvRun(archives, vault(), stopEvent(), 0);
    // Skipped documents are taken off the total: 10 documents with 2 skipped are logged as 8 of
    // 10, with 2 left.
    gpoGetUserInterface()->mvLogInformation(
        "Compressor run on vault " + vault() + " done: compressed the older versions of " +
            std::to_string(done.documents - done.skipped) + " of " + std::to_string(done.documents) + " document(s); " +
            std::to_string(done.skipped) + " left for the next run.",
        source(), 0, kCatGeneral, 0);
  }
  std::string failureText() const override {
    return "Could not run compression service on vault " + vault() + ".\nDetails:\n";
  }
  std::string source() const override { return "CVCompressorService::mvRun"; }
};

// The clean-up of version backups (FileBackupCleanup.h), with the vault's database
// session of the server.
class BackupCleanupService : public VaultService {
 public:
  using VaultService::VaultService;

 protected:
  // The counts in the result are not used here. A database failure comes out as an exception,
  // which mvRun logs.
  void mvWork() override {
    std::shared_ptr<SpArchiveRef> db = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault());
    gvCleanUpFileBackups(vault(), db->mpoGetSession());
  }
  std::string failureText() const override {
    return "Could not run archive file backup cleaner service on vault " + vault() + ".\nDetails:\n";
  }
  std::string source() const override { return "CVFileBackupCleanerService::mvRun"; }
};

// An empty property means the default and not "no cleaner", so turning the cleaner off takes the
// text "off".
std::string cleanerSchedule(const std::string& vault) {
  std::string text = gzGetVaultProperty(vault, settings::kCleanerSchedule.value);
  return text.empty() ? "0 3 *" : text;
}

}  // namespace

// An empty vault property falls through to the next source. In the policy key and the server key a
// value that is present wins even when it is empty, and an empty text means no runs.
std::string gzGetCompressorSchedule(const std::string& vault) {
  std::string text = gzGetVaultProperty(vault, settings::kCompressionSchedule.value);
  if (!text.empty()) return text;
  bool found = false;
  Registry policy;
  DWORD on = 0;
  if (policy.mbOpen(HKEY_LOCAL_MACHINE, kServerPolicyKey, KEY_READ) &&
      settings::glReadDword(policy.hKey, settings::kCompression, on) == ERROR_SUCCESS && on == 1) {
    text = readString(kServerPolicyKey, settings::kCompressionSchedule.value, found);
    if (found) return text;
  }
  text = readString(kServerKey, settings::kCompressionSchedule.value, found);
  return found ? text : "off";
}

namespace {

std::string compressorSchedule(const std::string& vault) { return gzGetCompressorSchedule(vault); }

// Only a missing value gives the default of every quarter of an hour. A value that is present but
// empty is returned as it is and leaves the vault without runs.
std::string backupCleanupSchedule(const std::string& vault) {
  bool found = false;
  std::string text = readString(settings::gzSettingKey(settings::kArchiveFileBackupCleanupSchedule, 0, vault),
                                settings::kArchiveFileBackupCleanupSchedule.value, found);
  return found ? text : "0,15,30,45 * *";
}

// Only a readable 0 says no; a key or value that cannot be read counts as yes. It is asked when
// the kind is started, so a later change of the value has no effect on schedulers already running.
bool backupCleanupWanted() {
  Registry key;
  DWORD run = settings::kRunArchiveFileBackupCleanupThread.defaultValue;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ) &&
      settings::glReadDword(key.hKey, settings::kRunArchiveFileBackupCleanupThread, run) == ERROR_SUCCESS)
    return run != 0;
  return true;
}

// The registers of the kinds, and the one vault-event listener that reaches them. The
// listener stays registered with the main object for good; it finds no register once a
// kind has stopped.
struct Kinds {
  // Guards the four slots, not the registers in them. Users copy the shared pointer under it and
  // call the register after letting go.
  std::mutex lock;
  std::shared_ptr<VaultSchedulerRegister> coldStorage, cleaner, compressor, backupCleaner;
};
// The object is never deleted, so a vault event that arrives while the process is ending still
// finds a valid lock and valid slots.
Kinds& kinds() {
  static Kinds* k = new Kinds();
  return *k;
}

// data carries the address of a std::string with the vault's name, and 0 is ignored. The name is
// copied before anything else happens. The shared pointers in live keep each register alive
// through its call, even if a stop function empties the slot meanwhile, and calling outside the
// lock lets starts and stops go on while a register sets up a vault.
void forwardVaultEvent(unsigned event, uint64_t data) {
  if (!data) return;
  const std::string vault = *reinterpret_cast<const std::string*>(data);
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

// Each start function comes through here. A second registration would deliver each event twice.
void listenForVaultEvents() {
  static std::once_flag once;
  std::call_once(once, [] { serverSignals().addListener(forwardVaultEvent); });
}

using Factory = VaultSchedulerRegister::Factory;

// The member pointer selects the slot of the kind. A kind that is already running is left as it
// is, and after a stop the empty slot allows a fresh start.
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
  // The listener is registered and the slot filled before the vaults are listed, so a vault
  // installed in between is not missed. If it is both listed and announced, the register refuses
  // the second set-up.
  made->mvOnStartup();
}

// gone is declared outside the locked block, so the register's destructor runs after the lock is
// released. That destructor tells the schedulers to stop but does not wait for a run in progress.
// If another thread still holds a copy of the pointer, the destructor runs when that copy goes.
void stop(std::shared_ptr<VaultSchedulerRegister> Kinds::*slot) {
  std::shared_ptr<VaultSchedulerRegister> gone;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    gone = std::move(k.*slot);
    k.*slot = nullptr;
  }
}

// Makes the factory for a service with a schedule text. The text is read on each call, thus once
// per vault at its set-up. kind and source are captured as bare pointers and must stay valid as
// long as the factory, which string literals do.
template <class Service>
Factory textKind(std::string (*schedule)(const std::string&), const char* kind, const char* source) {
  return [schedule, kind, source](const std::string& vault) -> std::shared_ptr<VaultScheduler> {
    return std::make_shared<TextScheduler>(
        vault, schedule(vault), kind, source,
        [kind](const std::string& text, const std::string& v, plat::Event* stop) -> std::unique_ptr<IService> {
          return std::make_unique<Service>(text, kind, v, stop);
        });
  };
}

}  // namespace

void gvStartColdStorage() {
  start(
      &Kinds::coldStorage,
      [](const std::string& vault) -> std::shared_ptr<VaultScheduler> {
        return std::make_shared<ColdStorageScheduler>(vault);
      },
      "Could not get a list of vaults to run cold storage on.\nDetails:\n%1%", "ColdStorage");
}

void gvStartCleaner() {
  start(&Kinds::cleaner, textKind<CleanerService>(cleanerSchedule, "cleaner", "CVCleanerScheduler"),
        "Could not get a list of vaults to run cleanup on.\nDetails:\n%1%", "Cleaner");
}

void gvStartCompressor() {
  start(&Kinds::compressor, textKind<CompressorService>(compressorSchedule, "compressor", "CVCompressorScheduler"),
        "Could not get a list of vaults to run compression on.\nDetails:\n%1%", "Compressor");
}

void gvStartFileBackupCleaner() {
  if (!backupCleanupWanted()) return;
  start(&Kinds::backupCleaner,
        textKind<BackupCleanupService>(backupCleanupSchedule, "backup clean-up", "CVFileBackupCleanerScheduler"),
        "Could not get a list of vaults to run the clean-up of version backups on.\nDetails:\n%1%",
        "FileBackupCleaner");
}

void gvStopColdStorage() { stop(&Kinds::coldStorage); }
void gvStopCleaner() { stop(&Kinds::cleaner); }
void gvStopCompressor() { stop(&Kinds::compressor); }
void gvStopFileBackupCleaner() { stop(&Kinds::backupCleaner); }

// Only signals the schedulers; each reads its schedules later, on its own thread. Nothing happens
// when cold storage is not running.
void gvReloadColdStorageSchedules() {
  std::shared_ptr<VaultSchedulerRegister> r;
  {
    Kinds& k = kinds();
    std::lock_guard<std::mutex> hold(k.lock);
    r = k.coldStorage;
  }
  if (r) r->mvReloadAll();
}

// A run that has already copied the old observer may still call it once after this returns.
void gvSetScheduledRunObserverForTests(std::function<void(const std::string&, const std::string&)> observer) {
  std::lock_guard<std::mutex> hold(g_observerLock);
  g_observer = std::move(observer);
}
