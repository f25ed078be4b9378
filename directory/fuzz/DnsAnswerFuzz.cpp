// Fuzz target of the DNS reply reader of the domain-controller locator: any bytes as
// a reply. Checked: no fault, and a found target is a bounded text without a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DomainController.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string target = gzBestServiceTarget(data, size);
  if (target.size() > 1025 || target.find('\0') != std::string::npos) std::abort();
  return 0;
}
