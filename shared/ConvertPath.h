// A path given by an administrator, turned into the form the service can use.
//
// A local absolute path ("/srv/vaults") stays local. A network path
// ("\\host\share\rest", also written "//host/share/rest") is kept as a UNC path; its
// local form is the folder behind it when the share is one of this computer's or is
// mounted here. mhConnectPath makes the path usable, reaching the share with the
// credentials stored for its host when it is not reachable yet.
#pragma once

#include <string>

class ConvertPath {
 public:
  explicit ConvertPath(const std::string& path);
  virtual ~ConvertPath() = default;

  // The local form of the path; empty when there is none.
  std::string mzGetLocalPath();
  // The path as given when it is a network path; empty for a local path.
  const std::string& mzGetUncPath() const { return unc_; }

  // True with the usable path in `usable`; false when the share stays out of reach
  // (`usable` is then left alone). Never throws.
  bool mhConnectPath(std::string& usable, const std::string& userName, const std::string& password);

 private:
  std::string local_;
  std::string unc_;
};
