// Destroyed documents and versions: what each server's cleaner removes; documents
// changed since a time: whose backup copies the clean-up of version backups removes.
#include <set>
#include <vector>

#include "CleanProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::rowInt;
using querrow::detail::runProcedure;

namespace querrow::archive {

// Answers with one range query and filters its rows here: for documents 5 and 9 it reads the marks
// from 5 to 9 and skips those of 7. Both lists are emptied before the procedure runs, so results
// of an earlier call do not survive a failure.
HRESULT CleanProcedures::mhGetDocsToClean(const Lst<int32_t>& documentIds, Lst<StoredVersion>& versions,
                                          Lst<int32_t>& documents) {
  versions.RemoveAll();
  documents.RemoveAll();
  return runProcedure(mgr_, "mhGetDocsToClean", [&](soci::session& s) -> HRESULT {
    std::set<int32_t> wanted;
    for (LstPosition p = documentIds.GetHeadPosition(); p;) wanted.insert(documentIds.GetNext(p));
    // The database is asked even for no documents, so that a dead connection shows.
    int lo = wanted.empty() ? 1 : *wanted.begin(), hi = wanted.empty() ? 0 : *wanted.rbegin();
    // With no documents wanted the range is 1 to 0, which matches no row.
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT item_id, version FROM cv_destroyed WHERE item_id >= :lo AND item_id <= :hi"
                      " ORDER BY item_id, version",
         soci::use(lo), soci::use(hi));
    // A mark with version 0 stands for the whole document. Single versions wait in marked until
    // all rows are read, because only then is it known which documents go as a whole.
    std::set<int32_t> whole;
    std::vector<StoredVersion> marked;
    for (const soci::row& r : rows) {
      StoredVersion v{static_cast<int32_t>(rowInt(r, 0)), static_cast<int32_t>(rowInt(r, 1))};
      if (!wanted.count(v.miDocumentId)) continue;
      if (v.miVersion == 0)
        whole.insert(v.miDocumentId);
      else if (v.miVersion > 0)
        marked.push_back(v);
    }
    // A document that goes as a whole takes its versions with it.
    for (const StoredVersion& v : marked)
      if (!whole.count(v.miDocumentId)) versions.AddTail(v);
    for (int32_t id : whole) documents.AddTail(id);
    return S_OK;
  });
}

// Takes away the server's holdings first and the shared records only once no server has a holding
// left. If servers 1 and 2 hold version 4, the report of server 1 leaves one holding and the mark
// in cv_destroyed, so mhGetDocsToClean still names the version; the report of server 2 removes the
// rest.
HRESULT CleanProcedures::mhSetCleaned(int32_t serverId, int32_t documentId, int32_t version) {
  return runProcedure(mgr_, "mhSetCleaned", [&](soci::session& s) -> HRESULT {
    int id = documentId, v = version, server = serverId;
    long long left = 0;
    if (v > 0) {
      s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = 1 AND version = :v AND server_id = :s",
          soci::use(id), soci::use(v), soci::use(server);
      // Counts backup holdings too, since the query does not filter on backup.
      s << "SELECT COUNT(*) FROM cv_holdings WHERE item_id = :i AND item_type = 1 AND version = :v", soci::into(left),
          soci::use(id), soci::use(v);
      if (left) return S_OK;
      s << "DELETE FROM cv_version_stamps WHERE item_id = :i AND item_type = 1 AND version = :v", soci::use(id),
          soci::use(v);
      s << "DELETE FROM cv_versions WHERE item_id = :i AND item_type = 1 AND version = :v", soci::use(id), soci::use(v);
      s << "DELETE FROM cv_destroyed WHERE item_id = :i AND version = :v", soci::use(id), soci::use(v);
      return S_OK;
    }
    // Only version 0, the whole document, gets past this point.
    if (v < 0) return E_INVALIDARG;
    s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = 1 AND server_id = :s", soci::use(id),
        soci::use(server);
    s << "SELECT COUNT(*) FROM cv_holdings WHERE item_id = :i AND item_type = 1", soci::into(left), soci::use(id);
    if (left) return S_OK;
    s << "DELETE FROM cv_version_stamps WHERE item_id = :i AND item_type = 1", soci::use(id);
    s << "DELETE FROM cv_versions WHERE item_id = :i AND item_type = 1", soci::use(id);
    s << "DELETE FROM cv_items WHERE item_id = :i AND item_type = 1", soci::use(id);
    // Drops the marks of single versions along with the document's own, as none of them has
    // anything left to clean.
    s << "DELETE FROM cv_destroyed WHERE item_id = :i", soci::use(id);
    return S_OK;
  });
}

// The time is inclusive. A document that is checked out is left out, and so is one without a row
// in cv_items, because the join finds nothing for it; several events of one document give one
// entry.
HRESULT CleanProcedures::mhGetDocsChangedSince(DATE since, Lst<int32_t>& documents) {
  documents.RemoveAll();
  return runProcedure(mgr_, "mhGetDocsChangedSince", [&](soci::session& s) -> HRESULT {
    double from = since;
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT DISTINCT h.item_id FROM cv_history h"
                      " JOIN cv_items i ON i.item_id = h.item_id AND i.item_type = 1"
                      " WHERE h.event_time >= :since AND i.checked_out = 0 ORDER BY h.item_id",
         soci::use(from));
    for (const soci::row& r : rows) documents.AddTail(static_cast<int32_t>(rowInt(r, 0)));
    return S_OK;
  });
}

}  // namespace querrow::archive
