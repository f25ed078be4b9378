#include "schedule/DirectorySyncService.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ComputerName.h"
#include "ControlArguments.h"
#include "ControlClient.h"
#include "ICorvaneInterface.h"
#include "WorkstationDomain.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "dirsync/SyncSchedule.h"
#include "dirsync/SyncServers.h"
#include "dirsync/VaultSyncRun.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "querrow/SpArchive.h"
#include "querrow/SpResult.h"
#include "querrow/SpSettings.h"
#include "replication/PeerFetchClient.h"
#include "replication/ReplicatorSet.h"
#include "schedule/ScheduledServices.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/WorkRegistry.h"

namespace {

constexpr long kScheduledSyncBit = kSyncScheduled;
// An on-demand run whose vault another server's run holds tries again after this long.
constexpr uint32_t kRetryMs = 2000;
// A wait of 170 asks the vault database this often whether the run has ended.
constexpr DWORD kWaitPollMs = 2000;
// A stop waits this long for a running run before it releases the run state.
constexpr DWORD kStopWaitMs = 60000;
// A reload that failed is tried again after this long.
constexpr uint32_t kReloadRetryMs = 60000;
// A holder that refuses this many connections in a row counts as gone.
constexpr int kProbeTries = 3;
constexpr int kProbeTimeoutSeconds = 5;

UserInterface* ui() { return gpoGetUserInterface(); }
void logInformation(const std::string& text, const char* source) {
  ui()->mvLogInformation(text, source, 0, kCatDirectorySync, 0);
}
std::string details(const plat::ComError& e) {
  return e.Description().empty() ? "No additional information available." : e.Description();
}

std::mutex g_runLock;
DirectorySyncRun g_testRun;

// Every server of the vault as its database lists it.
std::vector<SyncServer> vaultServers(const SpMgrPtr& session) {
  std::vector<SyncServer> servers;
  SpResultPtr rows;
  if (session->mhExecute("SELECT server_id, name, port FROM cv_servers ORDER BY server_id", rows, false, false) !=
          S_OK ||
      !rows)
    return servers;
  while (rows->mbNext()) servers.push_back({rows->miGetInt(1), rows->moGetText(2), rows->miGetInt(3)});
  return servers;
}

std::string count(int n, const char* what) { return std::to_string(n) + " " + what; }

// One vault's run (VaultSyncRun.h) with what it needs of this server: the vault's other
// servers over control connections, the accounts allowed here, and the run's lines for the
// watcher (its problems among them), ending with what it did. A run that the mass-deletion guard stopped is a failed
// run with the guard's reason.
bool vaultRun(const DirectorySyncRunRequest& r) {
  ControlSyncServerLink link(gsPeerClientOptions());
  VaultAccountRules accounts;
  VaultSyncEnvironment environment;
  environment.link = &link;
  environment.servers = vaultServers(r.session);
  // The domain rules of the run (which names another server may still serve, which
  // users of other domains a run keeps) compare with this server's domain
  // (WorkstationDomain.h: the NetBIOS name of the realm it is joined to).
  environment.local = {gzGetWorkstationDomain(), ComputerName::gzGetName()};
  environment.accounts = &accounts;
  environment.replicated = gbReplicateVault(r.vault);
  environment.progress = r.progress;
  // Before the phases that make or judge users: the vault's user settings as the other
  // servers published them (a change made here goes with them, UserFileSync.h). A
  // failure is a line of the run; the run goes on with the lists here.
  // The same sync after the run publishes what the run changed of the user lists here.
  environment.fetchUserSettings = [vault = r.vault, progress = r.progress] {
    try {
      if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false))
        replicator->mvReplicateUserFile();
    } catch (const plat::ComError& e) {
      const std::string text = "The user settings of vault '" + vault +
                               "' could not be brought from the vault's other servers (" + e.Description() +
                               "); the run goes on with this server's.";
      gpoGetUserInterface()->mvLogWarning(e.Error(), text, "vaultRun", kCatReplication);
      if (progress) progress(text);
    }
  };
  static const std::atomic<bool> never{false};
  VaultSyncReport report;
  const bool ran = mbRunADSyncForVault(r.settings, r.session, r.vault, r.requesterId, r.serverId, r.syncNumber,
                                       r.onDemand, r.cancel ? *r.cancel : never, environment, &report);
  if (!ran) return false;
  if (environment.replicated && report.outcome != VaultSyncReport::Outcome::StoppedByGuard)
    environment.fetchUserSettings();
  if (report.outcome == VaultSyncReport::Outcome::StoppedByGuard)
    throw plat::ComError(E_ABORT, "The run stopped before changing anything: " + report.guardReason);
  if (r.progress) {
    r.progress("Groups: " + count(report.groupsCreated, "created") + ", " + count(report.groupsUpdated, "updated") +
               ", " + count(report.groupsDeleted, "deleted") + ". Users: " + count(report.usersCreated, "created") +
               ", " + count(report.usersRestored, "restored") + ", " + count(report.usersUpdated, "updated") + ", " +
               count(report.usersDenied, "denied") + ", " + count(report.usersDeleted, "deleted") + ".");
    if (report.outcome == VaultSyncReport::Outcome::Cancelled) r.progress("The run was stopped before its end.");
  }
  return true;
}

DirectorySyncRun currentRun() {
  std::lock_guard<std::mutex> hold(g_runLock);
  return g_testRun ? g_testRun : DirectorySyncRun(vaultRun);
}

std::string serverText(const SpCorvaneInfo& s) {
  return "server #" + std::to_string(s.miServerId) + " (" + s.moName.str() + ":" + std::to_string(s.miPort) + ")";
}

// Whether another server of the vault answers on its control port: a control connection
// opened (the key exchange done) and closed, up to kProbeTries times. A server without a
// name or port in the vault database cannot be asked and counts as there.
bool holderAnswers(const SpCorvaneInfo& holder) {
  if (holder.moName.empty() || holder.miPort <= 0) return true;
  cvclient::ClientOptions options = gsPeerClientOptions();
  options.host = holder.moName.str();
  options.port = holder.miPort;
  options.timeoutSeconds = kProbeTimeoutSeconds;
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    cvclient::ControlClient connection(options);
    if (connection.mhOpen() == S_OK) {
      connection.mhClose();
      return true;
    }
  }
  return false;
}

// Releases the run (`syncNumber`, -1 for any) of `holder`, a server that cannot be
// reached, with a warning. True when it was released.
bool releaseGoneHolder(SpArchive& archive, const std::string& vault, int32_t syncNumber, const SpCorvaneInfo& holder,
                       const char* source) {
  if (archive.mhResetADSyncState(holder.miServerId, false, syncNumber, true) != S_OK) return false;
  ui()->mvLogWarning(0,
                     "The directory synchronisation of vault " + vault + " was held by " + serverText(holder) +
                         ", which refused " + std::to_string(kProbeTries) +
                         " connections in a row; its run state is released and taken over.",
                     source, kCatDirectorySync);
  return true;
}

class SyncScheduler;

// One vault's synchronisation as a service of its scheduler: on demand (due at once,
// until its run took place) or scheduled (due at the times of SyncSchedule.h).
class SyncService : public IService {
 public:
  SyncService(SyncScheduler& scheduler, std::map<int32_t, std::string> settings, int32_t syncNumber, bool onDemand,
              SyncTiming timing)
      : scheduler_(scheduler),
        settings_(std::move(settings)),
        syncNumber_(syncNumber),
        onDemand_(onDemand),
        timing_(timing) {}
  bool mbGetTimeToDue(uint32_t& milliseconds) override {
    milliseconds = onDemand_ ? retryMs_ : guSyncTimeToDue(timing_, next_);
    return true;
  }
  void mvRun() override;
  bool mbIsRecurring() override { return recurring_; }

 private:
  SyncScheduler& scheduler_;
  std::map<int32_t, std::string> settings_;
  int32_t syncNumber_;
  bool onDemand_;
  SyncTiming timing_;
  SyncNextRun next_;
  uint32_t retryMs_ = 0;
  bool recurring_ = true;
  bool toldWaiting_ = false;
};

// The scheduler of one request of 168: run once (a sync number above 0) or the vault's
// scheduled synchronisation.
class SyncScheduler : public ServiceScheduler {
 public:
  SyncScheduler(std::string vault, int32_t requesterId, int32_t syncNumber)
      : ServiceScheduler(syncNumber > 0),
        vault_(std::move(vault)),
        requesterId_(requesterId),
        syncNumber_(syncNumber),
        onDemand_(syncNumber > 0) {}

  const std::string& vault() const { return vault_; }
  bool onDemand() const { return onDemand_; }
  int32_t requesterId() const { return requesterId_; }
  int32_t serverId() const { return serverId_.load(); }
  const std::atomic<bool>& cancelFlag() const { return cancel_; }
  std::shared_ptr<SpArchiveRef> db() {
    std::lock_guard<std::mutex> hold(lock_);
    return db_;
  }
  // An on-demand run's number taken from the vault database, as a scheduled run's is
  // (after mbEnabled opened the session): one that no earlier run had, so that this run
  // takes no group or card of another for done. Failures throw plat::ComError.
  int32_t miTakeNumberFromDatabase() {
    std::shared_ptr<SpArchiveRef> ref = db();
    SpArchive* archive = ref ? ref->mpoGetSession()->mpoGetArchive() : nullptr;
    if (!archive) plat::throwComError(E_FAIL, "The database of vault " + vault_ + " is not open.");
    int32_t number = -1;
    const HRESULT hr = archive->mhGetNewADSyncID(number, false);
    if (hr != S_OK || number <= 0)
      plat::throwComError(FAILED(hr) ? hr : E_FAIL,
                          "The database of vault " + vault_ + " handed out no number for the run.");
    syncNumber_.store(number);
    return number;
  }
  long workId() const { return workId_.load(); }
  void setWorkId(long id) { workId_.store(id); }
  bool ended() const { return ended_.load(); }
  void setEnded() { ended_.store(true); }

  // Whether the vault has directory settings (entry 0); opens its database session.
  bool mbEnabled() {
    try {
      std::map<int32_t, std::string> settings;
      return readSettings(settings) && settings.count(kSyncOptionsKey) != 0;
    } catch (const plat::ComError& e) {
      ui()->mvLogError(e.Error(), "Failed at ADSyncScheduler::mbADSyncEnabled. Details:\n" + details(e),
                       "ADSyncScheduler::mbADSyncEnabled", kCatDirectorySync);
    } catch (const std::exception& e) {
      ui()->mvLogError(0, std::string("Failed at ADSyncScheduler::mbADSyncEnabled: ") + e.what(),
                       "ADSyncScheduler::mbADSyncEnabled", kCatDirectorySync);
    }
    return false;
  }

  void mvReload() override {
    const char* source = "ADSyncScheduler::mvReload";
    HRESULT code = S_OK;
    std::string text;
    try {
      std::map<int32_t, std::string> settings;
      if (!readSettings(settings)) {
        reloadFailureReported_ = false;
        return endOnDemand(E_FAIL, "The directory settings of vault " + vault_ + " cannot be read.");
      }
      // SyncOptions must be a number; the standard conversion's error says why not.
      const long options = settings.count(kSyncOptionsKey) ? std::stol(settings[kSyncOptionsKey]) : 0;
      if (onDemand_) {
        std::unique_ptr<IService> service =
            std::make_unique<SyncService>(*this, settings, syncNumber_.load(), true, SyncTiming{});
        mvAddService(service);
      } else if (settings.count(kSyncOptionsKey) && (options & kScheduledSyncBit)) {
        SyncTiming timing;
        std::string problem;
        if (!gbReadSyncTiming(settings, timing, problem)) {
          ui()->mvLogError(E_INVALIDARG,
                           "The scheduled directory synchronisation of vault " + vault_ +
                               " has no time to run: " + problem + " It does not run until its settings are mended.",
                           source, kCatDirectorySync);
          reloadFailureReported_ = false;
          return;
        }
        int32_t number = -1;
        std::shared_ptr<SpArchiveRef> ref = db();
        const HRESULT hr = ref->mpoGetSession()->mpoGetArchive()->mhGetNewADSyncID(number, false);
        if (hr == S_OK) {
          logInformation("Reloading Active directory sync settings for vault " + vault_, source);
          syncNumber_.store(number);
          std::unique_ptr<IService> service = std::make_unique<SyncService>(*this, settings, number, false, timing);
          mvAddService(service);
        }
      }
      reloadFailureReported_ = false;
      return;
    } catch (const plat::ComError& e) {
      if (e.Error() == E_KESH_VERSION_MISMATCH) {
        text = "Could not run Active directory sync for vault " + vault_ +
               " as client and server versions are not compatible with each other";
        ui()->mvLogError(e.Error(), text, source, kCatDirectorySync);
        reloadFailureReported_ = false;
        return endOnDemand(e.Error(), text);
      }
      code = e.Error();
      text = "Could not reload Active directory sync for vault " + vault_ + ".\nWill retry in " +
             std::to_string(kReloadRetryMs / 1000) + " seconds.\nDetails:\n" + details(e);
      if (!reloadFailureReported_) ui()->mvLogError(code, text, source, kCatDirectorySync);
      if (!onDemand_) {
        std::unique_ptr<IService> retry = std::make_unique<ReloadService>(this, kReloadRetryMs);
        mvAddService(retry);
      }
      reloadFailureReported_ = true;
    } catch (const std::exception& e) {
      // A directory setting that is not a number: nothing runs until it is mended.
      code = E_INVALIDARG;
      text = "Could not reload Active directory sync for vault " + vault_ + ".\nDetails:\n" +
             "A directory setting is not a number (" + e.what() + ").";
      ui()->mvLogError(code, text, source, kCatDirectorySync);
      reloadFailureReported_ = false;
    }
    endOnDemand(code, text);
  }

  // The stop hook: asks a running run to stop, waits for it at most kStopWaitMs,
  // releases the run state whether it ended or not, and ends the loop.
  void mvStop() override {
    mvCancel();
    mvFinishStop(kStopWaitMs);
  }
  void mvCancel() { cancel_.store(true); }
  void mvFinishStop(DWORD waitMs) {
    if (!finishing_.exchange(true)) {
      moGetIdleEvent().wait(waitMs);
      releaseState("ADSyncScheduler::mvStop");
    }
    ServiceScheduler::mvStop();
  }

  // Releases this server's state of the current run, if it holds it.
  void releaseState(const char* source) {
    std::shared_ptr<SpArchiveRef> ref = db();
    if (!ref) return;
    try {
      SpArchive* archive = ref->mpoGetSession()->mpoGetArchive();
      if (archive && archive->mhResetADSyncState(serverId_.load(), false, syncNumber_.load(), onDemand_) == S_OK)
        logInformation("The directory synchronisation of vault " + vault_ + " (run " +
                           std::to_string(syncNumber_.load()) +
                           ") was stopped before its end; its run state is "
                           "released.",
                       source);
    } catch (const plat::ComError& e) {
      ui()->mvLogError(
          e.Error(),
          "Could not release the directory synchronisation run state of vault " + vault_ + ".\nDetails:\n" + details(e),
          source, kCatDirectorySync);
    }
  }

  // The watcher's work while the loop runs (null: none).
  void setFeedback(ICVFeedback* feedback) {
    std::lock_guard<std::mutex> hold(lock_);
    feedback_ = feedback;
  }
  // A line for the work's log; false when the work was cancelled.
  bool tell(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    return !feedback_ || feedback_->mbLog(line);
  }
  // The work's status; false when the work was cancelled.
  bool status(const std::string& text, double fraction) {
    std::lock_guard<std::mutex> hold(lock_);
    return !feedback_ || feedback_->mbSetStatus(text, fraction);
  }

  void noteRan() { ran_.store(true); }
  bool ran() const { return ran_.load(); }
  void noteFailure(HRESULT code, std::string text) {
    std::lock_guard<std::mutex> hold(lock_);
    failure_ = code;
    failureText_ = std::move(text);
  }
  bool failure(HRESULT& code, std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    code = failure_;
    text = failureText_;
    return failure_ != S_OK;
  }

 private:
  // A run-once scheduler that has nothing to run ends at once, failed with `text`.
  void endOnDemand(HRESULT code, const std::string& text) {
    if (!onDemand_) return;
    noteFailure(code, text);
    ServiceScheduler::mvStop();
  }

  bool readSettings(std::map<int32_t, std::string>& settings) {
    std::shared_ptr<SpArchiveRef> ref = db();
    if (!ref) {
      ref = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault_);
      std::lock_guard<std::mutex> hold(lock_);
      db_ = ref;
    }
    serverId_.store(ref->miGetServerId());
    SpMgrPtr session = ref->mpoGetSession();
    if (!session) return false;
    SpSettings reader(*session.get());
    return reader.mhGetADSettings(settings) == S_OK;
  }

  std::string vault_;
  int32_t requesterId_;
  std::atomic<int32_t> syncNumber_;
  std::atomic<int32_t> serverId_{0};
  bool onDemand_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> ran_{false};
  std::atomic<bool> ended_{false};
  std::atomic<long> workId_{0};
  bool reloadFailureReported_ = false;
  std::mutex lock_;
  std::shared_ptr<SpArchiveRef> db_;
  ICVFeedback* feedback_ = nullptr;
  HRESULT failure_ = S_OK;
  std::string failureText_;
};

void SyncService::mvRun() {
  const char* source = "ADSyncService::mvRun";
  std::shared_ptr<SpArchiveRef> ref = scheduler_.db();
  if (!ref) return;
  const int32_t serverId = scheduler_.serverId();
  try {
    plat::ComScope com;
    DirectorySyncRunRequest request;
    request.settings = settings_;
    request.session = ref->mpoGetSession();
    request.vault = scheduler_.vault();
    request.requesterId = scheduler_.requesterId();
    request.serverId = serverId;
    request.syncNumber = syncNumber_;
    request.onDemand = onDemand_;
    request.cancel = &scheduler_.cancelFlag();
    request.progress = [this](const std::string& line) { scheduler_.tell(line); };
    if (currentRun()(request)) {
      scheduler_.noteRan();
      if (onDemand_) recurring_ = false;
      return;
    }
    // Another run holds the vault: taken over when its server is gone, else waited for.
    SpArchive& archive = *request.session->mpoGetArchive();
    bool inProgress = false;
    SpCorvaneInfo holder;
    if (archive.mhGetADSyncInProgress2(serverId, syncNumber_, inProgress, holder) == S_OK && holder.miServerId != 0 &&
        holder.miServerId != serverId && !holderAnswers(holder) &&
        releaseGoneHolder(archive, scheduler_.vault(), -1, holder, source)) {
      scheduler_.tell("The run state of the vault was held by " + serverText(holder) +
                      ", which cannot be reached; it is taken over.");
      retryMs_ = 0;
      return;
    }
    retryMs_ = kRetryMs;
    if (!onDemand_) return;
    const std::string who = holder.miServerId ? serverText(holder) : std::string("another run");
    bool going = scheduler_.status("waiting for " + who, 0);
    if (going && !toldWaiting_) {
      toldWaiting_ = true;
      going = scheduler_.tell("The vault's directory synchronisation runs on " + who +
                              "; waiting for its end (asked again every " + std::to_string(kRetryMs / 1000) + " s).");
    }
    if (!going) {  // the administrator cancelled the work
      recurring_ = false;
      scheduler_.mvCancel();
    }
  } catch (const plat::ComError& e) {
    if (SpArchive* archive = ref->mpoGetSession()->mpoGetArchive())
      archive->mhResetADSyncState(serverId, false, syncNumber_, onDemand_);
    const std::string text =
        "Could not run Active directory sync operation for vault " + scheduler_.vault() + ".\nDetails:\n" + details(e);
    ui()->mvLogError(e.Error(), text, source, kCatDirectorySync);
    if (onDemand_) {
      recurring_ = false;
      scheduler_.noteFailure(e.Error(), text);
    }
  } catch (const std::exception& e) {
    if (SpArchive* archive = ref->mpoGetSession()->mpoGetArchive())
      archive->mhResetADSyncState(serverId, false, syncNumber_, onDemand_);
    const std::string text =
        "Could not run Active directory sync operation for vault " + scheduler_.vault() + ".\nDetails:\n" + e.what();
    ui()->mvLogError(E_INVALIDARG, text, source, kCatDirectorySync);
    if (onDemand_) {
      recurring_ = false;
      scheduler_.noteFailure(E_INVALIDARG, text);
    }
  }
}

// A scheduler's loop as a work: done when it ends after its run, failed with the run's
// error, cancelled when it ended before its run.
class SyncWork : public CVWorkItem {
 public:
  explicit SyncWork(std::shared_ptr<SyncScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  void mvRun(ICVFeedback& feedback) override {
    struct Detach {
      SyncScheduler& s;
      ~Detach() {
        s.setFeedback(nullptr);
        s.setEnded();
      }
    } detach{*scheduler_};
    scheduler_->setFeedback(&feedback);
    scheduler_->mvRun();
    HRESULT code = S_OK;
    std::string text;
    if (scheduler_->failure(code, text)) {
      feedback.mbLog(text);
      throw plat::ComError(code, text);
    }
    if (scheduler_->onDemand() && !scheduler_->ran()) throw plat::ComError(E_KESH_CANCELLED_BY_USER);
  }

 private:
  std::shared_ptr<SyncScheduler> scheduler_;
};

// One wait of 170.
struct Wait {
  std::string vault;
  int32_t serverId = 0;
  int32_t syncNumber = 0;
  std::shared_ptr<std::atomic<bool>> done;
  std::thread thread;
};

struct Register {
  std::mutex lock;
  std::vector<std::shared_ptr<SyncScheduler>> schedulers;
  std::list<Wait> waits;
  std::shared_ptr<plat::Event> stop = std::make_shared<plat::Event>(true, false);

  // Under the lock: forgets schedulers whose loop has ended and joins finished waits.
  void tidy() {
    std::erase_if(schedulers, [](const std::shared_ptr<SyncScheduler>& s) { return s->ended(); });
    for (auto it = waits.begin(); it != waits.end();) {
      if (it->done->load()) {
        if (it->thread.joinable()) it->thread.join();
        it = waits.erase(it);
      } else {
        ++it;
      }
    }
  }
};

std::mutex g_registerLock;
std::shared_ptr<Register> g_register;
// Under g_registerLock: the server's start-up will start the service (gvExpectADSyncStart
// until gvStartADSync or gvStopADSync), and the change of either that a request of 168
// waits for.
bool g_startExpected = false;
std::condition_variable g_registerChanged;
std::atomic<int> g_startWaitMs{kDirectorySyncStartWaitMs};

std::shared_ptr<Register> currentRegister() {
  std::lock_guard<std::mutex> hold(g_registerLock);
  return g_register;
}

void onVaultEvent(unsigned event, uint64_t data) {
  if (event != VE_Removed || !data) return;
  const std::string vault = *reinterpret_cast<const std::string*>(data);
  std::shared_ptr<Register> reg = currentRegister();
  if (!reg) return;
  std::vector<std::shared_ptr<SyncScheduler>> schedulers;
  {
    std::lock_guard<std::mutex> hold(reg->lock);
    schedulers = reg->schedulers;
  }
  for (auto& s : schedulers)
    if (s->vault() == vault) s->mvStop();
}

// Releases at start what this server held when it stopped without releasing it.
void releaseOwnStates() {
  const char* source = "ADSyncRegister::mvOnStartup";
  plat::ComScope com;
  std::vector<std::string> vaults;
  try {
    gvGetVaultNames(vaults);
  } catch (const plat::ComError& e) {
    ui()->mvLogError(e.Error(),
                     "Could not get a list of vaults to run Active directory sync on.\n\nDetails:\n" + details(e),
                     source, kCatDirectorySync);
    return;
  }
  for (const std::string& vault : vaults) {
    try {
      std::shared_ptr<SpArchiveRef> ref = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault);
      SpArchive* archive = ref->mpoGetSession()->mpoGetArchive();
      if (archive && archive->mhResetADSyncState(ref->miGetServerId(), false, -1, false) == S_OK)
        logInformation("This server held the directory synchronisation run state of vault " + vault +
                           " when it stopped; the state is released.",
                       source);
    } catch (const plat::ComError& e) {
      ui()->mvLogError(e.Error(),
                       "On Active directory sync mvOnStartup could not open vault database " + vault +
                           ".\n\nDetails:\n" + details(e),
                       source, kCatDirectorySync);
    }
  }
}

void waitForRun(std::shared_ptr<plat::Event> stop, std::shared_ptr<SpArchiveRef> ref, std::string vault,
                int32_t serverId, int32_t syncNumber, std::shared_ptr<std::atomic<bool>> done) {
  const char* source = "guiADSyncWaitProc";
  try {
    plat::ComScope com;
    SpArchive* archive = ref->mpoGetSession()->mpoGetArchive();
    while (archive && plat::waitForAnyOnClock({stop.get()}, kWaitPollMs) == WAIT_TIMEOUT) {
      bool inProgress = false;
      SpCorvaneInfo holder;
      if (archive->mhGetADSyncInProgress2(serverId, syncNumber, inProgress, holder) != S_OK) continue;
      if (!inProgress) {
        logInformation("The directory synchronisation of vault " + vault + " by server #" + std::to_string(serverId) +
                           " (run " + std::to_string(syncNumber) + ") has ended.",
                       source);
        break;
      }
      if (!holderAnswers(holder)) {
        releaseGoneHolder(*archive, vault, syncNumber, holder, source);
        break;
      }
    }
  } catch (const std::exception& e) {
    ui()->mvLogWarning(0,
                       "The wait for the directory synchronisation of vault " + vault + " by server #" +
                           std::to_string(serverId) + " ended early: " + e.what(),
                       source, kCatDirectorySync);
  }
  done->store(true);
}

}  // namespace

// What this server still held is released before the first request of 168 can start a
// run, so the release never takes the state of a run of this start.
void gvStartADSync() {
  static std::mutex starting;
  std::lock_guard<std::mutex> once(starting);
  if (currentRegister()) return;
  static std::once_flag listening;
  std::call_once(listening, [] { serverSignals().addListener(onVaultEvent); });
  releaseOwnStates();
  {
    std::lock_guard<std::mutex> hold(g_registerLock);
    g_register = std::make_shared<Register>();
    g_startExpected = false;
  }
  g_registerChanged.notify_all();
}

void gvExpectADSyncStart() {
  std::lock_guard<std::mutex> hold(g_registerLock);
  if (!g_register) g_startExpected = true;
}

void gvStopADSync() {
  std::shared_ptr<Register> reg;
  {
    std::lock_guard<std::mutex> hold(g_registerLock);
    reg = std::move(g_register);
    g_register = nullptr;
    g_startExpected = false;
  }
  g_registerChanged.notify_all();
  if (!reg) return;
  reg->stop->set();
  std::vector<std::shared_ptr<SyncScheduler>> schedulers;
  std::list<Wait> waits;
  {
    std::lock_guard<std::mutex> hold(reg->lock);
    schedulers = reg->schedulers;
    waits.swap(reg->waits);
  }
  // Every run is asked to stop first; then all of them share the one bound.
  for (auto& s : schedulers) s->mvCancel();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  for (auto& s : schedulers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    s->mvFinishStop(static_cast<DWORD>(std::max<int64_t>(0, left.count())));
  }
  for (Wait& w : waits)
    if (w.thread.joinable()) w.thread.join();
}

namespace {

// The service's register for a request of 168, waiting for the server's start-up to
// start the service when it is expected to (at most g_startWaitMs). Null when there is
// none, with `answer` E_ZLC_SERVER_STARTING when the start-up has still not started it,
// else S_OK; every null answer leaves an event-log line that says why.
// "(run N)" of a request's run, or what stands for a number the database is to give.
std::string runText(int32_t syncNumber) {
  return syncNumber == controlargs::kSyncNumberFromDatabase ? std::string("(a new run)")
                                                            : "(run " + std::to_string(syncNumber) + ")";
}

std::shared_ptr<Register> registerForRequest(int32_t syncNumber, const std::string& vault, HRESULT& answer) {
  const char* source = "ADSyncRegister::mvSetup";
  answer = S_OK;
  const std::string asked =
      "The directory synchronisation of vault " + vault + " " + runText(syncNumber) + " was asked for";
  std::unique_lock<std::mutex> hold(g_registerLock);
  if (g_register) return g_register;
  if (!g_startExpected) {
    hold.unlock();
    ui()->mvLogWarning(0,
                       asked +
                           ", but the synchronisation service is not running (the server is stopping, or was not "
                           "started); nothing was started.",
                       source, kCatDirectorySync);
    return nullptr;
  }
  const int boundMs = g_startWaitMs.load();
  hold.unlock();
  logInformation(asked + " while the server is starting; it waits for the start-up to start the synchronisation " +
                     "service (at most " + std::to_string(boundMs / 1000) + " s).",
                 source);
  hold.lock();
  g_registerChanged.wait_for(hold, std::chrono::milliseconds(boundMs), [] { return g_register || !g_startExpected; });
  if (g_register) return g_register;
  const bool starting = g_startExpected;
  hold.unlock();
  if (starting) {
    answer = E_ZLC_SERVER_STARTING;
    ui()->mvLogWarning(answer,
                       asked + ", but the server was still starting after " + std::to_string(boundMs / 1000) +
                           " s; nothing was started. Ask again once the start-up has ended.",
                       source, kCatDirectorySync);
  } else {
    ui()->mvLogWarning(0, asked + " while the server was starting, and the server stopped first; nothing was started.",
                       source, kCatDirectorySync);
  }
  return nullptr;
}

}  // namespace

int32_t giRunDirectorySyncNow(int32_t requesterId, int32_t syncNumber, const std::string& vault) {
  int32_t id = 0;
  return ghRunDirectorySyncNow(requesterId, syncNumber, vault, id) < 0 ? 0 : id;
}

HRESULT ghRunDirectorySyncNow(int32_t requesterId, int32_t syncNumber, const std::string& vault, int32_t& id) {
  id = 0;
  HRESULT answer = S_OK;
  std::shared_ptr<Register> reg = registerForRequest(syncNumber, vault, answer);
  if (!reg) return answer;
  try {
    if (syncNumber <= 0) {
      // The vault's scheduled synchronisation is set up once; asking again reads its
      // settings again.
      std::lock_guard<std::mutex> hold(reg->lock);
      reg->tidy();
      for (auto& s : reg->schedulers)
        if (!s->onDemand() && s->vault() == vault && s->workId() != 0) {
          s->moGetReloadEvent().set();
          id = static_cast<int32_t>(s->workId());
          return S_OK;
        }
    }
    auto scheduler = std::make_shared<SyncScheduler>(vault, requesterId, syncNumber);
    const bool enabled = scheduler->mbEnabled();
    if (enabled && syncNumber == controlargs::kSyncNumberFromDatabase)
      syncNumber = scheduler->miTakeNumberFromDatabase();
    if (!enabled) {
      ui()->mvLogWarning(0,
                         "The directory synchronisation of vault " + vault + " " + runText(syncNumber) +
                             " was asked for, but the vault has no directory synchronisation settings (or they "
                             "could not be read); nothing was started.",
                         "ADSyncRegister::mvSetup", kCatDirectorySync);
      return S_OK;
    }
    {
      std::lock_guard<std::mutex> hold(reg->lock);
      reg->tidy();
      reg->schedulers.push_back(scheduler);
    }
    const std::string name = scheduler->onDemand() ? "Directory synchronisation of vault " + vault + " (run " +
                                                         std::to_string(syncNumber) + ")"
                                                   : std::string();
    const long work = gpoGetWorkExecutor()->mlStartWork(std::make_shared<SyncWork>(scheduler),
                                                        scheduler->onDemand() ? 0 : kWorkDeleteWhenFinished, name);
    scheduler->setWorkId(work);
    id = static_cast<int32_t>(work);
  } catch (const plat::ComError& e) {
    ui()->mvLogWarning(
        e.Error(), "Could not setup Active directory sync operation for vault " + vault + ".\nDetails:\n" + details(e),
        "ADSyncRegister::mvSetup", kCatDirectorySync);
  }
  return S_OK;
}

void gvWaitForDirectorySyncOf(int32_t serverId, int32_t syncNumber, const std::string& vault) {
  std::shared_ptr<Register> reg = currentRegister();
  if (!reg) return;
  std::lock_guard<std::mutex> hold(reg->lock);
  reg->tidy();
  std::shared_ptr<SpArchiveRef> ref;
  for (auto& s : reg->schedulers)
    if (s->vault() == vault && (ref = s->db())) break;
  if (!ref) return;
  for (const Wait& w : reg->waits)
    if (w.vault == vault && w.serverId == serverId && w.syncNumber == syncNumber) return;
  if (static_cast<int>(reg->waits.size()) >= kMaxDirectorySyncWaits) {
    ui()->mvLogWarning(0,
                       "Server #" + std::to_string(serverId) + " announced its directory synchronisation of vault " +
                           vault + ", but " + std::to_string(kMaxDirectorySyncWaits) +
                           " waits for other servers' runs are already running; this one is not watched.",
                       "ghStartADSyncWaitThread", kCatDirectorySync);
    return;
  }
  logInformation("Server #" + std::to_string(serverId) + " runs the directory synchronisation of vault " + vault +
                     " (run " + std::to_string(syncNumber) + "); waiting for its end.",
                 "ghStartADSyncWaitThread");
  Wait& w = reg->waits.emplace_back();
  w.vault = vault;
  w.serverId = serverId;
  w.syncNumber = syncNumber;
  w.done = std::make_shared<std::atomic<bool>>(false);
  w.thread = std::thread(waitForRun, reg->stop, ref, vault, serverId, syncNumber, w.done);
}

void gvSetDirectorySyncStartWaitForTests(int milliseconds) {
  g_startWaitMs.store(milliseconds > 0 ? milliseconds : kDirectorySyncStartWaitMs);
}

void gvSetDirectorySyncRunForTests(DirectorySyncRun run) {
  std::lock_guard<std::mutex> hold(g_runLock);
  g_testRun = std::move(run);
}

int giDirectorySyncWaitsForTests() {
  std::shared_ptr<Register> reg = currentRegister();
  if (!reg) return 0;
  std::lock_guard<std::mutex> hold(reg->lock);
  reg->tidy();
  return static_cast<int>(reg->waits.size());
}
