// The works commands of the control connection (works/WorkRegistry.h): the upgrade of a
// vault started as a work, the list of works, a work's data, its cancellation and
// deletion, and the question a work asks with its answer.
#pragma once

#include "Blob.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class WorkCommands {
 public:
  // The handler of every works command (ControlHandlers.cpp lists it by code).
  static HRESULT ghRun(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
};
