// Fuzz target of the replace.bin reader (gvWalkReplaceFile over the bytes in memory,
// for a document whose head version is 16). A failure must be E_INVALIDARG; the steps
// must see the range lock once, before any record, and only records inside the checked
// range whose data lies inside the file, each at the position right after its head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ReplaceFile.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ReplaceFileFuzz: %s\n", what);
  std::abort();
}

class MemorySource : public ReplaceFileSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool mbReadExact(void* buffer, size_t length, const char*) override {
    if (length > size_ - at_) {
      at_ = size_;
      return false;
    }
    if (length) std::memcpy(buffer, data_ + at_, length);
    at_ += length;
    return true;
  }
  void mvSeek(uint64_t position) override {
    if (position > size_) fault("the walk moved past the end of the file");
    at_ = static_cast<size_t>(position);
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr int32_t kHeadVersion = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  bool locked = false;
  int32_t first = 0, last = 0;
  ReplaceFileSteps steps;
  steps.headVersion = [] { return kHeadVersion; };
  steps.lockRange = [&](int32_t f, int32_t l) {
    if (locked) fault("the range was locked twice");
    locked = true;
    first = f;
    last = l;
    if (l >= f && (f < 1 || l > kHeadVersion)) fault("a range outside the document was locked");
  };
  steps.replace = [&](int32_t version, uint64_t length) {
    if (!locked) fault("a record before the range lock");
    if (version < first || version > last) fault("a record outside the range");
    if (length > size - source.at()) fault("a record's data runs past the end of the file");
    // Consume part of the data only: the walk must find the next record anyway.
    uint8_t sink[7];
    (void)source.mbReadExact(sink, length < sizeof sink ? static_cast<size_t>(length) : sizeof sink, "data");
  };
  try {
    gvWalkReplaceFile(source, size, steps);
  } catch (const plat::ComError& e) {
    if (e.Error() != E_INVALIDARG) fault("unexpected failure code");
  }
  return 0;
}
