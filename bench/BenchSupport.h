// What every benchmark of this folder shares: the load average printed at its start and
// end (the machine is shared, and a figure means little without it), and the order in
// which a round runs its rows (each round begins with the next row, so that none always
// runs first and a change of the machine's load falls on all of them).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace benchsupport {

// Prints "load average at WHEN: 1-min, 5-min, 15-min (N CPUs online)", as `uptime`
// prints it (from /proc/loadavg), and flushes stdout.
void printLoadAverage(const char* when);

// The rows 0 .. count-1 in the order round `round` (from 0) runs them: rotated by the
// round.
std::vector<size_t> roundOrder(size_t count, size_t round);

// The median of the values (0 for none).
double median(std::vector<double> values);

// The CPU seconds a process has used so far, from its CPU-time clock
// (clock_getcpuclockid: nanoseconds, every thread's time, the ended threads' included);
// -1 when the clock is refused (the process is gone, or not this user's).
double cpuClockSeconds(pid_t pid);

}  // namespace benchsupport
