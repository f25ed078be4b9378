// The vault database schema: one schema for SQLite and PostgreSQL, built by numbered
// migrations. Each migration lives in its own file (migrations/MigrationNNNN.cpp), is
// applied once, in its own transaction, together with its row in cv_schema_version,
// and is never changed once released: later work adds a migration, so that a vault
// made by any earlier version opens and is brought up to date.
//
// The statements use only what both back ends understand: INTEGER (32-bit values),
// BIGINT, DOUBLE PRECISION, TEXT, composite primary keys, UNIQUE, DEFAULT, and
// "ON CONFLICT DO NOTHING". Ids are handed out from cv_counters, not by the back ends'
// own sequences, for the same reason.
#pragma once

#include <string>
#include <vector>

namespace soci {
class session;
}

namespace querrow::detail {

struct Migration {
  int version;
  const char* name;
  std::vector<const char*> statements;
};

const Migration& migration0001();
const Migration& migration0002();
const Migration& migration0003();
const Migration& migration0004();
const Migration& migration0005();
const Migration& migration0006();
const Migration& migration0007();

// Every migration, in version order.
const std::vector<Migration>& migrations();
int latestSchemaVersion();

// The version of the session's schema; 0 for a database without one.
int schemaVersion(soci::session& s);

// Applies the missing migrations up to `upTo` (the newest when -1). Throws on failure,
// after rolling back the migration that failed; the ones before it stay. A database
// whose schema is newer than this library knows is refused.
void migrate(soci::session& s, int upTo = -1);

}  // namespace querrow::detail
