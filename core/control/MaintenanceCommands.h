// The maintenance commands of the control connection: the analysis of a vault (135,
// with its progress words, its cancellation and the repair it may run after; it holds
// the vault's archive folders for its run), the check and the repairs (161-166, the jobs
// of checks/CheckJobs.h on the connection's thread) and the event log (134).
#pragma once

#include "Blob.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class MaintenanceCommands {
 public:
  // The handlers (ControlHandlers.cpp lists them by code).
  static HRESULT ghAnalyze(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghRunCheckJob(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetLogFile(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
};
