// Fuzz target of the language-file reader (StrFile::miLoadBytes: the byte-order mark
// decides UTF-16LE or the ANSI code page, then the tokenizer and parser). The result
// must be one of the documented ones; lookups then follow the references that were read
// (chains that come back to an entry must end) for the numbers the file used.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/StrFile.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "StrFileFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StrFile table("Corvane Server");
  const int rc = table.miLoadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  switch (rc) {
    case StrFile::kOk:
    case StrFile::kCannotRead:
    case StrFile::kSyntaxError:
    case StrFile::kDuplicateNumber:
    case StrFile::kOpenComment:
    case StrFile::kEndAfterNumber:
      break;
    default:
      fault("unexpected result of a load");
  }
  if (table.miGetLine() < 1) fault("line count below 1");
  // A second load into the same table continues its sections.
  (void)table.miLoadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* section : {"TS", "Main", "A", "B", ""}) {
    for (int32_t n = 0; n < 16; ++n) (void)table.mpzLookup(section, n);
    (void)table.mpzLookup(section, table.miGetCurrentNumber());
  }
  return 0;
}
