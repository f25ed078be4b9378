// The server's TCP socket: create, bind, listen, accept, connect, and reads and writes
// of exact byte counts with time-outs (a receive waits with poll when nothing is there).
//
// Every failure is thrown as a `CWinSocketException` (see CWinSocketException.h)
// carrying a result code, a text with the peer's address, the Windows Sockets error and
// the chain of routines it passed through. No routine returns an error code except
// mhIsDataAvailable, mbAccept (false once the listening socket was closed) and
// ghGetStreamAddrInfo. After a failed read or write the socket stays open; the owner
// decides whether to close it. The destructor does not close the handle either.
//
// Time-outs are in whole seconds; a negative time-out means no limit. A time-out bounds
// a whole read (mvRead), not each receive: a peer that sends one byte at a time cannot
// keep a read going for ever. A read deadline (ReadBound) caps every read of the object
// while it is set, so that a caller can bound a unit made of several reads (a header).
//
// Derived sockets (the encrypting and the file-data socket) replace miWrite and mvRead.
// Code that moves protocol data calls those two through the virtual table, so the same
// routine works on a plain, an encrypting and a file-data socket.
//
// One thread uses a socket at a time, except that another thread may close a listening
// socket while mbAccept waits on it (mbAccept then returns false), and may shut a
// connection down (mvShutdownFromOtherThread) while its owner reads or writes on it.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CWinSocketException.h"
#include "SettingsCatalogue.h"
#include "platform/Types.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// An owned list of resolver entries, in the order in which the server uses them. The
// entries are plain `addrinfo` records whose ai_next links follow this order.
class AddrInfoList {
 public:
  AddrInfoList() = default;
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  AddrInfoList(AddrInfoList&&) noexcept = default;
  AddrInfoList& operator=(AddrInfoList&&) noexcept = default;

  // First entry, or null when the list is empty.
  const addrinfo* mpGetHead() const { return entries_.empty() ? nullptr : &entries_.front()->info; }
  size_t miGetCount() const { return entries_.size(); }
  const addrinfo& operator[](size_t i) const { return entries_[i]->info; }
  bool mbIsEmpty() const { return entries_.empty(); }
  void mvClear() { entries_.clear(); }

  // Appends a copy of one entry (its address and canonical name are copied too).
  void mvAppend(const addrinfo& entry);

 private:
  struct Entry {
    addrinfo info{};
    sockaddr_storage address{};
    std::string canonicalName;
  };
  void mvRelink();
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Resolves host and service with the stream socket type and any family, and gives the
// entries with the resolver's last entry first. An empty host resolves the wildcard
// address (AI_PASSIVE). Answers 0, or the Windows Sockets error of the failure
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...); the list is empty then.
int ghGetStreamAddrInfo(const std::string& host, const std::string& service, AddrInfoList& out, int flags = 0);

class CWinSocket {
 public:
  enum class TransferDirection { Send, Receive, Other };

  // Process-wide settings, read on first use and kept, from the DWORD values of
  // HKEY_LOCAL_MACHINE\Software\Quillmont\Applications\Halvane Tavrell\Corvane.
  struct Settings {
    bool enableSendSelect = settings::kEnableSendSelect.defaultValue != 0;
    bool adjustBufSize = settings::kAdjustBufSize.defaultValue != 0;
    DWORD bufferSizeMultiplier = settings::kBufferSizeMultiplier.defaultValue;
    // 2 to the multiplier, in bytes: the send buffer size and the chunk of file data.
    uint32_t transferBufferSize = 1u << 20;
  };
  static Settings gsGetSettings();
  static bool gbEnableSendSelect() { return gsGetSettings().enableSendSelect; }
  static uint32_t giGetTransferBufferSize() { return gsGetSettings().transferBufferSize; }
  // Reads the settings from the registry again (tests).
  static void gvReloadSettings();
  // Replaces the settings (tests). The transfer buffer size is taken as given.
  static void gvOverrideSettings(const Settings& settings);

  // Where mvConnect writes a failure when asked to log it (the server's log file).
  // Without one, nothing is written.
  using FailureLog = std::function<void(const CWinSocketException&)>;
  static void gvSetFailureLog(FailureLog log);

  CWinSocket() = default;
  // Takes an existing handle (an accepted socket). The object does not own it: the
  // owner closes it with mvClose or mvCloseQuiet.
  explicit CWinSocket(SOCKET handle) : socket_(handle) {}
  virtual ~CWinSocket() = default;
  CWinSocket(const CWinSocket&) = delete;
  CWinSocket& operator=(const CWinSocket&) = delete;

  SOCKET miGetHandle() const { return socket_.load(); }
  void mvSetHandle(SOCKET handle);
  bool mbIsOpen() const { return socket_.load() != INVALID_SOCKET; }
  // Sets TCP_NODELAY; false (with the thread's last socket error set) on failure. A
  // second call with the value in force costs no system call.
  bool mbSetNoDelay(bool on = true);
  // Another object over the same connection (the encrypting socket of one header or one
  // transfer over a conversation's socket) takes its handle and the options known to
  // be in force on it (no delay, send time-out), so that a request does not set them
  // again; mvNoteOptionsOf gives back what it set meanwhile. Neither object owns the
  // handle more than before. The bytes received ahead (miReadSome's read-ahead) and not
  // read yet go with the handle both ways: the sharer reads them first, and what it
  // leaves comes back to the owner, so no byte of the stream is lost between readers.
  void mvShareHandle(CWinSocket& owner);
  void mvNoteOptionsOf(CWinSocket& sharer);
  // The system copies a listener's SO_SNDTIMEO, SO_RCVTIMEO and TCP_NODELAY to every
  // socket it accepts: a listener sets them once (mbSetAcceptedOptions: the send time-out
  // given, which must be above 0, the receive wait kFirstReceiveWaitMs of the awaited
  // receives, and no delay; true when all are in force), and an accepted socket records
  // them as in force (mvNoteInheritedOptions, with the listener's send time-out), so
  // that a short conversation does not set them again on each of its sockets.
  bool mbSetAcceptedOptions(int sendTimeoutSeconds, bool noDelay);
  // A listener whose peers always speak first (every conversation begins with the
  // client's request header) hands a connection to accept only once its first bytes
  // have come (TCP_DEFER_ACCEPT), or after about `seconds` without any, as before: the
  // accepting thread then wakes once for the connection and its header, instead of
  // once for the connection and again for the header. False when the system refused.
  bool mbAcceptOnceDataCame(int seconds);
  // The threads that wait in mbAccept on this listener take its connections last come,
  // first served: the thread that began waiting last (whose stack, caches and heap are
  // the warmest) takes the next connection, where threads blocked in accept itself take
  // them in turn, each in its turn cold. They wait in one epoll set that holds the
  // listener armed for one wake (EPOLLONESHOT): the system wakes the waiter that came
  // last, once per connection; the thread that woke re-arms it right after its accept,
  // which wakes the next waiter when another connection is there already. The
  // listener becomes non-blocking. False (the waits stay in accept) when the system
  // refused; call it after mvListen, before any thread waits.
  bool mbAcceptLastWaiterFirst();
  void mvNoteInheritedOptions(int sendTimeoutSeconds, bool noDelay);

  // Makes a stream socket of the entry's family (IPv6 sockets only carry IPv6, so an
  // IPv4 and an IPv6 listener can share a port). With AdjustBufSize sets SO_SNDBUF to
  // the transfer buffer size; unless asked to stay blocking makes it non-blocking.
  void mvCreate(const addrinfo& entry, bool stayBlocking = false);
  // Binds to the entry's address (with SO_REUSEADDR, as every listener wants).
  void mvBind(const addrinfo& entry);
  // Listens with the system's maximum backlog.
  void mvListen();
  // Waits for and accepts one connection; the accepted socket is blocking. False once
  // the listening socket has been closed (by another thread).
  bool mbAccept(SOCKET& accepted);
  // The same, with the peer's address as the accept gave it (no later getpeername).
  bool mbAccept(SOCKET& accepted, sockaddr_storage& peer);
  // The same on a listener whose waits are last come, first served
  // (mbAcceptLastWaiterFirst): when this thread took the listener's one wake,
  // `holdsWake` is set and the listener stays unarmed, so that no other waiter wakes,
  // until this thread calls mvPassWakeOn, which it must do soon (the listener's
  // connections wait meanwhile). Meanwhile it may take one more connection that is
  // there already (mbTakeWaitingConnection): a client that sends a request and then
  // connects its data socket has its data socket taken by the same thread, which wakes
  // no other. With `waitMs` the holder waits that long at most for the next connection
  // when none is there yet (on the listener itself: no other waiter wakes for it), for a
  // client whose data socket comes right behind its request.
  bool mbAccept(SOCKET& accepted, sockaddr_storage& peer, bool& holdsWake);
  bool mbTakeWaitingConnection(SOCKET& accepted, sockaddr_storage& peer, int waitMs = 0);
  void mvPassWakeOn();
  // Connects; with logFailure the full text of a failure also goes to the failure log.
  void mvConnect(const addrinfo& entry, bool logFailure = false);

  // S_OK when data waits (bytes received ahead count, without a system call), S_FALSE
  // when the time-out passed, E_ZLC_SOCKET_CLOSED when the peer closed the connection.
  // With `readAhead` (at most kMaxReadAhead), on a socket that allows blocking receives
  // and a wait of at least kFirstReceiveWaitMs, the wait is one receive of up to that many
  // bytes, kept as bytes received ahead (as miReadSome's read-ahead, with its rule: only
  // for a stream whose following bytes are all read through this object or its
  // sharers): the wait for a kept conversation's next request and the read of its header
  // cost one system call. A peer that sends nothing within kFirstReceiveWaitMs is waited
  // for with poll for the rest of the time-out, as without.
  HRESULT mhIsDataAvailable(int timeoutSeconds, int readAhead = 0);

  // One send of the whole buffer; returns the bytes taken (possibly fewer than size).
  // On a blocking socket a positive time-out bounds how long the send may block.
  virtual int miSend(const void* buffer, int size, int timeoutSeconds);
  // Sends exactly n bytes (one send even when n is 0); returns n.
  virtual int miWrite(const void* buffer, int n, int timeoutSeconds);
  // One receive of at most size bytes, waiting for readability only when nothing is
  // there; 0 when the peer closed the connection. Bytes received ahead are given first,
  // without a system call.
  virtual int miReceive(void* buffer, int size, int timeoutSeconds);
  // Receives exactly n bytes (one receive even when n is 0). A peer that closes before
  // n bytes arrived gives E_ZLC_SOCKET_CLOSED with Windows Sockets error 0. The time-out
  // bounds the whole read, one more time-out for every full MiB of n (a slow but live
  // transfer of a large piece is not cut off; a trickle of bytes is). The plain socket's
  // read is miReadSome of n to n bytes under this routine's name.
  virtual void mvRead(void* buffer, int n, int timeoutSeconds);
  // Receives at least `least` and at most `most` bytes of the plain stream, as many as
  // have come, in one receive when they are there; returns the count. Failures, the
  // time-out and a peer that closes before `least` bytes are as mvRead's. For a frame
  // whose fixed part is read in one call rather than field by field; it never takes a
  // byte past `most`. It reads the handle itself, past what a derived class does in
  // mvRead: only for a socket whose stream is not transformed. `routine` is the name
  // its failures put in front (a caller that reads as mvRead did may keep that name).
  //
  // With `readAhead` above `most`, its one receive may take up to `readAhead` bytes; those
  // past `most` are kept in this object and given to its next reads (and to a sharer,
  // mvShareHandle) before the handle is read again. Only for a stream whose following
  // bytes are all read through this object or its sharers: a reader of the bare handle
  // (another object made over miGetHandle) would miss them (muiReadAhead tells how many
  // wait). At most kMaxReadAhead bytes.
  int miReadSome(void* buffer, int least, int most, int timeoutSeconds, const char* routine = "CWinSocket::miReadSome",
                 int readAhead = 0);
  static constexpr int kMaxReadAhead = 4096;
  // The bytes received ahead that no read has taken yet.
  size_t muiReadAhead() const { return ahead_.size() - aheadAt_; }
  // Drops them (input that nobody asked for); answers how many.
  size_t muiDropReadAhead();
  // Waits until bytes can be read, bounded as a read is (the time-out and the read
  // deadline); false at the bound or on a failure, which the read that follows reports
  // as its own. For a reader that has just asked its peer something whose answer cannot
  // have come yet: one wait and one receive, not first a receive that finds nothing.
  // On a socket that allows blocking receives (mvAllowBlockingReceives) with at least
  // kFirstReceiveWaitMs left to the bound, nothing is waited for here: the next receive
  // waits in the kernel itself, one system call for the wait and the bytes.
  // Bytes received ahead are readable at once.
  bool mbAwaitReadable(int timeoutSeconds);
  // The handle is a blocking socket (an accepted one) that this object may give a
  // receive time-out (SO_RCVTIMEO, set once and kept while the handle is). An awaited
  // receive (mbAwaitReadable) then blocks for at most kFirstReceiveWaitMs; a peer that
  // has not answered by then is waited for with poll for the rest of the bound, as any
  // read is, so the bounds of every read stay what they were. Other readers of the
  // handle look with MSG_DONTWAIT or after a poll, never block on it. Sharing objects
  // (mvShareHandle) take the permission and the option in force with the handle.
  void mvAllowBlockingReceives() { blockingReceives_ = true; }
  static constexpr int kFirstReceiveWaitMs = 1000;

  // Caps every read of a socket object for its lifetime: no receive waits past
  // `seconds` from now (negative: no cap), nor past a cap already set (the nearer one
  // wins); the previous cap comes back at the end. Past the cap a read fails as a
  // receive time-out (WSAETIMEDOUT).
  class ReadBound {
   public:
    ReadBound(CWinSocket& socket, int seconds);
    ~ReadBound() { socket_.readDeadline_ = saved_; }
    ReadBound(const ReadBound&) = delete;
    ReadBound& operator=(const ReadBound&) = delete;

   private:
    CWinSocket& socket_;
    uint64_t saved_;
  };

  // Keeps what this object writes in memory from now on, in order, instead of sending
  // it: work done under a lock that other conversations need writes its answer there
  // and sends it once the lock is let go (mvSendHeldWrites), so a peer that does not
  // read cannot hold the lock. A read of this object sends what is held first (a peer
  // may have to answer it), so a holder reads nothing while it holds the lock.
  void mvHoldWrites() { holding_ = true; }
  // Sends what was held (each write as it was made) and ends the hold; nothing is
  // sent when nothing was held. Failures are thrown as by miWrite.
  void mvSendHeldWrites(int timeoutSeconds);
  // Ends the hold and drops what was held (a conversation that failed meanwhile).
  void mvDropHeldWrites();
  bool mbHoldsWrites() const { return holding_; }

  // Shuts the connection down in both directions, from any thread, while the owner's
  // thread may be waiting on it: that read or write ends at once (as if the peer had
  // closed), and the owner closes the socket as usual. Nothing when it is not open.
  // Taken with the close under one lock, so the shutdown never reaches a descriptor
  // that was closed meanwhile and reused by another connection of the process.
  void mvShutdownFromOtherThread();

  // Closes; the handle becomes INVALID_SOCKET even when closing fails.
  void mvClose();
  // Closes an open handle, ignoring errors.
  void mvCloseQuiet();

  void mvGetPeerAddr(sockaddr_storage& address) const;
  void mvGetSockAddr(sockaddr_storage& address) const;

  // Numeric IPv4 or IPv6 address (no port); "<unknown host>" when it cannot be formatted.
  static std::string mzAddressText(const sockaddr* address);
  static std::string mzAddressText(const sockaddr_storage& address) {
    return mzAddressText(reinterpret_cast<const sockaddr*>(&address));
  }
  static std::string mzAddrInfoText(const addrinfo& entry);
  // The address with its port: "127.0.0.1:3030", "[::]:3030"; "<unknown host>" when the
  // address cannot be formatted.
  static std::string mzEndpointText(const sockaddr* address);

  // Throws the transfer failure for a direction and a Windows Sockets error, with the
  // peer's address in the text and the routine as the chain.
  [[noreturn]] void mvThrowTransferError(TransferDirection direction, int wsaError, const std::string& routine) const;

  static constexpr const char* kUnknownHost = "<unknown host>";

 protected:
  // Bytes a derived reader took off the stream past its frame go back in front of what
  // this object holds, for the next reads.
  void mvPutBack(const uint8_t* bytes, size_t n);

 private:
  std::string mzPeerText() const;
  [[noreturn]] void mvThrowClosedGracefully(const char* routine) const;
  // Waits for the events; `revents`, when given, receives what poll reported.
  bool mbWaitFor(short events, int timeoutMs, int& wsaError, short* revents = nullptr) const;
  void mvApplySendTimeout(int timeoutSeconds);
  // Sets SO_RCVTIMEO to kFirstReceiveWaitMs unless in force; false when it cannot be.
  bool mbApplyReceiveWait();

  std::atomic<SOCKET> socket_{INVALID_SOCKET};
  std::atomic<bool> listening_{false};
  std::mutex closeLock_;           // a close and a shutdown from another thread, one at a time
  int sendTimeoutSet_ = 0;         // SO_SNDTIMEO in force, in seconds; 0 = none
  bool noDelaySet_ = false;        // TCP_NODELAY known to be on
  bool blockingReceives_ = false;  // mvAllowBlockingReceives
  bool receiveWaitSet_ = false;    // SO_RCVTIMEO is kFirstReceiveWaitMs
  bool awaitNext_ = false;         // mbAwaitReadable left the wait to the next receive
  uint64_t readDeadline_ = 0;      // the tick (plat::tickCount64) no read waits past; 0 = none
  bool holding_ = false;           // writes are held (mvHoldWrites)
  // Received past what a read asked for (miReadSome's read-ahead), from aheadAt_ on.
  std::vector<uint8_t> ahead_;
  size_t aheadAt_ = 0;
  // Gives bytes received ahead to a read; answers how many.
  int miTakeAhead(void* buffer, int size);
  std::vector<uint8_t> held_;  // what was written while held
  // A listener's waits (mbAcceptLastWaiterFirst): the epoll set of the listener and of
  // the stop descriptor, which mvCloseQuiet signals so that every waiter leaves. Kept
  // until the object ends: a closed set would not wake the threads that wait in it.
  struct AcceptWait {
    int epoll = -1;
    int stop = -1;  // an eventfd
    ~AcceptWait();
  };
  std::unique_ptr<AcceptWait> acceptWait_;
  // Waits for the listener's next connection in the epoll set; `armed` is set when this
  // thread took the listener's one wake (it re-arms it after its accept). False when
  // the stop descriptor was signalled.
  bool mbAwaitConnection(SOCKET listener, bool& armed);
  void mvRearmListener(SOCKET listener) const;
  void mvStopAcceptWaits();
  // mbAccept's loop; `holdsWake` null: the wake is passed on after the accept.
  bool mbAcceptWaiting(SOCKET& accepted, sockaddr_storage& peer, bool* holdsWake);
};
