// The document procedures that the directory synchronisation needs of a vault database
// session: the permissions new files of a user or group get. Calls hold the session's
// lock and bind every value; failures are E_KESH_DATABASE_ACCESS.
#pragma once

#include <cstdint>

#include "platform/Types.h"
#include "querrow/Lst.h"

class SpMgr;

class SpDocument {
 public:
  explicit SpDocument(SpMgr& mgr) : mgr_(mgr) {}

  // The default file permissions of the agent, in their order (as the agent's last save
  // wrote them); appended to `permissions`. An agent the vault does not have: S_FALSE
  // and nothing appended.
  HRESULT mhGetDefaultFilePermissions(int32_t agentId, Lst<int32_t>& permissions);

 private:
  SpMgr& mgr_;
};
