// The handler of every control command, by code: the one list that joins the rows of
// the command table (protocol/ControlCommandTable.h) to the classes that run them
// (VaultCommands, ReplicationCommands, WorkCommands, MaintenanceCommands,
// DbServerCommands, DirectoryCommands; the log-in and the close are the connection's
// own). A code without a handler is refused with E_ZLC_INVALID_OPERATION: silently (in
// the verbose log only) for a code that is no control command, which anybody may send;
// with an error line for a row of the command table that lacks one.
#pragma once

#include <cstdint>

#include "Blob.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class ControlHandlers {
 public:
  // The handler of a command code; null when there is none.
  static ControlHandler gpHandlerOf(int32_t code);
  // Runs the command `code` by its handler, or refuses it (with its log line) when it
  // has none.
  static HRESULT ghDispatch(ControlConversation& conversation, int32_t code, Blob& args, Blob& reply);
  // For tests: the handler of `code` is withheld (true) or given back (false), so that
  // the refusal of a row without a handler can be seen on a running server.
  static void gvWithholdHandlerForTests(int32_t code, bool withheld);
};
