// What a process knows of programs: its own file, and the file another process runs;
// and the priority of the calling thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

// The absolute path of this process's program (/proc/self/exe); empty when unknown.
std::string executablePath();
// The folder of this process's program; empty when unknown.
std::string executableDirectory();
// The program that process `pid` runs; empty when the process is gone or not ours to see.
std::string processExecutable(pid_t pid);

// Puts the calling thread at the lowest CPU priority (nice 19) and in the idle I/O
// class, for background work that must never slow requests; threads it starts later
// inherit both. An unprivileged thread cannot take this back. False when the system
// refused either (the thread then keeps what it could not change).
bool lowerThreadPriority();
// The calling thread's nice value and I/O priority class (1 real time, 2 best effort,
// 3 idle; 0 none set), for checks.
int threadNice();
int threadIoClass();

}  // namespace plat
