// The mount table of the process as the kernel lists it in /proc/self/mountinfo.
//
// One line per mount: mount id, parent id, major:minor, root, mount point, mount
// options, optional fields up to a lone "-", file system type, mount source, super
// options, separated by single spaces. The kernel writes a space, tab, line feed and
// backslash inside root, mount point and source as an octal escape (\040, \011, \012,
// \134); they are decoded here, so the texts are the real paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct MountEntry {
  std::string root;        // the folder of the file system that is mounted
  std::string mountPoint;  // where it is mounted
  std::string fsType;      // "ext4", "cifs", "smb3", ...
  std::string source;      // "/dev/sda1", "//host/share", ...
};

// Decodes the kernel's octal escapes (a backslash and three octal digits, value < 256);
// any other backslash stays as it is.
std::string decodeMountField(std::string_view field);

// One line (without its line feed); false when it does not have the fields above.
bool parseMountInfoLine(std::string_view line, MountEntry& entry);
// Every well-formed line of the text, in order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mount table of this process, read from /proc/self/mountinfo (at most 16 MiB);
// empty when it cannot be read.
std::vector<MountEntry> readMountInfo();
// Makes readMountInfo read another file (a test's fake table); empty restores the
// kernel's. Not thread-safe against readers: set it before the code under test runs.
void setMountInfoPathForTests(const std::string& path);

}  // namespace plat
