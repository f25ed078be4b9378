/*
 * Implements the buffer on realloc, with position <= length <= capacity at all times. The integer
 * and GUID operators pass their bytes through mvWrite and mvRead; the double and text operators
 * build on the integer ones, and the text readers then take their characters straight from the
 * buffer. Writing leaves the position behind the new bytes, so it must be set back before they can
 * be read.
 */
#include "Blob.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/Bytes.h"
#include "platform/Text.h"

namespace {

[[noreturn]] void throwOutOfMemory() { throw std::runtime_error(Blob::kOutOfMemory); }
[[noreturn]] void throwEndOfBlob() { throw std::runtime_error(Blob::kEndOfBlob); }

using plat::loadLittleEndian;
using plat::storeLittleEndian;

}  // namespace

Blob::~Blob() { mvClear(); }

// Takes room for the used bytes only, not for the other's spare capacity. An empty source leaves
// the buffer null.
Blob::Blob(const Blob& other) {
  if (other.length_) {
    mpReserve(other.length_);
    std::memcpy(data_, other.data_, other.length_);
  }
  length_ = other.length_;
  position_ = other.position_;
}

Blob& Blob::operator=(const Blob& other) {
  if (this != &other) {
    // The copy is made first, so running out of memory leaves this object as it was; the move
    // after it cannot throw.
    Blob copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Blob::Blob(Blob&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      position_(std::exchange(other.position_, 0)) {}

Blob& Blob::operator=(Blob&& other) noexcept {
  // Without this test, moving a blob onto itself would free the buffer before its pointer is taken
  // over.
  if (this != &other) {
    mvClear();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

void Blob::mvClear() {
  // free accepts null, so an empty or moved-from blob needs no test here.
  std::free(data_);
  data_ = nullptr;
  length_ = capacity_ = position_ = 0;
}

BYTE* Blob::mpReserve(uint32_t size) {
  if (size <= capacity_) return data_;
  // Twice the old capacity plus 2 in 32-bit arithmetic; when that wraps, the request wins.
  uint32_t grown = capacity_ * 2u + 2u;
  // From empty, a write of 4 bytes gives a capacity of 4, the fifth byte 10 and the eleventh 22.
  // At a capacity of 2^31 the doubling wraps to 2 and the requested size is used.
  uint32_t newCapacity = grown > size ? grown : size;
  // realloc may move the buffer, so pointers from mpGetData are invalid after growth. On failure
  // it keeps the old block, and the fields are set only after the check.
  void* p = std::realloc(data_, newCapacity);
  if (!p) throwOutOfMemory();
  data_ = static_cast<BYTE*>(p);
  capacity_ = newCapacity;
  return data_;
}

// The source must not lie in this blob's own buffer, which mpReserve may move before the copy.
void Blob::mvWrite(const void* source, uint32_t n) {
  // Tested by subtraction, because position_ + n could wrap to a small number.
  if (n > std::numeric_limits<uint32_t>::max() - position_) throwOutOfMemory();
  uint32_t end = position_ + n;
  mpReserve(end);
  // Either pointer may be null when n is 0, and memcpy must not get a null pointer even then.
  if (n) std::memcpy(data_ + position_, source, n);
  position_ = end;
  // Writing 4 bytes at position 2 of an 8-byte blob overwrites them, leaving the length at 8 and
  // the position at 6.
  if (position_ > length_) length_ = position_;
}

void Blob::mvRead(void* destination, uint32_t n) {
  // position <= length always holds, so this cannot wrap.
  if (n > length_ - position_) throwEndOfBlob();
  if (n) std::memcpy(destination, data_ + position_, n);
  position_ += n;
}

void Blob::mvSetLength(uint32_t length) {
  // Bytes between the old and the new length are whatever the buffer holds, so the caller must
  // fill them.
  if (length > capacity_) throwEndOfBlob();
  length_ = length;
  if (position_ > length_) position_ = length_;
}

void Blob::mvSetPosition(uint32_t position) {
  if (position > length_) throwEndOfBlob();
  position_ = position;
}

// ---- writing ----

#define CV_BLOB_WRITE_INT(T)        \
  Blob& Blob::operator<<(T v) {     \
    BYTE bytes[sizeof(T)];          \
    storeLittleEndian<T>(bytes, v); \
    mvWrite(bytes, sizeof(T));      \
    return *this;                   \
  }
// The operand's type decides how many bytes are written, so an expression needs a cast where the
// format fixes the width.
CV_BLOB_WRITE_INT(int16_t)
CV_BLOB_WRITE_INT(int32_t)
CV_BLOB_WRITE_INT(uint32_t)
CV_BLOB_WRITE_INT(int64_t)
CV_BLOB_WRITE_INT(uint8_t)
#undef CV_BLOB_WRITE_INT

Blob& Blob::operator<<(double v) {
  // The bit pattern is copied, not converted, and travels as the 8 bytes of an int64.
  uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  return *this << static_cast<int64_t>(bits);
}

Blob& Blob::operator<<(const GUID& v) {
  BYTE bytes[16];
  plat::storeGuid(bytes, v);
  mvWrite(bytes, sizeof bytes);
  return *this;
}

namespace {

// UTF-16LE bytes of a UTF-16 text.
void writeUtf16(Blob& blob, const std::u16string& text) {
  if (text.empty()) return;
  const std::vector<uint8_t> bytes = plat::toUtf16le(std::u16string_view(text));
  blob.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

Blob& Blob::operator<<(const std::string& text) {
  const std::u16string wide = plat::utf8ToUtf16(text);
  // The count is an int32 of bytes; a text that does not fit cannot be stored.
  if (wide.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) throwOutOfMemory();
  *this << static_cast<int32_t>(wide.size() * 2);
  writeUtf16(*this, wide);
  return *this;
}

Blob& Blob::operator<<(BstrOut text) {
  // "ab" is written as the count 2 and 4 bytes; the counted form writes the count 4 and the same 4
  // bytes.
  std::u16string wide;
  if (text.text) {
    wide = plat::utf8ToUtf16(*text.text);
    // An automation text ends at its first NUL.
    size_t nul = wide.find(u'\0');
    if (nul != std::u16string::npos) wide.resize(nul);
  }
  if (wide.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) throwOutOfMemory();
  *this << static_cast<int32_t>(wide.size());
  writeUtf16(*this, wide);
  return *this;
}

// ---- reading ----

#define CV_BLOB_READ_INT(T)         \
  Blob& Blob::operator>>(T& v) {    \
    BYTE bytes[sizeof(T)];          \
    mvRead(bytes, sizeof(T));       \
    v = loadLittleEndian<T>(bytes); \
    return *this;                   \
  }
// The value is assigned only after mvRead succeeds, so a failed read leaves it unchanged.
CV_BLOB_READ_INT(int16_t)
CV_BLOB_READ_INT(int32_t)
CV_BLOB_READ_INT(uint32_t)
CV_BLOB_READ_INT(int64_t)
CV_BLOB_READ_INT(uint8_t)
#undef CV_BLOB_READ_INT

Blob& Blob::operator>>(double& v) {
  int64_t bits;
  *this >> bits;
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

Blob& Blob::operator>>(GUID& v) {
  BYTE bytes[16];
  mvRead(bytes, sizeof bytes);
  v = plat::loadGuid(bytes);
  return *this;
}

Blob& Blob::operator>>(std::string& text) {
  // Kept so that a refused count moves the position back to before the count itself.
  const uint32_t start = position_;
  uint32_t count = 0;
  *this >> count;
  // The count comes from the data: check it against what is left before allocating.
  if (count > miGetRemaining()) {
    position_ = start;
    throwEndOfBlob();
  }
  if (count == 0) {
    text.clear();
    return *this;
  }
  // An odd count consumes all its bytes; the last one is not part of any character.
  text = plat::fromUtf16le(data_ + position_, count & ~1u);
  // A count of 5 gives two characters from 4 bytes and moves the position by 5.
  position_ += count;
  return *this;
}

Blob& Blob::operator>>(BstrIn text) {
  const uint32_t start = position_;
  int32_t count = 0;
  *this >> count;
  // The product is formed in 64 bits, as a signed 32-bit one would overflow from 2^30 characters
  // on.
  if (count < 0 || static_cast<uint64_t>(count) * 2 > miGetRemaining()) {
    position_ = start;
    throwEndOfBlob();
  }
  const uint32_t bytes = static_cast<uint32_t>(count) * 2;
  // A null target skips the text but still moves past it.
  if (text.text) *text.text = plat::fromUtf16le(data_ + position_, bytes);
  position_ += bytes;
  return *this;
}
