#include "GzipBlocks.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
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
