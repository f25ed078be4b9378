// The directory commands of the control connection: a directory synchronisation run
// now or scheduled (168) and another server's run (170), which go to
// schedule/DirectorySyncService.h, and the names not known (169, NamesNotKnown.h).
#pragma once

#include "Blob.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class DirectoryCommands {
 public:
  // The handlers (ControlHandlers.cpp lists them by code).
  static HRESULT ghRunSyncNow(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghSyncStarted(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetNonExistingGroups(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
};
