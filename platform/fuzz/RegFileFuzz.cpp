// Fuzz target of the ".reg" import text (plat::regCheckImport: decoding by byte-order
// mark, the line reader and the value forms; exactly what regImport reads before it
// writes anything). The result must be ERROR_SUCCESS or ERROR_INVALID_DATA with a
// message that names a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const LONG rc = plat::regCheckImport(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (rc == ERROR_SUCCESS) return 0;
  if (rc != ERROR_INVALID_DATA || error.rfind("line ", 0) != 0) {
    std::fprintf(stderr, "RegFileFuzz: unexpected result %ld (%s)\n", static_cast<long>(rc), error.c_str());
    std::abort();
  }
  return 0;
}
