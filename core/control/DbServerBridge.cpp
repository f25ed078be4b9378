/*
 * Passes commands and replies between connection threads through two one-item slots, and finds the
 * right pair of slots by vault identifier. A forwarded call goes from mhCallDbServer through
 * mpFind to mhCall, which posts the command and waits in mhTake; the listening side fetches it
 * with mhTakeCommand and answers with mbPostReply. Each bridge's lock guards its slots and the
 * count of replies to drop, while the table has a lock of its own that is released before a call
 * starts waiting.
 */
#include "control/DbServerBridge.h"

#include <cstring>
#include <exception>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "base/ServerSignals.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"

DbServerBridge::DbServerBridge(const void* owner, std::function<bool()> isStopping, Timing timing,
                               std::function<bool()> peerGone)
    : owner_(owner), isStopping_(std::move(isStopping)), timing_(timing), peerGone_(std::move(peerGone)) {}

DbServerBridge::~DbServerBridge() = default;

// Calling an empty std::function would throw, hence the test.
bool DbServerBridge::mbStopping() const { return isStopping_ ? isStopping_() : serverSignals().isStopping(); }

// The event is set last, so a write that throws leaves the slot free. Empty input still sets it
// and counts as an item. A blob of 10 bytes read up to 4 posts 6. mhCall enters with lock_ already
// held, so the lock must be re-entrant.
bool DbServerBridge::mbPost(Blob& slot, plat::Event& ready, const Blob& in) {
  utility::CSingleLock hold(lock_);
  if (ready.isSet()) return false;
  slot.mvSetLength(0);
  if (in.miGetRemaining() > 0) slot.mvWrite(in.mpGetData() + in.miGetPosition(), in.miGetRemaining());
  ready.set();
  return true;
}

bool DbServerBridge::mbPostCommand(const Blob& command) { return mbPost(command_, commandReady_, command); }

// Relies on replies coming in command order: if two calls gave up after their commands were
// fetched, the next two replies are dropped and the third reaches the slot.
bool DbServerBridge::mbPostReply(const Blob& reply) {
  {
    utility::CSingleLock hold(lock_);
    if (repliesToDrop_ > 0) {
      // The answer to a call that has given up: it belongs to nobody now.
      --repliesToDrop_;
      return true;
    }
  }
  return mbPost(reply_, replyReady_, reply);
}

HRESULT DbServerBridge::mhTakeCommand(Blob& command, DWORD timeoutMs, StatusSink* connection) {
  return mhTake(Slot::Command, command, timeoutMs, connection);
}

HRESULT DbServerBridge::mhTakeReply(Blob& reply, DWORD timeoutMs, StatusSink* connection) {
  return mhTake(Slot::Reply, reply, timeoutMs, connection);
}

HRESULT DbServerBridge::mhTake(Slot which, Blob& out, DWORD timeoutMs, StatusSink* connection) {
  Blob& slot = which == Slot::Command ? command_ : reply_;
  plat::Event& ready = which == Slot::Command ? commandReady_ : replyReady_;
  const HRESULT closedCode = which == Slot::Command ? E_ZLC_INVALID_OPERATION : E_KESH_SERVER_NOT_FOUND;
  // The time-out counts from the call; the status interval from the last status, so a
  // waiter that keeps its client informed still ends at its time-out.
  const uint32_t start = GetTickCount();
  uint32_t statusStart = start;
  for (;;) {
    // A command waiting when the bridge closes is nobody's any more: the close wins. A
    // reply that came before the close is the caller's answer and is still taken.
    plat::Event* first = which == Slot::Command ? &closed_ : &ready;
    plat::Event* second = which == Slot::Command ? &ready : &closed_;
    const DWORD woke = plat::waitForAny({first, second}, timing_.pollMs);
    // The index depends on the order above: for a command the close is WAIT_OBJECT_0 and the item
    // one more, for a reply the reverse. Any other value falls through to the checks below.
    const bool gotClose = woke == (first == &closed_ ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
    const bool gotItem = woke == (first == &ready ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
    if (gotClose) return closedCode;
    if (gotItem) {
      if (mfnAfterWakeHook) mfnAfterWakeHook();
      utility::CSingleLock hold(lock_);
      // The wake-up came without the lock, so another taker may have emptied the slot since.
      if (!ready.isSet()) return E_UNEXPECTED;
      try {
        if (slot.miGetLength() > 0) out.mvWrite(slot.mpGetData(), slot.miGetLength());
      } catch (const std::exception&) {
        return E_OUTOFMEMORY;  // the item stays in its slot
      }
      slot.mvSetLength(0);
      ready.reset();
      return S_OK;
    }
    if (connection) {
      HRESULT peer = connection->mhCheckPeer();
      if (FAILED(peer)) return peer;
    }
    // Unsigned differences: the 32-bit tick count's wrap-around does not disturb them.
    const uint32_t now = GetTickCount();
    // For example, a start of 0xFFFFFFF0 and a now of 0x10 differ by 0x20, which is 32 ms.
    if (connection && now - statusStart > timing_.statusMs) {
      HRESULT sent = connection->mhSendStatus(E_ZLC_WAIT);
      if (FAILED(sent)) return sent;
      statusStart = now;
    }
    if (mbStopping()) return E_ZLC_SERVER_SHUTTING_DOWN;
    // Tested only after a poll, so it fires late: with 100 ms polls a time-out of 250 ends at
    // about 300, and 0 still waits one poll.
    if (timeoutMs != INFINITE && now - start > timeoutMs) return E_ZLC_TIMEOUT;
  }
}

HRESULT DbServerBridge::mhCall(const Blob& command, Blob& reply, StatusSink* connection) {
  const uint32_t start = GetTickCount();
  for (;;) {
    if (closed_.isSet()) return E_KESH_SERVER_NOT_FOUND;
    if (mbStopping()) return E_ZLC_SERVER_SHUTTING_DOWN;
    {
      utility::CSingleLock hold(lock_);
      // Both tests are needed: callFree_ keeps out other calls, commandReady_ a command posted
      // directly through mbPostCommand.
      if (callFree_.isSet() && !commandReady_.isSet()) {
        // A reply in the slot while no call is open answers nothing of ours.
        replyReady_.reset();
        reply_.mvSetLength(0);
        try {
          // Cannot return false, as the slot was just seen empty under the same lock. If it
          // throws, callFree_ is still set and the bridge stays usable.
          mbPost(command_, commandReady_, command);
        } catch (const std::exception&) {
          return E_OUTOFMEMORY;
        }
        callFree_.reset();
        break;
      }
    }
    if (GetTickCount() - start >= timing_.postLimitMs) return E_ZLC_TIMEOUT;
    // Waiting on the closed event instead of sleeping lets a close end the pause at once.
    closed_.wait(timing_.postRetryMs);
  }
  HRESULT hr = mhTakeReply(reply, timing_.replyTimeoutMs, connection);
  // Must follow every take, whatever its result, or callFree_ stays reset and later calls cannot
  // post.
  mvEndCall(hr == S_OK);
  return hr;
}

void DbServerBridge::mvEndCall(bool answered) {
  utility::CSingleLock hold(lock_);
  if (!answered) {
    if (commandReady_.isSet()) {
      // Never fetched: withdrawn, so no reply will come for it.
      commandReady_.reset();
      command_.mvSetLength(0);
    } else if (replyReady_.isSet()) {
      // The reply arrived after the wait had given up, so it is discarded here.
      replyReady_.reset();
      reply_.mvSetLength(0);
    } else {
      // Fetched but not yet answered: mbPostReply will swallow the reply when it comes.
      ++repliesToDrop_;
    }
  }
  callFree_.set();
}

// Leaves the slots alone, so a reply already posted can still be taken.
void DbServerBridge::mvClose() { closed_.set(); }

void DbServerBridge::mvSetPeerAddress(const std::string& address) {
  utility::CSingleLock hold(lock_);
  peerAddress_ = address;
}

std::string DbServerBridge::mzGetPeerAddress() {
  utility::CSingleLock hold(lock_);
  return peerAddress_;
}

HRESULT SocketStatusSink::mhSendStatus(HRESULT status) {
  uint32_t word = static_cast<uint32_t>(status);
  // Lowest byte first whatever the host's order: 0x80004005 goes out as 05 40 00 80.
  uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                      static_cast<uint8_t>(word >> 24)};
  try {
    socket_.miWrite(bytes, 4, 1);
    return S_OK;
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    return code;
  } catch (const std::exception&) {
    return E_ZLC_UNKNOWN_ERROR;
  }
}

HRESULT SocketStatusSink::mhCheckPeer() { return gbPeerGone(socket_) ? E_ZLC_SOCKET_CANT_SEND : S_OK; }

bool SocketStatusSink::gbPeerGone(CWinSocket& socket) {
  try {
    const HRESULT waiting = socket.mhIsDataAvailable(0);
    return waiting != S_OK && waiting != S_FALSE;
  } catch (const CWinSocketException&) {
    return true;
  }
}

bool DbServerBridges::GuidLess::operator()(const GUID& a, const GUID& b) const {
  return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

DbServerBridges& DbServerBridges::instance() {
  // Never destroyed: connection threads may still withdraw while the process ends.
  static DbServerBridges* table = new DbServerBridges();
  return *table;
}

HRESULT DbServerBridges::mhRegister(const void* owner, const std::vector<GUID>& vaultIds,
                                    std::shared_ptr<DbServerBridge>& held, std::function<bool()> isStopping,
                                    DbServerBridge::Timing timing, std::function<bool()> peerGone) {
  utility::CSingleLock hold(lock_);
  std::vector<std::shared_ptr<DbServerBridge>> gone;
  // This pass only collects, so a refusal leaves the table unchanged.
  for (const GUID& id : vaultIds) {
    auto it = bridges_.find(id);
    if (it == bridges_.end() || it->second->mpGetOwner() == owner || it->second->mbIsClosed()) continue;
    if (!it->second->mbPeerGone()) return E_ACCESSDENIED;
    gone.push_back(it->second);
  }
  if (held) gone.push_back(held);
  for (const auto& old : gone) {
    old->mvClose();
    // Removes the old bridge under all its ids: if `held` covered A and B and the new list is B
    // and C, A ends with no listener.
    std::erase_if(bridges_, [&](const auto& entry) { return entry.second == old; });
  }
  auto bridge = std::make_shared<DbServerBridge>(owner, std::move(isStopping), timing, std::move(peerGone));
  for (const GUID& id : vaultIds) bridges_[id] = bridge;
  held = std::move(bridge);
  return S_OK;
}

void DbServerBridges::mvWithdraw(std::shared_ptr<DbServerBridge>& held) {
  if (!held) return;
  utility::CSingleLock hold(lock_);
  held->mvClose();
  std::erase_if(bridges_, [&](const auto& entry) { return entry.second == held; });
  held.reset();
}

std::shared_ptr<DbServerBridge> DbServerBridges::mpFind(const GUID& vaultId) {
  utility::CSingleLock hold(lock_);
  auto it = bridges_.find(vaultId);
  if (it == bridges_.end() || it->second->mbIsClosed()) return nullptr;
  return it->second;
}

bool DbServerBridges::mbListensFrom(const GUID& vaultId, const std::string& address) {
  std::shared_ptr<DbServerBridge> bridge = mpFind(vaultId);
  // A bridge whose address was not set holds an empty one, which an empty argument would otherwise
  // match.
  return bridge && !address.empty() && bridge->mzGetPeerAddress() == address;
}

HRESULT DbServerBridges::mhCallDbServer(const GUID& vaultId, const Blob& command, Blob& reply,
                                        DbServerBridge::StatusSink* connection) {
  std::shared_ptr<DbServerBridge> bridge = mpFind(vaultId);
  if (!bridge) return E_KESH_SERVER_NOT_FOUND;
  // A bridge withdrawn since mpFind is kept alive by the shared pointer, and mhCall then finds it
  // closed.
  return bridge->mhCall(command, reply, connection);
}

void DbServerBridges::mvClearForTests() {
  // The bridges are not closed, so their waiters are not woken.
  utility::CSingleLock hold(lock_);
  bridges_.clear();
}
