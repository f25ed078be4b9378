// The database-server bridge commands of the control connection (DbServerCommands.h).
#include "control/DbServerCommands.h"

#include <memory>

#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "control/DbServerBridge.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationReflector.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

}  // namespace

HRESULT DbServerCommands::ghCallDbServer(const GUID& vaultId, const Blob& command, Blob& reply, CWinSocket* caller) {
  std::unique_ptr<SocketStatusSink> sink;
  if (caller) sink = std::make_unique<SocketStatusSink>(*caller);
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

HRESULT DbServerCommands::ghCallDbServer(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  const GUID vaultId = controlargs::gDecodeDbServerCallVault(args);
  return ghCallDbServer(vaultId, args, reply, &c.mrSocket());
}

HRESULT DbServerCommands::ghAddVaultListeners(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const std::vector<GUID> ids = controlargs::gDecode<controlargs::VaultListeners>(args).vaults;
  std::shared_ptr<DbServerBridge>& bridge = c.mrBridge();
  if (bridge) DbServerBridges::instance().mvWithdraw(bridge);
  // Another connection's registration of a listed vault is taken over only when its
  // socket is found gone; the test runs under the table's lock, while that connection
  // (which withdraws under the same lock before its socket closes) still owns it.
  std::shared_ptr<CryptSocket> socket = c.mpSharedSocket();
  HRESULT hr = DbServerBridges::instance().mhRegister(
      &c, ids, bridge, [] { return serverSignals().isStopping(); }, DbServerBridge::Timing{},
      [socket] { return SocketStatusSink::gbPeerGone(*socket); });
  if (hr >= 0 && bridge) {
    bridge->mvSetPeerAddress(c.mzPeerText());
    repl::gvWakeReplicationReflector();  // renames waiting for this database server go now
  }
  if (hr < 0)
    ui()->mvLogError(hr, "A vault is served by another database-server connection; the registration was refused.",
                     "SCConnection::mhAddVaultListeners", kCatServerControl);
  return hr;
}

HRESULT DbServerCommands::ghGetDbServerCmd(ControlConversation& c, int32_t, Blob&, Blob& reply) {
  const std::shared_ptr<DbServerBridge>& bridge = c.mrBridge();
  if (!bridge) return E_ZLC_INVALID_OPERATION;
  SocketStatusSink sink(c.mrSocket());
  HRESULT hr = bridge->mhTakeCommand(reply, INFINITE, &sink);
  if (hr == E_ZLC_SERVER_SHUTTING_DOWN) {
    try {
      c.mvSendResult(E_ZLC_WAIT);
    } catch (const CWinSocketException& e) {
      hr = e.mhGetCode();
    }
  }
  if (hr == E_ZLC_SOCKET_CANT_SEND) c.mvEndQuietly();
  return hr;
}

HRESULT DbServerCommands::ghReturnDbServerCmd(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const std::shared_ptr<DbServerBridge>& bridge = c.mrBridge();
  if (!bridge) return E_ZLC_INVALID_OPERATION;
  return bridge->mbPostReply(args) ? S_OK : E_UNEXPECTED;
}
