/*
 * Queues a record of each loggable file retrieval in memory, one queue per vault, for a writer to
 * put into the vault's database. gbLogRetrieval filters the request's header and fills the record;
 * mpoGetLogger supplies the vault's logger, whose mvAddRecord calls for the vault's GetLogDbPusher
 * before it appends. mvTakeRecords empties the queue in one step, and mvReportDrops tells how many
 * records a full queue turned away. Settings are read on first use and then kept, under a lock
 * separate from each logger's own.
 */
#include "vaultdb/ArchiveGetLogger.h"

#include <memory>
#include <optional>
#include <vector>

#include "CHeader.h"
#include "ComputerName.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "VaultName.h"
#include "base/UserInterface.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "vaultdb/GetLogDbPusher.h"
#include "vaultdb/VaultMap.h"

namespace {

const char* const kSource = "ArchiveGetLogger::mvAddRecord";

// An empty optional means not read yet. Once filled it stays, so a later registry change is not
// seen until setSettingsForTests empties it.
struct SettingsState {
  std::mutex lock;
  std::optional<GetLogSettings> current;  // read or given
  std::optional<bool> enableGetLog;
  std::optional<bool> refreshCacheOnLogin;
};

// Never deleted, so a thread that still logs while the process ends finds a live lock.
SettingsState& settingsState() {
  static SettingsState* state = new SettingsState;
  return *state;
}

// The member pointer picks which switch to serve. The lock is held across the registry read, so
// callers racing on first use read it once. Any nonzero value means on.
bool readSwitch(std::optional<bool> SettingsState::*slot, const settings::Setting& setting) {
  SettingsState& state = settingsState();
  std::lock_guard hold(state.lock);
  if (!(state.*slot)) {
    std::optional<DWORD> value = settings::goReadMachineDword(setting);
    state.*slot = value ? *value != 0 : setting.defaultValue != 0;
  }
  return *(state.*slot);
}

VaultMap<ArchiveGetLogger>& loggerMap() {
  static auto* map = new VaultMap<ArchiveGetLogger>;  // lives until the process ends
  return *map;
}

// Now, UTC, as an OLE automation date (days since 30 December 1899).
DATE nowUtc() { return 25569.0 + static_cast<double>(plat::clock().realtimeNs()) / (86400.0 * 1e9); }

}  // namespace

GetLogSettings GetLogSettings::mvRead() {
  GetLogSettings s;
  // The catalogue's typed read keeps the bounds (0, or a flush above an hour, the default).
  s.queueLimit = settings::guiReadMachineDwordOr(settings::kGetLogQueueLimit);
  // Seconds to milliseconds: 30 becomes 30000.
  s.stopFlushMs = settings::guiReadMachineDwordOr(settings::kGetLogStopFlushSeconds) * 1000;
  return s;
}

GetLogSettings GetLogSettings::mvCurrent() {
  SettingsState& state = settingsState();
  std::lock_guard hold(state.lock);
  if (!state.current) state.current = mvRead();
  return *state.current;
}

bool gbEnableGetLog() { return readSwitch(&SettingsState::enableGetLog, settings::kEnableGetLog); }

bool gbEnableGetLogRefreshCacheOnLogin() {
  return readSwitch(&SettingsState::refreshCacheOnLogin, settings::kEnableGetLog_RefreshCacheOnLogin);
}

// True only when the record was queued. Kind 2 needs both switches: with the login refresh switch
// off it is skipped even though the log itself is on.
bool gbLogRetrieval(const CHeader& header, HRESULT result) {
  const int32_t kind = header.mlGetLogKind();
  if (kind == 0 || header.meGetArchiveType() != 0 || header.mlGetRevision() <= 0) return false;
  if (!gbEnableGetLog() || (kind == 2 && !gbEnableGetLogRefreshCacheOnLogin())) return false;
  // Checked before mpoGetLogger, which would otherwise make and keep a logger for a bad name.
  if (!gbIsValidVaultName(header.mzGetVault())) return false;
  GetLogInfo record;
  // Every nonzero result counts as failed, even a success code such as S_FALSE.
  record.miFailed = result != 0 ? 1 : 0;
  record.mdDate = nowUtc();
  record.miLogKind = kind;
  record.moText2 = header.mzGetLogText2();
  record.moText3 = header.mzGetLogText3();
  record.miLogNumber = header.mlGetLogNumber();
  record.moFileName = header.mzGetFileName();
  record.miFileId = header.mlGetFileID();
  if (kind != 3 && kind != 5) record.moText1 = header.mzGetLogText1();
  record.moComputerName = ComputerName::gzGetName();
  record.miRevision = header.mlGetRevision();
  return ArchiveGetLogger::mpoGetLogger(header.mzGetVault())->mvAddRecord(record);
}

std::shared_ptr<ArchiveGetLogger> ArchiveGetLogger::mpoGetLogger(const std::string& vaultName) {
  // The table keeps every logger until its vault is removed.
  return loggerMap().get(vaultName, [&] { return std::make_shared<ArchiveGetLogger>(vaultName); });
}

// Callers may still hold this logger, so closed_ is set under its lock to make their later
// mvAddRecord calls fail. Records already queued stay in it and can still be taken. Null when the
// vault has no logger.
std::shared_ptr<ArchiveGetLogger> ArchiveGetLogger::mpoTakeLogger(const std::string& vaultName) {
  std::shared_ptr<ArchiveGetLogger> logger = loggerMap().take(vaultName);
  if (logger) {
    std::lock_guard hold(logger->lock_);
    logger->closed_ = true;
  }
  return logger;
}

ArchiveGetLogger::ArchiveGetLogger(const std::string& vaultName) : vaultName_(vaultName) {}

ArchiveGetLogger::~ArchiveGetLogger() = default;

bool ArchiveGetLogger::mvAddRecord(const GetLogInfo& record) {
  // A kind-0 record needs no writer: nothing of it reaches the database.
  if (record.miLogKind == 0) return false;
  {
    // A removed vault's logger starts no writer.
    std::lock_guard hold(lock_);
    if (closed_) return false;
  }
  GetLogDbPusher::mpoGetInstance(vaultName_);
  const size_t limit = GetLogSettings::mvCurrent().queueLimit;
  bool reportFull = false;
  {
    std::lock_guard hold(lock_);
    // Asked again because the lock was free during the calls above, when mpoTakeLogger may have
    // closed the logger.
    if (closed_) return false;
    // With a limit of 3, the fourth unwritten record is dropped.
    if (queued_ < limit) {
      records_.AddTail(record);
      ++queued_;
      return true;
    }
    ++dropped_;
    ++droppedUnreported_;
    // Only the first drop warns; the flag stays set until mvReportDrops, even if the queue is
    // emptied meanwhile. The warning is written after the lock is released.
    reportFull = !fullReported_;
    fullReported_ = true;
  }
  if (reportFull)
    gpoGetUserInterface()->mvLogWarning(
        E_KESH_DATABASE_ACCESS,
        "The file-retrieval log of vault " + vaultName_ + " holds " + std::to_string(limit) +
            " unwritten records, its limit (GetLogQueueLimit); further retrievals are not logged until the database "
            "takes them.",
        kSource, 0);
  return false;
}

void ArchiveGetLogger::mvTakeRecords(Lst<GetLogInfo>& records) {
  std::lock_guard hold(lock_);
  records = std::move(records_);  // the queue is left empty
  queued_ = 0;
}

size_t ArchiveGetLogger::muiGetQueued() {
  std::lock_guard hold(lock_);
  return queued_;
}

// Total over the logger's life; mvReportDrops does not reset it.
uint64_t ArchiveGetLogger::mullGetDropped() {
  std::lock_guard hold(lock_);
  return dropped_;
}

// Count and flag are reset in one hold, so a concurrent drop falls into this report or the next,
// never both.
void ArchiveGetLogger::mvReportDrops() {
  uint64_t count = 0;
  {
    std::lock_guard hold(lock_);
    count = droppedUnreported_;
    droppedUnreported_ = 0;
    fullReported_ = false;
  }
  if (count)
    gpoGetUserInterface()->mvLogWarning(E_KESH_DATABASE_ACCESS,
                                        std::to_string(count) + " file retrievals of vault " + vaultName_ +
                                            " were not logged because the file-retrieval log was full.",
                                        "ArchiveGetLogger::mvReportDrops", 0);
}

namespace getlog {
// Null makes the next use read the registry again. Given settings replace only the limits; both
// switches are reread either way.
void setSettingsForTests(const GetLogSettings* settings) {
  SettingsState& state = settingsState();
  std::lock_guard hold(state.lock);
  state.current.reset();
  if (settings) state.current = *settings;
  state.enableGetLog.reset();
  state.refreshCacheOnLogin.reset();
}
}  // namespace getlog
