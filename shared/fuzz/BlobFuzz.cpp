// Fuzz target of Blob's reading side. The input is the buffer; the reads to make are
// taken from the buffer itself: a byte picks the next read (integers of every width,
// GUID, counted text, automation text, a jump of the position, a shorter length), then
// that read runs at the position. This is how a peer's body drives our readers: any
// byte may be a count, a length or a tag.
//
// Checked on every step: position <= length <= capacity; a failed read is "End of blob"
// and leaves the position where it was; a read that succeeds moves the position by
// exactly its size (for texts: 4 plus the count's bytes); a copy of the blob reads the
// same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Blob.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "BlobFuzz: %s\n", what);
  std::abort();
}

void checkShape(const Blob& b) {
  if (b.miGetPosition() > b.miGetLength() || b.miGetLength() > b.miGetCapacity())
    fault("position, length and capacity out of order");
  if (b.miGetRemaining() != b.miGetLength() - b.miGetPosition()) fault("remaining bytes miscounted");
}

uint32_t peekUint32(const Blob& b) {
  const BYTE* p = b.mpGetData() + b.miGetPosition();
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One read picked by `op`; returns false when the blob said "End of blob".
bool step(Blob& b, uint8_t op) {
  const uint32_t before = b.miGetPosition();
  const uint32_t remaining = b.miGetRemaining();
  uint32_t expected = 0;  // bytes the read must consume
  try {
    switch (op % 12) {
      case 0: {
        int16_t v;
        b >> v;
        expected = 2;
        break;
      }
      case 1: {
        int32_t v;
        b >> v;
        expected = 4;
        break;
      }
      case 2: {
        uint32_t v;
        b >> v;
        expected = 4;
        break;
      }
      case 3: {
        int64_t v;
        b >> v;
        expected = 8;
        break;
      }
      case 4: {
        double v;
        b >> v;
        expected = 8;
        break;
      }
      case 5: {
        uint8_t v;
        b >> v;
        expected = 1;
        break;
      }
      case 6: {
        GUID v;
        b >> v;
        expected = 16;
        break;
      }
      case 7: {
        const uint32_t count = remaining >= 4 ? peekUint32(b) : 0;
        std::string text = "old";
        b >> text;
        expected = 4 + count;
        if (count == 0 && !text.empty()) fault("an empty counted text left text behind");
        break;
      }
      case 8: {
        const uint32_t count = remaining >= 4 ? peekUint32(b) : 0;
        std::string text;
        b >> asBstr(text);
        expected = 4 + count * 2;
        break;
      }
      case 9: {  // jump: the next byte (if any) picks a position
        uint8_t to = 0;
        b >> to;
        b.mvSetPosition(b.miGetLength() == 0 ? 0 : to % (b.miGetLength() + 1));
        return true;
      }
      case 10: {  // shorten to a length picked by the next byte
        uint8_t to = 0;
        b >> to;
        b.mvSetLength(b.miGetLength() - std::min<uint32_t>(to, b.miGetLength()));
        checkShape(b);
        return true;
      }
      default: {  // a copy reads the same as the original from here
        Blob copy(b);
        if (copy.miGetLength() != b.miGetLength() || copy.miGetPosition() != b.miGetPosition() ||
            (b.miGetLength() && std::memcmp(copy.mpGetData(), b.mpGetData(), b.miGetLength()) != 0))
          fault("a copy differs from its original");
        Blob moved(std::move(copy));
        checkShape(moved);
        return true;
      }
    }
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), Blob::kEndOfBlob) != 0) fault("a read failed with another text than End of blob");
    if (op % 12 <= 8 && b.miGetPosition() != before) fault("a failed read moved the position");
    checkShape(b);
    return false;
  }
  checkShape(b);
  if (b.miGetPosition() - before != expected) fault("a read consumed another number of bytes than its size");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Blob b;
  if (size) b.mvWrite(data, static_cast<uint32_t>(size));
  b.mvSetPosition(0);
  checkShape(b);
  // Each step reads its opcode byte first; a read that fails ends the program.
  for (int steps = 0; steps < 4096; ++steps) {
    uint8_t op = 0;
    try {
      b >> op;
    } catch (const std::runtime_error&) {
      break;
    }
    if (!step(b, op)) break;
  }
  return 0;
}
