// replace.bin: the file a client fills through ReplaceArchive to replace the data of
// several versions of one document at once. Little-endian, unaligned:
//   uint32 record count, uint32 first version, uint32 last version,
//   then for each record: uint32 version, uint64 data length, the data.
//
// The whole file comes from the client, so the walk checks every number before it is
// used: both ends of the range must be int32 numbers; a non-empty range (last >= first)
// must start at 1 or later, end at the document's head version or earlier and hold at
// least `count` versions; an empty range allows no records; a record's version must lie
// in the range and its data inside the file. A check that fails throws E_INVALIDARG. Records before the failing one
// have been handed to their step already (the caller's operation undoes them).
//
// The reading goes through ReplaceFileSource, so the walk runs over a descriptor in the
// archive and over bytes in memory alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class ReplaceFileSource {
 public:
  virtual ~ReplaceFileSource() = default;
  // Reads exactly `length` bytes at the position: false at a premature end; a read
  // failure throws (`failureText` says what was being read).
  virtual bool mbReadExact(void* buffer, size_t length, const char* failureText) = 0;
  // Moves the position to `position` bytes from the start.
  virtual void mvSeek(uint64_t position) = 0;
};

struct ReplaceFileSteps {
  // The document's head version; asked only for a non-empty range.
  std::function<int32_t()> headVersion;
  // Called once, after the header passed its checks (also for an empty range).
  std::function<void(int32_t first, int32_t last)> lockRange;
  // One record: the next `length` bytes of the source are the version's new data. The
  // walk moves the source to the record's end afterwards, wherever the step left it.
  std::function<void(int32_t version, uint64_t length)> replace;
};

// Reads the file (of `fileSize` bytes, the source at its start) and runs the steps.
void gvWalkReplaceFile(ReplaceFileSource& source, uint64_t fileSize, const ReplaceFileSteps& steps);
