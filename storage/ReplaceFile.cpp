/*
 * Walks a client's replacement file front to back, checking each number before a step receives it.
 * The range is locked once the header holds together, then the records are handed over in file
 * order. A failed check or a throwing step ends the walk at once.
 */
#include "ReplaceFile.h"

#include <climits>

#include "StorageErrors.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void refuse() { throwPlain(E_INVALIDARG); }

uint32_t readWord(ReplaceFileSource& source, const char* failureText) {
  unsigned char word[4];
  if (!source.mbReadExact(word, sizeof word, failureText)) refuse();
  return plat::loadLittleEndian<uint32_t>(word);
}

}  // namespace

void gvWalkReplaceFile(ReplaceFileSource& source, uint64_t fileSize, const ReplaceFileSteps& steps) {
  const uint32_t count = readWord(source, "Failed to read version count.");
  const uint32_t first = readWord(source, "Failed to read min version.");
  const uint32_t last = readWord(source, "Failed to read max version.");

  // Versions are int32: a number beyond that names no version, even in an empty range
  // (the range goes to the lock as int32 and must not turn into another range there).
  if (first > static_cast<uint32_t>(INT32_MAX) || last > static_cast<uint32_t>(INT32_MAX)) refuse();
  if (last >= first) {
    if (first < 1) refuse();
    if (static_cast<int64_t>(last) > steps.headVersion()) refuse();
    // Cannot wrap, as both ends lie between 1 and INT32_MAX here; first 2 and last 4 allow up to 3
    // records.
    if (count > last - first + 1) refuse();
  } else if (count != 0) {
    refuse();
  }
  steps.lockRange(static_cast<int32_t>(first), static_cast<int32_t>(last));
  uint64_t position = 12;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char head[12];
    if (!source.mbReadExact(head, sizeof head, "Failed to read version header.")) refuse();
    position += sizeof head;
    const uint32_t version = plat::loadLittleEndian<uint32_t>(head);
    const uint64_t length = plat::loadLittleEndian<uint64_t>(head + 4);
    if (version < first || version > last) refuse();
    // Subtracting avoids a sum that a huge length could wrap: with fileSize 40 and position 24, a
    // length of 16 passes and 17 is refused.
    if (length > fileSize - position) refuse();
    steps.replace(static_cast<int32_t>(version), length);
    position += length;
    source.mvSeek(position);
  }
}
