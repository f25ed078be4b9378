#include "GzipBlocks.h"

#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "StorageErrors.h"
#include "platform/Process.h"
#include "platform/WorkerPool.h"

namespace {

constexpr size_t kDictionary = 32 * 1024;
// Blocks read ahead of the writer per thread. The reading and writing thread may wait
// for the processor behind the workers (the machine busy with other work): each worker
// then still finds blocks queued for this long.
constexpr size_t kBlocksPerThread = 4;

// Makes the elements a vector grows by default-initialised: for bytes, left as they
// are. A block's buffers are written whole (read into, deflated into) before any byte of
// them is read, and zeroing them first (128 KiB in and out for every block of every
// file) cost a compressor run more CPU than its own code.
template <class T>
struct LeftUninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftUninitialised<U>;
  };
  LeftUninitialised() = default;
  template <class U>
  LeftUninitialised(const LeftUninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<char, LeftUninitialised<char>>;

struct Block {
  Bytes in, dictionary, out;
  size_t outSize = 0;  // the bytes of `out` that hold the piece (out keeps its size for reuse)
  bool last = false;
  uLong crc = 0;
  int zerr = Z_OK;
  bool started = false;  // taken by a thread (under the engine's lock)
  bool done = false;
  std::condition_variable* waiter = nullptr;  // a thread waiting for the block
};

// Makes a piece of the stream that ends in the last block `end` bytes of a complete raw
// deflate stream (whose last block carries the final bit) continue: the final bit
// cleared and an empty stored block after the last block, so the piece ends on a byte
// boundary as a sync flush ends it and the next piece's blocks follow it in the same
// stream. `scan` is a raw inflate state (made by the caller, reset here) that finds the
// bits: the start of each block and the stream's end, where inflate stops with Z_BLOCK
// (the bits a reader sees, not a guess at the compressor's). Returns the piece's new
// length (at most `end` + 5 bytes, for which `data` has room), 0 when the stream does
// not read back as one complete deflate stream.
size_t leaveStreamOpen(z_stream& scan, unsigned char* data, size_t end, unsigned char* scratch, size_t scratchSize) {
  if (inflateReset(&scan) != Z_OK) return 0;
  scan.next_in = data;
  scan.avail_in = static_cast<uInt>(end);
  uint64_t lastHeader = 0;  // the bit of the last block's header seen so far: its final bit
  for (;;) {
    scan.next_out = scratch;
    scan.avail_out = static_cast<uInt>(scratchSize);
    const int r = inflate(&scan, Z_BLOCK);
    if (r != Z_OK) return 0;  // Z_STREAM_END comes only after the stop at the last block's end
    const uint64_t bit = static_cast<uint64_t>(scan.next_in - data) * 8 - (static_cast<unsigned>(scan.data_type) & 7);
    if ((scan.data_type & 128) == 0) {
      if (scan.avail_in == 0 && scan.avail_out != 0) return 0;  // cut short
      continue;                                                 // the scratch was full
    }
    if ((scan.data_type & 64) == 0) {  // the end of a block that is not the last: a header follows
      lastHeader = bit;
      continue;
    }
    if (scan.avail_in != 0) return 0;  // bytes after the stream
    // The last block ends at `bit`: its final bit cleared, the bits after its end zero,
    // then an empty stored block (3 zero bits, zero bits to the byte's end, the length 0
    // and its complement).
    data[lastHeader / 8] &= static_cast<unsigned char>(~(1u << (lastHeader % 8)));
    const unsigned used = static_cast<unsigned>(bit % 8);  // bits of the stream in its last byte
    size_t length = static_cast<size_t>(bit / 8);
    if (used != 0) data[length++] &= static_cast<unsigned char>((1u << used) - 1);
    if (used == 0 || used > 5) data[length++] = 0;  // the stored block's header takes a byte of its own
    static const unsigned char kStoredEmpty[4] = {0, 0, 0xff, 0xff};
    std::memcpy(data + length, kStoredEmpty, sizeof kStoredEmpty);
    return length + sizeof kStoredEmpty;
  }
}

// A worker's compressors, made once and kept (making zlib's anew takes a quarter MiB of
// tables per block, which the allocator may hand back to the system and fault in again).
//
// Blocks of bytes spread evenly over their values (files already compressed, most of a
// vault's bytes; kSpreadBits) are compressed by libdeflate at level 6, on their own: at
// about half zlib's CPU and zlib's size. libdeflate has no preset dictionary, so a block
// does not look back into the 32 KiB before it, and on text that compresses well its
// level 6 matches less than zlib's (up to some percent larger): every other block, and
// one that libdeflate shrinks below kFastKeptAbove of its size after all, is deflated by
// zlib (level 6, the 32 KiB before it as its dictionary, as gzip -6 writes it); of both
// pieces the smaller is kept. A file is so never larger than zlib's pieces would make
// it, but by what a dictionary gains on data that does not compress by a tenth. Either
// piece ends on a byte boundary (a zlib sync flush; libdeflate's piece left open by
// leaveStreamOpen) and the last ends the stream, so the pieces make one deflate stream in
// one gzip member, read by every gzip reader as gzip's own (also those that read only a
// file's first member).
class Deflater {
 public:
  Deflater() : fast_(libdeflate_alloc_compressor(kLevel)) {
    zlibInit_ = deflateInit2(&zlib_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    scanInit_ = inflateInit2(&scan_, -15);
  }
  ~Deflater() {
    if (fast_) libdeflate_free_compressor(fast_);
    if (zlibInit_ == Z_OK) deflateEnd(&zlib_);
    if (scanInit_ == Z_OK) inflateEnd(&scan_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses one block as a piece of the stream: the last block ends the stream, any
  // other ends on a byte boundary with the stream continuing after it.
  void run(Block& b) {
    b.zerr = !fast_ ? Z_MEM_ERROR : zlibInit_ != Z_OK ? zlibInit_ : scanInit_;
    if (b.zerr != Z_OK) return;
    if (bitsPerByte(b.in) < kSpreadBits) {  // compresses: zlib's piece alone
      b.zerr = deflateWithZlib(b, b.outSize);
      if (b.zerr != Z_OK) return;
      b.out.swap(other_);
      b.crc = libdeflate_crc32(0, b.in.data(), b.in.size());
      return;
    }
    const size_t bound = libdeflate_deflate_compress_bound(fast_, b.in.size()) + kOpenEnd;
    if (b.out.size() < bound) b.out.resize(bound);
    size_t fast = libdeflate_deflate_compress(fast_, b.in.data(), b.in.size(), b.out.data(), b.out.size() - kOpenEnd);
    if (fast == 0 || static_cast<double>(fast) < kFastKeptAbove * static_cast<double>(b.in.size())) {
      size_t slow = 0;
      b.zerr = deflateWithZlib(b, slow);
      if (b.zerr != Z_OK) return;
      if (fast == 0 || slow < fast + kOpenEnd) {  // zlib's piece: never larger than libdeflate's left open
        b.out.swap(other_);
        b.outSize = slow;
        b.crc = libdeflate_crc32(0, b.in.data(), b.in.size());
        return;
      }
    }
    if (!b.last) {
      if (scratch_.empty()) scratch_.resize(kScratch);
      fast = leaveStreamOpen(scan_, reinterpret_cast<unsigned char*>(b.out.data()), fast,
                             reinterpret_cast<unsigned char*>(scratch_.data()), scratch_.size());
      if (fast == 0) {  // libdeflate's stream did not read back whole: a fault of the library
        b.zerr = Z_STREAM_ERROR;
        return;
      }
    }
    b.outSize = fast;
    b.crc = libdeflate_crc32(0, b.in.data(), b.in.size());
  }

 private:
  // The entropy of the block's bytes one by one (of every fourth byte of a large block,
  // a few microseconds): 8 bits a byte when every value is as frequent.
  static double bitsPerByte(const Bytes& in) {
    const size_t step = in.size() >= 16384 ? 4 : 1;
    uint32_t counts[256] = {};
    size_t n = 0;
    for (size_t i = 0; i < in.size(); i += step, ++n) ++counts[static_cast<unsigned char>(in[i])];
    if (n == 0) return 0;
    double bits = 0;
    for (uint32_t c : counts)
      if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / static_cast<double>(n));
    return bits / static_cast<double>(n);
  }

  // zlib's piece of the block into other_ (raw deflate, level 6, the block's dictionary,
  // ended by a sync flush or, for the last block, the stream's end); its length in `used`.
  int deflateWithZlib(const Block& b, size_t& used) {
    int r = deflateReset(&zlib_);
    if (r != Z_OK) return r;
    if (!b.dictionary.empty())
      deflateSetDictionary(&zlib_, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                           static_cast<uInt>(b.dictionary.size()));
    const size_t bound = deflateBound(&zlib_, static_cast<uLong>(b.in.size())) + 64;
    if (other_.size() < bound) other_.resize(bound);
    zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.in.data()));
    zlib_.avail_in = static_cast<uInt>(b.in.size());
    used = 0;
    for (;;) {
      if (used == other_.size()) other_.resize(other_.size() * 2);
      zlib_.next_out = reinterpret_cast<Bytef*>(other_.data() + used);
      zlib_.avail_out = static_cast<uInt>(other_.size() - used);
      r = deflate(&zlib_, b.last ? Z_FINISH : Z_SYNC_FLUSH);
      used = other_.size() - zlib_.avail_out;
      if (r == Z_STREAM_END || (r == Z_OK && !b.last && zlib_.avail_in == 0 && zlib_.avail_out > 0)) return Z_OK;
      if (r != Z_OK && r != Z_BUF_ERROR) return r;
    }
  }

  static constexpr int kLevel = 6;
  // Blocks of fewer bits a byte than this go to zlib alone. Of the 128 KiB blocks of
  // real files (text, programs and libraries, files already compressed: .gz, .png, .deb,
  // ...), every block of text and programs had less than 7.5 bits, nearly every block of
  // files already compressed more than 7.9.
  static constexpr double kSpreadBits = 7.5;
  // libdeflate's piece of a block is kept without trying zlib's when it is at least this
  // share of the block: the block compresses by less than a tenth (already compressed).
  static constexpr double kFastKeptAbove = 0.9;
  static constexpr size_t kOpenEnd = 5;          // what leaveStreamOpen adds at most
  static constexpr size_t kScratch = 64 * 1024;  // inflate's output while it finds the bits
  libdeflate_compressor* fast_;
  z_stream zlib_{};
  int zlibInit_ = Z_OK;
  z_stream scan_{};
  int scanInit_ = Z_OK;
  Bytes other_, scratch_;
};

// The calling thread's deflate state: made at its first block and kept as long as the
// thread (a kept worker's, or a caller's that compresses again).
Deflater& threadDeflater() {
  static thread_local Deflater deflater;
  return deflater;
}

// Fills the buffer up to its size from the reader; the count read.
size_t fill(const GzipReader& read, Bytes& buffer) {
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

// How long a kept thread waits for the next block before it ends: a compressor run
// goes from version to version with little more than a folder sync between them, so its
// threads and their deflate states serve the whole run, and end soon after it.
constexpr uint32_t kIdleMs = 5000;

// The kept threads of one priority and the blocks waiting for them (a leaf task each:
// a block never waits for anything). A thread that waits for a block of its own that no
// thread has taken deflates it itself, so no block waits for a thread: the pool may be
// busy with other callers' files (gvGzipSideBySide) and refuse a new task.
class Engine {
 public:
  explicit Engine(unsigned threads) : pool_(threads, 0, kIdleMs, "gzip") {}

  void submit(std::shared_ptr<Block> b) {
    {
      std::lock_guard<std::mutex> hold(m_);
      queue_.push_back(std::move(b));
    }
    // A waiting thread, or a new one below the bound; at the bound the busy threads and
    // the waiters take the block.
    pool_.mbRun([this] {
      while (std::shared_ptr<Block> next = take()) deflate(*next);
    });
  }
  bool isDone(const Block& b) {
    std::lock_guard<std::mutex> hold(m_);
    return b.done;
  }
  // Waits for the block; when no thread has taken it yet, deflates it on the calling
  // thread (the pool may be busy with files side by side and refuse a new task). The
  // caller takes no other block: it reads and writes its own file meanwhile.
  void await(Block& b) {
    static thread_local std::condition_variable woken;
    std::unique_lock<std::mutex> hold(m_);
    while (!b.done) {
      if (!b.started) {
        const auto queued =
            std::find_if(queue_.begin(), queue_.end(), [&](const std::shared_ptr<Block>& q) { return q.get() == &b; });
        if (queued != queue_.end()) {
          std::shared_ptr<Block> own = std::move(*queued);
          queue_.erase(queued);
          b.started = true;
          hold.unlock();
          deflate(*own);
          hold.lock();
          continue;
        }
      }
      b.waiter = &woken;
      woken.wait(hold);
      b.waiter = nullptr;
    }
  }
  plat::WorkerPool& pool() { return pool_; }

 private:
  std::shared_ptr<Block> take() {
    std::lock_guard<std::mutex> hold(m_);
    if (queue_.empty()) return nullptr;
    std::shared_ptr<Block> b = std::move(queue_.front());
    queue_.pop_front();
    b->started = true;
    return b;
  }
  void deflate(Block& b) {
    threadDeflater().run(b);
    std::lock_guard<std::mutex> hold(m_);
    b.done = true;
    if (b.waiter) b.waiter->notify_one();  // only the thread that waits for this block
  }
  std::mutex m_;
  std::deque<std::shared_ptr<Block>> queue_;
  plat::WorkerPool pool_;
};

struct Engines {
  std::mutex m;
  std::map<std::pair<int, int>, Engine*> byPriority;
};

// Never destroyed: kept threads may outlive main. A child process made by fork has none
// of its parent's threads: it starts with engines of its own (the parent's are left as
// they are, their pools' state naming threads the child does not have).
Engines* g_engines = nullptr;

Engines& engines() {
  static const bool registered = [] {
    g_engines = new Engines;
    ::pthread_atfork(nullptr, nullptr, [] { g_engines = new Engines; });
    return true;
  }();
  (void)registered;
  return *g_engines;
}

// The engine of the calling thread's CPU and I/O priority: its threads are started by
// callers of that priority and inherit it, so a low-priority caller (the compressor
// service) compresses at low priority, and a request's compression does not.
Engine& engineOfCaller() {
  const std::pair<int, int> key{plat::threadNice(), plat::threadIoClass()};
  Engines& all = engines();
  std::lock_guard<std::mutex> hold(all.m);
  Engine*& e = all.byPriority[key];
  if (!e) e = new Engine(gvGzipDefaultThreads());
  return *e;
}

void putLittleEndian32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

uint64_t gvGzipThreadStarts() {
  Engines& all = engines();
  std::lock_guard<std::mutex> hold(all.m);
  uint64_t starts = 0;
  for (const auto& [priority, engine] : all.byPriority) starts += engine->pool().mullGetThreadStarts();
  return starts;
}

unsigned gvGzipDefaultThreads() { return plat::usableCores(); }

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
  Bytes next;
  fill(read, next);
  if (next.empty()) {  // one block at most: no threads
    first->last = true;
    threadDeflater().run(*first);
    emit(*first);
  } else {
    if (threads == 0) threads = gvGzipDefaultThreads();
    Engine* engine = threads > 1 ? &engineOfCaller() : nullptr;  // one thread: the caller's
    const size_t inFlight = kBlocksPerThread * static_cast<size_t>(threads);
    std::deque<std::shared_ptr<Block>> pending;
    // Written blocks, kept for their buffers (the next blocks reuse their memory).
    std::vector<std::shared_ptr<Block>> spare;
    auto recycle = [&](std::shared_ptr<Block> b) {
      b->last = b->started = b->done = false;
      b->zerr = Z_OK;
      spare.push_back(std::move(b));
    };
    auto await = [&](Block& b) {
      if (engine) engine->await(b);
    };
    try {
      std::shared_ptr<Block> current = std::move(first);
      for (;;) {
        const bool last = next.empty();
        current->last = last;
        pending.push_back(current);
        if (engine) {
          engine->submit(current);
        } else {
          threadDeflater().run(*current);
          current->done = true;
        }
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
        while (pending.size() >= inFlight || (!pending.empty() && (!engine || engine->isDone(*pending.front())))) {
          await(*pending.front());
          emit(*pending.front());
          recycle(std::move(pending.front()));
          pending.pop_front();
        }
        current = std::move(following);
      }
      while (!pending.empty()) {
        await(*pending.front());
        emit(*pending.front());
        pending.pop_front();
      }
    } catch (...) {
      // The blocks handed out are finished before the error goes on: no work of this
      // call goes on after it.
      for (const std::shared_ptr<Block>& b : pending) await(*b);
      throw;
    }
  }
  unsigned char trailer[8];
  putLittleEndian32(trailer, static_cast<uint32_t>(crc));
  putLittleEndian32(trailer + 4, static_cast<uint32_t>(total));
  write(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

void gvGzipSideBySide(size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  struct Shared {
    std::mutex m;
    std::condition_variable ended;
    size_t next = 0, running = 0;
    std::exception_ptr error;
  } shared;
  auto runJobs = [&shared, count, &job] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> hold(shared.m);
        if (shared.next == count) break;
        i = shared.next++;
      }
      try {
        job(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(shared.m);
        if (!shared.error) shared.error = std::current_exception();
      }
    }
  };
  if (count > 1) {
    Engine& engine = engineOfCaller();
    const size_t helpers = std::min<size_t>(count, gvGzipDefaultThreads()) - 1;
    for (size_t h = 0; h < helpers; ++h) {
      {
        std::lock_guard<std::mutex> hold(shared.m);
        ++shared.running;
      }
      const bool started = engine.pool().mbRun([&shared, runJobs] {
        runJobs();
        std::lock_guard<std::mutex> hold(shared.m);
        if (--shared.running == 0) shared.ended.notify_all();
      });
      if (!started) {  // every kept thread busy: the jobs run on fewer threads
        std::lock_guard<std::mutex> hold(shared.m);
        --shared.running;
        break;
      }
    }
  }
  runJobs();
  std::unique_lock<std::mutex> hold(shared.m);
  shared.ended.wait(hold, [&] { return shared.running == 0; });
  if (shared.error) std::rethrow_exception(shared.error);
}
