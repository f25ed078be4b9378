// The servers of a vault: ids, neighbours, links and replication schedules.
#include <stdexcept>

#include "Procedure.h"
#include "RowValues.h"
#include "ServerProcedures.h"
#include "platform/Text.h"

using querrow::detail::rowInt;
using querrow::detail::rowText;
using querrow::detail::runProcedure;
using querrow::detail::runReadProcedure;

namespace querrow::detail {

// Hands out the next number of a named counter by raising the row first and reading it second. The
// UPDATE holds the row until the caller's transaction ends, so the SELECT sees this caller's own
// number; reading first would let two servers take the same one. Migration0001 seeds server_id
// with 0, so the first server gets 1.
long long nextCounter(soci::session& s, const std::string& counter) {
  s << "UPDATE cv_counters SET value = value + 1 WHERE name = :n", soci::use(counter);
  long long value = 0;
  s << "SELECT value FROM cv_counters WHERE name = :n", soci::into(value), soci::use(counter);
  // An UPDATE that matches no row is no error in SQL, so a missing counter shows only here.
  if (!s.got_data()) throw std::runtime_error("The id counter " + counter + " is missing.");
  return value;
}

}  // namespace querrow::detail

namespace querrow::archive {

HRESULT ServerProcedures::mhGetCorvaneID(const std::string& serverName, int32_t& serverId) {
  if (serverName.empty()) return E_INVALIDARG;
  return runProcedure(mgr_, "mhGetCorvaneID", [&](soci::session& s) {
    // Lookup goes by the folded key, while the name column keeps the spelling of whoever
    // registered first.
    std::string key = plat::foldCase(serverName);
    int id = 0;
    s << "SELECT server_id FROM cv_servers WHERE name_key = :k", soci::into(id), soci::use(key);
    if (!s.got_data()) {
      int fresh = static_cast<int>(querrow::detail::nextCounter(s, "server_id"));
      // A server of a shared vault that registered the name meanwhile wins; its id is read.
      s << "INSERT INTO cv_servers (server_id, name, name_key) VALUES (:i, :n, :k) ON CONFLICT DO NOTHING",
          soci::use(fresh), soci::use(serverName), soci::use(key);
      // The id is read back because fresh may not have been stored. If another server registers
      // the name as 5 after the first lookup, this call draws 6, its INSERT does nothing, and 5 is
      // returned; 6 stays unused.
      s << "SELECT server_id FROM cv_servers WHERE name_key = :k", soci::into(id), soci::use(key);
      if (!s.got_data()) throw std::runtime_error("The server could not be registered.");
    }
    serverId = id;
    return S_OK;
  });
}

// A link in either direction makes a neighbour, and EXISTS yields each server once: with links 1
// to 2, 2 to 1 and 3 to 1, server 1 gets 2 and 3.
HRESULT ServerProcedures::mhGetNeighbours(int32_t serverId, Lst<SpCorvaneInfo>& servers) {
  return runReadProcedure(mgr_, "mhGetNeighbours", [&](soci::session& s) {
    int a = serverId, b = serverId, c = serverId;
    querrow::detail::forEachRow(
        s,
        "SELECT s.server_id, s.name, s.port, s.address FROM cv_servers s WHERE s.server_id <> :a AND ("
        " EXISTS (SELECT 1 FROM cv_server_links l WHERE l.from_server = :b AND l.to_server = s.server_id) OR"
        " EXISTS (SELECT 1 FROM cv_server_links l WHERE l.to_server = :c AND l.from_server = s.server_id))"
        " ORDER BY s.server_id",
        [&](const soci::row& r) {
          servers.AddTail(
              {static_cast<int32_t>(rowInt(r, 0)), rowText(r, 1), static_cast<int32_t>(rowInt(r, 2)), rowText(r, 3)});
        },
        soci::use(a), soci::use(b), soci::use(c));
    return S_OK;
  });
}

HRESULT ServerProcedures::mhGetLinks(Lst<SpServerLink>& links) {
  return runProcedure(mgr_, "mhGetLinks", [&](soci::session& s) {
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT from_server, to_server, cost, note FROM cv_server_links ORDER BY from_server, to_server");
    for (const soci::row& r : rows)
      links.AddTail({static_cast<int32_t>(rowInt(r, 0)), static_cast<int32_t>(rowInt(r, 1)),
                     static_cast<int32_t>(rowInt(r, 2)), rowText(r, 3)});
    return S_OK;
  });
}

// A scheduleId of 0 selects every schedule of serverId. Any other value must also belong to that
// server, otherwise nothing is added and the result is still S_OK.
HRESULT ServerProcedures::mhGetSchedules(int32_t serverId, int32_t scheduleId, Lst<Schedule>& schedules) {
  return runProcedure(mgr_, "mhGetSchedules", [&](soci::session& s) {
    // The id is bound twice because the query has two placeholders for it.
    int server = serverId, id1 = scheduleId, id2 = scheduleId;
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT schedule_id, source_server, value_a, scope, schedule, duration, value_b, value_c"
                      " FROM cv_schedules WHERE server_id = :s AND (:i1 = 0 OR schedule_id = :i2) ORDER BY schedule_id",
         soci::use(server), soci::use(id1), soci::use(id2));
    for (const soci::row& r : rows) {
      Schedule row;
      // Fields are read by column position, so the indexes must follow the SELECT list.
      row.miScheduleId = static_cast<int32_t>(rowInt(r, 0));
      row.miSourceServerId = static_cast<int32_t>(rowInt(r, 1));
      row.miValueA = static_cast<int32_t>(rowInt(r, 2));
      row.moScope = rowText(r, 3);
      row.moSchedule = rowText(r, 4);
      row.miDuration = static_cast<int32_t>(rowInt(r, 5));
      row.miValueB = static_cast<int32_t>(rowInt(r, 6));
      row.miValueC = static_cast<int32_t>(rowInt(r, 7));
      schedules.AddTail(row);
    }
    return S_OK;
  });
}

}  // namespace querrow::archive
