// gzip compression on every core, in the manner of pigz: the data is cut into blocks
// of 128 KiB, each block deflated on a thread of its own at level 6 (libdeflate's, at
// about half zlib's CPU; a block that compresses well also by zlib with the last 32 KiB
// of the block before it as its dictionary, the smaller kept: GzipBlocks.cpp, Deflater),
// each piece ending on a byte boundary (the last by the stream's end), and the pieces
// written in order as one deflate stream in one gzip member. The size is gzip -6's
// within a fraction of a percent; gzip -d, zcat, zlib's gzread and every other gzip
// reader read it as they read gzip's own.
//
// The threads and their deflate states are kept between calls (one set per CPU and I/O
// priority of the callers, started by callers of that priority so that they inherit it:
// a low-priority caller compresses at low priority, a request's compression at the
// request's); a thread that had no block for a few seconds ends, so a compressor run
// keeps its threads from its first version to its last, and none stay behind after it.
// A caller that waits for one of its blocks that no thread has taken yet deflates it
// itself (the threads may all be busy with files side by side). A read or write that
// throws ends the call once the blocks it handed out are finished; the error goes on to
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Reads up to `length` bytes into the buffer; 0 at the end of the data.
using GzipReader = std::function<uint32_t(char* buffer, uint32_t length)>;
// Writes all bytes or throws.
using GzipWriter = std::function<void(const char* data, size_t length)>;

inline constexpr size_t kGzipBlockSize = 128 * 1024;

// The threads a call takes by default: one per core that this process may run on
// (plat::usableCores).
unsigned gvGzipDefaultThreads();

// Writes the gzip member of everything `read` gives. `threads` 0 takes
// gvGzipDefaultThreads();
// data of at most one block is compressed on the calling thread. `afterBlock`, when
// given, is called after each block's bytes are written (a test's kill point).
void gvGzipInBlocks(const GzipReader& read, const GzipWriter& write, unsigned threads = 0,
                    const std::function<void()>& afterBlock = nullptr);

// Runs job(0) .. job(count - 1) side by side: on the calling thread and on kept threads
// of its priority (one per core at most, fewer when they are busy), each thread taking
// the next job when it ends one; the blocks of large files are deflated by all of them.
// Many small files so compress on every core, as one large file does. Returns when every
// job has ended; the first exception a job let out is then thrown.
void gvGzipSideBySide(size_t count, const std::function<void(size_t)>& job);

// Test hook: the kept threads started so far in this process (their reuse: many calls
// start no more threads than one).
uint64_t gvGzipThreadStarts();
