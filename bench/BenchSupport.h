// What every benchmark of this folder shares: the load average printed at its start and
// end (the machine is shared, and a figure means little without it), and the order in
// which a round runs its rows (each round begins with the next row, so that none always
// runs first and a change of the machine's load falls on all of them).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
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
// -1 when the clock is refused (the process is gone, or not this user's). pid 0: this
// process.
double cpuClockSeconds(pid_t pid);

// The CPU seconds of a process and of its children, the live ones and those it has
// reaped (a server that serves each connection in a child process: PostgreSQL's
// postmaster and its backends), from /proc's clock ticks (10 ms); -1 when the process
// is gone. Every user's processes are readable there, unlike their CPU-time clocks.
double processFamilyCpuSeconds(pid_t pid);

// The durable write anchor: `cp --reflink=never SOURCE COPY` then `sync COPY FOLDER`
// (fsync of the copy and of its folder, not `sync -f`, which would flush the whole file
// system), timed together; the folder of COPY must exist. --reflink=never: a copy that
// shares the source's blocks (btrfs, xfs) would write no data. The seconds, or nothing
// with `problem` saying why (a program missing, one exiting non-zero: its output's last
// lines). The copy is left for the caller to check and remove.
std::optional<double> durableCopySeconds(const std::string& source, const std::string& copy, std::string& problem);

// A profile of one timed part alone: when the environment variable CV_BENCH_PERF_CTL
// names the control FIFO of `perf record --control fifo:FIFO -D -1` (started disabled),
// the object enables the recording while it lives and disables it when it ends, so the
// profile holds that part and not the set-up, the checks or the anchors around it.
// Without the variable it does nothing.
// As root, sshd wants its privilege separation folder /run/sshd at each connection (a
// machine without an init that makes it has none): made when missing and left in
// place, since benchmarks running side by side share it and one removing it would cut
// the other's connections.
void ensureSshdRunDir();

class ProfiledPart {
 public:
  ProfiledPart();
  ~ProfiledPart();
  ProfiledPart(const ProfiledPart&) = delete;
  ProfiledPart& operator=(const ProfiledPart&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace benchsupport
