#include "platform/LargeBuffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace plat {

LargeBuffer::LargeBuffer(size_t bytes) {
  if (bytes == 0) return;
  const size_t size = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // One huge page more than needed, so that an aligned start can be cut out of it.
  const size_t mapped = size + kHugePageBytes;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  // The parts before and after the aligned range go back at once.
  if (aligned > start) ::munmap(at, aligned - start);
  const uintptr_t end = start + mapped, alignedEnd = aligned + size;
  if (end > alignedEnd) ::munmap(reinterpret_cast<void*>(alignedEnd), end - alignedEnd);
  data_ = reinterpret_cast<uint8_t*>(aligned);
  size_ = size;
  advised_ = ::madvise(data_, size_, MADV_HUGEPAGE) == 0;
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      advised_(std::exchange(other.advised_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    advised_ = std::exchange(other.advised_, false);
  }
  return *this;
}

void LargeBuffer::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace plat
