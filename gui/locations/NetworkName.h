// A folder picked on this computer, turned into the network name under which other
// computers reach it, so the vault-control component checks and stores a form of the
// folder that works from everywhere. Without a window; every question goes through the
// Prompter.
//
// In this order:
// - a network path ("//host/share/..." or "\\host\share\...") stays as it is (true);
// - a path that is not absolute stays as it is (false);
// - a path on a mounted network share (a mount of file system "cifs" or "smb3" whose
//   source is "//host/share[/folder]") becomes the source followed by the rest of the
//   path below the mount point (true); the deepest mount point that holds the path wins;
// - a path that is exactly the folder of a share of this computer's Samba server (the
//   folder compared by identity, device and inode, so another spelling of it or a link
//   to it counts) becomes "//<this computer>/<share>" once the administrator agrees;
//   No goes on with the next share (true whatever the answer);
// - any other local path stays as it is (true). A sub-folder of a shared folder keeps
//   its local form.
// The mount table and the share table come from providers: the real ones read
// /proc/self/mountinfo and the shares of smb.conf (as `testparm -s` prints them), tests
// put tables of their own in their place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/Prompter.h"
#include "platform/MountInfo.h"

namespace gui::locations {

struct SambaShare {
  std::string name;
  std::string path;
  bool operator==(const SambaShare&) const = default;
};

// The file shares of an smb.conf text: every section other than [global], [homes] and
// [printers] with a "path" (or "directory") and not "printable"/"print ok" = yes, in the
// order of the text. Section and parameter names compare without regard to case and
// spaces; "#" and ";" begin comment lines; a line ending in a backslash goes on on the
// next line. A later section of the same name replaces the earlier one's path.
std::vector<SambaShare> gvParseSambaShares(std::string_view smbConf);

class IMountTable {
 public:
  virtual ~IMountTable() = default;
  virtual std::vector<plat::MountEntry> mounts() = 0;
};
class IShareTable {
 public:
  virtual ~IShareTable() = default;
  virtual std::vector<SambaShare> shares() = 0;
};

// The kernel's mount table of this process.
std::shared_ptr<IMountTable> gpoProcessMountTable();
// The shares of the Samba configuration `confFile` (empty: the machine's), as
// `testparm -s` prints them; the file itself is read when testparm cannot be run.
std::shared_ptr<IShareTable> gpoSambaShareTable(std::string confFile = {});

class NetworkName {
 public:
  // `host` is this computer's name ("" reads it from the system).
  NetworkName(std::shared_ptr<IMountTable> mounts, std::shared_ptr<IShareTable> shares, std::string host = {});

  // The network name of `path` (see above); `out` always gets a usable text. `ask`
  // false takes a matching share without a question.
  bool mbToNetworkName(const std::string& path, std::string& out, Prompter& prompter, bool ask = true);

 private:
  std::shared_ptr<IMountTable> mounts_;
  std::shared_ptr<IShareTable> shares_;
  std::string host_;
};

}  // namespace gui::locations
