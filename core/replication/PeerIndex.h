// The index of a document as another server of the vault sends it. It comes from
// outside this server, so it is read with limits and checked before any of it names a
// file here.
#pragma once

#include <cstddef>
#include <string>

#include "VersionIndex.h"

// The largest index text taken from a peer.
inline constexpr size_t kMaxPeerIndexBytes = 4u << 20;

// Reads `bytes` into `index` (which should be empty). The reader is the archive's own
// (pugixml: it loads no DTD, fetches nothing and expands no entity beyond the five of
// XML). Refused, as plat::ComError E_ZLC_IO_ERROR with a description naming `source`:
// more than kMaxPeerIndexBytes; text the reader refuses; a document file name that is
// not one plain name component (empty, ".", "..", a separator, a control character);
// a version whose file name in the document's folder could name a file outside it.
void gvParsePeerIndex(const std::string& bytes, const std::string& source, VersionIndex& index);
