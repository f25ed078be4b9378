// The cold-storage schemas and operations (SpColdStore).
#include "Procedure.h"
#include "RowValues.h"
#include "querrow/SpColdStore.h"

using querrow::detail::runProcedure;

namespace {

// The item type bound wherever this code reads or deletes rows of cv_holdings; items of other
// types are not moved to cold storage.
constexpr int kDocumentType = 1;

}  // namespace

// Replaces the caller's list with the server's schemas in the order of their ids; a server without
// schemas gets an empty list and S_OK.
HRESULT SpColdStore::mhGetSchemas(int32_t serverId, std::vector<Schema>& schemas) {
  return runProcedure(mgr_, "mhGetSchemas", [&](soci::session& s) -> HRESULT {
    int server = serverId;
    soci::rowset<soci::row> rows = (s.prepare << "SELECT schema_id, schedule FROM cv_cold_storage_schemas"
                                                 " WHERE server_id = :s ORDER BY schema_id",
                                    soci::use(server));
    // Filled apart from the caller's vector and moved over at the end, so an exception while
    // reading leaves the caller's list as it was.
    std::vector<Schema> found;
    for (const soci::row& r : rows)
      found.push_back({static_cast<int32_t>(querrow::detail::rowInt(r, 0)), querrow::detail::rowText(r, 1)});
    schemas = std::move(found);
    return S_OK;
  });
}

// Several schemas of a server may name the same tag. Each gives an entry of its own, in schema
// order, and equal entries are not merged.
HRESULT SpColdStore::mhGetMediaOfTag(int32_t serverId, const std::string& mediaTag,
                                     std::vector<ColdStorage::MediaDescription>& media) {
  return runProcedure(mgr_, "mhGetMediaOfTag", [&](soci::session& s) -> HRESULT {
    int server = serverId;
    std::string tag = mediaTag;
    soci::rowset<soci::row> rows = (s.prepare << "SELECT media_tag, media_path, store_action"
                                                 " FROM cv_cold_storage_schemas"
                                                 " WHERE server_id = :s AND media_tag = :t ORDER BY schema_id",
                                    soci::use(server), soci::use(tag));
    std::vector<ColdStorage::MediaDescription> found;
    for (const soci::row& r : rows)
      found.push_back({querrow::detail::rowText(r, 0), querrow::detail::rowText(r, 1),
                       static_cast<int32_t>(querrow::detail::rowInt(r, 2))});
    media = std::move(found);
    return S_OK;
  });
}

// Looks for the schema under any server, whereas mhBeginOperation also demands that it belongs to
// the calling server.
HRESULT SpColdStore::mbSchemaExists(int32_t schemaId, bool& exists) {
  return runProcedure(mgr_, "mbSchemaExists", [&](soci::session& s) -> HRESULT {
    int id = schemaId, count = 0;
    s << "SELECT COUNT(*) FROM cv_cold_storage_schemas WHERE schema_id = :id", soci::into(count), soci::use(id);
    exists = count > 0;
    return S_OK;
  });
}

// Chooses the versions that a schema sends to cold storage and writes them to
// cv_cold_storage_items as the server's running operation. That list stays until mhEndOperation or
// mhDropOperation clears it, and meanwhile mhGetMediaRecords and mhMarkRestoredUnlessListed pass
// over the listed versions.
HRESULT SpColdStore::mhBeginOperation(int32_t serverId, int32_t schemaId, ColdStorage::MediaDescription& description,
                                      std::vector<ColdStorage::Item>& items, DATE now) {
  return runProcedure(mgr_, "mhBeginOperation", [&](soci::session& s) -> HRESULT {
    int server = serverId, schema = schemaId, action = 0, keep = 0, most = 0, age = 0, type = kDocumentType;
    std::string tag, path;
    s << "SELECT store_action, media_tag, media_path, keep_latest, max_items, min_age_days"
         " FROM cv_cold_storage_schemas WHERE schema_id = :id AND server_id = :s",
        soci::into(action), soci::into(tag), soci::into(path), soci::into(keep), soci::into(most), soci::into(age),
        soci::use(schema), soci::use(server);
    // Covers a schema of another server too. The check precedes the DELETE, so a wrong id does not
    // cost the server the list of its current operation.
    if (!s.got_data()) return E_INVALIDARG;
    // A server has one list at a time, whatever the schema; whatever an earlier operation left
    // there goes now.
    s << "DELETE FROM cv_cold_storage_items WHERE server_id = :s", soci::use(server);
    if (keep < 0) keep = 0;
    // Zero or a negative number in the schema selects this default limit, not an unlimited run.
    if (most <= 0) most = 1000;
    // Switches the age condition in the query on or off, so that one SQL text serves both cases.
    int aged = age > 0 ? 1 : 0;
    // DATE counts in days, so the minimum age is subtracted directly: at 30 days, a file dated
    // exactly now - 30 is still taken.
    double cutoff = now - (age > 0 ? age : 0);
    // With latest version 10 and keep 2, versions up to 8 qualify and 9 and 10 stay; with keep 0
    // the latest goes as well. A version with an unrestored cold-storage record of this server is
    // skipped, while a restored one may be stored again. When the age condition is on, a version
    // without a file date (0) does not qualify. The ordering makes the limit cut off the same end
    // each time, so the next operation can go on with what was left.
    soci::rowset<soci::row> rows =
        (s.prepare
             << "SELECT h.item_id, h.version, v.version_uid FROM cv_holdings h"
                " JOIN cv_versions v ON v.item_id = h.item_id AND v.item_type = h.item_type AND v.version = h.version"
                " JOIN cv_items i ON i.item_id = h.item_id AND i.item_type = h.item_type"
                " WHERE h.server_id = :s AND h.item_type = :t AND h.backup = 0 AND h.version <= i.latest_version - :k"
                " AND NOT EXISTS (SELECT 1 FROM cv_cold_storage c WHERE c.item_id = h.item_id AND c.version = h.version"
                " AND c.server_id = h.server_id AND c.restored = 0)"
                " AND (:aged = 0 OR (v.file_date > 0 AND v.file_date <= :cutoff))"
                " ORDER BY h.item_id, h.version LIMIT :n",
         soci::use(server), soci::use(type), soci::use(keep), soci::use(aged), soci::use(cutoff), soci::use(most));
    // The rowset is read to its end before the first INSERT goes out on the same session.
    std::vector<ColdStorage::Item> found;
    for (const soci::row& r : rows)
      found.push_back({static_cast<int32_t>(querrow::detail::rowInt(r, 0)),
                       static_cast<int32_t>(querrow::detail::rowInt(r, 1)), querrow::detail::rowInt(r, 2)});
    for (const ColdStorage::Item& item : found) {
      int id = item.documentId, version = item.version;
      // The UID is stored with the number, so that mhDropOperation can hand back the exact version
      // that was chosen even if the number has since been given to a new file.
      long long uid = item.versionUid;
      s << "INSERT INTO cv_cold_storage_items (server_id, schema_id, item_id, version, version_uid)"
           " VALUES (:s, :schema, :i, :v, :u)",
          soci::use(server), soci::use(schema), soci::use(id), soci::use(version), soci::use(uid);
    }
    // Both results are set only after every item has been recorded.
    description = {tag, path, action};
    items = std::move(found);
    return S_OK;
  });
}

// Deleting first makes the call repeatable and lets a version that was restored earlier be stored
// again: the new record starts with restored and restore_request at 0 and an empty restore path.
// The item's entry in the operation list is left alone, so the record stays hidden from
// mhGetMediaRecords until the operation ends.
HRESULT SpColdStore::mhRecordMediaCopy(int32_t serverId, const ColdStorage::Item& item, const std::string& mediaTag,
                                       const std::string& folder, DATE completed, int64_t fileSize,
                                       const std::string& sha256) {
  return runProcedure(mgr_, "mhRecordMediaCopy", [&](soci::session& s) -> HRESULT {
    int server = serverId, id = item.documentId, version = item.version;
    double when = completed;
    long long size = fileSize;
    std::string tag = mediaTag, where = folder, digest = sha256;
    s << "DELETE FROM cv_cold_storage WHERE item_id = :i AND version = :v AND server_id = :s", soci::use(id),
        soci::use(version), soci::use(server);
    s << "INSERT INTO cv_cold_storage (item_id, version, server_id, media_name, folder, restore_path, completed,"
         " restored, restore_request, file_size, sha256) VALUES (:i, :v, :s, :m, :f, '', :c, 0, 0, :n, :d)",
        soci::use(id), soci::use(version), soci::use(server), soci::use(tag), soci::use(where), soci::use(when),
        soci::use(size), soci::use(digest);
    return S_OK;
  });
}

// Closes the server's operation: the records of failed items are withdrawn, then the list is
// cleared, which makes the remaining records visible to mhGetMediaRecords. The first list of items
// is not used, as nothing has to change for them here.
HRESULT SpColdStore::mhEndOperation(int32_t serverId, const std::vector<ColdStorage::Item>&,
                                    const std::vector<ColdStorage::Item>& failed) {
  return runProcedure(mgr_, "mhEndOperation", [&](soci::session& s) -> HRESULT {
    int server = serverId;
    for (const ColdStorage::Item& item : failed) {
      int id = item.documentId, version = item.version;
      // Only a record that is unrestored and whose item is in the running list is withdrawn; a
      // failed item that the list does not name keeps its record.
      s << "DELETE FROM cv_cold_storage WHERE item_id = :i AND version = :v AND server_id = :s AND restored = 0"
           " AND EXISTS (SELECT 1 FROM cv_cold_storage_items o WHERE o.server_id = :s2 AND o.item_id = :i2"
           " AND o.version = :v2)",
          soci::use(id), soci::use(version), soci::use(server), soci::use(server), soci::use(id), soci::use(version);
    }
    // Has to follow the loop, whose EXISTS condition reads this list; cleared earlier, no failed
    // record would be removed.
    s << "DELETE FROM cv_cold_storage_items WHERE server_id = :s", soci::use(server);
    return S_OK;
  });
}

// Forgets that this server holds the versions as ordinary files. Backup holdings, other servers'
// holdings, the rows in cv_versions and the cold-storage records all stay, so the versions remain
// known. A version that is not held is passed over without an error.
HRESULT SpColdStore::mhDeleteFilesFromDB(const std::vector<ColdStorage::Item>& items, int32_t serverId) {
  return runProcedure(mgr_, "mhDeleteFilesFromDB", [&](soci::session& s) -> HRESULT {
    int server = serverId, type = kDocumentType;
    for (const ColdStorage::Item& item : items) {
      int id = item.documentId, version = item.version;
      s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = :t AND version = :v AND server_id = :s"
           " AND backup = 0",
          soci::use(id), soci::use(type), soci::use(version), soci::use(server);
    }
    return S_OK;
  });
}

// Lists what lies on media and is settled: records that are restored or belong to the server's
// running operation are left out, since mhEndOperation may still withdraw the latter.
HRESULT SpColdStore::mhGetMediaRecords(int32_t serverId, std::vector<ColdStorage::MediaRecord>& records) {
  return runProcedure(mgr_, "mhGetMediaRecords", [&](soci::session& s) -> HRESULT {
    int server = serverId;
    soci::rowset<soci::row> rows =
        (s.prepare << "SELECT c.item_id, c.version, c.media_name, c.folder FROM cv_cold_storage c"
                      " WHERE c.server_id = :s AND c.restored = 0"
                      " AND NOT EXISTS (SELECT 1 FROM cv_cold_storage_items o WHERE o.server_id = c.server_id"
                      " AND o.item_id = c.item_id AND o.version = c.version)"
                      " ORDER BY c.item_id, c.version",
         soci::use(server));
    std::vector<ColdStorage::MediaRecord> found;
    for (const soci::row& r : rows)
      found.push_back({static_cast<int32_t>(querrow::detail::rowInt(r, 0)),
                       static_cast<int32_t>(querrow::detail::rowInt(r, 1)), querrow::detail::rowText(r, 2),
                       querrow::detail::rowText(r, 3)});
    records = std::move(found);
    return S_OK;
  });
}

// Tests and marks in one UPDATE, so no other change can slip in between the two. marked is false
// when there is no record, when it is already restored, or when the running operation lists the
// version; the call returns S_OK in all these cases.
HRESULT SpColdStore::mhMarkRestoredUnlessListed(int32_t serverId, const ColdStorage::Item& item, int32_t requestValue,
                                                bool& marked) {
  return runProcedure(mgr_, "mhMarkRestoredUnlessListed", [&](soci::session& s) -> HRESULT {
    int server = serverId, id = item.documentId, v = item.version, request = requestValue;
    soci::statement st = (s.prepare << "UPDATE cv_cold_storage SET restored = 1, restore_request = :r"
                                       " WHERE item_id = :i AND version = :v AND server_id = :s AND restored = 0"
                                       " AND NOT EXISTS (SELECT 1 FROM cv_cold_storage_items o"
                                       " WHERE o.server_id = :s2 AND o.item_id = :i2 AND o.version = :v2)",
                          soci::use(request), soci::use(id), soci::use(v), soci::use(server), soci::use(server),
                          soci::use(id), soci::use(v));
    st.execute(true);
    marked = st.get_affected_rows() == 1;
    return S_OK;
  });
}

// Takes back a mark set by mhMarkRestoredUnlessListed or mhCSRestore and clears the request value
// with it. A record that is not marked is left alone, and S_OK does not tell the two cases apart.
HRESULT SpColdStore::mhUnmarkRestored(int32_t serverId, const ColdStorage::Item& item) {
  return runProcedure(mgr_, "mhUnmarkRestored", [&](soci::session& s) -> HRESULT {
    int server = serverId, id = item.documentId, v = item.version;
    s << "UPDATE cv_cold_storage SET restored = 0, restore_request = 0"
         " WHERE item_id = :i AND version = :v AND server_id = :s AND restored = 1",
        soci::use(id), soci::use(v), soci::use(server);
    return S_OK;
  });
}

// Ends the operation without judging its items: it hands the list to the caller and clears it, but
// leaves the records in cv_cold_storage, where mhEndOperation would withdraw the failed ones. The
// LEFT JOIN keeps items whose schema has been deleted; they come with an empty tag and path and
// the action -1.
HRESULT SpColdStore::mhDropOperation(int32_t serverId, std::vector<ColdStorage::OperationItem>& items) {
  return runProcedure(mgr_, "mhDropOperation", [&](soci::session& s) -> HRESULT {
    int server = serverId;
    soci::rowset<soci::row> rows =
        (s.prepare
             << "SELECT o.item_id, o.version, o.version_uid, COALESCE(m.media_tag, ''), COALESCE(m.media_path, ''),"
                " COALESCE(m.store_action, -1) FROM cv_cold_storage_items o"
                " LEFT JOIN cv_cold_storage_schemas m ON m.schema_id = o.schema_id AND m.server_id = o.server_id"
                " WHERE o.server_id = :s ORDER BY o.item_id, o.version",
         soci::use(server));
    std::vector<ColdStorage::OperationItem> found;
    for (const soci::row& r : rows)
      found.push_back({{static_cast<int32_t>(querrow::detail::rowInt(r, 0)),
                        static_cast<int32_t>(querrow::detail::rowInt(r, 1)), querrow::detail::rowInt(r, 2)},
                       {querrow::detail::rowText(r, 3), querrow::detail::rowText(r, 4),
                        static_cast<int32_t>(querrow::detail::rowInt(r, 5))}});
    // Runs after the rows are copied, because the list is the only place that names the
    // operation's items.
    s << "DELETE FROM cv_cold_storage_items WHERE server_id = :s", soci::use(server);
    items = std::move(found);
    return S_OK;
  });
}
