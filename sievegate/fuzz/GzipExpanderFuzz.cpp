// Fuzz target of the gzip filter's unpacking: any bytes as the ".gz" file, unpacked
// under a small ceiling into a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "GzipExpander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int in = ::memfd_create("gz-in", MFD_CLOEXEC);
  const int out = ::memfd_create("gz-out", MFD_CLOEXEC);
  if (in >= 0 && out >= 0 && ::write(in, data, size) == static_cast<ssize_t>(size))
    (void)sievegate::expandGzip(in, out, 1u << 20);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return 0;
}
