// Fuzz target of the status command's reading of the client-count socket's answer: any
// bytes; an accepted line is digits and one final line feed, and its count is the
// number those digits spell.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ServiceStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  int64_t count = -1;
  if (!parseClientCountLine(line, count)) return 0;
  if (line.empty() || line.back() != '\n' || count < 0 || std::to_string(count).size() > line.size() - 1 ||
      std::stoll(std::string(line.substr(0, line.size() - 1))) != count) {
    std::fprintf(stderr, "ClientCountLineFuzz: an accepted line does not spell its count\n");
    std::abort();
  }
  return 0;
}
