// Fuzz target of the reader of an archive move's record (a file in the state root that
// the next start reads). A record read must name a valid vault, a folder 0 to 15 and two
// non-empty texts; written back it must read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ZLControl.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ArchiveMoveRecordFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zlcontrol::ArchiveMoveFacts facts;
  if (!zlcontrol::parseArchiveMoveRecord(text, facts)) return 0;
  if (!zlcontrol::isValidVaultName(facts.vault)) fault("an invalid vault name was read");
  if (facts.folder < 0 || facts.folder > 15) fault("a folder outside 0 to 15 was read");
  if (facts.source.empty() || facts.destination.empty()) fault("an empty folder text was read");
  const std::string again = zlcontrol::archiveMoveRecordText(facts);
  if (again != text) fault("the record written back differs");
  return 0;
}
