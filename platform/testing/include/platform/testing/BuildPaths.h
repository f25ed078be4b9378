// Test support: where this build's checkout and outputs are, for test programs and
// benchmarks. The absolute paths are compiled into one source (BuildPaths.cpp, the
// static library `cvtestpaths` that `cvtesting` links) and nowhere else: ccache's
// base_dir rewrites the path arguments of a compile command but not the values of -D,
// so an absolute path in any other command would make a checkout at another path
// compile that object again. scripts/check-build-paths.py holds the rule.
//
// A folder below the checkout is sourcePath("room/tests/data"); a program or library
// that the build puts in bin/ is binPath(name), with the name from CMake's
// $<TARGET_FILE_NAME:target> where the target's file name is not plain.
#pragma once

#include <string>
#include <string_view>

namespace plat::testing {

// The checkout (the top CMakeLists.txt's folder), the build folder, and the folder of
// every program and library of the build (<build>/bin). Never end with '/'.
const char* sourceDir();
const char* buildDir();
const char* binDir();

// The folder joined with a relative path: "<dir>/<relative>".
std::string sourcePath(std::string_view relative);
std::string buildPath(std::string_view relative);
std::string binPath(std::string_view name);

}  // namespace plat::testing

// The names most test sources use: the checkout and the programs' folder, as C strings.
#define CV_SOURCE_DIR (::plat::testing::sourceDir())
#define CV_BIN_DIR (::plat::testing::binDir())
