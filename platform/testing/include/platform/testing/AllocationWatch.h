// Test support: the largest single heap allocation (malloc, realloc, calloc or new) of
// the test program, so a test can show that a length read from outside is checked
// before anything is allocated. The watch is the static library `cvallocationwatch`,
// which a test program links to be watched (in the plain build and under
// AddressSanitizer or ThreadSanitizer alike).
#pragma once

#include <cstddef>

namespace plat::testing {

// Since the last reset, in bytes, over all threads.
void resetLargestAllocation();
size_t largestAllocation();

}  // namespace plat::testing
