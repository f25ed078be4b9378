// What requests keep between requests (settings, vault facts) and when they drop it:
// each kept value is changed behind the server's back in the registry (or at the
// vault-control stand-in) and must not be seen until the event that drops it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "CryptSocket.h"
#include "IArchive.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "base/ArchiveObjects.h"
#include "base/ServerSignals.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempStateRoot.h"
#include "requests/RequestConnection.h"
#include "schedule/ServiceScheduler.h"

namespace {

void setDword(const std::string& path, const char* name, DWORD value) {
  Registry key;
  ASSERT_TRUE(key.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS));
  ASSERT_TRUE(key.mbSetDword(name, value));
}

// A vault "V" whose sixteen archive roots are `root`.
void setRoots(const std::string& root) {
  Registry key;
  const std::string path = std::string(kVaultsKey) + "\\V\\ArchiveTable";
  ASSERT_TRUE(key.mbCreate(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS));
  for (int i = 0; i < 16; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ArchiveTable%x", i);
    ASSERT_TRUE(key.mbSetString(name, root));
  }
}

void settingsChanged() { serverSignals().callListeners(kServerEventSettingsChanged, 0); }
void vaultEvent(unsigned code) {
  std::string vault = "V";
  serverSignals().callListeners(code, reinterpret_cast<uint64_t>(&vault));
}

class RequestCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    gvStartRequestCaches();
  }
  void TearDown() override {
    RequestConnection::gvSetVaultVersionSource({});
    gvStartRequestCaches();
    root_.reset();
    plat::resetRegistryForTests();
  }
  std::unique_ptr<plat::testing::TempStateRoot> root_;
};

// One kept setting: where it lives, its two values and how the server reads it.
struct KeptSetting {
  const char* name;
  std::string key;
  DWORD first, second;
  std::function<bool()> read;
};

TEST_F(RequestCachesTest, SettingsAreKeptUntilTheSettingsChangedNotice) {
  const std::string crypt = std::string(kProductKey) + "\\Cryptography";
  const KeptSetting settings[] = {
      {"UseOldCrypt", crypt, 1, 0, [] { return CryptSettings::gbUseOldCrypt(); }},
      {"UseChecksum", crypt, 0, 1, [] { return CryptSettings::gbUseChecksum(); }},
      {"UseEncryption", kProductKey, 0, 1, [] { return gbUseEncryption(); }},
  };
  for (const KeptSetting& s : settings) {
    SCOPED_TRACE(s.name);
    setDword(s.key, s.name, s.first);
    gvStartRequestCaches();  // a start reads it afresh
    EXPECT_EQ(s.read(), s.first != 0);
    setDword(s.key, s.name, s.second);
    EXPECT_EQ(s.read(), s.first != 0) << "read again before any notice";
    vaultEvent(VE_Installed);
    EXPECT_EQ(s.read(), s.first != 0) << "a vault event is no settings change";
    settingsChanged();
    EXPECT_EQ(s.read(), s.second != 0);
  }
}

TEST_F(RequestCachesTest, VaultFactsAreKeptUntilAVaultEventOrTheSettingsChangedNotice) {
  std::map<std::string, int> reads;
  std::string version = "9.1";
  RequestConnection::gvSetVaultVersionSource([&](const std::string& vault) {
    ++reads[vault];
    return version;
  });
  setRoots("/first");

  // Each way the facts are dropped, in turn: the facts read before it stay until then.
  const std::pair<const char*, std::function<void()>> drops[] = {
      {"vault installed", [] { vaultEvent(VE_Installed); }},
      {"vault removed", [] { vaultEvent(VE_Removed); }},
      {"settings changed", settingsChanged},
  };
  int minor = 1;
  std::string root = "/first";
  auto path = [](const std::string& r) { return r + "/00000012"; };
  EXPECT_EQ(RequestConnection::mlGetVaultVersion("V"), 901);
  EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path(root));
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    const int before = reads["V"];
    const std::string oldRoot = root;
    version = "9." + std::to_string(++minor);
    root += "x";
    setRoots(root);
    EXPECT_EQ(RequestConnection::mlGetVaultVersion("V"), 900 + minor - 1) << "kept";
    EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path(oldRoot)) << "kept";
    EXPECT_EQ(reads["V"], before);
    drop();
    EXPECT_EQ(RequestConnection::mlGetVaultVersion("V"), 900 + minor);
    EXPECT_EQ(RequestConnection::mlGetVaultVersion("V"), 900 + minor);
    EXPECT_EQ(reads["V"], before + 1) << "one read of the vault-control component after the drop";
    EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path(root));
  }
}

// The shared archive roots belong to the state root they were read from: another state
// root (another registry) is seen at the next use, without a notice, and so is the way
// back to the first one.
TEST_F(RequestCachesTest, ArchiveRootsFollowTheStateRootWithoutANotice) {
  auto path = [](const std::string& r) { return r + "/00000012"; };
  setRoots("/first");
  EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path("/first"));
  {
    plat::testing::TempStateRoot other;
    plat::resetRegistryForTests();
    setRoots("/second");
    EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path("/second"));
    EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path("/second")) << "kept";
  }
  plat::resetRegistryForTests();
  EXPECT_EQ(grSharedArchivePaths().moGetLocalPath("V", 0x12, 0), path("/first"));
}

TEST_F(RequestCachesTest, ArchiveClassObjectsAreKeptUntilTheSettingsChangedNotice) {
  // Found through the registry once: a class unregistered afterwards is still made,
  // until the notice; a vault event does not drop it.
  ASSERT_EQ(plat::registerInprocServer(CLSID_Archive, "Archive", std::string(CV_BIN_DIR) + "/libCorvaneModule.so"),
            S_OK);
  plat::ComPtr<IUnknown> object;
  ASSERT_EQ(ghCreateKeptClassInstance(CLSID_Archive, object), S_OK);
  plat::ComPtr<IArchive> archive;
  EXPECT_EQ(object.queryInterface(archive), S_OK);
  ASSERT_EQ(plat::unregisterInprocServer(CLSID_Archive), S_OK);
  object.reset();
  archive.reset();
  EXPECT_EQ(ghCreateKeptClassInstance(CLSID_Archive, object), S_OK);
  object.reset();
  vaultEvent(VE_Removed);
  EXPECT_EQ(ghCreateKeptClassInstance(CLSID_Archive, object), S_OK);
  object.reset();
  settingsChanged();
  EXPECT_EQ(ghCreateKeptClassInstance(CLSID_Archive, object), REGDB_E_CLASSNOTREG);
}

TEST_F(RequestCachesTest, AFailedVersionReadIsNotKept) {
  int reads = 0;
  std::string version = "not a version";
  RequestConnection::gvSetVaultVersionSource([&](const std::string&) {
    ++reads;
    return version;
  });
  EXPECT_THROW(RequestConnection::mlGetVaultVersion("V"), plat::ComError);
  version = "9.0";
  EXPECT_EQ(RequestConnection::mlGetVaultVersion("V"), 900);
  EXPECT_EQ(reads, 2);
}

}  // namespace
