// Fuzz target of the smb.conf share reader (settings/NetworkName.h): any bytes. Every
// share it gives has a name and a path, and none is one of the special sections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "locations/NetworkName.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const gui::locations::SambaShare& s : gui::locations::gvParseSambaShares(text)) {
    if (s.name.empty() || s.path.empty() || plat::icompare(s.name, "global") == 0 ||
        plat::icompare(s.name, "homes") == 0 || plat::icompare(s.name, "printers") == 0) {
      std::fprintf(stderr, "SambaSharesFuzz: a share without a name or path, or a special section\n");
      std::abort();
    }
  }
  return 0;
}
