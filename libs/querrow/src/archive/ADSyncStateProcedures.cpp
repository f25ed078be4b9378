// The run state of a vault's directory synchronisation (one row of cv_adsync_state).
// Taking it is one conditional UPDATE: PostgreSQL locks the row, so a second taker
// waits for the first to commit and then finds the row held; SQLite's write lock (the
// procedure's BEGIN IMMEDIATE) orders the takers the same way.
#include "ADSyncStateProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::runProcedure;

namespace querrow::archive {

// Grants the state when it is free or when the same server already holds it under the same sync
// number, so a repeated call for one run is granted again. With the row at holder 3, sync 12, a
// call for (3, 12) is granted while (3, 13) and (4, 12) are not. A refusal still returns S_OK; the
// answer is in granted.
HRESULT ADSyncStateProcedures::mhSetADSyncState(int32_t serverId, int32_t syncNumber, bool onDemand, bool& granted) {
  // Holder 0 means that nobody holds the state, so server 0 could never mark it as taken.
  if (serverId <= 0) return E_INVALIDARG;
  return runProcedure(mgr_, "mhSetADSyncState", [&](soci::session& s) -> HRESULT {
    int server = serverId, sync = syncNumber, demand = onDemand ? 1 : 0, server2 = serverId, sync2 = syncNumber;
    soci::statement st = (s.prepare << "UPDATE cv_adsync_state SET holder = :s, sync_number = :n, on_demand = :d"
                                       " WHERE state_id = 1 AND (holder = 0 OR (holder = :s2 AND sync_number = :n2))",
                          soci::use(server), soci::use(sync), soci::use(demand), soci::use(server2), soci::use(sync2));
    st.execute(true);
    granted = st.get_affected_rows() == 1;
    return S_OK;
  });
}

// Frees the state only for its holder; S_FALSE tells that the row did not match and was left
// alone. The last argument is ignored.
HRESULT ADSyncStateProcedures::mhResetADSyncState(int32_t serverId, bool completed, int32_t syncNumber, bool) {
  return runProcedure(mgr_, "mhResetADSyncState", [&](soci::session& s) -> HRESULT {
    // A sync number of -1 frees the state whatever run the server holds it for.
    int server = serverId, any = syncNumber == -1 ? 1 : 0, sync = syncNumber, done = completed ? 1 : 0;
    // The right-hand sides of SET read the row as it was before the UPDATE, so completed_server
    // receives the old holder although holder becomes 0 in the same statement.
    soci::statement st = (s.prepare << "UPDATE cv_adsync_state SET holder = 0,"
                                       " completed_server = CASE WHEN :c1 = 1 THEN holder ELSE completed_server END,"
                                       " completed_sync = CASE WHEN :c2 = 1 THEN sync_number ELSE completed_sync END"
                                       " WHERE state_id = 1 AND holder = :s AND (:a = 1 OR sync_number = :n)",
                          soci::use(done), soci::use(done), soci::use(server), soci::use(any), soci::use(sync));
    st.execute(true);
    return st.get_affected_rows() == 1 ? S_OK : S_FALSE;
  });
}

HRESULT ADSyncStateProcedures::mhGetADSyncInProgress2(int32_t serverId, int32_t syncNumber, bool& inProgress,
                                                      SpCorvaneInfo& holder) {
  return runProcedure(mgr_, "mhGetADSyncInProgress2", [&](soci::session& s) -> HRESULT {
    int held = 0, sync = 0;
    s << "SELECT holder, sync_number FROM cv_adsync_state WHERE state_id = 1", soci::into(held), soci::into(sync);
    // True only for this very run; holder is filled in below even when another server or run has
    // the state.
    inProgress = held != 0 && held == serverId && sync == syncNumber;
    holder = {};
    if (held != 0) {
      soci::rowset<soci::row> rows =
          (s.prepare << "SELECT server_id, name, port, address FROM cv_servers WHERE server_id = :i", soci::use(held));
      // Set before the rows are read, so the id is reported even when cv_servers does not list the
      // server.
      holder.miServerId = held;
      for (const soci::row& r : rows) {
        holder.moName = querrow::detail::rowText(r, 1);
        holder.miPort = static_cast<int32_t>(querrow::detail::rowInt(r, 2));
        holder.moAddress = querrow::detail::rowText(r, 3);
      }
    }
    return S_OK;
  });
}

HRESULT ADSyncStateProcedures::mhGetNewADSyncID(int32_t& syncNumber, bool) {
  return runProcedure(mgr_, "mhGetNewADSyncID", [&](soci::session& s) -> HRESULT {
    // Drawing a number holds nothing: the state is taken by mhSetADSyncState alone.
    syncNumber = static_cast<int32_t>(querrow::detail::nextCounter(s, "adsync_id"));
    return S_OK;
  });
}

}  // namespace querrow::archive
