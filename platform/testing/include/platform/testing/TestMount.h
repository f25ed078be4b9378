// Test support: file systems a test mounts over its own folders (a small tmpfs for a full
// disk, a read-only bind mount), and their detachment on every path out of the test.
//
// The mount and the unmount are the system calls themselves, not the mount program: a
// mount is judged by the call's own answer, and whether something is still mounted by
// the kernel's mount table of the process (parsed by platform/MountInfo.h), never by the exit status of a
// shell, which a test cannot always get (a reaped child, a fork refused under load) and
// which then left a mount behind unnoticed. A test mount is detached when its object
// goes; a mount left at or below a temporary folder of the tests (TempDir,
// TempStateRoot) by a path that skipped its object is detached when the folder goes,
// before its files are removed. Mounting needs root (CAP_SYS_ADMIN): without it
// mounted() is false and the test says it skipped the case.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/MountInfo.h"

namespace plat::testing {

// The mount points at `folder` or below it in the process's mount table, the deepest
// (and, at one point, the last mounted) first.
inline std::vector<std::string> mountsAtOrBelow(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;
  // The table names resolved paths (a temporary folder reached through a link is listed
  // under its target).
  std::string base = folder;
  if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
    base = resolved;
    ::free(resolved);
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The kernel's table itself, also while a test has readMountInfo read a fake one.
  std::ifstream file("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<plat::MountEntry> table = plat::parseMountInfo(text);
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    const std::string& point = it->mountPoint;
    if (point == base ||
        (point.size() > base.size() && point.compare(0, base.size(), base) == 0 && point[base.size()] == '/'))
      found.push_back(point);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return found;
}

// Detaches every mount at `folder` or below it: an unmount, else (a file still open
// there, a server's say) a lazy detach, which takes the mount out of the tree at once.
// Stacked mounts go one by one. True when none is left.
inline bool detachMountsAtOrBelow(const std::string& folder) {
  for (int round = 0; round < 16; ++round) {
    const std::vector<std::string> points = mountsAtOrBelow(folder);
    if (points.empty()) return true;
    for (const std::string& point : points)
      if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
  }
  return mountsAtOrBelow(folder).empty();
}

// A mount over a folder of the test while the object lives.
class TestMount {
 public:
  // A tmpfs of `size` (mount option text: "256k", "1m") over `folder`.
  static TestMount tmpfs(const std::string& folder, const std::string& size) {
    TestMount m(folder);
    const std::string options = "size=" + size;
    m.mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    m.error_ = m.mounted_ ? 0 : errno;
    return m;
  }
  // `folder` bound over itself, read-only.
  static TestMount readOnlyBind(const std::string& folder) {
    TestMount m(folder);
    m.mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (m.mounted_ && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      m.error_ = errno;
      m.detach();
      return m;
    }
    m.error_ = m.mounted_ ? 0 : errno;
    return m;
  }

  TestMount(TestMount&& other) noexcept
      : folder_(std::move(other.folder_)), mounted_(other.mounted_), error_(other.error_) {
    other.mounted_ = false;
    other.folder_.clear();
  }
  TestMount& operator=(TestMount&&) = delete;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  // Detaches whatever is mounted at the folder or below it, whether this object's
  // mount call said it succeeded or not.
  ~TestMount() { detach(); }

  bool mounted() const { return mounted_; }
  // The mount call's errno when it failed, else 0.
  int error() const { return error_; }
  const std::string& folder() const { return folder_; }
  // Detaches it now (before the object goes); true when nothing is left mounted there.
  bool detach() {
    mounted_ = false;
    return folder_.empty() || detachMountsAtOrBelow(folder_);
  }

 private:
  explicit TestMount(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace plat::testing
