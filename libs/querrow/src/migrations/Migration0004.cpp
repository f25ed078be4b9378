// Schema version 4: the cold-storage schemas of the servers of a vault and the versions
// of each server's cold-storage operation in progress.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0004() {
  static const Migration m{4,
                           "cold-storage schemas and operations",
                           {
                               // A schema of server_id: when it runs (a schedule text of the scheduled services),
                               // what it does (store_action 0 copy to media_path/media_tag, 1 drop), and which
                               // versions it takes: every version of a document but its keep_latest latest ones,
                               // at most max_items in one operation.
                               "CREATE TABLE cv_cold_storage_schemas ("
                               " schema_id INTEGER NOT NULL PRIMARY KEY,"
                               " server_id INTEGER NOT NULL,"
                               " schedule TEXT NOT NULL DEFAULT '',"
                               " store_action INTEGER NOT NULL DEFAULT 0,"
                               " media_tag TEXT NOT NULL DEFAULT '',"
                               " media_path TEXT NOT NULL DEFAULT '',"
                               " keep_latest INTEGER NOT NULL DEFAULT 1,"
                               " max_items INTEGER NOT NULL DEFAULT 1000)",
                               // The versions of the operation that server_id began and has not ended yet.
                               "CREATE TABLE cv_cold_storage_items ("
                               " server_id INTEGER NOT NULL,"
                               " schema_id INTEGER NOT NULL,"
                               " item_id INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " version_uid BIGINT NOT NULL DEFAULT 0,"
                               " PRIMARY KEY (server_id, item_id, version))",
                           }};
  return m;
}

}  // namespace querrow::detail
