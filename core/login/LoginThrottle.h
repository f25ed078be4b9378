// The throttle of password checks: turns taken before a check, and the delay after
// repeated failures.
//
// Turns (before a check). Every password check for a peer on the network first takes a
// turn of its account (the name folded with plat::foldCase) and of its peer's address
// (Connections::mzBoundKey: the IPv4 address, or the /64 of an IPv6 address). A turn is a
// place on a schedule that lets tries through at a steady rate with a small burst; a try
// whose turn lies ahead waits for it (the caller waits outside every lock, on the
// platform clock), and a try that would have to wait longer than kDelayMs (5000 ms) is
// refused at once: it is answered E_KESH_LOGIN_FAILED and its password is not checked.
// The turn is taken before the check, not after, so connections in parallel gain nothing.
// A check that succeeds gives its turns back (a right password costs nothing); every
// other outcome keeps them spent.
//
// The address's schedule: one try per kAddressIntervalMs (200 ms), kAddressBurst (10) at
// once, over all accounts and lanes, so that one address cannot spread its guesses over
// many accounts.
//
// The account has three lanes, chosen per try by where it comes from:
//   - Known: an address from which the account logged in within kKnownMemoryMs (30 days)
//     and that has failed fewer than kKnownFailures (3) times in a row since. Its tries
//     take the account's known schedule (one per kAccountIntervalMs, 1000 ms,
//     kAccountBurst, 3, at once, waits up to kDelayMs), which tries from any other address
//     never touch. So however many addresses guess, the account's owner from an address
//     it has used is held up only by the tries of its own known addresses. A failure from
//     a known address counts against it; its third failure in a row ends its standing
//     until its next success (its tries then take the lanes below). Each account keeps its
//     kKnownAddresses (16) most recent known addresses; the table of accounts with known
//     addresses changes only on successes, so failures cannot push an entry out.
//   - Newcomer: an address that has made fewer than kNewcomerTries (3) tries in the two
//     shared lanes, of any account, since it was last forgotten; refused tries count,
//     and a success in the newcomer lane takes its try back. An address is forgotten
//     kTriedMemoryMs (24 hours) after its last try in those lanes. A newcomer's try is
//     checked at once, not queued behind the guesses, as long as the account's shared
//     schedule reaches no more than kNewcomerRoomMs (5000 ms) beyond what a waiting try
//     may reach; it still advances that schedule.
//   - Shared: every other try waits on the account's shared schedule (one per
//     kAccountIntervalMs, kAccountBurst at once, waits up to kDelayMs).
// A known address whose known schedule is too far ahead takes the shared lanes.
//
// Bounds, per account, whatever the number of connections and addresses (a success gives
// its turn back, so these count the admitted tries that do not succeed):
//   - Shared lanes: over any D seconds at most D + kSharedBurstBound (13) are admitted
//     (the steady rate plus the burst, the longest wait and the newcomer room, in
//     seconds), and each is checked within kDelayMs of its admission.
//   - Known lane: at most D + 8 in D seconds, only from addresses that logged in to the
//     account, and at most kKnownFailures from an address between two of its successes.
//     So an attacker who has neither the password nor a known address of the account has
//     its guesses checked at one a second, plus the burst above.
//   - The owner from a known address waits only for the turns of its own known
//     addresses: at once, unless they tried more than kAccountBurst times within a few
//     seconds.
//   - A newcomer is checked at once, unless newcomer tries of other addresses filled the
//     room (then at least five of them were admitted within the last 13 s). An address
//     has at most kNewcomerTries such tries a day, so a fixed set of attacking addresses
//     uses its own up within its first seconds; from then on its guesses wait in the
//     shared lane and newcomers pass them. What this does not stop: an attacker with a
//     steady supply of fresh addresses (IPv6 /64s are cheap) can keep the newcomer room
//     full and have newcomers refused; known addresses still get in. A user behind the
//     attacker's address, or whose address failed three times within the memory, waits
//     in the shared lane with the guesses.
//
// The delay after failures (on top of the turns): the third
// consecutive failure of a name (letter case aside), and every third after it, is
// answered kDelayMs late; a successful log-in starts the count again, other failures
// leave it as it is. Tries refused without a check count nothing there.
//
// Every table (accounts, addresses, known addresses, failure counts) is bounded (the
// entries least recently used go first), so names or addresses tried once each cannot
// grow them without end; the known addresses are lost only to later successes. The tables
// live in the process: a restart forgets them. No caller waits under the throttle's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Types.h"

class LoginThrottle {
 public:
  static constexpr DWORD kDelayMs = 5000;
  static constexpr uint64_t kAccountIntervalMs = 1000;
  static constexpr int kAccountBurst = 3;
  static constexpr uint64_t kAddressIntervalMs = 200;
  static constexpr int kAddressBurst = 10;
  static constexpr uint64_t kNewcomerRoomMs = kDelayMs;
  static constexpr int kNewcomerTries = 3;
  static constexpr uint64_t kTriedMemoryMs = 24ull * 3600 * 1000;
  static constexpr uint64_t kKnownMemoryMs = 30ull * 24 * 3600 * 1000;
  static constexpr size_t kKnownAddresses = 16;
  static constexpr int kKnownFailures = 3;
  // Tries of the shared lanes admitted over D seconds, beyond D: the burst, the longest
  // wait and the newcomer room, in seconds, and the try that reaches them.
  static constexpr int kSharedBurstBound =
      static_cast<int>(((kAccountBurst - 1) * kAccountIntervalMs + kDelayMs + kNewcomerRoomMs) / kAccountIntervalMs) +
      1;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit LoginThrottle(size_t capacity = kDefaultCapacity);
  // The process's table.
  static LoginThrottle& instance();

  // ---- turns ----
  // The schedule of the account a turn was taken from.
  enum class Lane {
    kNone,      // refused
    kKnown,     // an address the account logged in from
    kNewcomer,  // checked at once, ahead of the waiting guesses
    kShared,    // waits on the account's shared schedule
  };
  struct Turn {
    bool admitted = false;  // false: refused, the password is not to be checked
    DWORD waitMs = 0;       // how long the try waits for its turn before the check
    Lane lane = Lane::kNone;
    std::string account;  // the folded name
    std::string address;
  };
  // Takes the turn of a try of `userName` from `address` at `nowMs` (monotonic): admits
  // it with its wait, or refuses it (no turn is spent then; a try outside the known lane
  // still counts against its address's newcomer tries). `longestWaitMs` bounds the wait
  // below kDelayMs for callers that cannot wait.
  Turn moTakeTurn(const std::string& userName, const std::string& address, uint64_t nowMs,
                  DWORD longestWaitMs = kDelayMs);
  // The outcome of an admitted try's check: a success gives the turns back and the try
  // its address's newcomer count, and makes (or keeps) the address known for the account
  // from `nowMs`; a failure of a known try counts against the address's known standing.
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
  // Entries of the turn tables: accounts, addresses and accounts with known addresses
  // together.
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
  struct Address {
    Schedule schedule;
    int tries = 0;         // tries in the shared lanes that did not succeed (at most kNewcomerTries)
    uint64_t lastTry = 0;  // the last of them
  };
  struct KnownAddress {
    std::string address;
    uint64_t lastSuccess = 0;
    int failures = 0;  // in a row since the last success
  };
  struct Known {
    Schedule lane;                        // the account's known lane
    std::vector<KnownAddress> addresses;  // at most kKnownAddresses
  };
  // The known address of `known` that may take the known lane at `nowMs`, if any.
  static KnownAddress* knownEntry(Known& known, const std::string& address, uint64_t nowMs);

  std::mutex lock_;
  Recent<int32_t> counts_;
  Recent<Schedule> accounts_;  // the shared schedules
  Recent<Address> addresses_;
  Recent<Known> known_;  // made and reordered by successes only
};
