/*
 * Counts, per vault, the operations that use its archive folders, and lets a move of one folder or
 * of all shut new ones out until it ends. Everything rests on one process-wide table, keyed by the
 * lower-case vault name and guarded by one mutex. A shared hold waits while a move blocks its
 * folder, then adds itself to the counts; a move first marks the vault as moving, then waits for
 * the counts that concern it to reach zero. Each release wakes the waiters, and a vault's entry
 * goes once nobody holds, waits or moves.
 */
#include "vaultdb/ArchiveHold.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/Text.h"
#include "vaultdb/ArchivePath.h"

namespace {

constexpr int kEveryFolder = -1;

struct VaultState {
  int holders = 0;                                     // every hold, of one folder or of all
  std::array<int, kArchiveRootCount> folderHolders{};  // the holds of each single folder
  int waiting = 0;
  bool moving = false;
  int movingFolder = kEveryFolder;  // while moving: the folder, or every folder
  // The threads that took the shared holds (one entry per hold).
  std::multiset<std::thread::id> takers;

  // With holders at 5 and two holds on folder 3 alone, this gives 3: the holds that any
  // single-folder move must also wait for.
  int wholeHolders() const {
    int single = 0;
    for (int n : folderHolders) single += n;
    return holders - single;
  }
  // Whether a shared hold of `folder` must wait for the move.
  bool blocks(int folder) const {
    return moving && (folder == kEveryFolder || movingFolder == kEveryFolder || movingFolder == folder);
  }
};

int folderOrEvery(int folder) { return folder >= 0 && folder < kArchiveRootCount ? folder : kEveryFolder; }

struct Table {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, VaultState> vaults;
};

Table& table() {
  // Never destroyed: detached connection threads may hold a vault while the process ends.
  static Table* const t = new Table();
  return *t;
}

bool heldByThisThread(const VaultState& state) { return state.takers.count(std::this_thread::get_id()) > 0; }

// Call with the table locked. The waiting count matters here: a blocked thread keeps a reference
// to its entry across the wait, so an entry with waiters must stay.
void forgetIfIdle(Table& t, const std::string& key) {
  auto found = t.vaults.find(key);
  if (found != t.vaults.end() && found->second.holders == 0 && found->second.waiting == 0 && !found->second.moving)
    t.vaults.erase(found);
}

}  // namespace

ArchiveHold::ArchiveHold(const std::string& vaultName) : ArchiveHold(vaultName, kEveryFolder) {}

ArchiveHold::ArchiveHold(const std::string& vaultName, int folder)
    : key_(plat::toLower(vaultName)), folder_(folderOrEvery(folder)) {
  Table& t = table();
  std::unique_lock hold(t.lock);
  VaultState& state = t.vaults[key_];
  // The reference stays valid while other vaults come and go, because std::map never relocates its
  // nodes.
  if (state.blocks(folder_) && !heldByThisThread(state)) {
    ++state.waiting;
    t.changed.wait(hold, [&] { return !state.blocks(folder_); });
    --state.waiting;
  }
  ++state.holders;
  if (folder_ != kEveryFolder) ++state.folderHolders[static_cast<size_t>(folder_)];
  // The taker is stored because release may run on another thread; that thread does not count as a
  // holder in the meantime.
  taker_ = std::this_thread::get_id();
  state.takers.insert(taker_);
  held_ = true;
}

ArchiveHold ArchiveHold::gTakeIfFree(const std::string& vaultName, int folder) {
  {
    Table& t = table();
    std::lock_guard hold(t.lock);
    auto found = t.vaults.find(plat::toLower(vaultName));
    if (found != t.vaults.end() && found->second.blocks(folderOrEvery(folder)) && !heldByThisThread(found->second))
      return ArchiveHold();
  }
  // Nothing waits for a move in between that was not there: a move that began since
  // is waited for, as by any holder that came a moment later.
  return ArchiveHold(vaultName, folder);
}

ArchiveHold::~ArchiveHold() { release(); }

ArchiveHold::ArchiveHold(ArchiveHold&& other) noexcept
    : key_(std::move(other.key_)), taker_(other.taker_), folder_(other.folder_), held_(other.held_) {
  // Without this the moved-from object's destructor would lower the counts a second time.
  other.held_ = false;
}

ArchiveHold& ArchiveHold::operator=(ArchiveHold&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, since release finds its counts through the old
    // key and folder.
    release();
    key_ = std::move(other.key_);
    taker_ = other.taker_;
    folder_ = other.folder_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void ArchiveHold::release() {
  if (!held_) return;
  held_ = false;
  Table& t = table();
  {
    std::lock_guard hold(t.lock);
    VaultState& state = t.vaults[key_];
    --state.holders;
    if (folder_ != kEveryFolder) --state.folderHolders[static_cast<size_t>(folder_)];
    // Erasing by iterator drops one entry; erasing by value would drop every hold the thread has
    // on this vault.
    auto taken = state.takers.find(taker_);
    if (taken != state.takers.end()) state.takers.erase(taken);
    forgetIfIdle(t, key_);
  }
  // One condition variable serves all vaults, movers and shared waiters alike, so waking a single
  // thread could pick one that cannot go on.
  t.changed.notify_all();
}

ArchiveMoveHold::~ArchiveMoveHold() { release(); }

bool ArchiveMoveHold::acquire(const std::string& vaultName, uint32_t waitMs, int folder) {
  release();
  const std::string key = plat::toLower(vaultName);
  Table& t = table();
  std::unique_lock hold(t.lock);
  VaultState& state = t.vaults[key];
  if (state.moving || heldByThisThread(state)) {
    forgetIfIdle(t, key);
    return false;
  }
  // From here on new shared holders of the folder (or of every folder) wait.
  state.moving = true;
  state.movingFolder = folderOrEvery(folder);
  // The wait gives up the mutex, so holders can release meanwhile. The result is the condition's
  // last value, so a drain seen right at the timeout still counts.
  const bool drained = t.changed.wait_for(hold, std::chrono::milliseconds(waitMs), [&] {
    // While folder 3 moves, a hold on folder 5 alone is not waited for, but a hold on every folder
    // is.
    return state.movingFolder == kEveryFolder
               ? state.holders == 0
               : state.wholeHolders() == 0 && state.folderHolders[static_cast<size_t>(state.movingFolder)] == 0;
  });
  if (!drained) {
    state.moving = false;
    state.movingFolder = kEveryFolder;
    forgetIfIdle(t, key);
    hold.unlock();
    // Shared holders may have begun to wait while the move was pending; without this wake-up they
    // could sleep on.
    t.changed.notify_all();
    return false;
  }
  key_ = key;
  held_ = true;
  return true;
}

void ArchiveMoveHold::release() {
  if (!held_) return;
  held_ = false;
  Table& t = table();
  {
    std::lock_guard hold(t.lock);
    t.vaults[key_].moving = false;
    t.vaults[key_].movingFolder = kEveryFolder;
    forgetIfIdle(t, key_);
  }
  t.changed.notify_all();
}

std::string gzWhyTheHoldWasNotHad(const ArchiveHoldState& state, uint32_t seconds) {
  if (state.moving) return "a move of the vault's archive folders runs";
  return std::to_string(state.holders) +
         " operation(s) (file requests, users-file writes, downloads, or a check, repair, upgrade, cleaner, "
         "compressor or cold-storage run) still used the vault's archive folders after " +
         std::to_string(seconds) + " s";
}

// Looks the vault up without creating an entry. The result is a copy that may be out of date once
// the lock is gone.
ArchiveHoldState goArchiveHoldState(const std::string& vaultName) {
  Table& t = table();
  std::lock_guard hold(t.lock);
  auto found = t.vaults.find(plat::toLower(vaultName));
  if (found == t.vaults.end()) return {};
  return {found->second.holders, found->second.waiting, found->second.moving,
          found->second.moving ? found->second.movingFolder : kEveryFolder};
}
