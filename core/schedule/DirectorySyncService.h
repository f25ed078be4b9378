// The directory synchronisation service: when and by which server a vault's users and
// groups are brought in line with the directory. One vault's run is the business of
// the run itself (DirectorySyncRun below); this service decides when it runs, holds it
// to one server at a time and cleans up after servers that went away.
//
// Nothing is scheduled at server start. An administrator (control command 168) asks
// for a vault's synchronisation:
//   - with a sync number above 0: one run at once, with that number (or, for
//     controlargs::kSyncNumberFromDatabase, a new one from the vault database), as a work of the
//     registry of works named "Directory synchronisation of vault V (run N)" that stays
//     listed after its end (done when the run took place, failed with the reason when
//     it failed), so `cvctl sync --follow` can watch it. The answer is the work's id;
//   - with 0 or less: the vault's scheduled synchronisation, when its directory settings
//     switch it on (entry 0, bit 0x400): a new sync number from the vault database at
//     each (re)load and a run at each time that SyncSchedule.h computes from entries 5
//     and 6. Its work is internal (not listed). The answer is its id.
// A vault without directory settings (no entry 0, or no database) starts nothing and
// answers 0, with a warning in the event log.
//
// The server takes control connections before its start-up has started the service
// (gvStartADSync, ScheduledServices.h, after every vault is opened). A request that
// comes in that window, once the server has announced the start (gvExpectADSyncStart),
// waits for it, at most kDirectorySyncStartWaitMs, and is then served as any other: an
// administrator's `cvctl sync` right after a start just works. Past the bound it is
// answered E_ZLC_SERVER_STARTING; a request while the server stops (no start expected)
// answers 0. Each of these leaves a line in the event log.
//
// The run state of a vault (in its database) is held by one server's run at a time:
//   - a run that finds it held by another server waits and tries again every 2 s (an
//     on-demand run) or at its next time (a scheduled one), unless the holder cannot be
//     reached: a holder whose control port refuses three connections in a row is taken
//     to be gone, and its state is taken over with a warning in the event log;
//   - at server start every vault's state that this server still holds (it stopped
//     without releasing it) is released, with a line in the event log;
//   - at server stop, and when a vault is removed, a running run is asked to stop and is
//     waited for at most 60 s; then the state is released whether it ended or not;
//   - another server's announcement that it runs a vault (control command 170) starts a
//     wait here that polls the vault database every 2 s until that run ends, and
//     releases the run's state when its server cannot be reached (as above). One wait
//     per announcing server and run; at most kMaxDirectorySyncWaits at once (a further
//     announcement is logged and ignored); every wait ends at server stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/Types.h"
#include "querrow/SpMgr.h"

// What one vault's run is given.
struct DirectorySyncRunRequest {
  std::map<int32_t, std::string> settings;  // the vault's directory settings
  SpMgrPtr session;                         // the vault's database session
  std::string vault;
  int32_t requesterId = 0;
  int32_t serverId = 0;  // this server's id in the vault database
  int32_t syncNumber = 0;
  bool onDemand = false;
  const std::atomic<bool>* cancel = nullptr;  // set when the run should stop at its next item
  // A line for the administrator who watches the run (the work's log); may be empty.
  std::function<void(const std::string& line)> progress;
};

// One vault's run: true when it took place, false when the vault's run state could not
// be taken (another run holds it). A plat::ComError or another exception is a failed run.
using DirectorySyncRun = std::function<bool(const DirectorySyncRunRequest& request)>;

inline constexpr int kMaxDirectorySyncWaits = 32;
// How long a request of 168 waits for the server's start-up to start the service.
inline constexpr int kDirectorySyncStartWaitMs = 60000;

// Control command 168: S_OK with the work's id in `id` (0 when nothing was started), or
// E_ZLC_SERVER_STARTING (id 0) when the start-up has not started the service within the
// bound.
HRESULT ghRunDirectorySyncNow(int32_t requesterId, int32_t syncNumber, const std::string& vault, int32_t& id);
// The same, the work's id alone: 0 when nothing was started, for whatever reason.
int32_t giRunDirectorySyncNow(int32_t requesterId, int32_t syncNumber, const std::string& vault);
// Control command 170: server `serverId` of the vault runs its synchronisation
// `syncNumber`; waits for it on a thread of its own when this server serves the vault's
// synchronisation (a scheduler of 168 for it exists), else does nothing.
void gvWaitForDirectorySyncOf(int32_t serverId, int32_t syncNumber, const std::string& vault);

// Replaces the bound of the wait for the start-up (0 or less restores
// kDirectorySyncStartWaitMs). For tests.
void gvSetDirectorySyncStartWaitForTests(int milliseconds);
// Replaces the run (null restores the real one). For tests.
void gvSetDirectorySyncRunForTests(DirectorySyncRun run);
// The number of waits of 170 running now. For tests.
int giDirectorySyncWaitsForTests();
