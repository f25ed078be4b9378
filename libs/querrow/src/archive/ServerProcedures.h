// One group of the archive procedures: the servers of the vault, their links and
// replication schedules. SpArchive forwards its calls here; each call's contract is
// stated in querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class ServerProcedures {
 public:
  using Schedule = SpArchive::Schedule;

  explicit ServerProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhGetCorvaneID(const std::string& serverName, int32_t& serverId);
  HRESULT mhGetNeighbours(int32_t serverId, Lst<SpCorvaneInfo>& servers);
  HRESULT mhGetLinks(Lst<SpServerLink>& links);
  HRESULT mhGetSchedules(int32_t serverId, int32_t scheduleId, Lst<Schedule>& schedules);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
