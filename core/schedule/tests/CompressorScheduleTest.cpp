// Where the compressor's schedule comes from: the vault's property, else the policy
// key's text when the policy key itself switches compression on (DWORD Compression 1),
// else the server key's text, else off.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VaultDbFixture.h"
#include "schedule/ScheduledServices.h"

namespace {

// Runs gzGetCompressorSchedule against a table of registry states and compares the text it
// returns. Each row gets a vault of its own, while the policy and server keys are shared by the
// rows, so their values are cleared before the row's own are written. The lookup comes last, once
// the row's state is complete.
class CompressorSchedule : public vaultdb_testing::VaultDbFixture {};

}  // namespace

TEST_F(CompressorSchedule, VaultThenPolicyWhenOnThenServerThenOff) {
  struct Case {
    const char* name;
    // An empty optional leaves the value absent from the registry, which differs from writing an
    // empty text.
    std::optional<std::string> vault, policyText, serverText;
    std::optional<DWORD> policySwitch, serverSwitch;
    std::string expected;
  };
  // Columns: vault text, policy text, server text, policy switch, server switch, result. The row
  // with policy switch 2 has no server text and expects "off", so a nonzero switch is not enough:
  // it must be 1.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {}, {}, {}, {}, "off"},
      {"server key", {}, {}, "0 2 *", {}, {}, "0 2 *"},
      {"policy on", {}, "30 1 *", "0 2 *", 1, {}, "30 1 *"},
      {"policy switched off", {}, "30 1 *", "0 2 *", 0, {}, "0 2 *"},
      {"policy text without its switch", {}, "30 1 *", "0 2 *", {}, {}, "0 2 *"},
      {"switch only in the server key", {}, "30 1 *", "0 2 *", {}, 1, "0 2 *"},
      {"policy on without a text", {}, {}, "0 2 *", 1, {}, "0 2 *"},
      {"policy on, no server text", {}, "30 1 *", {}, 1, {}, "30 1 *"},
      {"policy switch 2", {}, "30 1 *", {}, 2, {}, "off"},
      {"vault first", "15 4 *", "30 1 *", "0 2 *", 1, {}, "15 4 *"},
      {"vault off", "off", "30 1 *", "0 2 *", 1, {}, "off"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vault = "V" + std::to_string(++n);
    addSqliteVault(vault);
    // Without this, the "30 1 *" and switch 1 of "policy on" would still be there for later rows
    // that leave them out. A key that cannot be opened is skipped.
    for (const char* key : {kServerPolicyKey, kServerKey}) {
      HKEY k = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
        RegDeleteValue(k, "CompressionSchedule");
        RegDeleteValue(k, "Compression");
        RegCloseKey(k);
      }
    }
    const std::string vaultKey = std::string(kVaultsKey) + "\\" + vault;
    auto text = [](const std::string& key, const char* name, const std::optional<std::string>& value) {
      if (value) {
        EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, name, *value), 0);
      }
    };
    auto dword = [](const std::string& key, const char* name, const std::optional<DWORD>& value) {
      if (value) {
        EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, *value), 0);
      }
    };
    text(vaultKey, "CompressionSchedule", c.vault);
    text(kServerPolicyKey, "CompressionSchedule", c.policyText);
    dword(kServerPolicyKey, "Compression", c.policySwitch);
    text(kServerKey, "CompressionSchedule", c.serverText);
    dword(kServerKey, "Compression", c.serverSwitch);
    EXPECT_EQ(gzGetCompressorSchedule(vault), c.expected);
  }
}
