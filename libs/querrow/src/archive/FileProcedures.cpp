// Items, their versions and which server holds which.
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "FileProcedures.h"
#include "Procedure.h"
#include "RowValues.h"

using querrow::detail::addHolding;
using querrow::detail::ensureItem;
using querrow::detail::forEachRow;
using querrow::detail::keptStatement;
using querrow::detail::onPostgres;
using querrow::detail::rowDouble;
using querrow::detail::rowInt;
using querrow::detail::runOneStatementProcedure;
using querrow::detail::runProcedure;
using querrow::detail::runReadProcedure;

namespace querrow::detail {

// Makes the item's row with latest version 0 and leaves an existing row, with its latest version,
// as it is. Like the other helpers that take a session, it runs inside the caller's procedure.
void ensureItem(soci::session& s, int itemId, int itemType) {
  s << "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (:i, :t, 0) ON CONFLICT DO NOTHING",
      soci::use(itemId), soci::use(itemType);
}

// Records that a server has a version, as an ordinary file (backup 0) or as a backup copy (1).
// Repeating it is harmless, as a conflicting row is kept. The item's latest version is not
// touched; callers that need it raised call raiseLatest afterwards.
void addHolding(soci::session& s, int itemId, int itemType, int version, int serverId, int backup) {
  ensureItem(s, itemId, itemType);
  s << "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) VALUES (:i, :t, :v, :s, :b)"
       " ON CONFLICT DO NOTHING",
      soci::use(itemId), soci::use(itemType), soci::use(version), soci::use(serverId), soci::use(backup);
}

}  // namespace querrow::detail

namespace {

// Raises the item's latest version to `version` when it is lower.
void raiseLatest(soci::session& s, int itemId, int itemType, int version) {
  // One variable for each placeholder, both with the same value. With latest version 7, a call
  // with 5 matches no row and a call with 9 sets 9. An item without a row is not created, so
  // ensureItem or addHolding has to come first.
  int v1 = version, v2 = version;
  s << "UPDATE cv_items SET latest_version = :v1 WHERE item_id = :i AND item_type = :t AND latest_version < :v2",
      soci::use(v1), soci::use(itemId), soci::use(itemType), soci::use(v2);
}

// An OLE date as a FILETIME value; 0 for a date outside FILETIME's range.
int64_t fileTimeOf(DATE date) {
  SYSTEMTIME st;
  FILETIME ft;
  // Date 0 is a valid OLE date (30 December 1899) that would convert, but the version rows use it
  // for an unknown date, so it is tested on its own.
  if (date == 0 || !VariantTimeToSystemTime(date, &st) || !SystemTimeToFileTime(&st, &ft)) return 0;
  // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The record of fetched versions on PostgreSQL (mhSetVersionsHeld), kept prepared: the
// UIDs are looked up, and only when every one names a version are the holdings added
// and the latest version raised (the item's row made when missing), in one statement.
struct SetVersionsHeldStatement {
  std::string uids;  // an array literal of the UIDs: "{1,2}"
  // The statement is bound once to the addresses of these fields. A call fills them in and
  // executes, so the object has to stay where it was built; id and type appear three times because
  // each placeholder has its own variable.
  int id1 = 0, type1 = 0, id2 = 0, type2 = 0, server = 0, id3 = 0, type3 = 0, known = 0;
  // Declared last, so the fields it is bound to exist before it and outlive it.
  soci::statement st;
  // w holds the distinct UIDs, f those found for this item, and ok compares their counts. UIDs 11,
  // 12, 12 give 2 in w and, if both exist, 2 in f: known. With 11 and 99, where 99 is unknown, it
  // is 1 against 2 and both INSERTs select nothing. An empty array gives 0 = 0 and counts as
  // known; HAVING then stops max() from delivering a row with NULL. PostgreSQL runs the INSERT
  // parts even though the final SELECT does not read them.
  explicit SetVersionsHeldStatement(soci::session& s)
      : st((s.prepare
                << "WITH w AS (SELECT DISTINCT u FROM unnest(CAST(:uids AS BIGINT[])) AS u),"
                   " f AS (SELECT v.version, v.version_uid FROM cv_versions v JOIN w ON v.version_uid = w.u"
                   "  WHERE v.item_id = :i1 AND v.item_type = :t1 AND v.version > 0),"
                   " ok AS (SELECT (SELECT count(DISTINCT version_uid) FROM f) = (SELECT count(*) FROM w) AS known),"
                   " h AS (INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup)"
                   "  SELECT :i2, :t2, f.version, :s, 0 FROM f, ok WHERE ok.known ON CONFLICT DO NOTHING),"
                   " l AS (INSERT INTO cv_items (item_id, item_type, latest_version)"
                   "  SELECT :i3, :t3, max(f.version) FROM f, ok WHERE ok.known HAVING count(*) > 0"
                   "  ON CONFLICT (item_id, item_type) DO UPDATE SET latest_version = EXCLUDED.latest_version"
                   "  WHERE cv_items.latest_version < EXCLUDED.latest_version)"
                   " SELECT CASE WHEN known THEN 1 ELSE 0 END FROM ok",
            soci::into(known), soci::use(uids), soci::use(id1), soci::use(type1), soci::use(id2), soci::use(type2),
            soci::use(server), soci::use(id3), soci::use(type3))) {}
};

// mhGetVersionStatus's statement on PostgreSQL, kept prepared, one for each way the
// version is named (kByNumber, kByUid, the latest); all read the same columns, a row per
// holder (one row with holder 0 when none, none when the version is not found).
struct VersionStatusStatement {
  enum Kind { kByNumber, kByUid, kLatest };
  int id = 0, type = 0, wanted = 0;
  long long uid = 0;
  // Version 0 means not found and holder 0 means no holder, so neither needs a NULL indicator.
  int version = 0, holder = 0;
  long long versionUid = 0, fileSize = 0;
  double fileDate = 0;
  int id2 = 0, type2 = 0, id3 = 0, type3 = 0;  // the joins' copies of id and type
  soci::statement st;
  // Put together step by step because the number of placeholders depends on the kind. The exchange
  // calls have to follow the order of the selected columns and then that of the placeholders in
  // the text.
  VersionStatusStatement(soci::session& s, Kind kind) : st(s) {
    st.exchange(soci::into(version));
    st.exchange(soci::into(versionUid));
    st.exchange(soci::into(fileDate));
    st.exchange(soci::into(fileSize));
    st.exchange(soci::into(holder));
    std::string source;
    if (kind == kByNumber) {
      // Needs no table, so a version asked for by number yields a row even when cv_versions lacks
      // it: the number comes back with UID 0, date 0 and size -1.
      source = "SELECT CAST(:v AS INTEGER) AS version";
      st.exchange(soci::use(wanted));
    } else {
      // Both sources give no row when nothing matches, and the whole query is then empty.
      source = kind == kByUid
                   ? "SELECT version FROM cv_versions WHERE item_id = :i1 AND item_type = :t1 AND version_uid = :u"
                   : "SELECT latest_version AS version FROM cv_items WHERE item_id = :i1 AND item_type = :t1";
      st.exchange(soci::use(id));
      st.exchange(soci::use(type));
      if (kind == kByUid) st.exchange(soci::use(uid));
    }
    // Bound last, as the joins stand behind the source in the text.
    for (int* v : {&id2, &type2, &id3, &type3}) st.exchange(soci::use(*v));
    // soci wants this order for a statement built by hand: alloc, prepare, then define_and_bind
    // once all variables are exchanged.
    st.alloc();
    st.prepare(
        "SELECT k.version, COALESCE(v.version_uid, 0), COALESCE(v.file_date, 0), COALESCE(v.file_size, -1),"
        " COALESCE(h.server_id, 0) FROM (" +
        source +
        ") k"
        " LEFT JOIN cv_versions v ON v.item_id = :i2 AND v.item_type = :t2 AND v.version = k.version"
        " LEFT JOIN cv_holdings h ON h.item_id = :i3 AND h.item_type = :t3 AND h.version = k.version"
        " AND h.backup = 0 ORDER BY h.server_id");
    st.define_and_bind();
  }
};

// The version, its UID, size, date and holders as mhGetVersionStatus gives them, through
// the session's kept statement of the way the version is named (PostgreSQL): one round
// trip, no parse or plan. A version not found leaves `version` 0 and the rest as they
// were. For the holder of the lock.
void readVersionStatus(SpMgr& mgr, soci::session& s, int32_t itemId, int32_t itemType, int32_t wanted, int64_t uid,
                       int32_t& version, int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders,
                       DATE& fileDate) {
  using Kind = VersionStatusStatement::Kind;
  // A positive number wins over a UID, and without either the latest version is read. Each kind is
  // kept under its own name because the SQL texts and their bindings differ.
  VersionStatusStatement& kept =
      wanted > 0 ? keptStatement<VersionStatusStatement>(mgr, s, "versionStatusByNumber", Kind::kByNumber)
      : uid != 0 ? keptStatement<VersionStatusStatement>(mgr, s, "versionStatusByUid", Kind::kByUid)
                 : keptStatement<VersionStatusStatement>(mgr, s, "versionStatusLatest", Kind::kLatest);
  // Sets the fields the statement is bound to; those that the chosen kind does not bind have no
  // effect.
  kept.id = kept.id2 = kept.id3 = itemId;
  kept.type = kept.type2 = kept.type3 = itemType;
  kept.wanted = wanted;
  kept.uid = uid;
  // execute(true) already fetches the first row, so fetch is called only from the second on. The
  // version's own columns repeat in every row; only the holder changes.
  for (bool row = kept.st.execute(true); row; row = kept.st.fetch()) {
    version = kept.version;
    versionValue = kept.versionUid;
    fileDate = kept.fileDate;
    fileSize = kept.fileSize;
    // An item whose latest version is 0 reports no holders, although files recorded by
    // mhAddSysFile have holdings under version 0.
    if (kept.holder != 0 && version != 0) holders.AddTail(kept.holder);
  }
}

}  // namespace

namespace querrow::archive {

// Uses version 0, for a file that has no versions. The item's row is made when missing, and its
// latest version stays as it is.
HRESULT FileProcedures::mhAddSysFile(int32_t serverId, int32_t itemId, int32_t itemType) {
  return runProcedure(mgr_, "mhAddSysFile", [&](soci::session& s) {
    addHolding(s, itemId, itemType, 0, serverId, 0);
    return S_OK;
  });
}

// The same record as mhAddSysFile makes, but as a backup copy: mhGetFileStatusForBackupFile reads
// it, while the status reads for ordinary files filter it out.
HRESULT FileProcedures::mhSetBackupFile(int32_t serverId, int32_t itemId, int32_t itemType) {
  return runProcedure(mgr_, "mhSetBackupFile", [&](soci::session& s) {
    addHolding(s, itemId, itemType, 0, serverId, 1);
    return S_OK;
  });
}

// Takes version numbers, not UIDs, although the list has 64-bit values; mhSetVersionsHeld is the
// call for UIDs. With an empty list the item is still made known, without a holding.
HRESULT FileProcedures::mhSetFile(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versions) {
  return runProcedure(mgr_, "mhSetFile", [&](soci::session& s) {
    if (versions.IsEmpty()) ensureItem(s, itemId, itemType);  // addHolding makes it otherwise
    for (LstPosition pos = versions.GetHeadPosition(); pos;) {
      int64_t value = versions.GetNext(pos);
      // Tested before the value is narrowed to int, which would otherwise turn a large value into
      // another version's number.
      if (value < 0 || value > INT32_MAX) return E_INVALIDARG;
      addHolding(s, itemId, itemType, static_cast<int>(value), serverId, 0);
      // Only ever raises, so the order of the list does not matter: 3, 7, 5 ends at 7.
      raiseLatest(s, itemId, itemType, static_cast<int>(value));
    }
    return S_OK;
  });
}

// Moves the latest version from current to next and records this server as the holder of next.
// S_FALSE means that the latest version is no longer current, and no holding is added then.
HRESULT FileProcedures::mhSetVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t current,
                                             int32_t next) {
  return runProcedure(mgr_, "mhSetVersionIfLatest", [&](soci::session& s) -> HRESULT {
    // A new item needs its row before the UPDATE: with latest version 0 it can match current 0, as
    // when version 1 is the first one.
    ensureItem(s, itemId, itemType);
    int nextVersion = next, currentVersion = current, id = itemId, type = itemType;
    // One conditional UPDATE: of two servers racing for the same version, exactly one
    // sees its condition hold.
    soci::statement st = (s.prepare << "UPDATE cv_items SET latest_version = :n"
                                       " WHERE item_id = :i AND item_type = :t AND latest_version = :c",
                          soci::use(nextVersion), soci::use(id), soci::use(type), soci::use(currentVersion));
    st.execute(true);
    if (st.get_affected_rows() != 1) return S_FALSE;
    addHolding(s, itemId, itemType, next, serverId, 0);
    return S_OK;
  });
}

// Undoes mhSetVersionIfLatest while nobody has gone further. If 5 was published over 4 and the
// latest is now 6, the condition fails, S_FALSE is returned and the holding of 5 stays.
HRESULT FileProcedures::mhRevertVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t published,
                                                int32_t previous) {
  return runProcedure(mgr_, "mhRevertVersionIfLatest", [&](soci::session& s) -> HRESULT {
    int back = previous, now = published, id = itemId, type = itemType, server = serverId;
    soci::statement st = (s.prepare << "UPDATE cv_items SET latest_version = :b"
                                       " WHERE item_id = :i AND item_type = :t AND latest_version = :n",
                          soci::use(back), soci::use(id), soci::use(type), soci::use(now));
    st.execute(true);
    if (st.get_affected_rows() != 1) return S_FALSE;
    // Removes only this server's ordinary holding; other servers' holdings and backup copies of
    // the version are not touched.
    s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = :t AND version = :v AND server_id = :s"
         " AND backup = 0",
        soci::use(id), soci::use(type), soci::use(now), soci::use(server);
    return S_OK;
  });
}

// Records a document version (item type 1) together with its stamps under a newly drawn UID. When
// the version exists and overwrite is false, nothing about it changes: the caller gets S_FALSE and
// the existing UID. A replaced version keeps its number but not its UID, so a server that reports
// having fetched the old UID is turned away by mhSetVersionsHeld.
HRESULT FileProcedures::mhReplaceFileVersion(int32_t serverId, int32_t itemId, int32_t version,
                                             const Lst<SpTimeStamp>& stamps, DATE fileDate, DATE stampDate,
                                             int64_t fileSize, int32_t& newVersionUid, bool overwrite) {
  return runProcedure(mgr_, "mhReplaceFileVersion", [&](soci::session& s) -> HRESULT {
    int id = itemId, type = 1, v = version;
    if (version < 1) return E_INVALIDARG;
    ensureItem(s, id, type);
    long long existingUid = 0;
    s << "SELECT version_uid FROM cv_versions WHERE item_id = :i AND item_type = :t AND version = :v",
        soci::into(existingUid), soci::use(id), soci::use(type), soci::use(v);
    bool exists = s.got_data();
    if (exists && !overwrite) {
      newVersionUid = static_cast<int32_t>(existingUid);
      return S_FALSE;
    }
    // Drawn only after the refusal above, so a refused call uses up no UID.
    long long uid = querrow::detail::nextCounter(s, "version_uid");
    // The UID is returned as a 32-bit value, so a larger one is refused before anything is written
    // under it.
    if (uid > INT32_MAX) throw std::runtime_error("The version UIDs are used up.");
    if (exists) {
      s << "DELETE FROM cv_versions WHERE item_id = :i AND item_type = :t AND version = :v", soci::use(id),
          soci::use(type), soci::use(v);
      // The old stamps have to go, since the new ones are numbered from 0 again and there may be
      // fewer of them.
      s << "DELETE FROM cv_version_stamps WHERE item_id = :i AND item_type = :t AND version = :v", soci::use(id),
          soci::use(type), soci::use(v);
      // Other servers hold the replaced file, not this one: they fetch it anew.
      s << "DELETE FROM cv_holdings WHERE item_id = :i AND item_type = :t AND version = :v AND backup = 0",
          soci::use(id), soci::use(type), soci::use(v);
    }
    double date1 = fileDate, date2 = stampDate;
    long long size = fileSize;
    s << "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_date, stamp_date, file_size)"
         " VALUES (:i, :t, :v, :u, :d1, :d2, :z)",
        soci::use(id), soci::use(type), soci::use(v), soci::use(uid), soci::use(date1), soci::use(date2),
        soci::use(size);
    // Keeps the order of the caller's list in the table.
    int seq = 0;
    for (LstPosition pos = stamps.GetHeadPosition(); pos; ++seq) {
      const SpTimeStamp& stamp = stamps.GetNext(pos);
      // The column is signed, so the 64 bits are stored unchanged: the largest unsigned value
      // becomes -1. Whoever reads it has to convert it back the same way.
      long long value = std::bit_cast<long long>(static_cast<uint64_t>(stamp.mullValue));
      long long number = stamp.muiValue;
      s << "INSERT INTO cv_version_stamps (item_id, item_type, version, seq, stamp_value, stamp_number)"
           " VALUES (:i, :t, :v, :q, :a, :b)",
          soci::use(id), soci::use(type), soci::use(v), soci::use(seq), soci::use(value), soci::use(number);
    }
    // Comes after the holdings were removed, so this server ends up as the sole ordinary holder of
    // a replaced version.
    addHolding(s, id, type, v, serverId, 0);
    // Replacing version 3 of an item whose latest is 7 leaves 7.
    raiseLatest(s, id, type, v);
    newVersionUid = static_cast<int32_t>(uid);
    return S_OK;
  });
}

// version is both question and answer: a positive number is looked up as such, otherwise
// versionUid decides, and with 0 there the latest version is taken. On return 0 means not found,
// still with S_OK. Holders are added to the caller's list, which is not emptied here, and serverId
// is not used.
HRESULT FileProcedures::mhGetFileStatus(int32_t serverId, int32_t itemId, int32_t itemType, int64_t versionUid,
                                        int32_t& version, int64_t& versionValue, Lst<int32_t>& holders,
                                        DATE& fileDate) {
  return runReadProcedure(mgr_, "mhGetFileStatus", [&](soci::session& s) {
    int id = itemId, type = itemType, found = 0;
    if (onPostgres(s)) {
      // The status read's kept statement (one round trip; a peer's request for a
      // version asks it for every item): the same answer, the size left out.
      const int32_t wanted = version;
      int64_t size = -1;
      // Cleared because readVersionStatus writes nothing when no row comes back; the number asked
      // for is kept in wanted before that.
      version = 0;
      versionValue = 0;
      fileDate = 0;
      readVersionStatus(mgr_, s, itemId, itemType, wanted, versionUid, version, versionValue, size, holders, fileDate);
      if (version == 0) {
        versionValue = 0;
        fileDate = 0;
      }
      return S_OK;
    }
    if (version > 0) {
      // Taken as given: a number without a row in cv_versions is returned with versionValue and
      // fileDate 0, along with any holders recorded for it.
      found = version;
    } else if (versionUid != 0) {
      long long uid = versionUid;
      int v = 0;
      s << "SELECT version FROM cv_versions WHERE item_id = :i AND item_type = :t AND version_uid = :u", soci::into(v),
          soci::use(id), soci::use(type), soci::use(uid);
      if (s.got_data()) found = v;
    } else {
      int latest = 0;
      s << "SELECT latest_version FROM cv_items WHERE item_id = :i AND item_type = :t", soci::into(latest),
          soci::use(id), soci::use(type);
      if (s.got_data()) found = latest;
    }
    version = found;
    versionValue = 0;
    fileDate = 0;
    // Stops before the holdings are read, so those kept under version 0 are not reported as
    // holders; the PostgreSQL branch above gives the same answer.
    if (found == 0) return S_OK;
    forEachRow(
        s, "SELECT version_uid, file_date FROM cv_versions WHERE item_id = :i AND item_type = :t AND version = :v",
        [&](const soci::row& r) {
          versionValue = rowInt(r, 0);
          fileDate = rowDouble(r, 1);
        },
        soci::use(id), soci::use(type), soci::use(found));
    forEachRow(
        s,
        "SELECT server_id FROM cv_holdings WHERE item_id = :i"
        " AND item_type = :t AND version = :v AND backup = 0 ORDER BY server_id",
        [&](const soci::row& r) { holders.AddTail(static_cast<int32_t>(rowInt(r, 0))); }, soci::use(id),
        soci::use(type), soci::use(found));
    return S_OK;
  });
}

// Size -1 stands for unknown and remains when the version has no row or the procedure fails before
// reading one.
HRESULT FileProcedures::mhGetVersionSize(int32_t itemId, int32_t itemType, int32_t version, int64_t& fileSize) {
  fileSize = -1;
  return runReadProcedure(mgr_, "mhGetVersionSize", [&](soci::session& s) {
    int id = itemId, type = itemType, v = version;
    forEachRow(
        s, "SELECT file_size FROM cv_versions WHERE item_id = :i AND item_type = :t AND version = :v",
        [&](const soci::row& r) { fileSize = rowInt(r, 0); }, soci::use(id), soci::use(type), soci::use(v));
    return S_OK;
  });
}

// Adds the file size to what mhGetFileStatus tells and needs one query on either database. The
// choice between number, UID and latest version is the same, and the holders are likewise added to
// the caller's list.
HRESULT FileProcedures::mhGetVersionStatus(int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                                           int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders,
                                           DATE& fileDate) {
  return runReadProcedure(mgr_, "mhGetVersionStatus", [&](soci::session& s) {
    int id1 = itemId, id2 = itemId, id3 = itemId, type1 = itemType, type2 = itemType, type3 = itemType,
        wanted = version;
    long long uid = versionUid;
    // The version asked for (k) as mhGetFileStatus finds it, its row and its holders.
    const std::string joins =
        " LEFT JOIN cv_versions v ON v.item_id = :i2 AND v.item_type = :t2 AND v.version = k.version"
        " LEFT JOIN cv_holdings h ON h.item_id = :i3 AND h.item_type = :t3 AND h.version = k.version"
        " AND h.backup = 0 ORDER BY h.server_id";
    // The order matters to the lambda below, which reads the columns by index.
    const std::string columns =
        "SELECT k.version, COALESCE(v.version_uid, 0), COALESCE(v.file_date, 0), COALESCE(v.file_size, -1),"
        " COALESCE(h.server_id, 0) FROM ";
    // version is an input as well, so it is cleared only after wanted has taken its value.
    version = 0;
    versionValue = 0;
    fileSize = -1;
    fileDate = 0;
    // Runs for each holder and sets the version's own values again each time, to the same result.
    // Holder 0 is the single row of a version that nobody holds.
    const auto each = [&](const soci::row& r) {
      version = static_cast<int32_t>(rowInt(r, 0));
      versionValue = rowInt(r, 1);
      fileDate = rowDouble(r, 2);
      fileSize = rowInt(r, 3);
      if (const int32_t holder = static_cast<int32_t>(rowInt(r, 4)); holder != 0 && version != 0)
        holders.AddTail(holder);
    };
    if (onPostgres(s)) {
      readVersionStatus(mgr_, s, itemId, itemType, wanted, uid, version, versionValue, fileSize, holders, fileDate);
    } else if (wanted > 0)
      forEachRow(s, columns + "(SELECT CAST(:v AS INTEGER) AS version) k" + joins, each, soci::use(wanted),
                 soci::use(id2), soci::use(type2), soci::use(id3), soci::use(type3));
    else if (uid != 0)
      forEachRow(
          s,
          columns + "(SELECT version FROM cv_versions WHERE item_id = :i1 AND item_type = :t1 AND version_uid = :u) k" +
              joins,
          each, soci::use(id1), soci::use(type1), soci::use(uid), soci::use(id2), soci::use(type2), soci::use(id3),
          soci::use(type3));
    else
      forEachRow(
          s,
          columns + "(SELECT latest_version AS version FROM cv_items WHERE item_id = :i1 AND item_type = :t1) k" +
              joins,
          each, soci::use(id1), soci::use(type1), soci::use(id2), soci::use(type2), soci::use(id3), soci::use(type3));
    // An item that has a row but no version yet gives latest version 0; its other values are reset
    // so that it looks the same as an item not found.
    if (version == 0) {
      versionValue = 0;
      fileSize = -1;
      fileDate = 0;
    }
    return S_OK;
  });
}

// Records all fetched versions or none: a single UID unknown for this item gives S_FALSE with
// nothing written. An empty list succeeds without a change on both databases.
HRESULT FileProcedures::mhSetVersionsHeld(int32_t serverId, int32_t itemId, int32_t itemType,
                                          const Lst<int64_t>& versionUids) {
  return runOneStatementProcedure(mgr_, "mhSetVersionsHeld", [&](soci::session& s) -> HRESULT {
    if (onPostgres(s)) {
      // One statement, one round trip (a fetched version's record, the hot path of a
      // fetch): the UIDs are looked up, and only when every one names a version are the
      // holdings added and the latest version raised (the item's row made when missing).
      // Its parts see one snapshot and commit together.
      std::string uids;
      // UIDs 41 and 57 become {41,57}, and an empty list becomes {}, which casts to an empty
      // array. One text parameter thus carries any number of UIDs, and the statement's SQL stays
      // the same.
      for (LstPosition pos = versionUids.GetHeadPosition(); pos;) {
        if (!uids.empty()) uids += ",";
        uids += std::to_string(versionUids.GetNext(pos));
      }
      uids = "{" + uids + "}";
      // The same object comes back for later calls on the session, so every bound field is set
      // again before it is executed.
      SetVersionsHeldStatement& kept = keptStatement<SetVersionsHeldStatement>(mgr_, s, "setVersionsHeld");
      kept.uids = uids;
      kept.id1 = kept.id2 = kept.id3 = itemId;
      kept.type1 = kept.type2 = kept.type3 = itemType;
      kept.server = serverId;
      kept.known = 0;
      kept.st.execute(true);
      const int known = kept.known;
      return known == 1 ? S_OK : S_FALSE;
    }
    // Every UID is looked up before anything is written: one that is unknown (a version
    // replaced meanwhile) leaves the records as they were.
    std::vector<int> versions;
    for (LstPosition pos = versionUids.GetHeadPosition(); pos;) {
      long long uid = versionUids.GetNext(pos);
      int id = itemId, type = itemType, version = 0;
      s << "SELECT version FROM cv_versions WHERE item_id = :i AND item_type = :t AND version_uid = :u",
          soci::into(version), soci::use(id), soci::use(type), soci::use(uid);
      // Version 0 or less is treated like an unknown UID, as the PostgreSQL statement does with
      // its version > 0 condition.
      if (!s.got_data() || version <= 0) return S_FALSE;
      versions.push_back(version);
    }
    // Writing starts only here, once every UID has been resolved to its number.
    for (int version : versions) {
      addHolding(s, itemId, itemType, version, serverId, 0);
      raiseLatest(s, itemId, itemType, version);
    }
    return S_OK;
  });
}

// Reads the holdings made by mhSetBackupFile. The version is not part of the condition, serverId
// is not used, and the holders are added to the caller's list.
HRESULT FileProcedures::mhGetFileStatusForBackupFile(int32_t serverId, int32_t itemId, int32_t itemType,
                                                     Lst<int32_t>& holders) {
  return runReadProcedure(mgr_, "mhGetFileStatusForBackupFile", [&](soci::session& s) {
    int id = itemId, type = itemType;
    forEachRow(
        s, "SELECT server_id FROM cv_holdings WHERE item_id = :i AND item_type = :t AND backup = 1 ORDER BY server_id",
        [&](const soci::row& r) { holders.AddTail(static_cast<int32_t>(rowInt(r, 0))); }, soci::use(id),
        soci::use(type));
    return S_OK;
  });
}

// Lists versions that other servers hold and this one lacks. sourceServerId and itemType narrow
// the search when not 0, and fromItemId is the lowest item id taken. With everyHolder each holder
// gives an entry, otherwise each version gives one. maxVersions limits versions, not entries, and
// 0 or less means no limit.
HRESULT FileProcedures::mhGetObsoleteFiles(int32_t serverId, int32_t sourceServerId, int32_t itemType,
                                           int32_t fromItemId, int32_t maxVersions, bool everyHolder,
                                           Lst<SpArchiveInfo>& files) {
  return runProcedure(mgr_, "mhGetObsoleteFiles", [&](soci::session& s) {
    int me1 = serverId, me2 = serverId, src1 = sourceServerId, src2 = sourceServerId, t1 = itemType, t2 = itemType,
        from = fromItemId;
    // The ordering brings the holders of one version together with the lowest server id first,
    // which the loop relies on. With a source named, only versions that it holds pass, yet the
    // rows of their other holders come along too. The LEFT JOIN keeps holdings without a version
    // row; their UID, size and date are 0.
    soci::rowset<soci::row> rows =
        (s.prepare
             << "SELECT h.item_id, h.item_type, h.version, h.server_id,"
                " COALESCE(v.version_uid, 0), COALESCE(v.file_size, 0), COALESCE(v.file_date, 0)"
                " FROM cv_holdings h LEFT JOIN cv_versions v"
                "  ON v.item_id = h.item_id AND v.item_type = h.item_type AND v.version = h.version"
                " WHERE h.backup = 0 AND h.server_id <> :me1"
                " AND NOT EXISTS (SELECT 1 FROM cv_holdings m WHERE m.item_id = h.item_id AND m.item_type = h.item_type"
                "  AND m.version = h.version AND m.backup = 0 AND m.server_id = :me2)"
                " AND (:src1 = 0 OR EXISTS (SELECT 1 FROM cv_holdings o WHERE o.item_id = h.item_id"
                "  AND o.item_type = h.item_type AND o.version = h.version AND o.backup = 0 AND o.server_id = :src2))"
                " AND (:t1 = 0 OR h.item_type = :t2) AND h.item_id >= :from"
                " ORDER BY h.item_type, h.item_id, h.version, h.server_id",
         soci::use(me1), soci::use(me2), soci::use(src1), soci::use(src2), soci::use(t1), soci::use(t2),
         soci::use(from));
    std::set<std::tuple<int, int, int>> seen;
    for (const soci::row& r : rows) {
      SpArchiveInfo info;
      info.miItemId = static_cast<int32_t>(rowInt(r, 0));
      info.miItemType = static_cast<int32_t>(rowInt(r, 1));
      info.miVersion = static_cast<int32_t>(rowInt(r, 2));
      info.miServerId = static_cast<int32_t>(rowInt(r, 3));
      info.mllVersionUid = rowInt(r, 4);
      info.mllFileSize = rowInt(r, 5);
      // A version without a usable date gets file time 0.
      info.mllFileTime = fileTimeOf(rowDouble(r, 6));
      auto key = std::make_tuple(info.miItemType, info.miItemId, info.miVersion);
      bool fresh = !seen.count(key);
      // Stops only at the first row of a further version, so the last one admitted still gets all
      // its holders. With a limit of 2, two holders of the first version and three of the second,
      // everyHolder gives five entries.
      if (fresh && maxVersions > 0 && seen.size() >= static_cast<size_t>(maxVersions)) break;
      if (!everyHolder) {
        // One row per version: the source's when one is named, else the lowest holder's.
        if (sourceServerId != 0 ? info.miServerId != sourceServerId : !fresh) continue;
      }
      // Only versions that gave an entry are counted; rows skipped above do not use up the limit.
      seen.insert(key);
      files.AddTail(info);
    }
    return S_OK;
  });
}

}  // namespace querrow::archive
