#include "LoginStruct.h"

#include <string.h>  // explicit_bzero

#include "platform/Bytes.h"
#include "platform/Text.h"

std::string LoginStruct::mzGetText(Field f) const {
  const FieldPlace place = gsPlace(f);
  const uint8_t* p = bytes_.data() + place.offset;
  size_t units = 0;
  while (units < place.units && (p[2 * units] != 0 || p[2 * units + 1] != 0)) ++units;
  return plat::fromUtf16le(p, 2 * units);
}

void LoginStruct::mvSetText(Field f, const std::string& text) {
  const FieldPlace place = gsPlace(f);
  std::u16string units = plat::utf8ToUtf16(text);
  // The text stops at its first zero, as it would when read back.
  if (size_t nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  size_t keep = units.size() < place.units - 1 ? units.size() : place.units - 1;
  // Never keep the first half of a surrogate pair alone.
  if (keep > 0 && keep < units.size() && units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
  mvClearText(f);
  uint8_t* p = bytes_.data() + place.offset;
  for (size_t i = 0; i < keep; ++i) plat::storeLittleEndian<uint16_t>(p + 2 * i, units[i]);
  if (!units.empty()) ::explicit_bzero(units.data(), units.size() * sizeof(char16_t));
}

void LoginStruct::mvClearText(Field f) {
  const FieldPlace place = gsPlace(f);
  ::explicit_bzero(bytes_.data() + place.offset, 2 * place.units);
}

void LoginStruct::mvWipe() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

int32_t LoginStruct::miGetInt(size_t offset) const { return plat::loadLittleEndian<int32_t>(bytes_.data() + offset); }

void LoginStruct::mvSetInt(size_t offset, int32_t v) { plat::storeLittleEndian<int32_t>(bytes_.data() + offset, v); }
