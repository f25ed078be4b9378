// The throttle of password checks: turns taken before a check, and the delay after
// repeated failures.
//
// Turns (before a check). Every password check for a peer on the network first takes a
// turn of its account (the name folded with plat::foldCase) and of its peer's address
// (Connections::mzBoundKey: the IPv4 address, or the /64 of an IPv6 address). Each of
// them is a schedule that lets tries through at a steady rate with a small burst:
//   - the account: one try per kAccountIntervalMs (1000 ms), kAccountBurst (3) at once;
//   - the address: one try per kAddressIntervalMs (200 ms), kAddressBurst (10) at once,
//     so that one address cannot spread its guesses over many accounts.
// A try whose turn lies ahead waits for it (the caller waits outside every lock, on the
// platform clock); a try that would have to wait longer than kDelayMs (5000 ms) is
// refused at once: it is answered E_KESH_LOGIN_FAILED and its password is not checked.
// The turn is taken before the check, not after, so connections in parallel gain nothing:
// over any D seconds at most D + 13 tries of an account are admitted (the steady rate,
// plus the burst, the longest wait and the fresh allowance below, in seconds), and each
// is checked within kDelayMs of its admission, whatever the number of connections and
// addresses. A check that succeeds gives its turns back (a right password costs
// nothing); every other outcome keeps them spent.
//
// Fresh addresses. So that an attacker cannot lock the real user out: a try from an
// address that has had no try of the account in the last kFreshWindowMs (60 s), other
// than tries that succeeded, is "fresh": it does not queue behind the account's schedule
// but is checked at once (still advancing that schedule, so the bound above holds) as
// long as the schedule reaches less than kDelayMs beyond what a waiting try may reach.
// Tries that wait cannot push the schedule that far, so only fresh tries from many
// addresses can use the allowance up. The address's own schedule holds for fresh tries
// too. An address that keeps failing on an account stays behind the schedule; so does a
// real user behind the same address as the attacker, or one whose own try failed within
// the window.
//
// The delay after failures (kept from before, on top of the turns): the third
// consecutive failure of a name (letter case aside), and every third after it, is
// answered kDelayMs late; a successful log-in starts the count again, other failures
// leave it as it is. Tries refused without a check count nothing.
//
// Every table (accounts, addresses, address-account pairs, failure counts) is bounded
// (the entries least recently used go first), so names or addresses tried once each
// cannot grow them without end. No caller waits under the throttle's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Types.h"

class LoginThrottle {
 public:
  static constexpr DWORD kDelayMs = 5000;
  static constexpr uint64_t kAccountIntervalMs = 1000;
  static constexpr int kAccountBurst = 3;
  static constexpr uint64_t kAddressIntervalMs = 200;
  static constexpr int kAddressBurst = 10;
  static constexpr uint64_t kFreshWindowMs = 60000;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit LoginThrottle(size_t capacity = kDefaultCapacity);
  // The process's table.
  static LoginThrottle& instance();

  // ---- turns ----
  struct Turn {
    bool admitted = false;  // false: refused, the password is not to be checked
    DWORD waitMs = 0;       // how long the try waits for its turn before the check
    bool fresh = false;     // checked at once as a try from a fresh address
    std::string account;    // the folded name
    std::string address;
  };
  // Takes the turn of a try of `userName` from `address` at `nowMs` (monotonic): admits
  // it with its wait, or refuses it (nothing is spent then). `longestWaitMs` bounds the
  // wait below kDelayMs for callers that cannot wait.
  Turn moTakeTurn(const std::string& userName, const std::string& address, uint64_t nowMs,
                  DWORD longestWaitMs = kDelayMs);
  // The outcome of an admitted try's check: a success gives the turns back and makes the
  // address fresh for the account again; any other outcome marks the address as having
  // failed at `nowMs`.
  void mvEndTurn(const Turn& turn, HRESULT result, uint64_t nowMs);
  // Takes the turn now and waits for it on the platform clock; the turn (not admitted:
  // not to be checked). `beforeWait` and `afterWait` run around a wait, when there is one.
  Turn moAwaitTurn(const std::string& userName, const std::string& address,
                   const std::function<void()>& beforeWait = {}, const std::function<void()>& afterWait = {},
                   DWORD longestWaitMs = kDelayMs);

  // ---- the delay after failures ----
  // Counts the outcome of one log-in and gives the delay the caller is to wait before
  // it answers (0 or kDelayMs).
  DWORD mdwRecord(const std::string& userName, HRESULT result);
  // Counts the outcome and waits the delay.
  void mvThrottle(const std::string& userName, HRESULT result);

  // Entries of the failure counts.
  size_t muiGetSize();
  // Entries of the turn tables: accounts, addresses and pairs together.
  size_t muiGetTurnEntries();
  // Forgets everything (tests start each server with a clean table).
  void mvForget();

  // Tests: runs in place of each wait of the delay after failures, on the waiting
  // thread, with the name and the delay. Empty: the thread sleeps. (Waits for a turn go
  // through the platform clock instead.)
  using WaitHook = std::function<void(const std::string& userName, DWORD delayMs)>;
  static void gvSetWaitHook(WaitHook hook);
  // Runs the hook in place of a delay counted by mdwRecord, on the calling thread: true
  // when one is set (the delay is then not to be waited, also not by a caller that
  // waits without a thread).
  static bool gbRunWaitHook(const std::string& userName, DWORD delayMs);

 private:
  // A map of bounded size whose least recently used entries go first.
  template <class V>
  class Recent {
   public:
    explicit Recent(size_t capacity) : capacity_(capacity) {}
    V* find(const std::string& key);
    V& take(const std::string& key);  // found or made, and made the most recent
    void erase(const std::string& key);
    size_t size() const { return map_.size(); }
    void clear() {
      map_.clear();
      ages_.clear();
    }

   private:
    struct Slot {
      V value;
      std::list<std::string>::iterator age;
    };
    size_t capacity_;
    std::list<std::string> ages_;  // most recently used first
    std::unordered_map<std::string, Slot> map_;
  };
  struct Schedule {
    uint64_t next = 0;  // when the schedule's next try would be due at the steady rate
  };
  struct Pair {
    uint64_t lastTry = 0;  // the last admitted try that did not succeed (or has no outcome yet)
  };

  std::mutex lock_;
  Recent<int32_t> counts_;
  Recent<Schedule> accounts_;
  Recent<Schedule> addresses_;
  Recent<Pair> pairs_;
};
