// Test support of the shared tests: the largest single malloc/realloc request, to show
// that a count read from the data is checked before anything is allocated.
#pragma once

#include <cstddef>

namespace sharedtest {

// False when the watch cannot be installed (an address-sanitizer build owns malloc).
bool allocationWatchActive();
// The largest single malloc/realloc request since the last reset (all threads).
void resetLargestAllocation();
size_t largestAllocation();

}  // namespace sharedtest
