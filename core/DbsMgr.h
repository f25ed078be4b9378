// The vault database sessions and each vault's replication controller. The sessions
// come with the vault database layer; until then no vault has a replication schedule.
#pragma once

#include "platform/Types.h"

class DbsMgr {
 public:
  static DbsMgr* mpoGetInstance();
  void mvLoadReplicationSchedules() {}
  void mvReplicateAllUserDat() {}
  // Milliseconds until the next scheduled replication of any vault; INFINITE when none.
  DWORD mulGetReplicationWait() { return INFINITE; }
  void mvRunDueReplications() {}
  void mvCloseAll() {}
};
