// The machine's state root: where the registry, the secrets and the event log live.
#pragma once

#include <string>

namespace plat {

// $CORVANE_ROOT, default "/var/lib/corvane". Created (0755) on first use.
std::string stateRoot();
// Overrides the state root for this process (tests give each case its own root).
// An empty text returns to the environment's choice.
void setStateRoot(const std::string& path);

// Creates a directory and its parents with the given mode; true when it exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0755);

// Writes a file through a temporary file in the same folder, flushed and renamed over
// the old one, so a crash leaves either the old or the new content. Returns 0 or errno.
int writeFileAtomic(const std::string& path, const std::string& bytes, unsigned mode = 0644);
// Reads a whole file; returns 0 or errno.
int readFile(const std::string& path, std::string& bytes);

}  // namespace plat
