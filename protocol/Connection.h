// One client conversation on the server's port: the accepted socket, the current request
// header and, for a file transfer, the data socket that the client opens beside it.
#pragma once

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
  // Takes a socket as data socket and wakes the request that waits for it.
  void mvSetDataSocket(SOCKET socket);
  // Reads the next request header (time-out in seconds, 0 = 60); false when the
  // conversation is over: the peer closed, nothing came in time, or the frame is bad.
  bool mbReceiveHeader(int timeoutSeconds);
  int32_t meGetOperation() const { return haveHeader_ ? header_.miGetOperation() : -1; }
  int32_t miGetTransferMode() const { return header_.miGetTransferMode(); }
  const CHeader& moGetHeader() const { return header_; }
  const GUID& moGetTransferGuid() const { return transferGuid_; }
  // True when data waits on the control socket within the time; false when the time
  // passed or the peer closed the connection.
  bool mbIsDataAvailable(int seconds);
  void mvCloseSockets();
  bool mbGetPeerAddress(sockaddr_storage& address);
  // The description of the connection in log lines: the header's dump and the peer.
  std::ostream& mvFormatInfo(std::ostream& out);

  // The steps of a file request. The file operations come with the archive storage;
  // until then every file request is answered with E_NOTIMPL.
  HRESULT mhInitTransferOperation();
  HRESULT mhRunDataPhase();
  HRESULT mhAbandonTransferOperation();
  HRESULT mhFinishTransferOperation();
  // A non-file request: 1 when no handler serves the operation (nothing is written).
  // `keepSocket` is set when a handler took the socket over.
  HRESULT mhHandleNonFileOp(bool& keepSocket);
  // The control conversation (operation 116).
  HRESULT mhRunControlConnection();
  void mvSetCancellationTable(void* table) { cancellationTable_ = table; }

  plat::Event& moGetEvent() { return event_; }
  CWinSocket& moGetControlSocket() { return control_; }
  CWinSocket& moGetDataSocket() { return data_; }

 private:
  HRESULT mhSafeSendClientStatus(int32_t status);

  plat::Event event_{true};
  GUID transferGuid_{};
  CWinSocket control_;
  CWinSocket data_;
  CHeader header_;
  bool haveHeader_ = false;
  utility::CCriticalSection lock_;
  void* cancellationTable_ = nullptr;
};

// The process-wide table of cancellable operations that requests 256 and 258 consult.
void* gpoGetCancellationTable();
