// The allocation watch the bounded-length tests rely on: it must see a large request
// whichever way it is made, in the plain build and under AddressSanitizer or
// ThreadSanitizer alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/AllocationWatch.h"

namespace {

constexpr size_t kLarge = size_t{3} << 20;

// Where the allocations go, so that the compiler cannot leave them out.
void* volatile gSink = nullptr;

TEST(AllocationWatch, SeesMalloc) {
  plat::testing::resetLargestAllocation();
  void* p = std::malloc(kLarge);
  gSink = p;
  std::free(gSink);
  EXPECT_GE(plat::testing::largestAllocation(), kLarge);
}

TEST(AllocationWatch, SeesRealloc) {
  void* p = std::malloc(16);
  gSink = p;
  plat::testing::resetLargestAllocation();
  p = std::realloc(gSink, kLarge);
  gSink = p;
  std::free(gSink);
  EXPECT_GE(plat::testing::largestAllocation(), kLarge);
}

TEST(AllocationWatch, SeesNewOfAStringAndAVector) {
  plat::testing::resetLargestAllocation();
  {
    std::string s(kLarge, 'x');
    gSink = s.data();
  }
  EXPECT_GE(plat::testing::largestAllocation(), kLarge);
  plat::testing::resetLargestAllocation();
  {
    std::vector<char16_t> v(kLarge);
    gSink = v.data();
  }
  EXPECT_GE(plat::testing::largestAllocation(), kLarge * sizeof(char16_t));
}

TEST(AllocationWatch, ResetForgetsEarlierAllocations) {
  auto big = std::make_unique<char[]>(kLarge);
  gSink = big.get();
  big.reset();
  plat::testing::resetLargestAllocation();
  EXPECT_LT(plat::testing::largestAllocation(), kLarge);
}

}  // namespace
