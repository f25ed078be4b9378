// Fuzz target of the form-121 time reader (the version-backup clean-up's stored last
// run time, a registry text anyone with the registry's rights may write). A text that
// reads must be written back as itself by form 121; every form of the date read must
// format without failing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DateTimeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DATE date = 0;
  if (!gbParseDateTime121(text, date)) return 0;
  std::string back;
  if (!gsFormatDateTime(back, date, 121, 0) && date != 0.0) std::abort();
  if (date != 0.0 && back != text) {
    std::fprintf(stderr, "DateTimeTextFuzz: %.*s reads back as %s\n", static_cast<int>(size), text.data(),
                 back.c_str());
    std::abort();
  }
  for (uint32_t form : {0u, 6u, 109u, 113u, 130u})
    for (int32_t mode : {0, 1, 2, 3}) gsFormatDateTime(back, date, form, mode);
  return 0;
}
