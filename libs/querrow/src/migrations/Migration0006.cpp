// Schema version 6: what a cold-stored version's media copy must be, so that its
// restore can check the bytes it brings back before the archive takes them: the size
// in bytes and the SHA-256 digest (64 lower-case hex digits) of the copy as it was
// written and read back (records made before have -1 and ''); and a schema's age rule:
// with min_age_days above 0 it takes only versions whose file date is at least that
// many days old.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0006() {
  static const Migration m{6,
                           "cold-storage copy size and digest, age rule",
                           {
                               "ALTER TABLE cv_cold_storage ADD COLUMN file_size BIGINT NOT NULL DEFAULT -1",
                               "ALTER TABLE cv_cold_storage ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''",
                               "ALTER TABLE cv_cold_storage_schemas ADD COLUMN min_age_days INTEGER NOT NULL DEFAULT 0",
                           }};
  return m;
}

}  // namespace querrow::detail
