// Cold-stored versions of documents.
#include "ColdStorageProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::runProcedure;

namespace querrow::archive {

// Reads the record of one version on one server and leaves info untouched when there is none. The
// LEFT JOIN keeps a record whose server is no longer in cv_servers; its server name is then empty.
HRESULT ColdStorageProcedures::mhGetCSInfo(int32_t serverId, int32_t itemId, int32_t version, CSInfo& info) {
  return runProcedure(mgr_, "mhGetCSInfo", [&](soci::session& s) -> HRESULT {
    int id = itemId, v = version, server = serverId;
    soci::rowset<soci::row> rows = (s.prepare << "SELECT COALESCE(sv.name, ''), c.media_name, c.restore_path, "
                                                 "c.completed, c.folder, c.file_size, c.sha256,"
                                                 " c.restored FROM cv_cold_storage c"
                                                 " LEFT JOIN cv_servers sv ON sv.server_id = c.server_id"
                                                 " WHERE c.item_id = :i AND c.version = :v AND c.server_id = :s",
                                    soci::use(id), soci::use(v), soci::use(server));
    // Returns from within the loop on the first row, so reaching the line after it means that no
    // row was found.
    for (const soci::row& r : rows) {
      info.moServerName = querrow::detail::rowText(r, 0);
      info.moMediaName = querrow::detail::rowText(r, 1);
      info.moRestorePath = querrow::detail::rowText(r, 2);
      info.mdCompleted = querrow::detail::rowDouble(r, 3);
      info.moFolder = querrow::detail::rowText(r, 4);
      info.mllFileSize = querrow::detail::rowInt(r, 5);
      info.moSha256 = querrow::detail::rowText(r, 6);
      info.mbRestored = querrow::detail::rowInt(r, 7) != 0;
      return S_OK;
    }
    return E_ZLC_CS_FILE_NOT_FOUND;
  });
}

HRESULT ColdStorageProcedures::mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId, std::string& folder) {
  return runProcedure(mgr_, "mhGetCSPath", [&](soci::session& s) -> HRESULT {
    int id = itemId, v = version, server = serverId;
    // Read into a local so that the caller's folder changes only when a record exists.
    std::string found;
    s << "SELECT folder FROM cv_cold_storage WHERE item_id = :i AND version = :v AND server_id = :s", soci::into(found),
        soci::use(id), soci::use(v), soci::use(server);
    if (!s.got_data()) return E_ZLC_CS_FILE_NOT_FOUND;
    folder = found;
    return S_OK;
  });
}

// Marks the record as restored whatever its state was: a second call succeeds again and replaces
// the stored request value. SpColdStore::mhMarkRestoredUnlessListed is the conditional
// counterpart, which refuses a record that is already restored or belongs to a running operation.
HRESULT ColdStorageProcedures::mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId) {
  return runProcedure(mgr_, "mhCSRestore", [&](soci::session& s) -> HRESULT {
    int request = requestValue, id = itemId, v = version, server = serverId;
    soci::statement st = (s.prepare << "UPDATE cv_cold_storage SET restored = 1, restore_request = :r"
                                       " WHERE item_id = :i AND version = :v AND server_id = :s",
                          soci::use(request), soci::use(id), soci::use(v), soci::use(server));
    st.execute(true);
    // The UPDATE counts the rows it matches, even if their values stay the same, so anything but 1
    // means that there is no such record.
    return st.get_affected_rows() == 1 ? S_OK : E_ZLC_CS_FILE_NOT_FOUND;
  });
}

}  // namespace querrow::archive
