// Fixed-order integers in byte buffers (wire formats, registry data, files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/Types.h"

namespace plat {

template <class T>
T loadLittleEndian(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<U>(v << 8 | p[i]);
  return static_cast<T>(v);
}

template <class T>
T loadBigEndian(const uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v << 8 | p[i]);
  return static_cast<T>(v);
}

template <class T>
void storeLittleEndian(uint8_t* p, T value) {
  static_assert(std::is_integral_v<T>);
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A GUID in its 16-byte binary form (the first three fields little-endian), as the
// wire and stored records carry it.
inline void storeGuid(uint8_t* p, const GUID& g) {
  storeLittleEndian<uint32_t>(p, g.Data1);
  storeLittleEndian<uint16_t>(p + 4, g.Data2);
  storeLittleEndian<uint16_t>(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

inline GUID loadGuid(const uint8_t* p) {
  GUID g{};
  g.Data1 = loadLittleEndian<uint32_t>(p);
  g.Data2 = loadLittleEndian<uint16_t>(p + 4);
  g.Data3 = loadLittleEndian<uint16_t>(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

}  // namespace plat
