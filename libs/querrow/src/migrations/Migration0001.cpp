// Schema version 1: the servers of a vault, its items, their versions and which
// server holds which version.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0001() {
  static const Migration m{1,
                           "servers and files",
                           {
                               // Id counters ("server_id", "version_uid"): taken by an UPDATE in the caller's
                               // transaction, so concurrent servers never hand out the same id.
                               "CREATE TABLE cv_counters (name TEXT NOT NULL PRIMARY KEY, value BIGINT NOT NULL)",
                               "INSERT INTO cv_counters (name, value) VALUES ('server_id', 0)",
                               "INSERT INTO cv_counters (name, value) VALUES ('version_uid', 0)",
                               // name_key is the case-folded name: one server per name whatever its letter case.
                               "CREATE TABLE cv_servers ("
                               " server_id INTEGER NOT NULL PRIMARY KEY,"
                               " name TEXT NOT NULL,"
                               " name_key TEXT NOT NULL UNIQUE,"
                               " port INTEGER NOT NULL DEFAULT 0,"
                               " address TEXT NOT NULL DEFAULT '')",
                               // item_type as the database numbers it (archive type + 1).
                               "CREATE TABLE cv_items ("
                               " item_id INTEGER NOT NULL,"
                               " item_type INTEGER NOT NULL,"
                               " latest_version INTEGER NOT NULL DEFAULT 0,"
                               " PRIMARY KEY (item_id, item_type))",
                               // file_date and stamp_date are OLE dates; version_uid is unique in the vault.
                               "CREATE TABLE cv_versions ("
                               " item_id INTEGER NOT NULL,"
                               " item_type INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " version_uid BIGINT NOT NULL DEFAULT 0,"
                               " file_date DOUBLE PRECISION NOT NULL DEFAULT 0,"
                               " stamp_date DOUBLE PRECISION NOT NULL DEFAULT 0,"
                               " file_size BIGINT NOT NULL DEFAULT 0,"
                               " PRIMARY KEY (item_id, item_type, version))",
                               "CREATE TABLE cv_version_stamps ("
                               " item_id INTEGER NOT NULL,"
                               " item_type INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " seq INTEGER NOT NULL,"
                               " stamp_value BIGINT NOT NULL,"
                               " stamp_number BIGINT NOT NULL,"
                               " PRIMARY KEY (item_id, item_type, version, seq))",
                               // One row per server that holds a version (version 0: an item without versions);
                               // backup 1 marks the item's backup file.
                               "CREATE TABLE cv_holdings ("
                               " item_id INTEGER NOT NULL,"
                               " item_type INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " server_id INTEGER NOT NULL,"
                               " backup INTEGER NOT NULL DEFAULT 0,"
                               " PRIMARY KEY (item_id, item_type, version, server_id, backup))",
                               "CREATE INDEX cv_holdings_by_server ON cv_holdings (server_id, item_type, item_id)",
                           }};
  return m;
}

}  // namespace querrow::detail
