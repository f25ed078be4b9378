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
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.value;
}

template <class V>
V& LoginThrottle::Recent<V>::take(const std::string& key) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.value;
  }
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
      pairs_(capacity ? capacity : 1) {}

void LoginThrottle::gvSetWaitHook(WaitHook hook) {
  std::lock_guard hold(waitHookLock);
  waitHook = hook ? std::make_shared<WaitHook>(std::move(hook)) : nullptr;
}

LoginThrottle& LoginThrottle::instance() {
  static LoginThrottle* table = new LoginThrottle();  // lives until the process ends
  return *table;
}

namespace {

std::string pairKey(const std::string& account, const std::string& address) {
  // The address's length leads, so that no two (account, address) pairs share a key.
  return std::to_string(address.size()) + "\n" + address + account;
}

}  // namespace

LoginThrottle::Turn LoginThrottle::moTakeTurn(const std::string& userName, const std::string& address, uint64_t nowMs,
                                              DWORD longestWaitMs) {
  constexpr uint64_t accountTolerance = (kAccountBurst - 1) * kAccountIntervalMs;
  constexpr uint64_t addressTolerance = (kAddressBurst - 1) * kAddressIntervalMs;
  const uint64_t longest = std::min<uint64_t>(longestWaitMs, kDelayMs);
  Turn turn;
  turn.account = plat::foldCase(userName);
  turn.address = address;
  const std::string pair = pairKey(turn.account, address);
  std::lock_guard hold(lock_);
  const Schedule* account = accounts_.find(turn.account);
  const Schedule* from = addresses_.find(address);
  const Pair* tried = pairs_.find(pair);
  const uint64_t accountAhead = account ? ahead(account->next, nowMs) : 0;
  const uint64_t addressAhead = from ? ahead(from->next, nowMs) : 0;
  const bool fresh = !tried || tried->lastTry + kFreshWindowMs <= nowMs;

  uint64_t wait = 0;
  if (fresh && accountAhead <= accountTolerance + kDelayMs + kDelayMs) {
    turn.fresh = true;  // checked at once, as far as the account goes
  } else {
    wait = accountAhead > accountTolerance ? accountAhead - accountTolerance : 0;
  }
  if (addressAhead > addressTolerance) wait = std::max(wait, addressAhead - addressTolerance);
  if (wait > longest) {
    turn.fresh = false;
    return turn;  // refused: nothing spent
  }
  turn.admitted = true;
  turn.waitMs = static_cast<DWORD>(wait);
  Schedule& a = accounts_.take(turn.account);
  a.next = std::max(a.next, nowMs) + kAccountIntervalMs;
  Schedule& b = addresses_.take(address);
  b.next = std::max(b.next, nowMs) + kAddressIntervalMs;
  pairs_.take(pair).lastTry = nowMs;
  return turn;
}

void LoginThrottle::mvEndTurn(const Turn& turn, HRESULT result, uint64_t nowMs) {
  if (!turn.admitted) return;
  const std::string pair = pairKey(turn.account, turn.address);
  std::lock_guard hold(lock_);
  if (result != S_OK) {
    pairs_.take(pair).lastTry = nowMs;
    return;
  }
  // A right password costs nothing: the turns go back, the address is fresh again.
  if (Schedule* a = accounts_.find(turn.account))
    a->next = a->next > kAccountIntervalMs ? a->next - kAccountIntervalMs : 0;
  if (Schedule* b = addresses_.find(turn.address))
    b->next = b->next > kAddressIntervalMs ? b->next - kAddressIntervalMs : 0;
  pairs_.erase(pair);
}

LoginThrottle::Turn LoginThrottle::moAwaitTurn(const std::string& userName, const std::string& address,
                                               const std::function<void()>& beforeWait,
                                               const std::function<void()>& afterWait, DWORD longestWaitMs) {
  Turn turn = moTakeTurn(userName, address, plat::clock().monotonicMs(), longestWaitMs);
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
  count = 0;
  return kDelayMs;
}

bool LoginThrottle::gbRunWaitHook(const std::string& userName, DWORD delayMs) {
  std::shared_ptr<WaitHook> hook;
  {
    std::lock_guard hold(waitHookLock);
    hook = waitHook;
  }
  if (!hook) return false;
  (*hook)(userName, delayMs);
  return true;
}

void LoginThrottle::mvThrottle(const std::string& userName, HRESULT result) {
  const DWORD delay = mdwRecord(userName, result);
  if (delay && !gbRunWaitHook(userName, delay)) plat::sleepMs(delay);
}

size_t LoginThrottle::muiGetSize() {
  std::lock_guard hold(lock_);
  return counts_.size();
}

size_t LoginThrottle::muiGetTurnEntries() {
  std::lock_guard hold(lock_);
  return accounts_.size() + addresses_.size() + pairs_.size();
}

void LoginThrottle::mvForget() {
  std::lock_guard hold(lock_);
  counts_.clear();
  accounts_.clear();
  addresses_.clear();
  pairs_.clear();
}
