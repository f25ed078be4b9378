// What a process knows of programs: its own file, and the file another process runs;
// the priority of the calling thread; and how the process's allocator gives memory back.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>

namespace plat {

// The absolute path of this process's program (/proc/self/exe); empty when unknown.
std::string executablePath();
// The folder of this process's program; empty when unknown.
std::string executableDirectory();
// The program that process `pid` runs; empty when the process is gone or not ours to see.
std::string processExecutable(pid_t pid);

// The cores this process may run on: its CPU affinity (as taskset or a container sets
// it), not every core of the machine; at least 1. Work spread over more threads than
// this only adds switches between them.
unsigned usableCores();

// Puts the calling thread at the lowest CPU priority (nice 19) and in the idle I/O
// class, for background work that must never slow requests; threads it starts later
// inherit both. An unprivileged thread cannot take this back. False when the system
// refused either (the thread then keeps what it could not change).
bool lowerThreadPriority();
// The calling thread's nice value and I/O priority class (1 real time, 2 best effort,
// 3 idle; 0 none set), for checks.
int threadNice();
int threadIoClass();

// The allocator of a server process keeps freed memory for its next blocks instead of
// giving it back to the system at once. By default the C library hands the free top of a
// thread's heap back (madvise) as soon as it exceeds 128 KiB, so a request that takes and
// frees a few blocks of 64 KiB-1 MiB (a small file's pieces, its ciphertext, the stream's
// buffers) gives them back at its end and faults them in afresh at the next: on a virtual
// machine each give-back flushes the TLB of every core (an interrupt per core) and each
// fresh page costs a fault the host serves slowly; a replicated fetch of 64 KiB files
// spent a sixth of its server's CPU there. After this call blocks below
// kAllocatorMmapThreshold come from the heaps (none is mapped and unmapped per transfer)
// and a heap gives memory back only once kAllocatorTrimThreshold of it lies free at its
// top. Larger buffers (plat::LargeBuffer, blocks of more than the threshold) are mapped
// and unmapped as before. Called once at the start of the process, before its threads;
// false when the library refused a setting.
inline constexpr size_t kAllocatorMmapThreshold = size_t{4} << 20;
inline constexpr size_t kAllocatorTrimThreshold = size_t{8} << 20;
bool keepFreedMemory();

}  // namespace plat
