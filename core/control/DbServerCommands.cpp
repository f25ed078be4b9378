// The database-server bridge commands of the control connection.
#include "control/SCConnection.h"

#include <cstdio>
#include <mutex>
#include <sstream>

#include "CHeader.h"
#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "PeerWait.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionWin.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "replication/ReplicationReflector.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The database-server bridge.

HRESULT SCConnection::ghCallDbServer(const GUID& vaultId, const Blob& command, Blob& reply, SCConnection* caller) {
  std::unique_ptr<SocketStatusSink> sink;
  if (caller) sink = std::make_unique<SocketStatusSink>(*caller->socket_);
  try {
    return DbServerBridges::instance().mhCallDbServer(vaultId, command, reply, sink.get());
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    ui()->mvLogError(e.Error(), e.Description(), "SCConnection::mhCallDbServer", kCatServerControl);
    return e.Error();
  } catch (const std::bad_alloc&) {
    ui()->mvLogError(E_OUTOFMEMORY, "Out of memory.", "SCConnection::mhCallDbServer", kCatServerControl);
    return E_OUTOFMEMORY;
  }
}

HRESULT SCConnection::mhAddVaultListeners(Blob& args) {
  const std::vector<GUID> ids = controlargs::gDecode<controlargs::VaultListeners>(args).vaults;
  mvRemoveBridges();
  // Another connection's registration of a listed vault is taken over only when its
  // socket is found gone; the test runs under the table's lock, while that connection
  // (which withdraws under the same lock before its socket closes) still owns it.
  std::shared_ptr<CryptSocket> socket = socket_;
  HRESULT hr = DbServerBridges::instance().mhRegister(
      this, ids, bridge_, [] { return serverSignals().isStopping(); }, DbServerBridge::Timing{},
      [socket] { return SocketStatusSink::gbPeerGone(*socket); });
  if (hr >= 0 && bridge_) {
    bridge_->mvSetPeerAddress(mzPeerText());
    repl::gvWakeReplicationReflector();  // renames waiting for this database server go now
  }
  if (hr < 0)
    ui()->mvLogError(hr, "A vault is served by another database-server connection; the registration was refused.",
                     "SCConnection::mhAddVaultListeners", kCatServerControl);
  return hr;
}

HRESULT SCConnection::mhGetDbServerCmd(Blob& reply) {
  if (!bridge_) return E_ZLC_INVALID_OPERATION;
  SocketStatusSink sink(*socket_);
  HRESULT hr = bridge_->mhTakeCommand(reply, INFINITE, &sink);
  if (hr == E_ZLC_SERVER_SHUTTING_DOWN) {
    try {
      mvSendResult(E_ZLC_WAIT);
    } catch (const CWinSocketException& e) {
      hr = e.mhGetCode();
    }
  }
  if (hr == E_ZLC_SOCKET_CANT_SEND) logErrors_ = false;
  return hr;
}

HRESULT SCConnection::mhReturnDbServerCmd(Blob& args) {
  if (!bridge_) return E_ZLC_INVALID_OPERATION;
  return bridge_->mbPostReply(args) ? S_OK : E_UNEXPECTED;
}
