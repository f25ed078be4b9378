// The computer's NetBIOS-style name, read once per process: the host name up to its
// first dot, in upper case, at most 15 characters; empty when it cannot be read.
#pragma once

#include <string>

class ComputerName {
 public:
  // The process-wide object (made on first use, which the library forces at load).
  static const ComputerName& instance();
  // Shorthand for instance().mzGetName().
  static const std::string& gzGetName() { return instance().mzGetName(); }

  const std::string& mzGetName() const { return name_; }

  // The NetBIOS form of a host name (exposed for tests).
  static std::string gzNetBiosName(const std::string& hostName);

 private:
  ComputerName();
  std::string name_;
};
