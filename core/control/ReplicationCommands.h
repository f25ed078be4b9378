// The replication commands of the control connection: a vault's own users (set up,
// removed, published), its replication schedules read again, and the replication test.
// The users-file writes (142, 143) hold archive folder 0, where the users file lies, so
// that a move of it waits for them or they for the move. A failed update of the users
// file (144) is logged with its cause, which names the server that did not deliver, and
// the cause follows the failed result to a client that asked for it
// (controlargs::kAskForCause).
#pragma once

#include "Blob.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class ReplicationCommands {
 public:
  // The handlers (ControlHandlers.cpp lists them by code).
  static HRESULT ghSetupReplicatedUsers(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghRemoveReplicatedUsers(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghUpdateReplicatedUsers(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghReloadReplicationSchedules(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghTestReplication(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
};
