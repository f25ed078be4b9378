// Schema version 3: the marks of destroyed documents and versions, which tell each
// server's cleaner what to remove from its archive, and the history of the documents,
// which tells the clean-up of version backups which backup copies have had their day.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0003() {
  static const Migration m{3,
                           "destroyed marks, document history",
                           {
                               // A version of document item_id (type 1) that the vault has destroyed; version 0
                               // marks the whole document. A mark stays until no server holds what it names.
                               "CREATE TABLE cv_destroyed ("
                               " item_id INTEGER NOT NULL,"
                               " version INTEGER NOT NULL,"
                               " PRIMARY KEY (item_id, version))",
                               // What happened to a document and when (an OLE date, UTC): event 1 a version was
                               // checked in, 2 a check-out was undone, 3 the document was deleted.
                               "CREATE TABLE cv_history ("
                               " item_id INTEGER NOT NULL,"
                               " event INTEGER NOT NULL,"
                               " event_time DOUBLE PRECISION NOT NULL)",
                               "CREATE INDEX cv_history_by_time ON cv_history (event_time)",
                               // 1 while a user has the document checked out (its backup copy may still be needed).
                               "ALTER TABLE cv_items ADD COLUMN checked_out INTEGER NOT NULL DEFAULT 0",
                           }};
  return m;
}

}  // namespace querrow::detail
