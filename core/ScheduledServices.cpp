#include "ScheduledServices.h"

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

void gvStartColdStorage() {}
void gvStartCleaner() {}
void gvStartCompressor() {}
void gvStartFileBackupCleaner() {}
void gvStartADSync() {}
void gvStopColdStorage() {}
void gvStopCleaner() {}
void gvStopCompressor() {}
void gvStopFileBackupCleaner() {}
void gvStopADSync() {}

void gvGetGroupsOrUsersNotExist(std::set<std::string>&, const std::string&, bool groups) {
  plat::throwComError(E_NOTIMPL, std::string("Failed to verify ") + (groups ? "Groups" : "Users") +
                                     " on this server at gvGetGroupsOrUsersNotExist: directory synchronisation is "
                                     "not available yet.");
}
