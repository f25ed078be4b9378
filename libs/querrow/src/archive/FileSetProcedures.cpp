// The file set of a server: the documents it stores and their versions, page by page,
// for the consistency check of its archive folders and the repairs that follow it.
#include <map>
#include <utility>

#include "FileSetProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::rowDouble;
using querrow::detail::rowInt;
using querrow::detail::runProcedure;

namespace {

// Builds one page of a server's documents, each with what four tables know of its versions. A
// first query picks the documents in id order; their lowest and highest ids bound four range
// queries whose rows meet in one ordered map, and a last pass walks map and page side by side to
// attach the versions. A caller continues by passing the last id received as the next start. The
// count shares the page query's condition, so it matches the pages read from 0 while the data
// stays unchanged.
constexpr int32_t kMaxFileSetPage = 10000;

// The documents of the set: held by the server (a version in its folder or in cold
// storage) and not destroyed as a whole. One text for the page and the count.
constexpr const char* kSetCondition =
    " FROM cv_items i WHERE i.item_type = 1 AND i.item_id > :start"
    " AND NOT EXISTS (SELECT 1 FROM cv_destroyed d WHERE d.item_id = i.item_id AND d.version = 0)"
    " AND (EXISTS (SELECT 1 FROM cv_holdings h WHERE h.item_id = i.item_id AND h.item_type = 1"
    " AND h.server_id = :s1 AND h.backup = 0 AND h.version > 0)"
    " OR EXISTS (SELECT 1 FROM cv_cold_storage c WHERE c.item_id = i.item_id AND c.server_id = :s2"
    " AND c.restored = 0))";

}  // namespace

namespace querrow::archive {

HRESULT FileSetProcedures::mhGetFileSet(int32_t serverId, int32_t startId, int32_t pageSize,
                                        std::vector<FileSetDocument>& documents) {
  // Cleared before the range check, so a refused page size also leaves the list empty. The
  // contents count only when the call succeeds.
  documents.clear();
  if (pageSize < 1 || pageSize > kMaxFileSetPage) return E_INVALIDARG;
  return runProcedure(mgr_, "mhGetFileSet", [&](soci::session& s) -> HRESULT {
    // The values are bound by position, in the order the placeholders stand in the text. The
    // condition names the server twice, hence s1 and s2.
    int start = startId, s1 = serverId, s2 = serverId, limit = pageSize;
    {
      // The bound is exclusive: with ids 40, 41, 45 and 50, start 40 and page size 2 give 41 and
      // 45, and the next call starts from 45.
      soci::rowset<soci::row> rows = (s.prepare << std::string("SELECT i.item_id, i.latest_version") + kSetCondition +
                                                       " ORDER BY i.item_id LIMIT :n",
                                      soci::use(start), soci::use(s1), soci::use(s2), soci::use(limit));
      for (const soci::row& r : rows) {
        FileSetDocument d;
        d.miDocumentId = static_cast<int32_t>(rowInt(r, 0));
        d.miKept = static_cast<int32_t>(rowInt(r, 1));
        documents.push_back(std::move(d));
      }
    }
    // An empty page is a success and marks the end of the set; front() and back() below need at
    // least one document.
    if (documents.empty()) return S_OK;
    // The page is sorted, so its ends are the lowest and highest id. The range between them can
    // also cover documents outside the set, which the final pass skips.
    int lo = documents.front().miDocumentId, hi = documents.back().miDocumentId;
    // Every version of the page's documents, from the four tables that speak of them.
    struct Known {
      // A flag left false means that table gave no row. Held and cold concern this server;
      // described and destroyed do not depend on a server.
      bool described = false, held = false, cold = false, destroyed = false;
      int64_t uid = 0;
      double date = 0;
      int64_t size = 0;
    };
    // Ordered by document, then version, as the final pass requires. Indexing creates a missing
    // entry, so a version known to just one table still appears.
    std::map<std::pair<int32_t, int32_t>, Known> versions;
    auto key = [](const soci::row& r) {
      return std::make_pair(static_cast<int32_t>(rowInt(r, 0)), static_cast<int32_t>(rowInt(r, 1)));
    };
    {
      soci::rowset<soci::row> rows =
          (s.prepare << "SELECT item_id, version, version_uid, file_date, file_size FROM cv_versions"
                        " WHERE item_type = 1 AND item_id >= :lo AND item_id <= :hi",
           soci::use(lo), soci::use(hi));
      for (const soci::row& r : rows) {
        Known& k = versions[key(r)];
        k.described = true;
        k.uid = rowInt(r, 2);
        k.date = rowDouble(r, 3);
        k.size = rowInt(r, 4);
      }
    }
    {
      soci::rowset<soci::row> rows = (s.prepare << "SELECT item_id, version FROM cv_holdings WHERE item_type = 1"
                                                   " AND server_id = :s AND backup = 0 AND version > 0"
                                                   " AND item_id >= :lo AND item_id <= :hi",
                                      soci::use(s1), soci::use(lo), soci::use(hi));
      for (const soci::row& r : rows) versions[key(r)].held = true;
    }
    {
      soci::rowset<soci::row> rows = (s.prepare << "SELECT item_id, version FROM cv_cold_storage WHERE server_id = :s"
                                                   " AND restored = 0 AND item_id >= :lo AND item_id <= :hi",
                                      soci::use(s1), soci::use(lo), soci::use(hi));
      for (const soci::row& r : rows) versions[key(r)].cold = true;
    }
    {
      // Version 0 marks a document destroyed as a whole, which the page query has already
      // excluded; here single versions are meant.
      soci::rowset<soci::row> rows = (s.prepare << "SELECT item_id, version FROM cv_destroyed WHERE version > 0"
                                                   " AND item_id >= :lo AND item_id <= :hi",
                                      soci::use(lo), soci::use(hi));
      for (const soci::row& r : rows) versions[key(r)].destroyed = true;
    }
    // Only moves forward, since both the page and the map ascend by document id.
    size_t at = 0;
    for (const auto& [id, k] : versions) {
      while (at < documents.size() && documents[at].miDocumentId < id.first) ++at;
      if (at == documents.size()) break;
      // With 41 and 45 on the page and 43 in the map, the index already stands at 45, so 43 is
      // skipped and 45 can still match.
      if (documents[at].miDocumentId != id.first) continue;  // a document outside the set
      FileSetVersion v;
      v.miDocumentId = id.first;
      v.miVersion = id.second;
      v.mdDate = k.date;
      v.mbColdStored = k.cold;
      v.mllVersionUid = k.uid;
      // A version that is held but destroyed gives false, as does one that is merely described.
      v.mbToBeChecked = (k.held || k.cold) && !k.destroyed;
      // A version found only in the holdings has uid, date and size 0, so its uid is optional.
      v.mbUidOptional = !k.described || k.uid == 0;
      v.mllFileSize = k.size;
      documents[at].versions.push_back(v);
    }
    return S_OK;
  });
}

HRESULT FileSetProcedures::mhCountFileSet(int32_t serverId, int32_t& count) {
  count = 0;
  return runProcedure(mgr_, "mhCountFileSet", [&](soci::session& s) -> HRESULT {
    int start = 0, s1 = serverId, s2 = serverId;
    long long n = 0;
    s << std::string("SELECT COUNT(*)") + kSetCondition, soci::into(n), soci::use(start), soci::use(s1), soci::use(s2);
    count = static_cast<int32_t>(n);
    return S_OK;
  });
}

}  // namespace querrow::archive
