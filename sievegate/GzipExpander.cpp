#include "GzipExpander.h"

#include <unistd.h>
#include <zlib.h>

#include "platform/Files.h"
#include "platform/ResultCodes.h"

namespace sievegate {

HRESULT expandGzip(int inFd, int outFd, uint64_t maxBytes) {
  unsigned char magic[2] = {0, 0};
  const ssize_t got = ::pread(inFd, magic, sizeof magic, 0);
  if (got < 0) return FILTER_E_ACCESS;
  if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return FILTER_E_UNKNOWNFORMAT;
  const int fd = ::dup(inFd);
  if (fd < 0) return FILTER_E_ACCESS;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return FILTER_E_ACCESS;
  }
  gzFile gz = ::gzdopen(fd, "rb");
  if (!gz) {
    ::close(fd);
    return FILTER_E_ACCESS;
  }
  HRESULT hr = S_OK;
  uint64_t total = 0;
  char block[4096];
  for (;;) {
    const int n = ::gzread(gz, block, sizeof block);
    if (n < 0) {
      int err = Z_OK;
      ::gzerror(gz, &err);
      hr = err == Z_ERRNO ? FILTER_E_ACCESS : FILTER_E_UNKNOWNFORMAT;
      break;
    }
    if (n == 0) {
      // zlib reports a stream that ends early as the end of the data, with the error
      // noted on the side.
      int err = Z_OK;
      ::gzerror(gz, &err);
      if (err != Z_OK && err != Z_STREAM_END) hr = FILTER_E_UNKNOWNFORMAT;
      break;
    }
    if (::gzdirect(gz)) {
      hr = FILTER_E_UNKNOWNFORMAT;
      break;
    }
    total += static_cast<uint64_t>(n);
    if (total > maxBytes) {
      hr = FILTER_E_TOO_BIG;
      break;
    }
    if (plat::writeAll(outFd, block, static_cast<size_t>(n)) != 0) {
      hr = FILTER_E_ACCESS;
      break;
    }
  }
  const int closed = ::gzclose_r(gz);
  if (hr == S_OK && closed != Z_OK) hr = closed == Z_ERRNO ? FILTER_E_ACCESS : FILTER_E_UNKNOWNFORMAT;
  return hr;
}

}  // namespace sievegate
