// The one object compiled with the build's absolute paths (see BuildPaths.h): CMake
// gives them as CV_PATHS_SOURCE_DIR, CV_PATHS_BUILD_DIR and CV_PATHS_BIN_DIR to this
// source alone.
#include "platform/testing/BuildPaths.h"

namespace plat::testing {

namespace {

std::string joined(const char* dir, std::string_view relative) {
  std::string path(dir);
  path += '/';
  path += relative;
  return path;
}

}  // namespace

const char* sourceDir() { return CV_PATHS_SOURCE_DIR; }
const char* buildDir() { return CV_PATHS_BUILD_DIR; }
const char* binDir() { return CV_PATHS_BIN_DIR; }

std::string sourcePath(std::string_view relative) { return joined(sourceDir(), relative); }
std::string buildPath(std::string_view relative) { return joined(buildDir(), relative); }
std::string binPath(std::string_view name) { return joined(binDir(), name); }

}  // namespace plat::testing
