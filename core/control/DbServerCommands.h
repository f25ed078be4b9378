// The database-server bridge commands of the control connection (DbServerBridge.h): a
// command forwarded to the vault's database-server connection and its reply (154, 160),
// and that connection's side: its registration as the listener of vaults (155), the
// wait for the next command (156) and the reply to it (157).
#pragma once

#include "Blob.h"
#include "CWinSocket.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class DbServerCommands {
 public:
  // The handlers (ControlHandlers.cpp lists them by code).
  static HRESULT ghCallDbServer(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghAddVaultListeners(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetDbServerCmd(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghReturnDbServerCmd(ControlConversation& c, int32_t code, Blob& args, Blob& reply);

  // One forwarded database-server command; `caller` is the socket of the calling
  // connection, which hears the keep-waiting words meanwhile (null: none, as for the
  // replication reflector).
  static HRESULT ghCallDbServer(const GUID& vaultId, const Blob& command, Blob& reply, CWinSocket* caller);
};
