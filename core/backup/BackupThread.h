// The loop of the server's settings-backup thread: every 5 seconds (on the clock of
// plat::waitForAnyOnClock, which tests replace) it reloads the backup settings when their
// update count changed, and makes the backup when it is due (mode 1 once on the first
// pass after the start, modes 2 and 3 at the first tick after their time). The backup
// password is the secret that the BackupSettings value PWGuid names.
//
// Each backup that was due is made once and logged once: a run that fails (a folder that
// cannot be written, no password) gives one error line with the reason and the loop goes
// on to the next time the schedule gives, never retrying the same time at every tick.
// An exception out of a run is caught there and logged the same way.
#pragma once

#include <functional>
#include <string>

#include "platform/Sync.h"
#include "platform/Types.h"

struct BackupThreadLog {
  // A failed backup: the result and the text ("Failed to make backup!" and the reason).
  std::function<void(HRESULT, const std::string&)> error;
  // A backup made.
  std::function<void(const std::string&)> information;
};

// Runs until `stop` is set.
void gvRunBackupLoop(plat::Event& stop, const BackupThreadLog& log);
