// The hand-over point between the database-server component's control connection and
// the control connections that forward commands to it: one command slot and one reply
// slot, each a Blob with a manual-reset event set while the slot holds data, and a
// closed event that ends every wait once the database-server connection is gone.
//
// Replies are matched to their calls by the call slot: a forwarding call (mhCall) holds
// the bridge from posting its command until it has taken its reply, so two overlapping
// calls wait for each other instead of taking each other's reply. The wire of the
// database-server side stays as it is (one command out, one reply back, in order). A
// call that gives up after its command was fetched leaves a note that the next reply
// belongs to nobody; that reply is dropped instead of reaching the next caller.
//
// The process-wide table of bridges (DbServerBridges) maps 16-byte vault identifiers to
// the bridge of the connection that listens for the vault. A vault already held by a
// live bridge of another connection is not taken over: that registration is refused,
// unless the other connection's socket is found gone. A registration ends with its
// connection: a wait of that connection ends as soon as its peer is found gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Blob.h"
#include "CCriticalSection.h"
#include "platform/Sync.h"
#include "platform/Types.h"

class CWinSocket;

// The waits' intervals. Tests make them small; the server keeps the defaults.
struct DbServerBridgeTiming {
  DWORD pollMs = 100;         // one wait for the events before the checks
  DWORD statusMs = 60000;     // keep-waiting status to a waiter's connection
  DWORD postRetryMs = 200;    // a forwarding call tries to post again after this
  DWORD postLimitMs = 10000;  // and gives up posting after this
  // How long a forwarding call waits for its reply (INFINITE for no limit). The call
  // holds the bridge meanwhile, so an unanswered command must not hold it for ever.
  DWORD replyTimeoutMs = 30 * 60 * 1000;
};

class DbServerBridge {
 public:
  // Where a waiter sends its keep-waiting status: the control connection whose client
  // waits. S_OK when the 4-byte status went out, else the socket error's code.
  class StatusSink {
   public:
    virtual ~StatusSink() = default;
    virtual HRESULT mhSendStatus(HRESULT status) = 0;
    // Asked at every poll of a wait: a failure ends the wait with that code (the
    // waiter's client is gone, nothing can reach it).
    virtual HRESULT mhCheckPeer() { return 0; }
  };

  using Timing = DbServerBridgeTiming;

  // `isStopping` tells whether the server is stopping; empty asks the server's main
  // object. `peerGone` tells whether the owner's connection has lost its peer (empty:
  // never).
  explicit DbServerBridge(const void* owner = nullptr, std::function<bool()> isStopping = {}, Timing timing = {},
                          std::function<bool()> peerGone = {});
  virtual ~DbServerBridge();
  DbServerBridge(const DbServerBridge&) = delete;
  DbServerBridge& operator=(const DbServerBridge&) = delete;

  // Stores the unread part of `command` (read position to end); false while the slot
  // still holds a command that has not been taken. Never blocks.
  bool mbPostCommand(const Blob& command);
  // As mbPostCommand, for the reply. A reply owed to a call that gave up is accepted
  // (true) and dropped.
  bool mbPostReply(const Blob& reply);
  // Waits for the next command and writes it into `command` at its position. Time-out in
  // ms (INFINITE for none); `connection`, when given, receives E_ZLC_WAIT each status
  // interval and is checked for its peer at every poll. S_OK; E_ZLC_INVALID_OPERATION
  // once the bridge is closed; E_ZLC_SERVER_SHUTTING_DOWN; E_ZLC_TIMEOUT; a socket
  // error's code (E_ZLC_SOCKET_CANT_SEND when the peer is gone); E_UNEXPECTED when
  // another taker came first.
  HRESULT mhTakeCommand(Blob& command, DWORD timeoutMs, StatusSink* connection);
  // As mhTakeCommand, for the reply; a closed bridge answers E_KESH_SERVER_NOT_FOUND.
  HRESULT mhTakeReply(Blob& reply, DWORD timeoutMs, StatusSink* connection);

  // One forwarding call: takes the bridge's call slot and posts `command` (retrying each
  // post-retry interval up to the post limit: E_ZLC_TIMEOUT), then waits for the reply
  // (reply time-out), writing it into `reply` at its position. Ends early with
  // E_KESH_SERVER_NOT_FOUND when the bridge closes and E_ZLC_SERVER_SHUTTING_DOWN when
  // the server stops.
  HRESULT mhCall(const Blob& command, Blob& reply, StatusSink* connection);

  // Sets the closed event (never reset): every wait ends with its close code.
  void mvClose();
  bool mbIsClosed() const { return closed_.isSet(); }
  bool mbPeerGone() const { return peerGone_ && peerGone_(); }
  const void* mpGetOwner() const { return owner_; }
  // The numeric address of the database-server connection's peer (its log-in proved
  // the account), so that requests from that host can be told from other clients'.
  void mvSetPeerAddress(const std::string& address);
  std::string mzGetPeerAddress();
  const Timing& moGetTiming() const { return timing_; }

  // Test hook: runs in a taker between its wake-up and taking the lock.
  std::function<void()> mfnAfterWakeHook;

 private:
  enum class Slot { Command, Reply };
  HRESULT mhTake(Slot which, Blob& out, DWORD timeoutMs, StatusSink* connection);
  bool mbPost(Blob& slot, plat::Event& ready, const Blob& in);
  bool mbStopping() const;
  // Ends a call that holds the call slot; `answered` false when it did not take its
  // reply (the command is withdrawn or its reply will be dropped).
  void mvEndCall(bool answered);

  const void* owner_;
  std::function<bool()> isStopping_;
  Timing timing_;
  std::function<bool()> peerGone_;
  Blob command_;
  Blob reply_;
  plat::Event commandReady_{true};
  plat::Event replyReady_{true};
  plat::Event closed_{true};
  // Set while no forwarding call holds the bridge.
  plat::Event callFree_{true, true};
  uint32_t repliesToDrop_ = 0;
  std::string peerAddress_;
  utility::CCriticalSection lock_;
};

// Sends the status as the 4-byte word on a socket (through its cipher when it encrypts).
class SocketStatusSink : public DbServerBridge::StatusSink {
 public:
  explicit SocketStatusSink(CWinSocket& socket) : socket_(socket) {}
  HRESULT mhSendStatus(HRESULT status) override;
  // E_ZLC_SOCKET_CANT_SEND once the socket's peer is gone.
  HRESULT mhCheckPeer() override;

  // Whether the socket's peer has closed or reset the connection (a peer that sent
  // bytes nobody read yet is there); never blocks, reads nothing.
  static bool gbPeerGone(CWinSocket& socket);

 private:
  CWinSocket& socket_;
};

// The process-wide table of bridges by vault identifier.
class DbServerBridges {
 public:
  static DbServerBridges& instance();

  // The registration of a connection (`owner`) as listener for `vaultIds`. When a listed
  // vault is held by a live bridge of another connection whose peer is not found gone,
  // answers E_ACCESSDENIED and changes nothing. Otherwise closes and withdraws the
  // bridges of gone peers that held listed vaults and `held` (the connection's earlier
  // bridge, if any), makes a new bridge entered under every listed id and stores it in
  // `held`. `peerGone` is the new bridge's test of its owner's peer (called under the
  // table's lock by later registrations).
  HRESULT mhRegister(const void* owner, const std::vector<GUID>& vaultIds, std::shared_ptr<DbServerBridge>& held,
                     std::function<bool()> isStopping = {}, DbServerBridge::Timing timing = {},
                     std::function<bool()> peerGone = {});
  // Closes `held` (waking its waiters), removes its entries and empties `held`.
  void mvWithdraw(std::shared_ptr<DbServerBridge>& held);
  // The live bridge registered for the vault, or null.
  std::shared_ptr<DbServerBridge> mpFind(const GUID& vaultId);
  // Whether a live bridge of the vault has its database-server connection from the
  // address (numeric, as CWinSocket::mzAddressText gives it).
  bool mbListensFrom(const GUID& vaultId, const std::string& address);

  // Forwards a command to the vault's listener and waits for its reply (commands 154
  // and 160): E_KESH_SERVER_NOT_FOUND when nobody listens, else as DbServerBridge::mhCall.
  HRESULT mhCallDbServer(const GUID& vaultId, const Blob& command, Blob& reply, DbServerBridge::StatusSink* connection);

  // Drops every entry (tests).
  void mvClearForTests();

 private:
  struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
  };
  std::map<GUID, std::shared_ptr<DbServerBridge>, GuidLess> bridges_;
  utility::CCriticalSection lock_;
};
