// Test support of the location tests: a state root with the vault-control component
// (ZLControlFixture) and a vault whose archive table the test writes itself, and an
// account check that answers from a table and records what it was asked.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "RegistryKeys.h"
#include "ZLControlFixture.h"
#include "locations/ArchiveLocation.h"
#include "platform/Registry.h"

namespace loctest {

inline std::string vaultKey(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }

// Writes ArchiveTable0..F of the vault.
inline void writeArchiveTable(const std::string& vault, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "ArchiveTable%zx", i);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(vault) + "\\ArchiveTable", name, lines[i]),
              ERROR_SUCCESS);
  }
}

// Sixteen lines "<folder>/<digit>" for the folders given per sub-archive.
inline std::vector<std::string> tableOf(const std::vector<std::string>& folders) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < folders.size(); ++i) lines.push_back(folders[i] + "/" + "0123456789ABCDEF"[i]);
  return lines;
}

inline std::string regText(const std::string& key, const std::string& value) {
  std::string text;
  if (plat::regGetString(HKEY_LOCAL_MACHINE, key, value, text) != ERROR_SUCCESS) return "<missing>";
  return text;
}

struct TableCheck final : gui::locations::IAccountCheck {
  // (host, share, user, password) accepted; anything else refused.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> accepted;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> asked;
  Verdict check(const std::string& host, const std::string& share, const std::string& user,
                const std::string& password) override {
    asked.emplace_back(host, share, user, password);
    for (const auto& a : accepted)
      if (a == std::make_tuple(host, share, user, password)) return Verdict::Accepted;
    return Verdict::Refused;
  }
};

class LocationFixture : public zltest::ZLControlFixture {};

}  // namespace loctest
