// Fuzz target of the check of a peer's index text (gvParsePeerIndex). A refusal must be
// E_ZLC_IO_ERROR; an index that is taken names one plain file name and keeps every
// version's file inside the document's folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "UsablePath.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "replication/PeerIndex.h"

namespace {
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "PeerIndexFuzz: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VersionIndex index;
  try {
    gvParsePeerIndex(std::string(reinterpret_cast<const char*>(data), size), "peer", index);
  } catch (const plat::ComError& e) {
    if (e.Error() != E_ZLC_IO_ERROR) fault("a refusal with another code");
    return 0;
  }
  if (!gbIsSafeNameComponent(index.mzGetFileName())) fault("an unsafe file name was taken");
  const std::string folder = "/vault/0000002a";
  for (const auto& [version, entry] : index.moGetVersions()) {
    const std::string name = index.mzGetVersionFileName(folder, version);
    if (name.rfind(folder + "/", 0) != 0 || name.find('/', folder.size() + 1) != std::string::npos)
      fault("a version's file leaves the folder");
  }
  return 0;
}
