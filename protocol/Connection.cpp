#include "Connection.h"

#include <mutex>

#include "platform/Com.h"
#include "platform/ResultCodes.h"

Connection::Connection() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

Connection::~Connection() { CoUninitialize(); }

void Connection::mvSetControlSocket(SOCKET socket) { control_.mvSetHandle(socket); }

void Connection::mvSetDataSocket(SOCKET socket) {
  data_.mvSetHandle(socket);
  event_.set();
}

bool Connection::mbReceiveHeader(int timeoutSeconds) {
  try {
    header_.mvReceiveHeader(control_, timeoutSeconds);
  } catch (CWinSocketException* e) {
    delete e;
    haveHeader_ = false;
    return false;
  }
  haveHeader_ = true;
  transferGuid_ = *header_.mpGetTransferGuid();
  return true;
}

bool Connection::mbIsDataAvailable(int seconds) { return control_.mhIsDataAvailable(seconds) == S_OK; }

void Connection::mvCloseSockets() {
  control_.mvCloseQuiet();
  data_.mvCloseQuiet();
}

bool Connection::mbGetPeerAddress(sockaddr_storage& address) {
  if (!control_.mbIsOpen()) return false;
  try {
    control_.mvGetPeerAddr(address);
    return true;
  } catch (CWinSocketException* e) {
    delete e;
    return false;
  }
}

std::ostream& Connection::mvFormatInfo(std::ostream& out) {
  if (haveHeader_) header_.mvDump(out);
  sockaddr_storage peer{};
  out << "Peer:\t" << (mbGetPeerAddress(peer) ? CWinSocket::mzAddressText(peer) : std::string(CWinSocket::kUnknownHost))
      << "\n";
  return out;
}

HRESULT Connection::mhSafeSendClientStatus(int32_t status) {
  uint8_t bytes[4] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
                      static_cast<uint8_t>(status >> 16), static_cast<uint8_t>(status >> 24)};
  try {
    control_.miWrite(bytes, 4, 60);
    return 0;
  } catch (CWinSocketException* e) {
    HRESULT code = e->mhGetCode();
    delete e;
    return code;
  }
}

HRESULT Connection::mhInitTransferOperation() {
  HRESULT sent = mhSafeSendClientStatus(E_NOTIMPL);
  return sent < 0 ? sent : E_NOTIMPL;
}

HRESULT Connection::mhRunDataPhase() { return mhInitTransferOperation(); }

HRESULT Connection::mhAbandonTransferOperation() { return S_OK; }

HRESULT Connection::mhFinishTransferOperation() { return S_OK; }

HRESULT Connection::mhHandleNonFileOp(bool& keepSocket) {
  keepSocket = false;
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  return 1;
}

HRESULT Connection::mhRunControlConnection() { return E_NOTIMPL; }

void* gpoGetCancellationTable() { return nullptr; }
