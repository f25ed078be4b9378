// Document file names and version identifiers: what the vault upgrade writes into the
// index of each archive folder.
#include "NameProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::ensureItem;
using querrow::detail::rowInt;
using querrow::detail::rowText;
using querrow::detail::runProcedure;

namespace querrow::archive {

// Stores document names and reads back names and version uids, each call in its own transaction.
// Documents are the items of type 1, and the name sits in the item's row. The two readers empty
// the caller's map before querying, so nothing from an earlier call survives, even when the query
// fails.
HRESULT NameProcedures::mhSetFilename(int32_t documentId, const std::string& fileName) {
  return runProcedure(mgr_, "mhSetFilename", [&](soci::session& s) -> HRESULT {
    int id = documentId;
    std::string name = fileName;
    // Must come before the update, which would change no row and still succeed for an unknown
    // item. Both run in one transaction, so a failed update does not leave a new row behind.
    ensureItem(s, id, 1);
    s << "UPDATE cv_items SET file_name = :n WHERE item_id = :i AND item_type = 1", soci::use(name), soci::use(id);
    return S_OK;
  });
}

HRESULT NameProcedures::mhGetFilenames(std::map<int32_t, SpStr>& names) {
  names.clear();
  return runProcedure(mgr_, "mhGetFilenames", [&](soci::session& s) -> HRESULT {
    soci::rowset<soci::row> rows =
        (s.prepare
         << "SELECT item_id, file_name FROM cv_items WHERE item_type = 1 AND file_name <> '' ORDER BY item_id");
    for (const soci::row& r : rows) names[static_cast<int32_t>(rowInt(r, 0))] = SpStr(rowText(r, 1));
    return S_OK;
  });
}

HRESULT NameProcedures::mhGetVersionUIDs(int32_t serverId, std::map<int32_t, std::map<int32_t, int64_t>>& uids) {
  uids.clear();
  return runProcedure(mgr_, "mhGetVersionUIDs", [&](soci::session& s) -> HRESULT {
    // Bound twice: 0 makes the first test true and admits versions whoever holds them, while 3
    // needs a holding of that same version by server 3.
    int server = serverId;
    // Every version, or those the server holds (its backup-file rows are not versions).
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT v.item_id, v.version, v.version_uid FROM cv_versions v"
                      " WHERE v.item_type = 1 AND v.version > 0 AND v.version_uid <> 0 AND (:s1 = 0 OR EXISTS ("
                      "  SELECT 1 FROM cv_holdings h WHERE h.item_id = v.item_id AND h.item_type = 1"
                      "  AND h.version = v.version AND h.server_id = :s2 AND h.backup = 0))"
                      " ORDER BY v.item_id, v.version",
         soci::use(server), soci::use(server));
    // A document gets an entry only once a row for it arrives, so a missing key means no version
    // matched.
    for (const soci::row& r : rows)
      uids[static_cast<int32_t>(rowInt(r, 0))][static_cast<int32_t>(rowInt(r, 1))] = rowInt(r, 2);
    return S_OK;
  });
}

}  // namespace querrow::archive
