// The sender of a streamed group listing: writes the group names a search finds to the
// waiting client from a thread of its own while the search goes on.
//
// The searching thread hands names over with mvAddGroups; the sender wakes on its event
// and writes every queued name. When no name comes for the idle time-out, it writes a
// keep-alive record so the client knows the server still works; after mvStop it writes
// what is still queued and then the end record.
//
// Records (int32 little-endian; each piece one write with a 60-second time-out):
//   group       int32 n = 2 x UTF-16 units + 4, then the name in UTF-16LE, a 16-bit
//               zero and two further zero bytes (n bytes in all)
//   keep-alive  int32 -1
//   end         int32 0
//
// Order: names handed over before the sender takes the queue form one batch, written
// most recently handed over first (the names of one call in their own order); names
// added while a batch is being written go to the next batch.
//
// Failures: a write that fails ends the thread; the failure is held (mpTakeFailure) and
// finished is set, and no end record follows. A wait for the event that fails (neither
// signalled nor timed out) ends the thread the same way, with a held E_FAIL failure, so
// a list that lost names never ends like a complete one. A failure of the end record
// itself is held as well. The searching thread looks at mbFinished after every name it
// finds and, once it is set, stops the sender and raises the held failure.
//
// While the sender runs it is the only writer on the socket. mvStop waits for the
// thread's end, so everything it wrote or held is visible afterwards. The destructor
// stops a sender that still runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CWinSocketException.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class CryptSocket;

// The idle time-out of the group search's sender.
inline constexpr DWORD kGroupSenderIdleMs = 5000;

class WinGroupThreaded {
 public:
  // How the sender waits for its event: WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT after
  // the time-out, anything else for a wait that failed. Empty: the event's own wait.
  // Tests put a wait of their own here to decide when the idle time has passed.
  using Wait = std::function<DWORD(plat::Event& event, DWORD milliseconds)>;

  // On the conversation's socket, which must outlive this object.
  explicit WinGroupThreaded(CryptSocket& socket, Wait wait = {});
  ~WinGroupThreaded();
  WinGroupThreaded(const WinGroupThreaded&) = delete;
  WinGroupThreaded& operator=(const WinGroupThreaded&) = delete;

  // Starts the sender with its idle time-out; false when the thread cannot be started
  // (or was started before).
  bool mbStart(DWORD idleTimeoutMs);
  // Queues names (in their order) in front of those already queued and wakes the sender.
  void mvAddGroups(const std::vector<std::string>& names);
  // Asks the sender to write what is queued and the end record, and waits for its end
  // without a time limit. Harmless when it never started or already ended.
  void mvStop();

  // True once the sender's thread has ended (after a failure or a stop).
  bool mbFinished() const { return finished_.load(std::memory_order_acquire); }
  // The held failure, handed over to the caller (who throws it); empty when there is
  // none. Read it only after mvStop.
  std::optional<CWinSocketException> mpTakeFailure();

  // The records; a socket failure gets this routine's name in front of its chain and is
  // passed on (mvSendEndOfTransmission holds it instead).
  void mvSendGroup(const std::string& name);
  void mvSendKeepAlive();
  void mvSendEndOfTransmission();

 private:
  void gvSendGroups();
  void mvWriteWord(int32_t value);
  void mvHold(const CWinSocketException& failure);

  std::shared_ptr<plat::ThreadHandle> thread_;
  plat::Event event_{false, false};
  std::optional<CWinSocketException> failure_;
  std::mutex lock_;
  CryptSocket& socket_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  DWORD idleTimeoutMs_ = kGroupSenderIdleMs;
  std::deque<std::string> queue_;
  Wait wait_;
};
