// Environment variables of this process set for a test and put back afterwards. A test
// that works in a throwaway realm or directory points the libraries at it through the
// environment ("NAME=value" entries, as TestKdc::environment() gives them); what was
// there before, or its absence, is restored by restore() or at destruction.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat::testing {

class EnvironmentOverride {
 public:
  EnvironmentOverride() = default;
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  ~EnvironmentOverride() { restore(); }

  // Sets each "NAME=value" entry, keeping the first value seen of each name for restore().
  void set(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      const std::string name = entry.substr(0, eq);
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
  }

  // Puts every variable back as it was before the first set(), latest change first.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace plat::testing
