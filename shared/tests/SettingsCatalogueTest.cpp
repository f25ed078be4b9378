#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/EnvironmentOverride.h"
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
      // Key patterns joined from the names that readers also open by name.
      {&kAdministrator, 0, "", server + "\\VelloranUsers"},
      {&kAdministrator, 1, "Demo", server + "\\Vaults\\Demo\\VelloranUsers"},
      {&kUsersList, 0, "", server + "\\WinUsers"},
      {&kUsersList, 2, "", server + "\\CanAttachTo"},
      {&kArchiveTable, 0, "Demo", server + "\\Vaults\\Demo\\ArchiveTable"},
      {&kAllowAnonymous, 1, "host", server + "\\Computers\\host"},
      {&kLocation, 0, "", kProductKey},
      {&kUserLanguageChoice, 0, "", std::string(kProductKey) + "\\Vaults\\_-Global\\Settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(gzSettingKey(*c.setting, c.index, c.name), c.expected);
}

// The named indexes of the key pattern lists pick the keys their names say.
TEST(SettingsCatalogueEntries, NamedKeyIndexesPickTheirKeys) {
  const std::string server = kServerKey;
  struct Case {
    const Setting* setting;
    size_t index;
    const char* name;
    std::string expected;
  } cases[] = {
      {&kUsersList, kListsOfLogIns, "", server + "\\WinUsers"},
      {&kUsersList, kListsOfCreate, "", server + "\\CanCreate"},
      {&kUsersList, kListsOfAttach, "", server + "\\CanAttachTo"},
      {&kUsersList, kListsOfVaultLogIns, "Demo", server + "\\Vaults\\Demo\\WinUsers"},
      {&kAdministrator, kOfServer, "", server + "\\VelloranUsers"},
      {&kAdministrator, kOfVault, "Demo", server + "\\Vaults\\Demo\\VelloranUsers"},
      {&kDirectoryServer, kOfServer, "", server + "\\LdapUsers"},
      {&kDirectoryServer, kOfVault, "Demo", server + "\\Vaults\\Demo\\LdapUsers"},
      {&kInstallSqlUsername, 0, "", server + "\\InstallSettings\\SQL"},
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

// The one rule from a connect type to its log-in kind, over every value of the six bits:
// the kind bits alone count, own users and system accounts together when both are set,
// else the first of own, system, directory.
TEST(SettingsCatalogueEntries, ConnectTypesChooseTheirLogInKind) {
  struct Case {
    DWORD connectType;
    ConnectKind kind;
  };
  const std::vector<Case> cases = {
      {0x00, ConnectKind::kNone},          {0x01, ConnectKind::kNone},
      {0x02, ConnectKind::kNone},          {0x20, ConnectKind::kNone},
      {0x04, ConnectKind::kOwn},           {kConnectTypeOwnUsers, ConnectKind::kOwn},
      {0x08, ConnectKind::kWindows},       {kConnectTypeSystem, ConnectKind::kWindows},
      {0x29, ConnectKind::kWindows},       {0x0C, ConnectKind::kOwnAndWindows},
      {0x0F, ConnectKind::kOwnAndWindows}, {0x1C, ConnectKind::kOwnAndWindows},
      {0x10, ConnectKind::kDirectory},     {0x13, ConnectKind::kDirectory},
      {0x14, ConnectKind::kOwn},           {0x18, ConnectKind::kWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectType);
    EXPECT_EQ(geConnectKind(c.connectType), c.kind);
  }
  // Bits outside the kind bits never change the kind.
  for (DWORD type = 0; type <= 0x3F; ++type)
    EXPECT_EQ(geConnectKind(type), geConnectKind(type & kConnectKindMask)) << type;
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

// The typed read keeps each entry's bounds as the entry says: the values the server's
// readers used to clamp themselves read the same through the catalogue. Each stored value
// is written raw (as cvreg or an older installation may have), read over the open key and
// again below the machine key.
TEST_F(SettingsCatalogue, TypedReadsKeepEachEntrysBounds) {
  struct Case {
    const Setting* setting;
    std::optional<DWORD> stored;  // none: the value is missing
    DWORD read;
  };
  const std::vector<Case> cases = {
      {&kHeaderTimeoutSeconds, std::nullopt, 60},
      {&kHeaderTimeoutSeconds, 0, 60},
      {&kHeaderTimeoutSeconds, 5, 5},
      {&kHeaderTimeoutSeconds, 3600, 3600},
      {&kHeaderTimeoutSeconds, 4000, 3600},
      {&kPeerTransferTimeoutSeconds, std::nullopt, 60},
      {&kPeerTransferTimeoutSeconds, 0, 60},
      {&kPeerTransferTimeoutSeconds, 3, 3},
      {&kPeerTransferTimeoutSeconds, 5000, 3600},
      {&kSendTimeout, 0, 5},
      {&kSendTimeout, 61, 60},
      {&kSendInterval, 0, 1},
      {&kSendInterval, 3600, 3600},
      {&kMaxClients, 0, 256},
      {&kMaxClients, 3, 3},
      {&kMaxConnectionThreads, 0, 1024},
      {&kConnectionThreadStackKB, 63, 256},
      {&kConnectionThreadStackKB, 64, 64},
      {&kMaxWaitingConnections, 0, 16384},
      {&kBufferSizeMultiplier, 31, 20},
      {&kBufferSizeMultiplier, 0, 0},
      {&kGetConnectTypeTimeoutOverride, 0, 3},
      {&kGetConnectTypeTimeoutOverride, 3600, 3},
      {&kGetConnectTypeTimeoutOverride, 3599, 3599},
      {&kArchiveMoveWaitSeconds, 0, 0},
      {&kArchiveMoveWaitSeconds, 5000, 3600},
      {&kGetLogStopFlushSeconds, 0, 10},
      {&kGetLogStopFlushSeconds, 3601, 10},
      {&kGetLogQueueLimit, 0, 100000},
      {&kDirectoryTimeoutSeconds, 0, 30},
      {&kDirectoryTimeoutSeconds, 3601, 30},
      {&kDefaultConnectType, 0x40, 0},
      {&kDefaultConnectType, 0x29, 0x29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting->value) + " " + (c.stored ? std::to_string(*c.stored) : "missing"));
    HKEY at = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, gzSettingKey(*c.setting), 0, "", REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &at, nullptr),
              ERROR_SUCCESS);
    if (c.stored)
      ASSERT_EQ(plat::regSetDword(at, "", c.setting->value, *c.stored), ERROR_SUCCESS);
    else
      RegDeleteValue(at, c.setting->value);
    EXPECT_EQ(guiReadDwordOr(at, *c.setting), c.read);
    EXPECT_EQ(guiReadMachineDwordOr(*c.setting), c.read);
    RegCloseKey(at);
  }
}

TEST_F(SettingsCatalogue, MachineTextsAndListsReadThroughTheirEntries) {
  EXPECT_FALSE(goReadMachineString(kMoveFileDropFolder).has_value());
  EXPECT_FALSE(goReadMachineList(kDomainControllers).has_value());
  HKEY server = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, gzSettingKey(kMoveFileDropFolder), 0, "", REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &server, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(glWriteString(server, kMoveFileDropFolder, "/srv/drop"), ERROR_SUCCESS);
  ASSERT_EQ(glWriteList(server, kDomainControllers, {"corp=dc1", "lab=dc2"}), ERROR_SUCCESS);
  EXPECT_EQ(goReadMachineString(kMoveFileDropFolder).value_or("none"), "/srv/drop");
  EXPECT_EQ(goReadMachineList(kDomainControllers).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"corp=dc1", "lab=dc2"}));
  // Another type is no text and no list.
  ASSERT_EQ(plat::regSetDword(server, "", kMoveFileDropFolder.value, 1), ERROR_SUCCESS);
  EXPECT_FALSE(goReadMachineString(kMoveFileDropFolder).has_value());
  RegCloseKey(server);
}

// A switch that older writers also stored as a text reads on for any number but 0, as a
// DWORD or as a text's leading number; a binary record reads back only as REG_BINARY.
TEST_F(SettingsCatalogue, SwitchesAndRecordsReadAsStored) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
    bool on;
  };
  const std::vector<Case> cases = {
      {"dword 1", REG_DWORD, {1, 0, 0, 0}, true},
      {"dword 2 (above the bound)", REG_DWORD, {2, 0, 0, 0}, true},
      {"dword 0", REG_DWORD, {0, 0, 0, 0}, false},
      {"short dword", REG_DWORD, {1, 0}, false},
      {"text 1", REG_SZ, plat::toUtf16le("1", true), true},
      {"text 12abc", REG_SZ, plat::toUtf16le("12abc", true), true},
      {"text 0", REG_SZ, plat::toUtf16le("0", true), false},
      {"text yes", REG_SZ, plat::toUtf16le("yes", true), false},
      {"binary", REG_BINARY, {1, 0, 0, 0}, false},
  };
  EXPECT_FALSE(gbReadMachineSwitch(kReplicate, 0, "v1"));  // no key
  HKEY vault = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, gzSettingKey(kReplicate, 0, "v1"), 0, "", REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &vault, nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(gbReadMachineSwitch(kReplicate, 0, "v1"));  // no value
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(plat::regSetValue(vault, "", kReplicate.value, c.type, c.data), ERROR_SUCCESS);
    EXPECT_EQ(gbReadMachineSwitch(kReplicate, 0, "v1"), c.on);
  }
  RegCloseKey(vault);

  EXPECT_FALSE(goReadMachineBinary(kBackupRecord).has_value());
  const std::vector<uint8_t> record = {1, 2, 0, 3};
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, gzSettingKey(kBackupRecord), kBackupRecord.value, REG_BINARY, record),
            ERROR_SUCCESS);
  EXPECT_EQ(goReadMachineBinary(kBackupRecord).value_or(std::vector<uint8_t>{}), record);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, gzSettingKey(kBackupRecord), kBackupRecord.value, REG_SZ,
                              plat::toUtf16le("x", true)),
            ERROR_SUCCESS);
  EXPECT_FALSE(goReadMachineBinary(kBackupRecord).has_value());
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
  EXPECT_EQ(gzReadStringOr(key, kUsersList, "none"), "none");
  // A REG_EXPAND_SZ is expanded unless the reader asks for it as stored.
  ASSERT_EQ(plat::regSetString(key, "", kAdministrator.value, "%CV_CATALOGUE_TEST%-x", REG_EXPAND_SZ), ERROR_SUCCESS);
  plat::testing::EnvironmentOverride environment;
  environment.set({"CV_CATALOGUE_TEST=y"});
  ASSERT_EQ(glReadString(key, kAdministrator, text), ERROR_SUCCESS);
  EXPECT_EQ(text, "y-x");
  ASSERT_EQ(glReadString(key, kAdministrator, text, Expansion::kAsStored), ERROR_SUCCESS);
  EXPECT_EQ(text, "%CV_CATALOGUE_TEST%-x");
  ASSERT_EQ(glWriteString(key, kAdministrator, "secret-name"), ERROR_SUCCESS);
  EXPECT_EQ(gzReadStringOr(key, kAdministrator), "secret-name");
  // The entries of a list leave out an empty one (a list stored as a single empty entry).
  EXPECT_EQ(gzReadListEntries(key, kUsersList), (std::vector<std::string>{"HOST\\carl", "CORP\\eng"}));
  ASSERT_EQ(plat::regSetValue(key, "", kUsersList.value, REG_MULTI_SZ, {0, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_TRUE(gzReadListEntries(key, kUsersList).empty());
  EXPECT_TRUE(gzReadListEntries(key, kAdministrator).empty());
}

// Every entry of the header is in gaAllSettings() once: an entry left out escapes every
// check over the list (the road's allowed keys, the names check, the tests above). The
// header is read as text, as a reader of the source would count its entries.
TEST(SettingsCatalogueEntries, TheListHoldsEveryEntryOfTheHeaderOnce) {
  std::ifstream in(std::string(CV_SOURCE_DIR) + "/shared/SettingsCatalogue.h");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::regex entry(R"re(inline constexpr Setting (k\w+)\{Root::(\w+), (\w+), "([^"]*)")re");
  std::multiset<std::string> declared;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), entry); it != std::sregex_iterator(); ++it)
    declared.insert((*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  std::multiset<std::string> listed;
  std::set<const Setting*> seen;
  for (const Setting* s : gaAllSettings()) {
    EXPECT_TRUE(seen.insert(s).second) << s->value << " listed twice";
    listed.insert(std::string(s->root == Root::kServer ? "kServer" : "kProduct") + " " + s->value);
  }
  std::multiset<std::string> declaredNoPattern;
  for (const std::string& d : declared) {
    const size_t first = d.find(' '), second = d.find(' ', first + 1);
    declaredNoPattern.insert(d.substr(0, first) + " " + d.substr(second + 1));
  }
  EXPECT_GT(declared.size(), 40u);
  EXPECT_EQ(listed, declaredNoPattern);
}

// The sixteen archive folder values by digit: "ArchiveTable" and the lower-case digit,
// as the vault-control server writes them and the server's file requests read them.
TEST(SettingsCatalogueEntries, ArchiveTablesAreNamedByTheirDigit) {
  const char digits[] = "0123456789abcdef";
  for (size_t d = 0; d < 16; ++d) {
    EXPECT_EQ(gzArchiveTableValue(static_cast<unsigned>(d)), std::string("ArchiveTable") + digits[d]);
  }
}

}  // namespace
