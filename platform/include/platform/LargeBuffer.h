// Memory for the buffers of a bulk transfer (the pieces of a 1 GiB add or get), taken in
// huge pages where the system gives them. On a virtual machine each 4 KiB page that a
// process touches for the first time costs a fault that the host serves slowly (fresh
// pages cost more than the disk takes to write them: reading 32 MiB of a cached file into
// fresh 4 KiB pages took 0.3-1.6 s here, into pages already touched 8-16 ms); a transfer's
// pieces are fresh memory at its start in a new process, so its first tens of MiB ran at
// a fraction of its steady rate. A buffer of this class is aligned to 2 MiB and advised
// MADV_HUGEPAGE, so it faults in 2 MiB at a time (27-100 ms for the same 32 MiB): with
// transparent huge pages "always" or "madvise" the kernel backs it with huge pages, and
// with "never", or when it has none free, with small pages, as any buffer.
// The bytes start unset (zero, as the kernel gives them); the buffer is unmapped by the
// destructor, not cleared: a holder of secrets clears them first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // At least `bytes` bytes (rounded up to whole huge pages). std::bad_alloc when the
  // system gives no memory.
  explicit LargeBuffer(size_t bytes);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Test hook: whether the kernel took the huge-page advice (madvise returned 0).
  bool advised() const { return advised_; }

 private:
  void release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool advised_ = false;
};

}  // namespace plat
