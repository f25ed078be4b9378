// A blob made from bytes (positioned at its start) and the bytes a blob holds: the
// plain byte-vector view of Blob that file formats and tests work with.
#pragma once

#include <cstdint>
#include <vector>

#include "Blob.h"

inline Blob blobOf(const std::vector<uint8_t>& bytes) {
  Blob b;
  if (!bytes.empty()) b.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.mvSetPosition(0);
  return b;
}

inline std::vector<uint8_t> bytesOf(const Blob& b) {
  return std::vector<uint8_t>(b.mpGetData(), b.mpGetData() + b.miGetLength());
}
