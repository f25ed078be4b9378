/*
 * Stores reflected commands on disk and delivers them to a peer one at a time from a worker
 * thread, so the caller that adds a command never waits for its delivery. A record enters the
 * in-box, moves to the outgoing store, and leaves that on a successful delivery or, past its age
 * limit, for the dead store. Each move saves the target before it removes the source, so a crash
 * can repeat a command but not lose one already saved. The in-box is guarded by a lock shared with
 * the callers, while the worker alone works on the outgoing store once it has started.
 */
#include "peersync/CommandReflector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include "base/UserInterface.h"
#include "peersync/CommandStore.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"

namespace repl {
namespace {
constexpr const char* kSource = "CommandReflector";

// The cast to an unsigned 32-bit value keeps a failure code, which is negative, at eight digits:
// E_FAIL gives 0x80004005.
std::string hex(HRESULT code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << static_cast<uint32_t>(code);
  return text.str();
}
}  // namespace

// State shared by the worker and one detached delivery thread. Both hold it through a shared_ptr
// and it carries its own copies of the record and the callback, so a delivery that outlasts its
// pass, or the reflector itself, still has valid data.
struct CommandReflector::Delivery {
  plat::Event done{true};
  std::atomic<HRESULT> result{E_FAIL};
  std::string record;
  uint64_t id = 0;
  Deliver deliver;
};

// With folder "/data" and store name "a" this gives "/data/a.qcmd". It needs only the settings, so
// the path can be had without a reflector, whose constructor would start a thread.
std::string gzOutgoingStorePath(const CommandReflectorSettings& settings) {
  return settings.folder + "/" + settings.storeName + ".qcmd";
}
std::string gzIncomingStorePath(const CommandReflectorSettings& settings) {
  return settings.folder + "/" + settings.storeName + ".ncmd";
}

// Opens the three stores and starts the worker. A folder that cannot be made is logged and does
// not stop construction.
CommandReflector::CommandReflector(CommandReflectorSettings settings, Deliver deliver, Describe describe, Tally tally)
    : settings_(std::move(settings)),
      deliver_(std::move(deliver)),
      describe_(std::move(describe)),
      tally_(std::move(tally)) {
  if (!describe_) describe_ = [](const std::string& record) { return std::to_string(record.size()) + "-byte command"; };
  // The folder is the service's, and its group's to read (an administrator's cvstatus
  // counts the renames waiting): the stores hold file names, no secret.
  // A folder an older build made 0700 opens to the group too.
  struct stat made {};
  // Only a directory of our own whose mode is exactly 0700 is changed; any other mode, special
  // bits included, is left as it was set.
  if (::stat(settings_.folder.c_str(), &made) == 0 && S_ISDIR(made.st_mode) && made.st_uid == ::geteuid() &&
      (made.st_mode & 07777) == 0700)
    ::chmod(settings_.folder.c_str(), plat::lessUmask(plat::kPrivateFolderMode));
  if (!plat::makeDirs(settings_.folder, plat::kPrivateFolderMode))
    gpoGetUserInterface()->mvLogError(E_FAIL,
                                      "The folder of the command stores, " + settings_.folder +
                                          ", cannot be made; reflected commands are kept in memory only.",
                                      kSource, kCatReplication);
  outgoing_ = std::make_unique<CommandStore>(mzOutgoingPath());
  incoming_ = std::make_unique<CommandStore>(mzIncomingPath());
  dead_ = std::make_unique<CommandStore>(mzDeadPath());
  // Records left in the outgoing file by an earlier run count as waiting from the start.
  waiting_ = outgoing_->size();
  // The thread comes last because mvRun uses the stores and callbacks at once.
  thread_ = std::thread([this] { mvRun(); });
}

CommandReflector::~CommandReflector() { mvStop(); }

std::string CommandReflector::mzOutgoingPath() const { return gzOutgoingStorePath(settings_); }
std::string CommandReflector::mzIncomingPath() const { return gzIncomingStorePath(settings_); }
std::string CommandReflector::mzDeadPath() const { return settings_.folder + "/" + settings_.storeName + ".dead"; }

// Reads a counter that the worker refreshes, so callers on other threads never touch the outgoing
// store. Commands still in the in-box are not counted.
size_t CommandReflector::muWaiting() { return waiting_.load(); }
uint64_t CommandReflector::mullPasses() { return passes_.load(); }

// The count is a total since construction, not a number of further passes: after mullPasses()
// returned 4, awaiting 6 waits for two more. A pass already running may end without seeing a
// command just added, so awaiting one more may be too few. Returns false if the time runs out
// first.
bool CommandReflector::mbAwaitPasses(uint64_t count, DWORD milliseconds) {
  std::unique_lock hold(passLock_);
  return passEnded_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return passes_.load() >= count; });
}

void CommandReflector::mvCountPass() {
  // The counter changes under the lock so that a waiter cannot test the old value and then miss
  // the notification before it sleeps.
  std::lock_guard hold(passLock_);
  passes_++;
  passEnded_.notify_all();
}

// Puts the record in the in-box and wakes the worker. An exception from the save still reaches the
// caller, although the command will be sent, so adding it again on that error would send it twice.
void CommandReflector::mvAddCommand(std::string record) {
  std::lock_guard hold(lock_);
  struct Wake {
    plat::Event& e;
    ~Wake() { e.set(); }
  } wake{wake_};  // also when the save fails: the command is in memory and is sent
  incoming_->mvPushBack(std::move(record));
}

// May be called repeatedly; later callers return once the first has finished. It joins the worker
// but not a detached delivery thread, so whatever the deliver callback uses must outlive a call
// still running. It must not be called on the worker thread, which would then join itself.
void CommandReflector::mvStop() {
  std::call_once(stopped_, [this] {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  });
}

void CommandReflector::mvLogStoreError(const std::exception& e, const std::string& what) {
  const auto* com = dynamic_cast<const plat::ComError*>(&e);
  gpoGetUserInterface()->mvLogError(com ? com->Error() : E_FAIL,
                                    what + ": " + (com ? com->Description() : std::string(e.what())) +
                                        " The commands stay in memory and are saved again with the next change.",
                                    kSource, kCatReplication);
}

// The first pass runs before any wait, so commands kept from an earlier run are sent without a new
// one arriving.
void CommandReflector::mvRun() {
  try {
    mvTakeNewCommands();
    mvPass();
    while (mbWaitForWork()) {
      mvTakeNewCommands();
      mvPass();
    }
  } catch (const std::exception& e) {
    // Nothing may end the process from here; the records stay in their files.
    gpoGetUserInterface()->mvLogError(E_UNEXPECTED, std::string("The command reflector stopped: ") + e.what(), kSource,
                                      kCatReplication);
  }
}

// Moves records from the in-box to the outgoing store, oldest first. The lock is held through the
// file saves, so mvAddCommand may wait for the disk here, but never for a delivery.
void CommandReflector::mvTakeNewCommands() {
  std::lock_guard hold(lock_);
  while (!incoming_->empty()) {
    const CommandStore::Record record = incoming_->front();
    // copied_ holds the ids of records already in the outgoing store whose save has not yet
    // succeeded. If the first save fails, the id stays, and the next pass finds it and only saves
    // again instead of queueing the command twice.
    if (copied_.insert(record.id).second) {
      try {
        outgoing_->mvPushBack(record.bytes, record.sinceNs);
      } catch (const std::exception& e) {
        // It is delivered from memory; the in-box, whose file has it, keeps it until the
        // outgoing file could be saved (a crash meanwhile sends it again, never not at all).
        mvLogStoreError(e, "A new reflected command could not be saved in " + mzOutgoingPath());
        break;
      }
    } else {
      try {
        outgoing_->mvSave();
      } catch (const std::exception&) {
        break;  // logged when it was first copied
      }
    }
    // The outgoing file has the record now, so the id is dropped and the in-box may let go of its
    // copy.
    copied_.erase(record.id);
    try {
      incoming_->mvPopFront();
    } catch (const std::exception& e) {
      mvLogStoreError(e, "A reflected command could not be removed from " + mzIncomingPath());
    }
  }
  waiting_ = outgoing_->size();
}

// Moves records older than maxAgeMs to the dead store. It runs only while no delivery is
// outstanding, so a record is not retired while the peer may still be handling it.
void CommandReflector::mvRetireOldRecords() {
  // The cast comes before the multiplication so that it is done in 64 bits: two hours are
  // 7,200,000 ms, or 7,200,000,000,000 ns.
  const int64_t cutoff = plat::clock().realtimeNs() - static_cast<int64_t>(settings_.maxAgeMs) * 1000000;
  for (size_t i = 0; i < outgoing_->size();) {
    const CommandStore::Record& record = outgoing_->at(i);
    if (record.sinceNs >= cutoff) {
      ++i;
      continue;
    }
    // Described before the erase, because record is a reference into the store and must not be
    // used after it.
    const std::string what = describe_(record.bytes);
    try {
      dead_->mvPushBack(record.bytes, record.sinceNs);
    } catch (const std::exception& e) {
      mvLogStoreError(e, "A reflected command past its age limit could not be kept in " + mzDeadPath());
      // Without a copy in the dead store the record stays in the queue; stepping past it keeps the
      // loop from trying the same one forever.
      ++i;
      continue;
    }
    try {
      outgoing_->mvErase(i);
    } catch (const std::exception& e) {
      mvLogStoreError(e, "A reflected command could not be removed from " + mzOutgoingPath());
    }
    gpoGetUserInterface()->mvLogError(
        E_ZLC_TIMEOUT,
        "The reflected command (" + what + ") waited longer than " + std::to_string(settings_.maxAgeMs / 3600000) +
            " hours for its delivery and is no longer sent; it is kept in " + mzDeadPath() + ".",
        kSource, kCatReplication);
  }
  waiting_ = outgoing_->size();
}

// Takes in the outcome of a delivery that outlasted its pass. A failed one is only forgotten: its
// record is still in the outgoing store, and the pass that follows sends it again.
void CommandReflector::mvSettleDelivery() {
  if (!inFlight_ || !inFlight_->done.isSet()) return;
  const std::shared_ptr<Delivery> ended = std::move(inFlight_);
  if (FAILED(ended->result.load())) return;
  // Looked up by id, since the position from the earlier pass is not kept; muFind gives size()
  // when there is no such record.
  const size_t at = outgoing_->muFind(ended->id);
  if (at == outgoing_->size()) return;
  try {
    outgoing_->mvErase(at);
  } catch (const std::exception& e) {
    mvLogStoreError(e, "A delivered reflected command could not be removed from " + mzOutgoingPath());
  }
  waiting_ = outgoing_->size();
}

void CommandReflector::mvPass() {
  mvSettleDelivery();
  if (inFlight_) {
    mvCountPass();
    return;  // the late delivery still holds the other party
  }
  mvRetireOldRecords();
  HRESULT lastFailure = S_OK;
  // The index moves only past a failed record; after a success the erase brings the next one to
  // the same position.
  for (size_t i = 0; i < outgoing_->size() && !stop_.isSet();) {
    auto delivery = std::make_shared<Delivery>();
    delivery->record = outgoing_->at(i).bytes;
    delivery->id = outgoing_->at(i).id;
    delivery->deliver = deliver_;
    try {
      // Each delivery has its own thread because a blocked callback cannot be interrupted; the
      // worker can then give up waiting and still react to a stop.
      std::thread([delivery] {
        HRESULT result = E_FAIL;
        try {
          result = delivery->deliver(delivery->record);
        } catch (const plat::ComError& e) {
          result = e.Error();  // a refusal of the peer: the reflector logs the delivery's result
        } catch (...) {
          result = plat::reportCaughtException("replication command delivery");
        }
        // The result is stored before the event is set, so whoever sees done also reads the final
        // result.
        delivery->result = result;
        delivery->done.set();
      }).detach();
    } catch (const std::exception& e) {
      gpoGetUserInterface()->mvLogError(E_OUTOFMEMORY, std::string("A delivery thread cannot be started: ") + e.what(),
                                        kSource, kCatReplication);
      break;
    }
    const DWORD woke = plat::waitForAnyOnClock({&stop_, &delivery->done}, settings_.deliveryTimeoutMs);
    // Index 0 is the stop event and index 1 the finished delivery. After a stop or a time-out the
    // delivery is kept in inFlight_, and no other starts until it has ended.
    if (woke != WAIT_OBJECT_0 + 1) {
      inFlight_ = delivery;
      if (woke == WAIT_TIMEOUT) {
        lastFailure = E_ZLC_TIMEOUT;
        gpoGetUserInterface()->mvLogWarning(
            E_ZLC_TIMEOUT,
            "The delivery of a reflected command (" + describe_(delivery->record) + ") was not answered within " +
                std::to_string(settings_.deliveryTimeoutMs) + " ms; it is tried again later.",
            kSource, kCatReplication);
      }
      break;
    }
    const HRESULT result = delivery->result.load();
    if (FAILED(result)) {
      lastFailure = result;
      // A refused record does not hold up those behind it, so commands may arrive in another order
      // than they were added.
      ++i;
      continue;
    }
    try {
      outgoing_->mvErase(i);
    } catch (const std::exception& e) {
      mvLogStoreError(e, "A delivered reflected command could not be removed from " + mzOutgoingPath());
    }
  }
  waiting_ = outgoing_->size();
  const int64_t now = plat::clock().realtimeNs();
  // A reminderMs of zero turns the reminders off; the first failure is still reported.
  const bool remind = reportedWaiting_ && settings_.reminderMs > 0 &&
                      now - reportedAtNs_ >= static_cast<int64_t>(settings_.reminderMs) * 1000000;
  if (!outgoing_->empty() && FAILED(lastFailure) && (!reportedWaiting_ || remind)) {
    // The first failure is reported at once; while records keep waiting, the count is
    // said again after each reminder interval, so that waiting renames are seen.
    int64_t oldestNs = now;
    for (size_t i = 0; i < outgoing_->size(); ++i) oldestNs = std::min(oldestNs, outgoing_->at(i).sinceNs);
    // Whole hours, rounded down: a wait of 9,000 seconds is reported as 2.
    const int64_t hours = (now - oldestNs) / (int64_t{3600} * 1000000000);
    std::string tally;
    if (tally_) {
      std::vector<std::string> records;
      for (size_t i = 0; i < outgoing_->size(); ++i) records.push_back(outgoing_->at(i).bytes);
      tally = tally_(records);
    }
    gpoGetUserInterface()->mvLogWarning(
        lastFailure,
        std::to_string(outgoing_->size()) + " reflected command(s) in " + mzOutgoingPath() +
            (reportedWaiting_ ? " still" : "") + " could not be delivered (" + hex(lastFailure) +
            "); they are tried again every " + std::to_string(settings_.retryMs / 1000) +
            " s and with every new command." +
            (reportedWaiting_ ? " The oldest has waited " + std::to_string(hours) +
                                    " hour(s); until they are delivered, the vault's other servers do not have "
                                    "these renames." +
                                    (lastFailure == E_KESH_SERVER_NOT_FOUND
                                         ? " No database-server connection is registered for the vault."
                                         : "")
                              : "") +
            (tally.empty() ? "" : " " + tally),
        kSource, kCatReplication);
    reportedWaiting_ = true;
    reportedAtNs_ = now;
  } else if (outgoing_->empty() && reportedWaiting_) {
    reportedWaiting_ = false;
    gpoGetUserInterface()->mvLogInformation("Every waiting reflected command has been delivered.", kSource, 0,
                                            kCatReplication, 0);
  }
  mvCountPass();
}

// Returns true when another pass is due and false on a stop. The order of the events matters, as
// the checks below go by index; index 2 exists only while a delivery is outstanding.
bool CommandReflector::mbWaitForWork() {
  for (;;) {
    std::vector<plat::Event*> events{&stop_, &wake_};
    if (inFlight_) events.push_back(&inFlight_->done);
    // Only a wait with a time-out reads the clock: an idle reflector waits for its
    // events alone.
    const bool timed = waiting_.load() > 0 || inFlight_;
    const DWORD woke = timed ? plat::waitForAnyOnClock(events, settings_.retryMs) : plat::waitForAny(events, INFINITE);
    if (woke == WAIT_OBJECT_0) return false;
    if (woke == WAIT_OBJECT_0 + 1) {
      // Reset before the in-box is read: a command added after this sets the event again and
      // brings another pass, so none is overlooked.
      wake_.reset();
      return true;
    }
    if (woke == WAIT_OBJECT_0 + 2) return true;  // the late delivery ended: settle it
    if (woke == WAIT_TIMEOUT && timed) return true;
  }
}

}  // namespace repl
