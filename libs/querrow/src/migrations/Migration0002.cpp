// Schema version 2: links and replication schedules between the servers of a vault,
// cold-storage records and the file-retrieval log.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0002() {
  static const Migration m{2,
                           "links, schedules, cold storage, retrieval log",
                           {
                               "CREATE TABLE cv_server_links ("
                               " from_server INTEGER NOT NULL,"
                               " to_server INTEGER NOT NULL,"
                               " cost INTEGER NOT NULL DEFAULT 1,"
                               " note TEXT NOT NULL DEFAULT '',"
                               " PRIMARY KEY (from_server, to_server))",
                               // A schedule of server_id fetching from source_server; the schedule text is
                               // parsed by the replication controller.
                               "CREATE TABLE cv_schedules ("
                               " schedule_id INTEGER NOT NULL PRIMARY KEY,"
                               " server_id INTEGER NOT NULL,"
                               " source_server INTEGER NOT NULL,"
                               " value_a INTEGER NOT NULL DEFAULT 0,"
                               " scope TEXT NOT NULL DEFAULT '',"
                               " schedule TEXT NOT NULL DEFAULT '',"
                               " duration INTEGER NOT NULL DEFAULT 0,"
                               " value_b INTEGER NOT NULL DEFAULT 0,"
                               " value_c INTEGER NOT NULL DEFAULT 0)",
                               // A version of a document that server_id moved to cold storage: the media, the
                               // media folder of the copy, where it is restored to, and when it was stored.
                               "CREATE TABLE cv_cold_storage ("
                               " item_id INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " server_id INTEGER NOT NULL,"
                               " media_name TEXT NOT NULL DEFAULT '',"
                               " folder TEXT NOT NULL DEFAULT '',"
                               " restore_path TEXT NOT NULL DEFAULT '',"
                               " completed DOUBLE PRECISION NOT NULL DEFAULT 0,"
                               " restored INTEGER NOT NULL DEFAULT 0,"
                               " restore_request INTEGER NOT NULL DEFAULT 0,"
                               " PRIMARY KEY (item_id, version, server_id))",
                               "CREATE TABLE cv_get_log ("
                               " failed INTEGER NOT NULL,"
                               " log_date DOUBLE PRECISION NOT NULL,"
                               " log_kind INTEGER NOT NULL,"
                               " text2 TEXT NOT NULL,"
                               " text3 TEXT NOT NULL,"
                               " log_number INTEGER NOT NULL,"
                               " file_name TEXT NOT NULL,"
                               " file_id INTEGER NOT NULL,"
                               " text1 TEXT NOT NULL,"
                               " computer_name TEXT NOT NULL,"
                               " revision INTEGER NOT NULL,"
                               " reserved TEXT NOT NULL)",
                           }};
  return m;
}

}  // namespace querrow::detail
