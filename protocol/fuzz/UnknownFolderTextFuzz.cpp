// Fuzz target of the reader of the check's unknown-folder record
// (gbParseUnknownFolderText): any text is either not recognised, or recognised with an
// id of eight hexadecimal digits and a non-empty folder that both lie inside the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "UnknownFolderText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  UnknownFolderRecord record;
  if (!gbParseUnknownFolderText(text, record)) return 0;
  if (record.id.size() != 8 || record.folder.empty() || text.find(record.id) == std::string_view::npos ||
      text.find(record.folder) == std::string_view::npos) {
    std::fprintf(stderr, "UnknownFolderTextFuzz: a recognised record that is not in the text\n");
    std::abort();
  }
  return 0;
}
