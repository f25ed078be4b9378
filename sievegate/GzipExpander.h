// Unpacks a gzip file (RFC 1952, one member or several in a row) into another file,
// bounded: what is not gzip data, or is cut short, is refused rather than copied as it
// stands, and the unpacked size has a ceiling so a small file cannot fill the disk.
#pragma once

#include <cstdint>

#include "platform/Types.h"

namespace sievegate {

// Reads the gzip data of `inFd` from its start and writes the unpacked bytes to
// `outFd`. S_OK; FILTER_E_UNKNOWNFORMAT for data that is not gzip, is damaged or ends
// early; FILTER_E_TOO_BIG when the unpacked bytes would pass `maxBytes`; FILTER_E_ACCESS
// when a read of the input or a write of the output fails. `inFd` stays open.
HRESULT expandGzip(int inFd, int outFd, uint64_t maxBytes);

}  // namespace sievegate
