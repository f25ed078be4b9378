/*
 * Brings a vault database up to a wanted schema version by running the missing migrations in list
 * order. The highest number in cv_schema_version is the current version, and each migration adds
 * its row there in the same transaction as its statements, so the two cannot disagree. Servers may
 * race on one database, so the version is read again inside each transaction and after a failure.
 */
#include "Schema.h"

#include <soci/soci.h>

#include <stdexcept>

#include "FaultHooks.h"
#include "WriteTransaction.h"

namespace querrow::detail {

const std::vector<Migration>& migrations() {
  // Order matters: latestSchemaVersion takes the last entry as the newest, and migrate applies
  // them as listed.
  static const std::vector<Migration> all = {migration0001(), migration0002(), migration0003(), migration0004(),
                                             migration0005(), migration0006(), migration0007()};
  return all;
}

int latestSchemaVersion() { return migrations().back().version; }

namespace {

void createVersionTable(soci::session& s) {
  s << "CREATE TABLE IF NOT EXISTS cv_schema_version ("
       "version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL)";
}

int readVersion(soci::session& s) {
  long long v = 0;
  s << "SELECT COALESCE(MAX(version), 0) FROM cv_schema_version", soci::into(v);
  return static_cast<int>(v);
}

}  // namespace

int schemaVersion(soci::session& s) {
  createVersionTable(s);
  return readVersion(s);
}

void migrate(soci::session& s, int upTo) {
  int target = upTo < 0 ? latestSchemaVersion() : upTo;
  createVersionTable(s);
  int current = readVersion(s);
  if (current > latestSchemaVersion())
    throw std::runtime_error("The vault database has schema version " + std::to_string(current) +
                             ", newer than this server knows (" + std::to_string(latestSchemaVersion()) + ").");
  for (const Migration& m : migrations()) {
    // With current 3 and target 5, versions 4 and 5 run. A target below current changes nothing.
    if (m.version <= current || m.version > target) continue;
    try {
      WriteTransaction tr(s);
      // Another server of a shared vault may have applied it meanwhile.
      if (readVersion(s) >= m.version) continue;
      // A continue above leaves tr uncommitted, so its destructor ends the transaction with a
      // rollback.
      for (const char* statement : m.statements) s << statement;
      int version = m.version;
      std::string name = m.name;
      s << "INSERT INTO cv_schema_version (version, name) VALUES (:v, :n)", soci::use(version), soci::use(name);
      // Placed before the commit so that a hook that throws undoes both the statements and the
      // version row.
      faultPoint("migration:" + std::to_string(m.version));
      tr.commit();
    } catch (const std::exception&) {
      // A concurrent migration by another server wins; anything else is a failure.
      if (readVersion(s) >= m.version) continue;
      // tr was destroyed before this handler began, so the version check above ran after the
      // rollback; PostgreSQL would refuse a query inside the failed transaction.
      throw;
    }
  }
}

}  // namespace querrow::detail
