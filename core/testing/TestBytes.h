// Test support: the bytes of test files. `pattern` makes contents that differ from one
// seed to another and are not all alike (so a wrong offset or a mixed-up file shows);
// `readBytes` reads a file whole (empty when it cannot be read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace coretest {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

inline Bytes readBytes(const std::string& path) {
  std::string text;
  if (plat::readFile(path, text) != 0) return {};
  return Bytes(text.begin(), text.end());
}

// A document's folder name in an archive folder: its identifier as 8 lowercase hex digits.
inline std::string documentFolderName(int id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(id));
  return text;
}

}  // namespace coretest
