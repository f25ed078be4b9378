// The bytes that the request headers of one peer host may hold at once while they are
// read (and the payload a parsed header keeps), process-wide. A header body comes before
// any log-in (a file request carries none), so every conversation of an address draws on
// the same budget: kAddressBudget, keyed like the server's bound of connections per host
// (Connections::mzBoundKey: the IPv4 address, or the /64 of an IPv6 address). A body of
// at most kFreeBodyLength, which every header without a long text or a payload is, is
// not charged: the connections an address may hold bound those. A body that does not fit
// the address's budget is refused before anything is reserved for it, as a body that is
// too long is; the other addresses' budgets are untouched.
//
// All addresses together hold at most kTotalBudget: many addresses (or IPv6 /64s), each
// within its own budget, cannot together make the process hold more; past it a body
// that is charged is refused whatever its address holds (a client's ordinary headers,
// at most kFreeBodyLength, are never charged and never refused for it).
//
// The memory of large bodies goes back to the system: once the bodies held fall to none
// after at least kTrimAfterBytes were given back since the last time, the allocator's
// free memory is returned (malloc_trim), so that a flood of large headers does not leave
// the process hundreds of MiB larger once it has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "CWinSocket.h"

class HeaderBudget {
 public:
  static constexpr int64_t kFreeBodyLength = 4 * 1024;
  // Three of the largest bodies a header may have (CHeader::kMaxBodyLength) at once.
  static constexpr int64_t kAddressBudget = 4 * 1024 * 1024;
  // The bodies of all addresses together: sixteen addresses' budgets.
  static constexpr int64_t kTotalBudget = 16 * kAddressBudget;
  static constexpr int64_t kTrimAfterBytes = 16 * 1024 * 1024;

  // What one body took; given back when the last copy of it ends or when it is made
  // smaller.
  class Charge {
   public:
    Charge(std::string key, int64_t bytes) : key_(std::move(key)), bytes_(bytes) {}
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    // Keeps only `bytes` of the charge (at most what it holds) and gives the rest back.
    void mvShrink(int64_t bytes);
    int64_t mllGetBytes() const { return bytes_; }

   private:
    std::string key_;
    int64_t bytes_;
  };
  using ChargePtr = std::shared_ptr<Charge>;

  static HeaderBudget& instance();

  // Takes `bytes` for a body from `socket`'s peer. Null for a body of at most
  // kFreeBodyLength (nothing taken) and for one that does not fit the peer's budget
  // (`refused` set then); else the charge.
  ChargePtr mpTake(SOCKET socket, int64_t bytes, bool& refused);
  // The same for a peer known by its key (empty: a peer whose address cannot be had;
  // those share one budget).
  ChargePtr mpTake(const std::string& key, int64_t bytes, bool& refused);
  // Test hook: the bytes that the bodies of the peer key hold now.
  int64_t mllHeld(const std::string& key);
  // The bytes that the bodies of all peers hold now.
  int64_t mllHeldByAll();
  // How many times the allocator's free memory was returned to the system.
  uint64_t mullGetTrims();

 private:
  void mvGiveBack(const std::string& key, int64_t bytes);

  std::mutex lock_;
  std::unordered_map<std::string, int64_t> held_;
  int64_t heldByAll_ = 0;
  int64_t givenBackSinceTrim_ = 0;
  uint64_t trims_ = 0;
};
