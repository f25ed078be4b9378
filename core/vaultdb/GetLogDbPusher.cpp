/*
 * Moves a vault's file-retrieval records from its ArchiveGetLogger queue to the vault database, on
 * a thread of that vault's own. One table maps vault names to writers; the stop functions take a
 * writer out of it, give it a deadline and wait for its thread by dropping the reference. RunFunc
 * sets the pace and calls writeOnce, which fills held_ from the queue and empties it only after a
 * write that succeeded. To get a last flush, a stop must set the deadline, then the flag, then the
 * wake event.
 */
#include "vaultdb/GetLogDbPusher.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/UserInterface.h"
#include "platform/Boundary.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "vaultdb/ArchiveGetLogger.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultMap.h"

namespace {

const char* const kSource = "GetLogDbPusher::RunFunc";

VaultMap<GetLogDbPusher>& pusherMap() {
  static auto* map = new VaultMap<GetLogDbPusher>;  // lives until the process ends
  return *map;
}

struct HookState {
  std::mutex lock;
  getlog::WriteHook hook;
};

HookState& hookState() {
  static HookState* state = new HookState;
  return *state;
}

void logError(const std::string& text) { gpoGetUserInterface()->mvLogError(E_KESH_DATABASE_ACCESS, text, kSource, 0); }

}  // namespace

namespace getlog {
void setWriteHook(WriteHook hook) {
  std::lock_guard hold(hookState().lock);
  hookState().hook = std::move(hook);
}
}  // namespace getlog

GetLogDbPusher* GetLogDbPusher::mpoGetInstance(const std::string& vaultName) {
  // Made under the table's lock, so a vault never gets two writers; the constructor
  // throws when the thread cannot start. The table owns the writer until mvStopAll.
  return pusherMap().get(vaultName, [&] { return std::make_shared<GetLogDbPusher>(vaultName); }).get();
}

void GetLogDbPusher::mvStop(const std::string& vaultName, DWORD milliseconds) {
  std::shared_ptr<GetLogDbPusher> pusher = pusherMap().take(vaultName);
  if (!pusher) return;
  // The deadline goes in before stop_, because RunFunc reads it once, right after it sees the
  // flag. At least 1 is stored, since 0 would mean no flush.
  pusher->flushDeadlineMs_ = std::max<uint64_t>(plat::tickCount64() + milliseconds, 1);
  pusher->stop_ = true;
  pusher->wake_.set();
  pusher.reset();  // the last reference: waits for the thread
}

void gvCloseRetrievalLog(const std::string& vaultName, DWORD milliseconds) {
  ArchiveGetLogger::mpoTakeLogger(vaultName);
  GetLogDbPusher::mvStop(vaultName, milliseconds);
}

void GetLogDbPusher::mvStopAll(DWORD milliseconds) {
  std::map<std::string, std::shared_ptr<GetLogDbPusher>> stopping = pusherMap().takeAll();
  // One deadline serves all writers: with 5000 ms and three writers, the flushes share the same
  // 5000 ms rather than getting 5000 each in turn.
  const uint64_t deadline = plat::tickCount64() + milliseconds;
  // All writers flush at once; then each is waited for.
  for (auto& [name, pusher] : stopping) {
    pusher->flushDeadlineMs_ = std::max<uint64_t>(deadline, 1);
    pusher->stop_ = true;
    pusher->wake_.set();
  }
  stopping.clear();
}

GetLogDbPusher::GetLogDbPusher(const std::string& vaultName)
    : vaultName_(vaultName), logger_(ArchiveGetLogger::mpoGetLogger(vaultName)) {
  // The thread's boundary: what RunFunc does not handle itself is logged there.
  thread_ = std::thread(
      [this] { plat::atBoundary("retrieval-log writer of vault '" + vaultName_ + "'", [this] { RunFunc(); }); });
}

// Leaves flushDeadlineMs_ alone: still at 0, it makes RunFunc end without a last write.
GetLogDbPusher::~GetLogDbPusher() {
  stop_ = true;
  wake_.set();
  if (thread_.joinable()) thread_.join();
}

bool GetLogDbPusher::writeOnce() {
  ArchiveGetLogger* logger = logger_.get();
  // Records that failed before go first; new ones wait in the bounded queue meanwhile.
  if (held_.IsEmpty()) logger->mvTakeRecords(held_);
  // Nothing to write counts as success but leaves failing_ set, so the resumed message waits for a
  // real write.
  if (held_.IsEmpty()) return true;
  const size_t count = held_.GetCount();
  try {
    getlog::WriteHook hook;
    {
      std::lock_guard hold(hookState().lock);
      hook = hookState().hook;
    }
    if (hook) {
      const HRESULT hr = hook(vaultName_, held_);
      if (hr < 0) throw plat::ComError(hr, "Injected database failure.");
    }
    // The session is asked for anew at each attempt, so one that was closed is replaced, and a
    // failed connection is handled like a failed write.
    DbsMgr::mpoGetInstance()->mpoGetSpArchive(vaultName_)->mhWriteCorvaneGetLogs(held_);
  } catch (const plat::ComError& e) {
    std::string details = e.Description();
    if (details.empty()) details = e.what();
    logError("Archive logging failure! Unable to write logs to database for vault: " + vaultName_ + "\n" + details +
             "\nThe " + std::to_string(count) + " records are kept and written again later.");
    failing_ = true;
    return false;
  } catch (const std::exception& e) {
    logError("Archive logging failure! Unable to write logs to database for vault: " + vaultName_ + "\n" + e.what() +
             "\nThe " + std::to_string(count) + " records are kept and written again later.");
    failing_ = true;
    return false;
  }
  held_.RemoveAll();
  if (failing_) {
    failing_ = false;
    gpoGetUserInterface()->mvLogInformation(
        "Archive logging resumed for vault " + vaultName_ + ": " + std::to_string(count) + " records written.", kSource,
        0, 0, 0);
  }
  logger->mvReportDrops();
  return true;
}

void GetLogDbPusher::RunFunc() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    const GetLogSettings settings = GetLogSettings::mvCurrent();
    DWORD pause = settings.firstWriteMs;
    DWORD retry = 0;
    while (!stop_) {
      wake_.wait(pause);
      if (stop_) break;
      if (writeOnce()) {
        retry = 0;
        pause = settings.intervalMs;
      } else {
        // If retryFirstMs were 1000 and retryMaxMs 5000, failures in a row would pause 1000, 2000,
        // 4000, 5000 and 5000 ms; one success starts the row again.
        retry = retry ? std::min<DWORD>(retry * 2, settings.retryMaxMs) : settings.retryFirstMs;
        pause = retry;
      }
    }
    // Stop: write what is held and queued until the bound.
    const uint64_t deadline = flushDeadlineMs_;
    retry = settings.retryFirstMs;
    // The clock is looked at after an attempt, so even a deadline already past gets one write. A
    // success with records still queued goes round again without a pause.
    while (deadline) {
      const bool written = writeOnce();
      if (written && logger_->muiGetQueued() == 0) break;
      const uint64_t now = plat::tickCount64();
      if (now >= deadline) break;
      if (!written) {
        // The pause is cut to the time left: a retry of 4000 ms with 1500 ms to go sleeps 1500.
        plat::sleepMs(static_cast<DWORD>(std::min<uint64_t>(retry, deadline - now)));
        retry = std::min<DWORD>(retry * 2, settings.retryMaxMs);
      }
    }
    if (deadline) {
      // What could not be written is counted and let go; a later writer starts empty.
      Lst<GetLogInfo> unwritten;
      ArchiveGetLogger* logger = logger_.get();
      logger->mvTakeRecords(unwritten);
      logger->mvReportDrops();
      // Held and queued records both count: 40 held and 12 queued are reported as 52 lost.
      const size_t lost = held_.GetCount() + unwritten.GetCount();
      held_.RemoveAll();
      if (lost)
        logError("Archive logging failure! " + std::to_string(lost) + " file-retrieval records of vault " + vaultName_ +
                 " could not be written before the server stopped.");
    }
  } catch (const std::exception&) {
    // Database failures end in writeOnce; what gets here has left the loop, so this writer writes
    // no more.
    gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.\nArchive logging disabled.", kSource,
                                      0);
  }
  CoUninitialize();
}
