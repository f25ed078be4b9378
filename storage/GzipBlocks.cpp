#include "GzipBlocks.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "StorageErrors.h"

namespace {

constexpr size_t kDictionary = 32 * 1024;
// Blocks read ahead of the writer per thread. The reading and writing thread may wait
// for the processor behind the workers (the machine busy with other work): each worker
// then still finds blocks queued for this long.
constexpr size_t kBlocksPerThread = 4;

struct Block {
  std::vector<char> in, dictionary, out;
  size_t outSize = 0;  // the bytes of `out` that hold the piece (out keeps its size for reuse)
  bool last = false;
  uLong crc = 0;
  int zerr = Z_OK;
  bool done = false;
};

// A worker's deflate state, made once and reset for each block: making it anew takes
// a quarter MiB of zlib's tables per block, which the allocator may hand back to the
// system and fault in again.
class Deflater {
 public:
  Deflater() { init_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() {
    if (init_ == Z_OK) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates one block as a piece of the stream (raw deflate, level 6, zlib's defaults).
  void run(Block& b) {
    b.zerr = init_ != Z_OK ? init_ : deflateReset(&z_);
    if (b.zerr != Z_OK) return;
    if (!b.dictionary.empty())
      deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                           static_cast<uInt>(b.dictionary.size()));
    const size_t bound = deflateBound(&z_, static_cast<uLong>(b.in.size())) + 64;
    if (b.out.size() < bound) b.out.resize(bound);
    z_.next_in = reinterpret_cast<Bytef*>(b.in.data());
    z_.avail_in = static_cast<uInt>(b.in.size());
    size_t used = 0;
    for (;;) {
      if (used == b.out.size()) b.out.resize(b.out.size() * 2);
      z_.next_out = reinterpret_cast<Bytef*>(b.out.data() + used);
      z_.avail_out = static_cast<uInt>(b.out.size() - used);
      const int r = deflate(&z_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
      used = b.out.size() - z_.avail_out;
      if (r == Z_STREAM_END || (r == Z_OK && !b.last && z_.avail_in == 0 && z_.avail_out > 0)) break;
      if (r != Z_OK && r != Z_BUF_ERROR) {
        b.zerr = r;
        break;
      }
    }
    b.outSize = used;
    b.crc = crc32(0L, reinterpret_cast<const Bytef*>(b.in.data()), static_cast<uInt>(b.in.size()));
  }

 private:
  z_stream z_{};
  int init_ = Z_OK;
};

// Fills the buffer up to its size from the reader; the count read.
size_t fill(const GzipReader& read, std::vector<char>& buffer) {
  buffer.resize(kGzipBlockSize);
  size_t have = 0;
  while (have < buffer.size()) {
    uint32_t n = read(buffer.data() + have, static_cast<uint32_t>(buffer.size() - have));
    if (n == 0) break;
    have += n;
  }
  buffer.resize(have);
  return have;
}

// The worker threads of one call and the blocks waiting for them.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> hold(m_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void submit(std::shared_ptr<Block> b) {
    {
      std::lock_guard<std::mutex> hold(m_);
      queue_.push_back(std::move(b));
    }
    wake_.notify_one();
  }
  bool isDone(const Block& b) {
    std::lock_guard<std::mutex> hold(m_);
    return b.done;
  }
  void await(Block& b) {
    std::unique_lock<std::mutex> hold(m_);
    awaited_ = &b;
    done_.wait(hold, [&] { return b.done; });
    awaited_ = nullptr;
  }

 private:
  void loop() {
    Deflater deflater;
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> hold(m_);
        wake_.wait(hold, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      deflater.run(*b);
      bool wake;
      {
        std::lock_guard<std::mutex> hold(m_);
        b->done = true;
        wake = awaited_ == b.get();  // only the block the writer waits for wakes it
      }
      if (wake) done_.notify_one();
    }
  }
  std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<Block>> queue_;
  const Block* awaited_ = nullptr;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

void putLittleEndian32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

unsigned gvGzipDefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void gvGzipInBlocks(const GzipReader& read, const GzipWriter& write, unsigned threads,
                    const std::function<void()>& afterBlock) {
  // The header zlib's gzip writer makes: no name, no time, Unix.
  static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  write(reinterpret_cast<const char*>(header), sizeof header);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  auto emit = [&](Block& b) {
    if (b.zerr != Z_OK) gvThrowZlibError("Could not write to destination file.", b.zerr, nullptr, 0);
    write(b.out.data(), b.outSize);
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.in.size()));
    total += b.in.size();
    if (afterBlock) afterBlock();
  };

  auto first = std::make_shared<Block>();
  fill(read, first->in);
  std::vector<char> next;
  fill(read, next);
  if (next.empty()) {  // one block at most: no threads
    first->last = true;
    Deflater().run(*first);
    emit(*first);
  } else {
    if (threads == 0) threads = gvGzipDefaultThreads();
    const size_t inFlight = kBlocksPerThread * static_cast<size_t>(threads);
    std::deque<std::shared_ptr<Block>> pending;
    // Written blocks, kept for their buffers (the next blocks reuse their memory).
    std::vector<std::shared_ptr<Block>> spare;
    auto recycle = [&](std::shared_ptr<Block> b) {
      b->last = b->done = false;
      b->zerr = Z_OK;
      spare.push_back(std::move(b));
    };
    std::unique_ptr<Workers> workers = std::make_unique<Workers>(threads);
    try {
      std::shared_ptr<Block> current = std::move(first);
      for (;;) {
        const bool last = next.empty();
        current->last = last;
        pending.push_back(current);
        workers->submit(current);
        if (last) break;
        std::shared_ptr<Block> following;
        if (spare.empty()) {
          following = std::make_shared<Block>();
        } else {
          following = std::move(spare.back());
          spare.pop_back();
        }
        following->in.swap(next);
        const size_t keep = std::min(kDictionary, current->in.size());
        following->dictionary.assign(current->in.end() - static_cast<std::ptrdiff_t>(keep), current->in.end());
        fill(read, next);
        while (pending.size() >= inFlight || (!pending.empty() && workers->isDone(*pending.front()))) {
          workers->await(*pending.front());
          emit(*pending.front());
          recycle(std::move(pending.front()));
          pending.pop_front();
        }
        current = std::move(following);
      }
      while (!pending.empty()) {
        workers->await(*pending.front());
        emit(*pending.front());
        pending.pop_front();
      }
    } catch (...) {
      workers.reset();  // the threads finish their blocks and end
      throw;
    }
  }
  unsigned char trailer[8];
  putLittleEndian32(trailer, static_cast<uint32_t>(crc));
  putLittleEndian32(trailer + 4, static_cast<uint32_t>(total));
  write(reinterpret_cast<const char*>(trailer), sizeof trailer);
}
