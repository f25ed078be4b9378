#include "vaultdb/ArchiveHold.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/Text.h"

namespace {

struct VaultState {
  int holders = 0;
  int waiting = 0;
  bool moving = false;
  // The threads that took the shared holds (one entry per hold).
  std::multiset<std::thread::id> takers;
};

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

void forgetIfIdle(Table& t, const std::string& key) {
  auto found = t.vaults.find(key);
  if (found != t.vaults.end() && found->second.holders == 0 && found->second.waiting == 0 && !found->second.moving)
    t.vaults.erase(found);
}

}  // namespace

ArchiveHold::ArchiveHold(const std::string& vaultName) : key_(plat::toLower(vaultName)) {
  Table& t = table();
  std::unique_lock hold(t.lock);
  VaultState& state = t.vaults[key_];
  if (state.moving && !heldByThisThread(state)) {
    ++state.waiting;
    t.changed.wait(hold, [&] { return !state.moving; });
    --state.waiting;
  }
  ++state.holders;
  taker_ = std::this_thread::get_id();
  state.takers.insert(taker_);
  held_ = true;
}

ArchiveHold::~ArchiveHold() { release(); }

ArchiveHold::ArchiveHold(ArchiveHold&& other) noexcept
    : key_(std::move(other.key_)), taker_(other.taker_), held_(other.held_) {
  other.held_ = false;
}

ArchiveHold& ArchiveHold::operator=(ArchiveHold&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    taker_ = other.taker_;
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
    auto taken = state.takers.find(taker_);
    if (taken != state.takers.end()) state.takers.erase(taken);
    forgetIfIdle(t, key_);
  }
  t.changed.notify_all();
}

ArchiveMoveHold::~ArchiveMoveHold() { release(); }

bool ArchiveMoveHold::acquire(const std::string& vaultName, uint32_t waitMs) {
  release();
  const std::string key = plat::toLower(vaultName);
  Table& t = table();
  std::unique_lock hold(t.lock);
  VaultState& state = t.vaults[key];
  if (state.moving || heldByThisThread(state)) {
    forgetIfIdle(t, key);
    return false;
  }
  // From here on new shared holders wait.
  state.moving = true;
  const bool drained = t.changed.wait_for(hold, std::chrono::milliseconds(waitMs), [&] { return state.holders == 0; });
  if (!drained) {
    state.moving = false;
    forgetIfIdle(t, key);
    hold.unlock();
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
    forgetIfIdle(t, key_);
  }
  t.changed.notify_all();
}

ArchiveHoldState goArchiveHoldState(const std::string& vaultName) {
  Table& t = table();
  std::lock_guard hold(t.lock);
  auto found = t.vaults.find(plat::toLower(vaultName));
  if (found == t.vaults.end()) return {};
  return {found->second.holders, found->second.waiting, found->second.moving};
}
