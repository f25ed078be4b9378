// One group of the archive procedures: the directory synchronisation's run state.
// SpArchive forwards its calls here; each call's contract is stated in
// querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class ADSyncStateProcedures {
 public:
  explicit ADSyncStateProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhSetADSyncState(int32_t serverId, int32_t syncNumber, bool onDemand, bool& granted);
  HRESULT mhResetADSyncState(int32_t serverId, bool completed, int32_t syncNumber, bool onDemand);
  HRESULT mhGetADSyncInProgress2(int32_t serverId, int32_t syncNumber, bool& inProgress, SpCorvaneInfo& holder);
  HRESULT mhGetNewADSyncID(int32_t& syncNumber, bool flag);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
