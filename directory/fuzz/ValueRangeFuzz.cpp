// Fuzz target of the range option reader of ranged attribute retrieval: any bytes as
// an attribute description of an answer, read as a range of "member". Checked: no
// fault, and a range that is accepted is ordered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RangedValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view description(reinterpret_cast<const char*>(data), size);
  ValueRange range;
  if (gbParseValueRange(description, "member", range) && !range.last && range.high < range.low) std::abort();
  return 0;
}
