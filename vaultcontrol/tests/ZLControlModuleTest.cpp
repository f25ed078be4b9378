// The in-process server: registration, creation by class identifier, the lock-free
// parts of the contract that every method shares (lists, vault identifiers, port).
#include <gtest/gtest.h>

#include "ZLControl.h"
#include "ZLControlFixture.h"
#include "platform/ResultCodes.h"

using zltest::ZLControlFixture;

namespace {

// Reads the default value of a key under HKEY_CLASSES_ROOT. The status is dropped, so a missing
// key reads as an empty string, which the check after unregistering relies on.
std::string classesText(const std::string& key) {
  std::string text;
  plat::regGetString(HKEY_CLASSES_ROOT, key, "", text);
  return text;
}

}  // namespace

using ZLControlModule = ZLControlFixture;

TEST_F(ZLControlModule, BothClassesAreCreatedByClassIdentifier) {
  plat::ComPtr<IZLAnalyze> analyze;
  ASSERT_EQ(CoCreateInstance(CLSID_ZLAnalyze, analyze), S_OK);
  plat::ComPtr<IZLControl> fromAnalyze;
  // The analysis object does not hand out the control interface: the two classes share a module
  // but are separate COM objects.
  EXPECT_EQ(analyze.queryInterface(fromAnalyze), E_NOINTERFACE);
  // Ones in every field, so a sum of 0 shows that get_Result overwrote them rather than leaving
  // them alone.
  ZLAnalyzeResult r{1, 1, 1, 1, 1};
  EXPECT_EQ(analyze->get_Result(&r), S_OK);
  EXPECT_EQ(r.lLockCount + r.lRplCount + r.lMismatchCount + r.lDeleteFailCount + r.lVersionFailCount, 0);
  EXPECT_EQ(analyze->get_Result(nullptr), E_POINTER);
}

TEST_F(ZLControlModule, RegistrationWritesProgIdsAndTheirCurrentVersions) {
  EXPECT_EQ(classesText("ZLControlService.ZLControl\\CurVer"), "ZLControlService.ZLControl.1");
  // The independent ProgID of the analysis class names the control class's ProgID.
  EXPECT_EQ(classesText("ZLControlService.ZLAnalyze\\CurVer"), "ZLControlService.ZLControl.1");
  EXPECT_EQ(classesText("ZLControlService.ZLAnalyze.1\\CLSID"), plat::guidToString(CLSID_ZLAnalyze));
  std::string model;
  plat::regGetString(HKEY_CLASSES_ROOT, "CLSID\\" + plat::guidToString(CLSID_ZLControl) + "\\InprocServer32",
                     "ThreadingModel", model);
  EXPECT_EQ(model, "Apartment");
  EXPECT_EQ(classesText("CLSID\\" + plat::guidToString(CLSID_ZLControl) + "\\TypeLib"),
            plat::guidToString(LIBID_ZLCONTROLSERVICELib));

  // The fixture's object runs code of the loaded module, so it has to be released before the
  // library can count as unused and be unloaded. TearDown resets the pointer again, which does
  // nothing on an empty one.
  control_.reset();
  plat::freeUnusedLibraries();
  ASSERT_EQ(regsvr("-u"), 0);
  plat::ComPtr<IZLControl> again;
  EXPECT_EQ(CoCreateInstance(CLSID_ZLControl, again), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(classesText("ZLControlService.ZLAnalyze"), "");
}

// The registry is built up step by step: without the server key the error is about opening it, and
// once writing ServerName has created the key, the missing port value gives E_FAIL.
TEST_F(ZLControlModule, ServerPortAcceptsOnlyRealPorts) {
  int32_t port = -7;
  EXPECT_EQ(control_->get_ServerPort(&port), E_ZLC_CANT_OPEN_REGISTRY);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "x"), ERROR_SUCCESS);
  EXPECT_EQ(control_->get_ServerPort(&port), E_FAIL);
  // 0 and 65536 lie just outside the valid range 1 to 65535. The -7 must survive each failure, so
  // a refused port never reaches the caller.
  for (DWORD bad : {0u, 65536u}) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", bad), ERROR_SUCCESS);
    EXPECT_EQ(control_->get_ServerPort(&port), E_FAIL) << bad;
    EXPECT_EQ(port, -7);
  }
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", 3030), ERROR_SUCCESS);
  EXPECT_EQ(control_->get_ServerPort(&port), S_OK);
  EXPECT_EQ(port, 3030);
}

TEST_F(ZLControlModule, VaultIdentifierInBracesFindsTheVaultInAnyCase) {
  const std::string key = std::string(kVaultsKey) + "\\Parts";
  // The identifier is stored in upper case without braces, while the first lookup uses lower case
  // with braces. The identifier ending in abce differs in its last digit only and must give
  // S_FALSE, which is an answer and not an error.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "VaultID", "0A1B2C3D-0000-4000-8000-00000000ABCD"),
            ERROR_SUCCESS);
  EXPECT_EQ(control_->DoesVaultExist("{0a1b2c3d-0000-4000-8000-00000000abcd}"), S_OK);
  EXPECT_EQ(control_->DoesVaultExist("Parts"), S_OK);
  EXPECT_EQ(control_->DoesVaultExist("{0a1b2c3d-0000-4000-8000-00000000abce}"), S_FALSE);
  EXPECT_EQ(control_->DoesVaultExist("Other"), S_FALSE);
  EXPECT_EQ(zlcontrol::vaultKeyName("{0A1B2C3D-0000-4000-8000-00000000ABCD}"), "Parts");
  EXPECT_EQ(zlcontrol::vaultKeyName(""), "");
}

TEST(ZLControlLists, ListsWithAndWithoutAFinalNewlineGiveTheSameEntries) {
  using zlcontrol::splitClosedList;
  using zlcontrol::splitOpenList;
  const std::vector<std::string> two{"a", "b"};
  EXPECT_EQ(splitClosedList("a\nb"), two);
  EXPECT_EQ(splitClosedList("a\nb\n"), two);
  EXPECT_EQ(splitOpenList("a\nb"), two);
  EXPECT_EQ(splitOpenList("a\nb\n"), two);
  // A newline ends an entry, so a final one adds nothing, but two in a row enclose an empty entry
  // that must be kept to hold later entries at their positions.
  EXPECT_EQ(splitClosedList("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(splitClosedList("").empty());
  EXPECT_TRUE(splitOpenList("").empty());
  // The explicit length 5 takes in the NUL and the c behind it. The list ends at the NUL, so only
  // a and b remain.
  EXPECT_EQ(splitOpenList(std::string("a\nb\0c", 5)), two);
}

TEST(ZLControlNames, VaultNamesThatCannotBecomeKeysOrFoldersAreRefused) {
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "tab\there"})
    EXPECT_FALSE(zlcontrol::isValidVaultName(bad)) << bad;
  // 255 bytes is the longest name accepted, so the pair of checks pins both sides of the limit.
  EXPECT_FALSE(zlcontrol::isValidVaultName(std::string(256, 'v')));
  EXPECT_TRUE(zlcontrol::isValidVaultName(std::string(255, 'v')));
  EXPECT_TRUE(zlcontrol::isValidVaultName("Demo vault ä"));
}
