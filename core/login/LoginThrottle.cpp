/*
 * Paces password checks by turns, and separately counts failed log-ins per name for a delay. A
 * caller takes a turn with moTakeTurn or moAwaitTurn, lets its wait pass, checks the password and
 * hands the same turn to mvEndTurn, which gives it back after a success. Each schedule is a single
 * time, the next one due, which moves on by an interval per turn. The tables are bounded and share
 * lock_, which is not held while a caller waits; the wait hook has a lock of its own.
 */
#include "login/LoginThrottle.h"

#include <algorithm>
#include <memory>

#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

std::mutex waitHookLock;
std::shared_ptr<LoginThrottle::WaitHook> waitHook;

// A schedule's room before a try at `now`: how far its next due time lies ahead.
uint64_t ahead(uint64_t next, uint64_t now) { return next > now ? next - now : 0; }

}  // namespace

// ---- the bounded map ----

template <class V>
V* LoginThrottle::Recent<V>::find(const std::string& key) {
  // Looking up does not renew the entry's age; only take does, so a mere look never saves an entry
  // from being dropped.
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.value;
}

template <class V>
V& LoginThrottle::Recent<V>::take(const std::string& key) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Splicing moves the list node without invalidating the iterator kept in the slot.
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.value;
  }
  // The constructor raises a capacity of 0 to 1; otherwise an empty table would count as full here
  // and back() would be called on an empty list.
  if (map_.size() >= capacity_) {
    map_.erase(ages_.back());
    ages_.pop_back();
  }
  ages_.push_front(key);
  return map_.emplace(key, Slot{V{}, ages_.begin()}).first->second.value;
}

template <class V>
void LoginThrottle::Recent<V>::erase(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  ages_.erase(it->second.age);
  map_.erase(it);
}

// ---- the table ----

LoginThrottle::LoginThrottle(size_t capacity)
    : counts_(capacity ? capacity : 1),
      accounts_(capacity ? capacity : 1),
      addresses_(capacity ? capacity : 1),
      known_(capacity ? capacity : 1) {}

void LoginThrottle::gvSetWaitHook(WaitHook hook) {
  std::lock_guard hold(waitHookLock);
  // An empty hook is stored as null, which gbRunWaitHook reads as no hook.
  waitHook = hook ? std::make_shared<WaitHook>(std::move(hook)) : nullptr;
}

LoginThrottle& LoginThrottle::instance() {
  static LoginThrottle* table = new LoginThrottle();  // lives until the process ends
  return *table;
}

namespace {

// One less than the burst, because the first try of an idle schedule finds no time ahead of it and
// needs no tolerance.
constexpr uint64_t kAccountTolerance = (LoginThrottle::kAccountBurst - 1) * LoginThrottle::kAccountIntervalMs;
constexpr uint64_t kAddressTolerance = (LoginThrottle::kAddressBurst - 1) * LoginThrottle::kAddressIntervalMs;

// How long a try at `now` waits on a schedule whose next due time is `next`, with the
// schedule's burst (`tolerance`) let through at once.
uint64_t waitOn(uint64_t next, uint64_t now, uint64_t tolerance) {
  // For example, with an interval of 1000 and a burst of 3 the tolerance is 2000. Four tries at
  // time 0 find 0, 1000, 2000 and 3000 ahead, so the first three wait 0 and the fourth waits 1000.
  const uint64_t room = ahead(next, now);
  return room > tolerance ? room - tolerance : 0;
}

// Takes a turn of a schedule at `now`.
void advance(uint64_t& next, uint64_t now, uint64_t interval) { next = std::max(next, now) + interval; }

// Gives a turn of a schedule back.
void giveBack(uint64_t& next, uint64_t interval) { next = next > interval ? next - interval : 0; }

}  // namespace

LoginThrottle::KnownAddress* LoginThrottle::knownEntry(Known& known, const std::string& address, uint64_t nowMs) {
  // An address that matches but whose last success is too old, or that has failed too often since,
  // counts as unknown and gets null.
  for (KnownAddress& entry : known.addresses)
    if (entry.address == address)
      return entry.lastSuccess + kKnownMemoryMs > nowMs && entry.failures < kKnownFailures ? &entry : nullptr;
  return nullptr;
}

LoginThrottle::Turn LoginThrottle::moTakeTurn(const std::string& userName, const std::string& address, uint64_t nowMs,
                                              DWORD longestWaitMs) {
  // However long the caller is willing to wait, no turn is granted with a wait above kDelayMs.
  const uint64_t longest = std::min<uint64_t>(longestWaitMs, kDelayMs);
  Turn turn;
  turn.account = plat::foldCase(userName);
  turn.address = address;
  std::lock_guard hold(lock_);
  const Address* seen = addresses_.find(address);
  const uint64_t addressWait = seen ? waitOn(seen->schedule.next, nowMs, kAddressTolerance) : 0;

  // The known lane: only tries from addresses the account logged in from take it.
  if (Known* k = known_.find(turn.account); k && knownEntry(*k, address, nowMs)) {
    // The known lane has its own schedule, so tries from other addresses cannot delay an account's
    // usual ones. If its wait is too long, the try falls through to the shared lanes.
    const uint64_t wait = std::max(addressWait, waitOn(k->lane.next, nowMs, kAccountTolerance));
    if (wait <= longest) {
      advance(k->lane.next, nowMs, kAccountIntervalMs);
      advance(addresses_.take(address).schedule.next, nowMs, kAddressIntervalMs);
      turn.admitted = true;
      turn.waitMs = static_cast<DWORD>(wait);
      turn.lane = Lane::kKnown;
      return turn;
    }
  }

  // The shared lanes. The try counts against its address's newcomer tries, admitted or not.
  Address& from = addresses_.take(address);
  if (from.tries && from.lastTry + kTriedMemoryMs <= nowMs) from.tries = 0;  // forgotten
  const bool newcomer = from.tries < kNewcomerTries;
  // Counted before the decision, so a refused try also uses up one of the address's newcomer
  // tries.
  if (newcomer) ++from.tries;
  from.lastTry = nowMs;
  const Schedule* account = accounts_.find(turn.account);
  const uint64_t accountAhead = account ? ahead(account->next, nowMs) : 0;
  uint64_t wait = 0;
  Lane lane = Lane::kNewcomer;
  // A newcomer skips the account's wait, so a busy account still lets new addresses in. That ends
  // once the account's schedule lies further ahead than the tolerance plus both allowances; then
  // the newcomer waits like the others.
  if (!newcomer || accountAhead > kAccountTolerance + kDelayMs + kNewcomerRoomMs) {
    lane = Lane::kShared;
    wait = accountAhead > kAccountTolerance ? accountAhead - kAccountTolerance : 0;
  }
  wait = std::max(wait, addressWait);
  if (wait > longest) return turn;  // refused: no turn spent
  // Newcomers move the account's schedule on too, which is how the limit above is reached when
  // many new addresses try one account.
  advance(accounts_.take(turn.account).next, nowMs, kAccountIntervalMs);
  advance(from.schedule.next, nowMs, kAddressIntervalMs);
  turn.admitted = true;
  turn.waitMs = static_cast<DWORD>(wait);
  turn.lane = lane;
  return turn;
}

void LoginThrottle::mvEndTurn(const Turn& turn, HRESULT result, uint64_t nowMs) {
  // A refused turn moved no schedule, so there is nothing to give back.
  if (!turn.admitted) return;
  std::lock_guard hold(lock_);
  if (result != S_OK) {
    if (turn.lane != Lane::kKnown) return;  // counted when the turn was taken
    // The lock was free during the password check and entries may have been dropped since. The
    // turn therefore carries names, not pointers, and each entry is looked up again.
    if (Known* k = known_.find(turn.account))
      for (KnownAddress& entry : k->addresses)
        if (entry.address == turn.address) ++entry.failures;
    return;
  }
  // A right password costs nothing: the turns go back, and a newcomer try its count.
  if (turn.lane == Lane::kKnown) {
    if (Known* k = known_.find(turn.account)) giveBack(k->lane.next, kAccountIntervalMs);
  } else if (Schedule* a = accounts_.find(turn.account)) {
    giveBack(a->next, kAccountIntervalMs);
  }
  if (Address* b = addresses_.find(turn.address)) {
    giveBack(b->schedule.next, kAddressIntervalMs);
    // Only a turn taken as a newcomer gets its try back; a try that was moved to the shared lane
    // stays counted.
    if (turn.lane == Lane::kNewcomer && b->tries > 0) --b->tries;
  }
  // The address is known for the account from now on.
  Known& k = known_.take(turn.account);
  auto entry = std::find_if(k.addresses.begin(), k.addresses.end(),
                            [&](const KnownAddress& e) { return e.address == turn.address; });
  if (entry == k.addresses.end()) {
    if (k.addresses.size() >= kKnownAddresses)  // the least recent success goes
      k.addresses.erase(
          std::min_element(k.addresses.begin(), k.addresses.end(),
                           [](const KnownAddress& x, const KnownAddress& y) { return x.lastSuccess < y.lastSuccess; }));
    entry = k.addresses.insert(k.addresses.end(), KnownAddress{turn.address, nowMs, 0});
  }
  entry->lastSuccess = nowMs;
  entry->failures = 0;
}

LoginThrottle::Turn LoginThrottle::moAwaitTurn(const std::string& userName, const std::string& address,
                                               const std::function<void()>& beforeWait,
                                               const std::function<void()>& afterWait, DWORD longestWaitMs) {
  Turn turn = moTakeTurn(userName, address, plat::clock().monotonicMs(), longestWaitMs);
  // The callbacks run only around a real wait. A refused turn returns at once, so the caller must
  // look at admitted before checking the password.
  if (turn.admitted && turn.waitMs > 0) {
    if (beforeWait) beforeWait();
    plat::waitForAnyOnClock({}, turn.waitMs);
    if (afterWait) afterWait();
  }
  return turn;
}

// ---- the delay after failures ----

DWORD LoginThrottle::mdwRecord(const std::string& userName, HRESULT result) {
  if (result != E_KESH_LOGIN_FAILED && result < 0) return 0;  // other failures count nothing
  const std::string name = plat::foldCase(userName);
  std::lock_guard hold(lock_);
  if (result >= 0) {
    counts_.erase(name);
    return 0;
  }
  // Asked before take, which would create the entry and hide that this is the first failure.
  const bool known = counts_.find(name) != nullptr;
  int32_t& count = counts_.take(name);
  if (!known) {
    count = 1;
    return 0;
  }
  if (count < 2) {
    ++count;
    return 0;
  }
  // Every third failure in a row brings the delay: the first two leave 1 and 2, the third returns
  // kDelayMs and starts again from 0. A success in between erases the count.
  count = 0;
  return kDelayMs;
}

bool LoginThrottle::gbRunWaitHook(const std::string& userName, DWORD delayMs) {
  std::shared_ptr<WaitHook> hook;
  {
    std::lock_guard hold(waitHookLock);
    // The copy keeps the hook alive if another thread replaces it meanwhile, and calling it
    // outside the lock lets the hook itself call gvSetWaitHook.
    hook = waitHook;
  }
  if (!hook) return false;
  (*hook)(userName, delayMs);
  return true;
}

void LoginThrottle::mvThrottle(const std::string& userName, HRESULT result) {
  const DWORD delay = mdwRecord(userName, result);
  // A hook takes the place of the sleep: when one is set, this thread does not sleep here.
  if (delay && !gbRunWaitHook(userName, delay)) plat::sleepMs(delay);
}

size_t LoginThrottle::muiGetSize() {
  std::lock_guard hold(lock_);
  return counts_.size();
}

size_t LoginThrottle::muiGetTurnEntries() {
  std::lock_guard hold(lock_);
  return accounts_.size() + addresses_.size() + known_.size();
}

void LoginThrottle::mvForget() {
  std::lock_guard hold(lock_);
  counts_.clear();
  accounts_.clear();
  addresses_.clear();
  known_.clear();
}
