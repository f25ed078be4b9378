// LargeBuffer: whole huge pages, aligned to one, every byte writable and zero at first,
// and, where the kernel offers transparent huge pages to advised memory, a mapping the
// kernel itself reports as eligible for them (/proc/self/smaps, THPeligible).
#include "platform/LargeBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

// The kernel's THPeligible line of the mapping that holds `at`; -1 when not found.
int thpEligible(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  // smaps lists each mapping as a header line "from-to ..." in hex followed by its attribute
  // lines, so the loop has to remember whether the last header covered the address.
  const auto address = reinterpret_cast<uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only a header parses as hex number, dash, hex number. An attribute line such as
    // "AnonHugePages:" yields 0xA and then 'n', so it falls through to the check below.
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      // The end address belongs to the next mapping, hence the half-open range.
      inside = from <= address && address < to;
      continue;
    }
    // "THPeligible:" is 12 characters long; stoi skips the blanks before the number.
    if (inside && line.rfind("THPeligible:", 0) == 0) return std::stoi(line.substr(12));
  }
  return -1;
}

// The kernel brackets the active mode, as in "always [madvise] never". If the file can't be read
// the text stays empty, which the caller treats as not offered.
std::string thpMode() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(f, text);
  return text;
}

TEST(LargeBuffer, WholeAlignedHugePagesEveryByteWritableAndZeroAtFirst) {
  // Sizes round up to whole huge pages. With pages of 2 MiB the last request is 10486400 bytes,
  // 640 more than five pages hold, so it takes six.
  const struct {
    size_t asked;
    size_t size;
  } cases[] = {{1, plat::kHugePageBytes},
               {plat::kHugePageBytes, plat::kHugePageBytes},
               {plat::kHugePageBytes + 1, 2 * plat::kHugePageBytes},
               {10 * ((size_t{1} << 20) + 64), 6 * plat::kHugePageBytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    plat::LargeBuffer buffer(c.asked);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % plat::kHugePageBytes, 0u);
    EXPECT_EQ(buffer.data()[0], 0);
    EXPECT_EQ(buffer.data()[buffer.size() - 1], 0);
    std::memset(buffer.data(), 0xA5, buffer.size());
    EXPECT_EQ(buffer.data()[buffer.size() / 2], 0xA5);
  }
  // A request for nothing is valid and yields a null pointer and size 0, not one page.
  plat::LargeBuffer none(0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

TEST(LargeBuffer, AMoveHandsTheMemoryOver) {
  plat::LargeBuffer a(3 << 20);
  uint8_t* const bytes = a.data();
  bytes[5] = 7;
  plat::LargeBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(b.data()[5], 7);
  // The target already holds a page of its own, so this covers assignment over a live buffer, not
  // just into an empty one.
  plat::LargeBuffer c(1);
  c = std::move(b);
  EXPECT_EQ(c.data(), bytes);
  EXPECT_EQ(c.size(), 2 * plat::kHugePageBytes);
  EXPECT_EQ(b.size(), 0u);
}

TEST(LargeBuffer, TheKernelReportsTheMappingEligibleForHugePages) {
  const std::string mode = thpMode();
  if (mode.find("[always]") == std::string::npos && mode.find("[madvise]") == std::string::npos)
    GTEST_SKIP() << "transparent huge pages are not offered here: " << mode;
  plat::LargeBuffer buffer(4 << 20);
  ASSERT_TRUE(buffer.advised());
  std::memset(buffer.data(), 1, buffer.size());
  const int eligible = thpEligible(buffer.data());
  // A missing line means the kernel doesn't report eligibility, which says nothing about the
  // buffer, so the test skips instead of failing.
  if (eligible < 0) GTEST_SKIP() << "this kernel's smaps has no THPeligible line";
  EXPECT_EQ(eligible, 1);
}

}  // namespace
