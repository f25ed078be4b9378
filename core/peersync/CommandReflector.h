// The command reflector: commands that must reach another party (a rename made here,
// for the other servers of a vault) are kept in persisted command stores and delivered
// from a thread of the reflector's own until the other party has taken them, also
// across a stop or a crash of this server.
//
// Two stores in one folder: "<name>.ncmd", the in-box that mvAddCommand fills (under the
// reflector's lock, from any thread), and "<name>.qcmd", the records being delivered,
// which only the reflector's thread touches. The thread moves the in-box's records to
// the outgoing store (the outgoing file is saved before the record leaves the in-box, so
// a crash in between delivers it twice, never not at all) and makes a pass over the
// outgoing records in order: a record that is delivered is removed, one that is not
// stays in its place and the pass goes on with the next. A pass runs at the start, on
// every new command and, while records wait, after each retry interval.
//
// A delivery runs on a helper thread; the reflector's thread waits for it with a
// time-out on the platform clock (as it waits for the retry; an idle reflector, with
// nothing waiting, reads no clock), so a party that never answers cannot stall the
// records behind it. A delivery that timed out counts as not delivered; while it is
// still running no other delivery starts (the pass ends), and when it ends later with
// success its record is removed then. A record older than the age limit (counted from
// when it came into the store that holds it) is no longer delivered: it is moved to
// "<name>.dead" (the same layout) with an error line in the log.
//
// mvStop sets the stop event and joins the thread: a delivery being waited for is left
// to its helper thread, which holds nothing of the reflector. The destructor stops.
// Store errors on the thread are logged and the records stay in memory (every later
// change saves them again); a store that could not be loaded is reported by the store.
// Records that cannot be delivered are counted in a warning at the first failed pass and
// again every reminder interval while they wait (with the age of the oldest), so an
// administrator sees changes that have not reached the other party.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "platform/Types.h"

namespace repl {

class CommandStore;

struct CommandReflectorSettings {
  std::string folder;  // created (0700) when missing
  std::string storeName = "BcstCmd";
  DWORD retryMs = 60000;                               // next pass while records wait
  DWORD deliveryTimeoutMs = 120000;                    // how long one delivery is waited for
  uint64_t maxAgeMs = uint64_t{7} * 24 * 3600 * 1000;  // a record's age limit
  // While records keep failing, the warning that counts them is repeated after this
  // long (0: said once only).
  uint64_t reminderMs = uint64_t{3600} * 1000;
};

// The files of the stores of the settings: the commands being delivered (".qcmd") and
// the in-box (".ncmd"). One home of the names, for the reflector and for readers of the
// state root (cvstatus).
std::string gzOutgoingStorePath(const CommandReflectorSettings& settings);
std::string gzIncomingStorePath(const CommandReflectorSettings& settings);

class CommandReflector {
 public:
  // One delivery: S_OK (or any non-negative result) when the other party has taken the
  // record; a failure code leaves it for the next pass. Runs on a helper thread; it
  // must not use the reflector.
  using Deliver = std::function<HRESULT(const std::string& record)>;
  // A line for the log about a record (the age-limit line names it with this).
  using Describe = std::function<std::string(const std::string& record)>;
  // A sentence that sorts the waiting records (the warning that counts them ends with
  // it: for renames, how many wait for each vault); empty: none.
  using Tally = std::function<std::string(const std::vector<std::string>& records)>;

  // Loads both stores and starts the thread.
  CommandReflector(CommandReflectorSettings settings, Deliver deliver, Describe describe = {}, Tally tally = {});
  ~CommandReflector();
  CommandReflector(const CommandReflector&) = delete;
  CommandReflector& operator=(const CommandReflector&) = delete;

  // Stores a new command in the in-box and wakes the thread. Throws plat::ComError when
  // the in-box cannot be saved (the command then stays in memory and is still sent).
  void mvAddCommand(std::string record);
  // Starts a pass now (the other party has just come: nothing need wait for the retry).
  void mvWake() { wake_.set(); }
  // Sets the stop event and waits for the thread to end (idempotent).
  void mvStop();

  const CommandReflectorSettings& moGetSettings() const { return settings_; }
  std::string mzOutgoingPath() const;
  std::string mzIncomingPath() const;
  std::string mzDeadPath() const;
  // Records waiting in the outgoing store (for tests and status lines).
  size_t muWaiting();
  // Passes made so far (each counts when it has ended), and a wait until `count` have
  // ended (false after the time, real milliseconds).
  uint64_t mullPasses();
  bool mbAwaitPasses(uint64_t count, DWORD milliseconds);

 private:
  struct Delivery;
  void mvRun();
  void mvTakeNewCommands();
  void mvRetireOldRecords();
  void mvPass();
  bool mbWaitForWork();
  void mvLogStoreError(const std::exception& e, const std::string& what);
  void mvSettleDelivery();
  void mvCountPass();

  CommandReflectorSettings settings_;
  Deliver deliver_;
  Describe describe_;
  Tally tally_;
  std::unique_ptr<CommandStore> outgoing_;  // the thread's
  std::unique_ptr<CommandStore> incoming_;  // under lock_
  std::unique_ptr<CommandStore> dead_;      // the thread's
  std::mutex lock_;
  plat::Event wake_{true};
  plat::Event stop_{true};
  std::set<uint64_t> copied_;  // in-box records already in the outgoing store's memory
  std::shared_ptr<Delivery> inFlight_;
  bool reportedWaiting_ = false;
  int64_t reportedAtNs_ = 0;  // when the waiting records were last counted in the log
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> passes_{0};
  std::mutex passLock_;
  std::condition_variable passEnded_;
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace repl
