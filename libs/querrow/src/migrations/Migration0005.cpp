// Schema version 5: what a cold-stored version's media copy must be, so that its
// restore can check the bytes it brings back before the archive takes them: the size
// in bytes and the SHA-256 digest (64 lower-case hex digits) of the copy as it was
// written and read back. Records made before have -1 and ''.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0005() {
  static const Migration m{5, "cold-storage copy size and digest", {
    "ALTER TABLE cv_cold_storage ADD COLUMN file_size BIGINT NOT NULL DEFAULT -1",
    "ALTER TABLE cv_cold_storage ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''",
  }};
  return m;
}

}  // namespace querrow::detail
