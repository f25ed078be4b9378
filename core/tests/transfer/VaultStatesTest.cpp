// File requests against vaults in states a stop or a move leaves: a vault whose install
// has not ended is not served, a start ends or undoes such an install, and a request
// for an item whose archive folder moves waits for that folder only, after its key
// exchange (keep-waiting words come only from the init step on).
#include <atomic>
#include <future>
#include <string>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "TransferFixture.h"
#include "platform/Files.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/ArchiveHold.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSource;

std::string vaultKey() { return std::string(kVaultsKey) + "\\" + kVault; }

bool installPending() {
  std::string text;
  return plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey(), settings::kInstallPending.value, text) == ERROR_SUCCESS;
}

// Whether the server's start-up jobs have run. They settle the installs a stop cut off:
// a case that marks an install as not ended waits for them first, or they take the mark
// for a cut-off install and undo the install under the case (its archive folders go).
std::atomic<bool> startupJobsRan{false};
void noteStartupJobs() { startupJobsRan = true; }

class VaultStates : public TransferTest {
 protected:
  void SetUp() override {
    startupJobsRan = false;
    MainClass::gvSetStartupHookForTests(noteStartupJobs);
    TransferTest::SetUp();
  }
  void TearDown() override {
    TransferTest::TearDown();
    MainClass::gvSetStartupHookForTests(nullptr);
  }
};

// The mark an install leaves on the vault's key until its database is made: while it is
// there (as a kill of the server mid-install leaves it), a file request is refused with
// E_ZLC_VAULT_DOESNT_EXIST and a warning that says why; nothing is stored.
TEST_P(VaultStates, AFileRequestForAVaultWhoseInstallHasNotEndedIsRefused) {
  log();
  ASSERT_TRUE(awaitCondition([] { return startupJobsRan.load(); }, 30000));
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), settings::kInstallPending.value, "1"), ERROR_SUCCESS);
  FileClient add(options());
  EXPECT_EQ(add.AddFile(request(21), LocalSource{-1, file(pattern(3000, 1)), -1}), E_ZLC_VAULT_DOESNT_EXIST)
      << add.last().text;
  EXPECT_EQ(logged("was refused: the vault's install has not ended"), 1);
  EXPECT_FALSE(plat::testing::pathExists(root_->path() + "/vaults/" + kVault + "/5/00000015"));

  // Its install ended: the vault is served.
  {
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, vaultKey(), KEY_READ | KEY_SET_VALUE), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(key, settings::kInstallPending.value), ERROR_SUCCESS);
  }
  FileClient again(options());
  EXPECT_EQ(again.AddFile(request(21), LocalSource{-1, file(pattern(3000, 1)), -1}), S_OK) << again.last().text;
}

// While archive folder 3 moves (the server's move holds it alone), a request for an item
// in folder 4 goes on, and one for an item in folder 3 waits: after status 0 and the key
// exchange (an encrypted header), never before; it goes on when the move ends.
TEST_P(VaultStates, ARequestWaitsOnlyForItsOwnFolderAndOnlyAfterItsKeyExchange) {
  ArchiveMoveHold move;
  ASSERT_TRUE(move.acquire(kVault, 10000, 3));

  FileClient other(options());
  EXPECT_EQ(other.AddFile(request(4), LocalSource{-1, file(pattern(3000, 4)), -1}), S_OK) << other.last().text;

  std::atomic<bool> keysSent{false};
  FileClient waiting(options());
  cvclient::FaultHooks faults;
  faults.keysSent = [&] { keysSent = true; };
  waiting.mvSetFaults(faults);
  const std::string source = file(pattern(3000, 3));
  std::future<HRESULT> added = std::async(std::launch::async, [&] {
    return waiting.AddFile(request(19), LocalSource{-1, source, -1});
  });
  ASSERT_TRUE(awaitCondition([] { return goArchiveHoldState(kVault).waiting == 1; }, 30000));
  EXPECT_TRUE(keysSent.load()) << "the request waited for its folder before the key exchange";
  move.release();
  EXPECT_EQ(added.get(), S_OK) << waiting.last().text;
}

INSTANTIATE_TEST_SUITE_P(Schemes, VaultStates, ::testing::Values(Scheme{false, true}), schemeName);

// A start that finds the mark of an install (the server was killed before the install
// ended) settles it before it serves the vault: with no file in its archive folders the
// install is undone (key and folders gone), with files the install is ended (the files
// stay and the vault is served). Each says so in a warning of the start.
struct HalfInstall {
  const char* name;
  bool withFile;
};

class HalfInstalls : public TransferTest {
 protected:
  void configure() override {
    log();
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey(), settings::kInstallPending.value, "1"), ERROR_SUCCESS);
    if (withFile_) {
      ASSERT_TRUE(plat::makeDirs(root_->path() + "/vaults/" + kVault + "/7/00000017"));
      ASSERT_EQ(plat::writeFileAtomic(root_->path() + "/vaults/" + kVault + "/7/00000017/index.xml", "<index/>", 0640,
                                      plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
                0);
    }
  }
  bool withFile_ = false;
};

class HalfInstallUndone : public HalfInstalls {};
class HalfInstallEnded : public HalfInstalls {
 protected:
  void SetUp() override {
    withFile_ = true;
    HalfInstalls::SetUp();
  }
};

TEST_P(HalfInstallUndone, AnInstallWithNoFileIsUndoneAtTheNextStart) {
  ASSERT_TRUE(awaitCondition([&] { return logged("was undone") > 0; }, 30000));
  EXPECT_EQ(logged("The install of vault '" + kVault + "', which a stop of the server cut off, was undone"), 1);
  CRegKey key;
  EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, vaultKey(), KEY_READ), ERROR_SUCCESS);
  EXPECT_FALSE(plat::testing::pathExists(root_->path() + "/vaults/" + kVault + "/3"));
  FileClient add(options());
  EXPECT_EQ(add.AddFile(request(21), LocalSource{-1, file(pattern(3000, 1)), -1}), E_ZLC_VAULT_DOESNT_EXIST);
}

TEST_P(HalfInstallEnded, AnInstallWhoseFoldersHoldFilesIsEndedAtTheNextStart) {
  ASSERT_TRUE(awaitCondition([&] { return logged("was ended") > 0; }, 30000));
  EXPECT_EQ(logged("The install of vault '" + kVault + "', which a stop of the server cut off, was ended"), 1);
  EXPECT_FALSE(installPending());
  EXPECT_TRUE(plat::testing::pathExists(root_->path() + "/vaults/" + kVault + "/7/00000017/index.xml"));
  FileClient add(options());
  EXPECT_EQ(add.AddFile(request(21), LocalSource{-1, file(pattern(3000, 1)), -1}), S_OK) << add.last().text;
}

INSTANTIATE_TEST_SUITE_P(Schemes, HalfInstallUndone, ::testing::Values(Scheme{false, true}), schemeName);
INSTANTIATE_TEST_SUITE_P(Schemes, HalfInstallEnded, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
