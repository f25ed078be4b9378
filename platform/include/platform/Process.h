// What a process knows of programs: its own file, and the file another process runs.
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

}  // namespace plat
