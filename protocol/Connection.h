// One client conversation on the server's port: the accepted socket, the current request
// header and, for a file transfer, the data socket that the client opens beside it.
//
// This layer owns the sockets, the header, the pairing of the data socket and the status
// words; what a request does lives in the server core, which derives from this class and
// overrides the request steps (RequestConnection). The base answers every file request
// with E_NOTIMPL and serves no other request.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

#include "CCriticalSection.h"
#include "CHeader.h"
#include "CWinSocket.h"
#include "platform/Sync.h"

class Connection {
 public:
  Connection();
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void mvSetControlSocket(SOCKET socket);
  // The same, with the peer's address as the accept gave it: mbGetPeerAddress then
  // answers from it while the socket is open (no system call, also for the pairing
  // thread, under the connection registry's lock).
  void mvSetControlSocket(SOCKET socket, const sockaddr_storage& peer);
  // Offers a socket as data socket (the pairing thread) and wakes the request that waits
  // for it. Refused (false, the caller keeps the socket) while the conversation already
  // holds a data socket or has one waiting to be taken.
  // `inheritedSendTimeout`, `inheritedNoDelay`: the options the socket took from the
  // listener that accepted it (CWinSocket::mvNoteInheritedOptions), noted when it is taken.
  bool mvSetDataSocket(SOCKET socket, int inheritedSendTimeout = 0, bool inheritedNoDelay = false);
  // Whether mvSetDataSocket would take a socket now. Only the pairing side offers
  // sockets (under the registry's lock), so the answer holds until the next offer.
  bool mbCanTakeDataSocket() const { return !holdsData_.load() && pendingData_.load() == INVALID_SOCKET; }
  // Reads the next request header (time-out in seconds, 0 = the header time-out); false
  // when the conversation is over: the peer closed, the whole header did not come in
  // time, or the frame is bad. The time-out bounds the whole header, not each byte, so a
  // peer that sends a byte now and then cannot hold the conversation. A derived class
  // prepares the request after the read (mbPrepareRequest). Every header after the
  // first of a conversation (a control connection by then: a data socket's one header
  // is its first) is read ahead (kHeaderReadAhead): a header sent at once costs one
  // receive, and bytes that came after it stay in the control socket for its next
  // reads. A request that hands the bare handle to another reader checks first that
  // none wait (CWinSocket::muiReadAhead).
  bool mbReceiveHeader(int timeoutSeconds);
  static constexpr int kHeaderReadAhead = 2048;
  // The first header is known to be no data socket's (the accepting thread looked at it
  // in the socket's buffer and parsed it): it is read ahead as every later one is, one
  // receive for the whole header instead of its frame prefix and its body apart.
  void mvNoteControlConnection() { controlKnown_ = true; }
  // The bound of a whole request header, in seconds (the server's `HeaderTimeoutSeconds`,
  // default 60); it also bounds the key exchange and the encrypted copy of the header.
  void mvSetHeaderTimeout(int seconds) { headerTimeout_ = seconds > 0 ? seconds : kDefaultHeaderTimeout; }
  int miGetHeaderTimeout() const { return headerTimeout_; }
  static constexpr int kDefaultHeaderTimeout = 60;
  // The send and receive bound of a status word, in seconds.
  static constexpr int kWordTimeout = 60;
  int32_t meGetOperation() const { return haveHeader_ ? header_.miGetOperation() : -1; }
  int32_t miGetTransferMode() const { return header_.miGetTransferMode(); }
  const CHeader& moGetHeader() const { return header_; }
  const GUID& moGetTransferGuid() const { return transferGuid_; }
  // True when data waits on the control socket within the time; false when the time
  // passed or the peer closed the connection. Once the control socket is known (see
  // mbReceiveHeader), the wait for the next header is its read-ahead receive: the wait
  // and the header that follows it cost one receive.
  bool mbIsDataAvailable(int seconds);
  void mvCloseSockets();
  bool mbGetPeerAddress(sockaddr_storage& address);
  bool mbGetDataPeerAddress(sockaddr_storage& address);
  // The description of the connection in log lines: the header's dump, the peer and,
  // for a file request, the local path (mzDescribeRequest).
  std::ostream& mvFormatInfo(std::ostream& out);

  // The steps of a file request (see RequestConnection); init, data, then finish, or
  // abandon after a failed data step; transfer mode 2 runs the data step alone.
  virtual HRESULT mhInitTransferOperation();
  virtual HRESULT mhRunDataPhase();
  virtual HRESULT mhAbandonTransferOperation();
  virtual HRESULT mhFinishTransferOperation();
  // A non-file request: 1 when no handler serves the operation (nothing is written).
  // `keepSocket` is set when a handler took the socket over.
  virtual HRESULT mhHandleNonFileOp(bool& keepSocket);
  // The control conversation (operation 116).
  virtual HRESULT mhRunControlConnection();
  void mvSetCancellationTable(void* table) { cancellationTable_ = table; }

  // Status words on the control socket (int32, 60-second time-out). The safe form
  // returns a socket failure's code instead of throwing it.
  void mvSendClientStatus(int32_t status);
  HRESULT mhSafeSendClientStatus(int32_t status);
  // The client's answer word; socket failures are thrown (CWinSocketException).
  int32_t mhGetClientStatus();
  // Drops what the client sent on the control socket without being asked (a word that
  // answered a keep-waiting word nobody waits an answer to); the count of bytes dropped.
  size_t muiDiscardUnaskedInput();

  // Takes a paired data socket into the data socket slot, waiting for the pairing up to
  // `milliseconds`; true when the conversation has a data socket.
  bool mbTakeDataSocket(DWORD milliseconds);
  // Closes the data socket; a later request of the conversation pairs a new one.
  void mvCloseDataSocket();

  plat::Event& moGetEvent() { return event_; }
  CWinSocket& moGetControlSocket() { return control_; }
  CWinSocket& moGetDataSocket() { return data_; }

 protected:
  // Called after every header read; false ends the conversation (the derived class has
  // answered the client where that is due). The base prepares nothing.
  virtual bool mbPrepareRequest() { return true; }
  // Lines that a derived class adds to the description (the local path).
  virtual void mvDescribeRequest(std::ostream&) {}

  CHeader header_;
  GUID transferGuid_{};
  CWinSocket control_;
  CWinSocket data_;
  utility::CCriticalSection lock_;

 private:
  plat::Event event_{true};
  bool haveHeader_ = false;
  // The control socket's peer from its accept (written before the connection is
  // registered, read-only after).
  sockaddr_storage peer_{};
  bool havePeer_ = false;
  bool controlKnown_ = false;  // a header other than a data socket's was read
  // A socket handed over by the pairing thread and not yet taken by the request thread,
  // and whether the conversation holds one: written by both threads.
  std::atomic<SOCKET> pendingData_{INVALID_SOCKET};
  // What the pending socket took from its listener (written before it is offered).
  std::atomic<int> pendingSendTimeout_{0};
  std::atomic<bool> pendingNoDelay_{false};
  std::atomic<bool> holdsData_{false};
  void* cancellationTable_ = nullptr;
  int headerTimeout_ = kDefaultHeaderTimeout;
};

// The process-wide table of cancellable operations that requests 256 and 258 consult.
void* gpoGetCancellationTable();
