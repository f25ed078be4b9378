// Schema version 5: the file name of each document, as the vault's users named it. The
// archive folders of old vaults keep a name of their own in index.xml; the vault
// upgrade makes it equal to this one.
#include "Schema.h"

namespace querrow::detail {

const Migration& migration0005() {
  static const Migration m{5,
                           "document file names",
                           {
                               // Empty while the vault has recorded no name for the document.
                               "ALTER TABLE cv_items ADD COLUMN file_name TEXT NOT NULL DEFAULT ''",
                           }};
  return m;
}

}  // namespace querrow::detail
