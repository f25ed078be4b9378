// Fuzz target of the receiving end of file data: the first four bytes choose the chunk
// size (byte 0), whether the digest travels (byte 1, low bit) and the announced data
// size (bytes 2-3, little-endian); the rest is what the peer sent: the pieces, then the
// digest length and digest. A failure must be the documented one (E_ZLC_SOCKET_CLOSED
// for a stream that ends early, NTE_BAD_DATA for a digest that does not match); what was
// received must be the announced number of bytes, in pieces no larger than the chunk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BufferSocket.h"
#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "FileDataStream.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "DataStreamFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t chunk = 1u + data[0];
  const bool hashing = (data[1] & 1) != 0;
  const int64_t announced = data[2] | (data[3] << 8);
  BufferSocket socket(data + 4, size - 4);
  FileDataStream stream(chunk, hashing);
  int64_t received = 0;
  try {
    stream.mvReceive(socket, announced, [&](const uint8_t*, size_t n) {
      if (n == 0 || n > chunk) fault("a piece outside 1..chunk");
      received += static_cast<int64_t>(n);
    });
    if (received != announced) fault("received another size than announced");
    stream.mvCheckDigest(socket);
  } catch (const CWinSocketException& e) {
    const HRESULT code = e.mhGetCode();
    if (code != E_ZLC_SOCKET_CLOSED && code != NTE_BAD_DATA) fault("unexpected failure code");
  }
  return 0;
}
