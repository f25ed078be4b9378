/*
 * Runs the socket side of one client conversation: it reads request headers from the control
 * socket, pairs a second socket for file data and exchanges four-byte status words. The pairing
 * thread leaves a data socket in an atomic slot and signals an event; the request thread empties
 * the slot and owns the socket from then on. Each header read ends in the virtual
 * mbPrepareRequest, and the request steps at the end are defaults for a derived class to override.
 */
#include "Connection.h"

#include <sys/socket.h>

#include <mutex>

#include "CWinSocketException.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"

Connection::Connection() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

Connection::~Connection() {
  // A socket handed over but never taken belongs to nobody else.
  SOCKET pending = pendingData_.exchange(INVALID_SOCKET);
  // The temporary CWinSocket is there just to close the bare handle. The exchange has already
  // emptied the slot, so the handle cannot be taken a second time.
  if (pending != INVALID_SOCKET) CWinSocket(pending).mvCloseQuiet();
  CoUninitialize();
}

void Connection::mvSetControlSocket(SOCKET socket) {
  control_.mvSetHandle(socket);
  controlKnown_ = false;  // its first header may be a data socket's
  // Accepted sockets are blocking: an awaited answer is waited for in its receive.
  control_.mvAllowBlockingReceives();
  havePeer_ = false;
}

void Connection::mvSetControlSocket(SOCKET socket, const sockaddr_storage& peer) {
  control_.mvSetHandle(socket);
  control_.mvAllowBlockingReceives();
  peer_ = peer;
  // An address of another family is not used; mbGetPeerAddress then asks the socket itself.
  havePeer_ = peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

bool Connection::mvSetDataSocket(SOCKET socket, int inheritedSendTimeout, bool inheritedNoDelay) {
  if (holdsData_.load()) return false;
  // Only one thread offers sockets (under the registry's lock): the pending socket's
  // options are the ones written here.
  pendingSendTimeout_.store(inheritedSendTimeout);
  pendingNoDelay_.store(inheritedNoDelay);
  SOCKET expected = INVALID_SOCKET;
  // Succeeds only on an empty slot, so a waiting socket is never overwritten and its handle never
  // lost. The event is set after this, so that a woken waiter finds the handle in place.
  if (!pendingData_.compare_exchange_strong(expected, socket)) return false;
  event_.set();
  return true;
}

// A time of 0 only polls the slot. False means that no socket was there when the wait ended.
bool Connection::mbTakeDataSocket(DWORD milliseconds) {
  if (holdsData_.load() && data_.mbIsOpen()) return true;
  if (pendingData_.load() == INVALID_SOCKET && milliseconds > 0) {
    event_.wait(milliseconds);
  }
  // The reset comes before the slot is emptied. An offer that arrives after the exchange then sets
  // the event after the reset, and its signal is not wiped out.
  event_.reset();
  SOCKET socket = pendingData_.exchange(INVALID_SOCKET);
  if (socket == INVALID_SOCKET) return false;
  data_.mvSetHandle(socket);
  data_.mvAllowBlockingReceives();
  data_.mvNoteInheritedOptions(pendingSendTimeout_.load(), pendingNoDelay_.load());
  // Raised after the handle is in data_, because mbGetDataPeerAddress tests this flag before it
  // looks at data_.
  holdsData_.store(true);
  return true;
}

void Connection::mvCloseDataSocket() {
  // Closed before the flag falls: until then mvSetDataSocket refuses a new socket.
  data_.mvCloseQuiet();
  holdsData_.store(false);
}

bool Connection::mbReceiveHeader(int timeoutSeconds) {
  const int timeout = timeoutSeconds > 0 ? timeoutSeconds : headerTimeout_;
  try {
    CWinSocket::ReadBound whole(control_, timeout);
    header_.mvReceiveHeaderPlain(control_, timeout, controlKnown_ ? kHeaderReadAhead : 0);
  } catch (const CWinSocketException&) {
    // From here meGetOperation answers -1 and mvFormatInfo leaves the header out. The exception's
    // code and text go no further.
    haveHeader_ = false;
    return false;
  }
  haveHeader_ = true;
  if (header_.miGetOperation() != Op_Data) controlKnown_ = true;
  // Copied out because header_ is filled again by the next read.
  transferGuid_ = *header_.mpGetTransferGuid();
  return mbPrepareRequest();
}

bool Connection::mbIsDataAvailable(int seconds) {
  // What comes next is a header, read ahead as mbReceiveHeader reads it.
  return control_.mhIsDataAvailable(seconds, controlKnown_ ? kHeaderReadAhead : 0) == S_OK;
}

void Connection::mvCloseSockets() {
  control_.mvCloseQuiet();
  mvCloseDataSocket();
}

namespace {
// Turns a failed address query into false, so that callers can simply omit the address.
bool peerOf(CWinSocket& socket, sockaddr_storage& address) {
  if (!socket.mbIsOpen()) return false;
  try {
    socket.mvGetPeerAddr(address);
    return true;
  } catch (const CWinSocketException&) {
    return false;
  }
}
// The port is stored in network byte order: the bytes 1F 90 give 8080. Other address families give
// 0.
uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}
}  // namespace

bool Connection::mbGetPeerAddress(sockaddr_storage& address) {
  if (havePeer_ && control_.mbIsOpen()) {
    address = peer_;
    return true;
  }
  return peerOf(control_, address);
}

bool Connection::mbGetDataPeerAddress(sockaddr_storage& address) { return holdsData_.load() && peerOf(data_, address); }

std::ostream& Connection::mvFormatInfo(std::ostream& out) {
  try {
    if (haveHeader_) header_.mvDump(out);
    sockaddr_storage peer{};
    out << "Connected to:\t";
    if (mbGetPeerAddress(peer)) {
      out << CWinSocket::mzAddressText(peer);
      sockaddr_storage dataPeer{};
      if (mbGetDataPeerAddress(dataPeer)) out << " using data port " << portOf(dataPeer) << ".";
    } else {
      out << "<not connected>";
    }
    out << "\n";
    mvDescribeRequest(out);
  } catch (const std::exception&) {
    // Text written before the failure stays in the stream, and this line follows it.
    out << "<error> Unable to get information about this connection.\n";
  }
  return out;
}

void Connection::mvSendClientStatus(int32_t status) {
  // Least significant byte first, whatever the host's byte order: E_NOTIMPL (0x80004001) goes out
  // as 01 40 00 80.
  uint8_t bytes[4] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
                      static_cast<uint8_t>(status >> 16), static_cast<uint8_t>(status >> 24)};
  control_.miWrite(bytes, 4, kWordTimeout);
}

HRESULT Connection::mhSafeSendClientStatus(int32_t status) {
  try {
    mvSendClientStatus(status);
    return 0;
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    return code;
  }
}

int32_t Connection::mhGetClientStatus() {
  uint8_t bytes[4];
  try {
    // The client answers a word the server has just sent: it is waited for first,
    // rather than looked for before it can have come.
    control_.mbAwaitReadable(kWordTimeout);
    control_.mvRead(bytes, 4, kWordTimeout);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("Connection::mhGetClientStatus");
    // Rethrows the same object, so the name just added travels with it.
    throw;
  }
  // The bytes are widened to unsigned first, since shifting 0x80 by 24 as an int would reach the
  // sign bit. 01 40 00 80 becomes 0x80004001, a negative status.
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

size_t Connection::muiDiscardUnaskedInput() {
  const SOCKET handle = control_.miGetHandle();
  if (handle == INVALID_SOCKET) return 0;
  // Bytes read ahead have already left the system's buffer, so recv below cannot see them; they
  // are dropped and counted first.
  size_t dropped = control_.muiDropReadAhead();
  uint8_t bytes[256];
  for (;;) {
    // The control socket is blocking, so without MSG_DONTWAIT the loop would hang once the buffer
    // is empty. With 300 bytes waiting, it could take 256, then 44, then stop.
    ssize_t got = ::recv(handle, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got <= 0) break;  // nothing more waits (or the peer closed: the next read says so)
    dropped += static_cast<size_t>(got);
  }
  return dropped;
}

HRESULT Connection::mhInitTransferOperation() {
  HRESULT sent = mhSafeSendClientStatus(E_NOTIMPL);
  // A failed send returns the socket error's code instead, so the caller can tell that the client
  // got no answer.
  return sent < 0 ? sent : E_NOTIMPL;
}

// Transfer mode 2 runs this step without the init step, so the refusal has to be sent from here
// too.
HRESULT Connection::mhRunDataPhase() { return mhInitTransferOperation(); }

HRESULT Connection::mhAbandonTransferOperation() { return S_OK; }

HRESULT Connection::mhFinishTransferOperation() { return S_OK; }

HRESULT Connection::mhHandleNonFileOp(bool& keepSocket) {
  keepSocket = false;
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  // A positive value, so a test for negative codes does not take it for a failure.
  return 1;
}

// Unlike the file steps, this sends the client nothing.
HRESULT Connection::mhRunControlConnection() { return E_NOTIMPL; }

void* gpoGetCancellationTable() { return nullptr; }
