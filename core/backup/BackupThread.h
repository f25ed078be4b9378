// The loop of the server's settings-backup thread: it reloads the backup settings when
// their update count changed, and makes the backup when it is due (mode 1 once on the
// first pass after the start, modes 2 and 3 once their time has passed). It sleeps
// until the next backup's time or until `settingsWatch` sees the settings store
// written (plat::RegistryWatch: its one wait covers both the stop and the store, so no
// thread of its own; it tells a write once the writer's transaction has committed, so
// a schedule that another process saves in one transaction is read as saved), at most
// an hour at a time (a wall clock set meanwhile); without
// an active watch it looks at the settings every 5 seconds. Its waits are on the clock
// of plat::waitForAnyOnClock, which tests replace. The backup password is
// the secret that the BackupSettings value PWGuid names.
//
// Each backup that was due is made once and logged once: a run that fails (a folder that
// cannot be written, no password) gives one error line with the reason and the loop goes
// on to the next time the schedule gives, never retrying the same time at every look.
// An exception out of a run is caught there and logged the same way.
#pragma once

#include <functional>
#include <string>

#include "platform/RegistryWatch.h"
#include "platform/Sync.h"
#include "platform/Types.h"

struct BackupThreadLog {
  // A failed backup: the result and the text ("Failed to make backup!" and the reason).
  std::function<void(HRESULT, const std::string&)> error;
  // A backup made.
  std::function<void(const std::string&)> information;
};

// Runs until `stop` is set.
void gvRunBackupLoop(plat::Event& stop, const BackupThreadLog& log, plat::RegistryWatch* settingsWatch = nullptr);
