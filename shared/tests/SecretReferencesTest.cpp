#include "SecretReferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LsaPasswordStore.h"
#include "VaultTypeStore.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"

namespace {

class SecretReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(state_.path().empty());
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKeyEnv_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
  }
  void TearDown() override {
    if (savedKeyEnv_) ::setenv("CORVANE_MACHINE_KEY", savedKeyEnv_->c_str(), 1);
  }
  std::string path(const std::string& fileName) const { return state_.path() + "/secrets/" + fileName; }
  bool exists(const std::string& fileName) const {
    struct stat st {};
    return ::lstat(path(fileName).c_str(), &st) == 0;
  }
  // Sets the file's last change `seconds` before now.
  void age(const std::string& fileName, int64_t seconds) {
    const timespec when[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(fileName).c_str(), when, 0), 0) << fileName;
  }

  plat::testing::TempStateRoot state_;
  std::optional<std::string> savedKeyEnv_;
};

// Every place a setting may name a secret counts, forwards and backwards (a vault's type
// under its VaultID read backwards), in any letter case, braced or not, in texts, lists,
// key names and binary data; only an entry nothing names, old enough not to be a write
// under way, goes; a temporary file of a write goes once it is old enough.
TEST_F(SecretReferences, TheSweepRemovesOnlyOldEntriesNothingNames) {
  const std::string key = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
  const struct {
    const char* what;
    std::string name;
    int64_t age;
    bool removed;
  } cases[] = {
      {"a user's value", "0a1b2c3d-0000-4000-8000-000000000001", 2 * kUnnamedSecretGraceSeconds, false},
      {"a braced upper-case PWGuid", "0a1b2c3d-0000-4000-8000-000000000002", 2 * kUnnamedSecretGraceSeconds, false},
      {"a list", "0a1b2c3d-0000-4000-8000-000000000003", 2 * kUnnamedSecretGraceSeconds, false},
      {"a key name", "0a1b2c3d-0000-4000-8000-000000000004", 2 * kUnnamedSecretGraceSeconds, false},
      {"binary data", "0a1b2c3d-0000-4000-8000-000000000005", 2 * kUnnamedSecretGraceSeconds, false},
      {"a vault's type", gzVaultTypeSecretName("0a1b2c3d-0000-4000-8000-000000000006"), 2 * kUnnamedSecretGraceSeconds,
       false},
      {"nothing, old", "0a1b2c3d-0000-4000-8000-000000000007", kUnnamedSecretGraceSeconds + 60, true},
      {"nothing, a write under way", "0a1b2c3d-0000-4000-8000-000000000008", 60, false},
  };
  for (const auto& c : cases) gvStorePrivateData(c.name, "pw");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key + "\\VelloranUsers", "alice", cases[0].name), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key + "\\LdapUsers", "PWGuid",
                               "{" + plat::asciiUpper(cases[1].name) + "}"),
            ERROR_SUCCESS);
  ASSERT_EQ(
      plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Listed", REG_MULTI_SZ, plat::toMultiString({"x", cases[2].name})),
      ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key + "\\" + cases[3].name, "Flag", 1), ERROR_SUCCESS);
  std::vector<uint8_t> binary = {1, 2, 3};
  binary.insert(binary.end(), cases[4].name.begin(), cases[4].name.end());
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Blob", REG_BINARY, binary), ERROR_SUCCESS);
  ASSERT_EQ(
      plat::regSetString(HKEY_LOCAL_MACHINE, key + "\\Vaults\\T", "VaultID", "0a1b2c3d-0000-4000-8000-000000000006"),
      ERROR_SUCCESS);
  for (const auto& c : cases) age(plat::asciiLower(c.name), c.age);
  // Temporary files of writes a kill cut off, one old, one being written.
  const std::string oldTemp = "0a1b2c3d-0000-4000-8000-000000000009.tmp.AbC123";
  const std::string newTemp = "0a1b2c3d-0000-4000-8000-00000000000a.tmp.XyZ789";
  for (const std::string& t : {oldTemp, newTemp})
    ASSERT_EQ(plat::writeFileAtomic(path(t), "x", 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  age(oldTemp, kSecretTemporaryGraceSeconds + 60);

  const SecretSweepReport report = gsSweepUnnamedSecrets(std::time(nullptr));
  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(exists(plat::asciiLower(c.name)), c.removed);
    const bool reported = std::find(report.removedEntries.begin(), report.removedEntries.end(),
                                    plat::asciiLower(c.name)) != report.removedEntries.end();
    EXPECT_EQ(reported, c.removed);
  }
  EXPECT_FALSE(exists(oldTemp));
  EXPECT_TRUE(exists(newTemp));
  EXPECT_EQ(report.removedTemporaries, std::vector<std::string>{oldTemp});
}

// After values that named secrets are deleted, those secrets go at once, whatever their
// age, unless something else still names one.
TEST_F(SecretReferences, SecretsNoLongerNamedGoAtOnce) {
  const std::string a = "0a1b2c3d-0000-4000-8000-00000000000b", b = "0a1b2c3d-0000-4000-8000-00000000000c";
  gvStorePrivateData(a, "pw-a");
  gvStorePrivateData(b, "pw-b");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Elsewhere", "Kept", b), ERROR_SUCCESS);
  const SecretSweepReport report = gsRemoveSecretsNoLongerNamed({a, b, "not a name"});
  EXPECT_EQ(report.removedEntries, std::vector<std::string>{a});
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
}

// The pending records: a listed secret nothing else names goes at the start at once
// (with a temporary file of its name), a listed secret something names stays, the
// records are cleared, and an unlisted young entry keeps the age rule. The records
// themselves name nothing: a secret only they list is gone after a removal too.
TEST_F(SecretReferences, PendingRecordsAreSettledAtOnceAndNameNothing) {
  const std::string listedUnnamed = "0a1b2c3d-0000-4000-8000-000000000011";
  const std::string listedNamed = "0a1b2c3d-0000-4000-8000-000000000012";
  const std::string unlistedYoung = "0a1b2c3d-0000-4000-8000-000000000013";
  const std::string listedTemp = "0a1b2c3d-0000-4000-8000-000000000014.tmp.AbC123";
  for (const std::string& n : {listedUnnamed, listedNamed, unlistedYoung}) gvStorePrivateData(n, "pw");
  ASSERT_EQ(
      plat::writeFileAtomic(path(listedTemp), "x", 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Elsewhere", "Kept", listedNamed), ERROR_SUCCESS);
  ASSERT_EQ(glMarkSecretsPending({listedUnnamed, listedNamed, listedTemp.substr(0, 36), "not a name"}, "a test"),
            ERROR_SUCCESS);
  EXPECT_EQ(gsPendingSecrets().size(), 3u);
  std::set<std::string> named;
  ASSERT_TRUE(gbSecretNamesInRegistry(named));
  EXPECT_EQ(named.count(listedUnnamed), 0u) << "a pending record counted as naming its secret";

  const SecretSweepReport report = gsSweepUnnamedSecrets(std::time(nullptr));
  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_FALSE(exists(listedUnnamed));
  EXPECT_FALSE(exists(listedTemp));
  EXPECT_TRUE(exists(listedNamed));
  EXPECT_TRUE(exists(unlistedYoung));
  EXPECT_EQ(report.settledPending.size(), 2u);
  EXPECT_EQ(report.pendingKept, 1u);
  EXPECT_TRUE(report.removedEntries.empty());
  EXPECT_TRUE(gsPendingSecrets().empty());

  // A removal's own records do not keep what it removes.
  const std::string removed = "0a1b2c3d-0000-4000-8000-000000000015";
  gvStorePrivateData(removed, "pw");
  ASSERT_EQ(glMarkSecretsPending({removed}, "a removal"), ERROR_SUCCESS);
  EXPECT_EQ(gsRemoveSecretsNoLongerNamed({removed}).removedEntries, std::vector<std::string>{removed});
  ASSERT_EQ(glClearSecretsPending({removed}), ERROR_SUCCESS);
  EXPECT_TRUE(gsPendingSecrets().empty());
}

}  // namespace
