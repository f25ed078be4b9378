#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using namespace settings;

class SettingsCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, gzSettingKey(kSendInterval), 0, "", REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegCloseKey(key); }
  plat::testing::TempStateRoot root;
  HKEY key = nullptr;
};

TEST(SettingsCatalogueEntries, EachKeyHoldsEachValueNameOnceAndDefaultsKeepTheBounds) {
  std::map<std::string, std::set<std::string>> names;  // key pattern -> value names, folded
  for (const Setting* s : gaAllSettings()) {
    ASSERT_NE(s->keys[0], nullptr) << s->value;
    for (size_t i = 0; s->keys[i]; ++i) {
      const std::string where = std::string(s->root == Root::kServer ? "S:" : "P:") + s->keys[i];
      EXPECT_TRUE(names[where].insert(plat::asciiLower(s->value)).second) << where << " " << s->value;
    }
    if (s->kind == ValueKind::kDword) {
      EXPECT_LE(s->min, s->max) << s->value;
      if (s->defaultValue != 0 || s->min != 0) {
        EXPECT_TRUE(gbSettingAllows(*s, s->defaultValue)) << s->value;
      }
    } else {
      EXPECT_TRUE(s->bits.empty()) << s->value;
    }
  }
}

TEST(SettingsCatalogueEntries, KeysFillInTheNameOfAVaultOrAComputer) {
  struct Case {
    const Setting* setting;
    size_t index;
    std::string name, expected;
  };
  const std::string server = kServerKey;
  const std::vector<Case> cases = {
      {&kDefaultConnectType, 0, "", server},
      {&kConnectType, 0, "Demo", server + "\\Vaults\\Demo"},
      {&kUsersList, 3, "Demo", server + "\\Vaults\\Demo\\WinUsers"},
      {&kFolderVaults, 0, "host\\share", server + "\\Computers\\host\\share\\host\\share"},
      {&kUseEncryption, 0, "", kProductKey},
      {&kSendInterval, 0, "", server + "\\Notifications"},
      {&kArchiveTable, 0, "Demo", server + "\\Vaults\\Demo\\ArchiveTable"},
      {&kUseOldCrypt, 0, "", std::string(kProductKey) + "\\Cryptography"},
      {&kGlobalCatalogDomains, 0, "", server + "\\GlobalCatalog"},
      {&kDirectoryUri, 1, "Demo", server + "\\Vaults\\Demo\\LdapUsers"},
      {&kDirectoryTimeoutSeconds, 2, "", server + "\\GlobalCatalog"},
      {&kCompressionSchedule, 1, "Demo", server + "\\Vaults\\Demo"},
      {&kRetriesCount, 0, "Demo", server + "\\Vaults\\Demo"},
  };
  for (const Case& c : cases) EXPECT_EQ(gzSettingKey(*c.setting, c.index, c.name), c.expected);
  // A key that holds no entry of its own (its values are named by the users).
  EXPECT_EQ(gzKeyOf(Root::kServer, kAtUserCache[0], "Demo"), server + "\\Vaults\\Demo\\UserCache");
  EXPECT_EQ(gzKeyOf(Root::kProduct, ""), kProductKey);
}

// The archive roots' values as the vault-control server writes them: ArchiveTable and the
// root's number in lower-case hexadecimal, one digit.
TEST(SettingsCatalogueEntries, ArchiveTableValuesNameEachRoot) {
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {0, "ArchiveTable0"}, {9, "ArchiveTable9"}, {10, "ArchiveTablea"}, {15, "ArchiveTablef"}};
  for (const auto& [index, expected] : cases) EXPECT_EQ(gzArchiveTableValue(index), expected) << index;
  std::set<std::string> names;
  for (unsigned i = 0; i < 16; ++i) names.insert(plat::asciiLower(gzArchiveTableValue(i)));
  EXPECT_EQ(names.size(), 16u);
}

TEST(SettingsCatalogueEntries, ConnectTypeBitsAreNamedOnceEach) {
  DWORD all = 0;
  std::set<std::string> names;
  for (const NamedBit& bit : kConnectBits) {
    EXPECT_EQ(all & bit.mask, 0u) << bit.name;
    EXPECT_TRUE(names.insert(bit.name).second);
    all |= bit.mask;
  }
  EXPECT_EQ(all, 0x3Fu);
  EXPECT_TRUE(gbSettingAllows(kDefaultConnectType, kConnectTypeSystem | kConnectAutomatic | kConnectOwn));
  EXPECT_FALSE(gbSettingAllows(kDefaultConnectType, 0x40));
}

TEST_F(SettingsCatalogue, WritesKeepTheBoundsAndTheType) {
  struct Case {
    DWORD value;
    LONG result;
  };
  for (const Case& c : std::vector<Case>{
           {0, ERROR_INVALID_PARAMETER}, {1, ERROR_SUCCESS}, {100, ERROR_SUCCESS}, {101, ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(glWriteDword(key, kSendInterval, 7), ERROR_SUCCESS);
    EXPECT_EQ(glWriteDword(key, kSendInterval, c.value), c.result);
    DWORD read = 0;
    ASSERT_EQ(plat::regGetDword(key, "", "SendInterval", read), ERROR_SUCCESS);
    EXPECT_EQ(read, c.result == ERROR_SUCCESS ? c.value : 7u);
  }
  // A setting is written only with its own type.
  EXPECT_EQ(glWriteString(key, kSendInterval, "5"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(glWriteDword(key, kUsersList, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(glWriteList(key, kUsersList, {"a", "", "b"}), ERROR_INVALID_PARAMETER);
}

TEST_F(SettingsCatalogue, ReadsTakeTheDefaultForAnythingButAFourByteDword) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
    DWORD expected;
  };
  const std::vector<Case> cases = {
      {"little-endian", REG_DWORD, {42, 0, 0, 0}, 42},
      {"big-endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 42}, 42},
      {"too short", REG_DWORD, {42, 0}, 5},
      {"too long", REG_DWORD, {42, 0, 0, 0, 0, 0, 0, 0}, 5},
      {"a text", REG_SZ, {'4', 0, 0, 0}, 5},
  };
  EXPECT_EQ(guiReadDwordOr(key, kSendInterval), 5u);  // missing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(plat::regSetValue(key, "", "SendInterval", c.type, c.data), ERROR_SUCCESS);
    EXPECT_EQ(guiReadDwordOr(key, kSendInterval), c.expected);
    EXPECT_EQ(goReadMachineDword(kSendInterval).value_or(5), c.expected);
  }
}

TEST_F(SettingsCatalogue, ListsAndTextsReadBackAsWritten) {
  ASSERT_EQ(glWriteList(key, kUsersList, {"HOST\\carl", "CORP\\eng"}), ERROR_SUCCESS);
  std::vector<std::string> list;
  ASSERT_EQ(glReadList(key, kUsersList, list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"HOST\\carl", "CORP\\eng"}));
  ASSERT_EQ(glWriteString(key, kAdministrator, "secret-name"), ERROR_SUCCESS);
  std::string text;
  ASSERT_EQ(glReadString(key, kAdministrator, text), ERROR_SUCCESS);
  EXPECT_EQ(text, "secret-name");
  EXPECT_EQ(glReadString(key, kUsersList, text), ERROR_DATATYPE_MISMATCH);
}

}  // namespace
