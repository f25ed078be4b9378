#include "ScheduledServices.h"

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
