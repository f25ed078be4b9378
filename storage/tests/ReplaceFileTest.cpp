// The replace.bin walk over bytes in memory: what reaches the lock and the record steps,
// and the headers it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveTestSupport.h"
#include "ReplaceFile.h"
#include "platform/ResultCodes.h"

namespace {

class MemorySource : public ReplaceFileSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool mbReadExact(void* buffer, size_t length, const char*) override {
    if (length > bytes_.size() - at_) return false;
    std::memcpy(buffer, bytes_.data() + at_, length);
    at_ += length;
    return true;
  }
  void mvSeek(uint64_t position) override { at_ = static_cast<size_t>(position); }
  size_t size() const { return bytes_.size(); }
  std::string take(uint64_t n) {
    std::string out = bytes_.substr(at_, static_cast<size_t>(n));
    at_ += out.size();
    return out;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

void put(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string replaceFile(uint32_t count, uint32_t first, uint32_t last,
                        const std::vector<std::pair<uint32_t, std::string>>& records) {
  std::string bytes;
  put(bytes, count, 4);
  put(bytes, first, 4);
  put(bytes, last, 4);
  for (const auto& [version, data] : records) {
    put(bytes, version, 4);
    put(bytes, data.size(), 8);
    bytes += data;
  }
  return bytes;
}

struct Walk {
  std::vector<std::pair<int32_t, int32_t>> locks;
  std::vector<std::pair<int32_t, std::string>> records;
};

Walk walk(const std::string& bytes, int32_t head = 10) {
  MemorySource source(bytes);
  Walk w;
  ReplaceFileSteps steps;
  steps.headVersion = [head] { return head; };
  steps.lockRange = [&](int32_t first, int32_t last) { w.locks.emplace_back(first, last); };
  steps.replace = [&](int32_t version, uint64_t length) {
    // Reads only part of the data: the walk finds the next record anyway.
    w.records.emplace_back(version, source.take(length > 2 ? 2 : length));
  };
  gvWalkReplaceFile(source, source.size(), steps);
  return w;
}

TEST(ReplaceFileTest, RecordsReachTheStepInOrderAfterTheLock) {
  Walk w = walk(replaceFile(2, 2, 5, {{3, "three"}, {5, "five"}}));
  EXPECT_EQ(w.locks, (std::vector<std::pair<int32_t, int32_t>>{{2, 5}}));
  EXPECT_EQ(w.records, (std::vector<std::pair<int32_t, std::string>>{{3, "th"}, {5, "fi"}}));
}

TEST(ReplaceFileTest, HeadersOutsideTheDocumentAreRefused) {
  EXPECT_COM_ERROR(walk(replaceFile(1, 1, 11, {{1, "x"}})), E_INVALIDARG, "*");   // beyond the head
  EXPECT_COM_ERROR(walk(replaceFile(1, 0, 1, {{0, "x"}})), E_INVALIDARG, "*");    // version 0
  EXPECT_COM_ERROR(walk(replaceFile(3, 1, 2, {{1, "x"}})), E_INVALIDARG, "*");    // count beyond the range
  EXPECT_COM_ERROR(walk(replaceFile(1, 2, 1, {{1, "x"}})), E_INVALIDARG, "*");    // records without a range
  EXPECT_COM_ERROR(walk(replaceFile(1, 1, 2, {{3, "x"}})), E_INVALIDARG, "*");    // record outside the range
  EXPECT_COM_ERROR(walk(std::string("\x01\x00\x00\x00", 4)), E_INVALIDARG, "*");  // cut in the header
  std::string pastTheEnd = replaceFile(1, 1, 1, {{1, "z"}});
  pastTheEnd[16] = '\x02';  // data length 2, one byte there
  EXPECT_COM_ERROR(walk(pastTheEnd), E_INVALIDARG, "*");
}

TEST(ReplaceFileTest, AnEmptyRangeLocksNothingUsable) {
  Walk w = walk(replaceFile(0, 5, 4, {}));
  ASSERT_EQ(w.locks.size(), 1u);
  EXPECT_LT(w.locks[0].second, w.locks[0].first);  // empty as int32 too
  EXPECT_TRUE(w.records.empty());
}

// Found by fuzzing: an empty range (last < first as uint32) whose first number is above
// INT32_MAX reached the lock as a non-empty int32 range from a negative version.
TEST(ReplaceFileTest, RangeEndsBeyondInt32AreRefusedBeforeTheLock) {
  for (auto [first, last] : {std::pair<uint32_t, uint32_t>{0xCF000000u, 0u},
                             {0x80000000u, 0x7FFFFFFFu},
                             {0xFFFFFFFFu, 5u},
                             {3u, 0x80000001u}}) {
    SCOPED_TRACE(first);
    MemorySource source(replaceFile(0, first, last, {}));
    bool locked = false;
    ReplaceFileSteps steps;
    steps.headVersion = [] { return 10; };
    steps.lockRange = [&](int32_t, int32_t) { locked = true; };
    steps.replace = [](int32_t, uint64_t) {};
    EXPECT_COM_ERROR(gvWalkReplaceFile(source, source.size(), steps), E_INVALIDARG, "*");
    EXPECT_FALSE(locked);
  }
}

}  // namespace
