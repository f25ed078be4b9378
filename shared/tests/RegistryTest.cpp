#include <gtest/gtest.h>

#include <cstdlib>

#include "Registry.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"

namespace {

class RegistryHolder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reg.mbCreate(HKEY_LOCAL_MACHINE, "Software\\Test", KEY_ALL_ACCESS)); }
  void setRaw(const char* name, DWORD type, std::vector<uint8_t> bytes) {
    ASSERT_EQ(RegSetValueEx(reg.hKey, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  }
  plat::testing::TempStateRoot root;
  Registry reg;
};

TEST_F(RegistryHolder, QueryString) {
  setRaw("Empty", REG_SZ, {});
  setRaw("Unterminated", REG_SZ, plat::toUtf16le("abc", false));
  setRaw("Number", REG_DWORD, {1, 0, 0, 0});
  setenv("CV_TEST_FOLDER", "/srv/vaults", 1);
  setRaw("Expand", REG_EXPAND_SZ, plat::toUtf16le("%CV_TEST_FOLDER%/a", true));

  std::string text = "x";
  EXPECT_TRUE(reg.mbQueryString("Empty", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(reg.mbQueryString("Unterminated", text));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(reg.mbQueryString("Expand", text));
  EXPECT_EQ(text, "/srv/vaults/a");
  EXPECT_FALSE(reg.mbQueryString("Number", text));
  EXPECT_FALSE(reg.mbQueryString("Missing", text));
  EXPECT_EQ(reg.lastResult, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryHolder, QueryDwordAcceptsBothByteOrdersOfFourBytes) {
  setRaw("Big", REG_DWORD_BIG_ENDIAN, {0x00, 0x00, 0x0B, 0xD6});
  setRaw("Little", REG_DWORD, {0xD6, 0x0B, 0x00, 0x00});
  setRaw("Binary", REG_BINARY, {0xD6, 0x0B, 0x00, 0x00});
  setRaw("Short", REG_DWORD, {1, 0});
  DWORD v = 99;
  EXPECT_TRUE(reg.mbQueryDword("Big", v));
  EXPECT_EQ(v, 3030u);
  EXPECT_TRUE(reg.mbQueryDword("Little", v));
  EXPECT_EQ(v, 3030u);
  v = 99;
  EXPECT_FALSE(reg.mbQueryDword("Binary", v));
  EXPECT_FALSE(reg.mbQueryDword("Short", v));
  EXPECT_EQ(v, 99u);
}

TEST_F(RegistryHolder, MultiStrings) {
  ASSERT_TRUE(reg.mbWriteMultiString("AB", {"a", "b"}));
  DWORD type;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(plat::regGetValue(reg.hKey, "", "AB", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));

  ASSERT_TRUE(reg.mbWriteMultiString("None", {}));
  ASSERT_TRUE(reg.mbWriteMultiString("OneEmpty", {""}));
  ASSERT_EQ(plat::regGetValue(reg.hKey, "", "OneEmpty", type, bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes.size(), 4u);

  std::vector<std::string> list{"stale"};
  EXPECT_TRUE(reg.mbReadMultiString("None", list));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(reg.mbReadMultiString("AB", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(reg.mbReadMultiString("OneEmpty", list));
  EXPECT_EQ(list, (std::vector<std::string>{""}));

  ASSERT_TRUE(reg.mbSetString("Text", "x"));
  list = {"stale"};
  EXPECT_FALSE(reg.mbReadMultiString("Text", list));
  EXPECT_TRUE(list.empty());

  // Stored without terminators: still read to the end of the data.
  setRaw("Bare", REG_MULTI_SZ, {'a', 0, 'b', 0});
  EXPECT_TRUE(reg.mbReadMultiString("Bare", list));
  EXPECT_EQ(list, (std::vector<std::string>{"ab"}));

  EXPECT_FALSE(reg.mbWriteMultiString("AB", {"a", "", "b"}));
  EXPECT_EQ(reg.lastResult, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(reg.mbReadMultiString("AB", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RegistryHolder, OpenKeyKeepsTheOldKeyOnFailure) {
  ASSERT_TRUE(reg.mbSetString("Marker", "here"));
  EXPECT_FALSE(reg.mbOpenKey("Missing", KEY_READ, false));
  std::string text;
  EXPECT_TRUE(reg.mbQueryString("Marker", text));
  EXPECT_TRUE(reg.mbOpenKey("Child\\Grandchild", KEY_ALL_ACCESS, true));
  EXPECT_FALSE(reg.mbQueryString("Marker", text));
  ASSERT_TRUE(reg.mbSetString("Deep", "yes"));

  Registry check;
  ASSERT_TRUE(check.mbOpen(HKEY_LOCAL_MACHINE, "software\\TEST\\child\\grandchild", KEY_READ));
  EXPECT_TRUE(check.mbQueryString("deep", text));
  EXPECT_EQ(text, "yes");
}

TEST_F(RegistryHolder, EmptinessAndTreeDeletion) {
  Registry child;
  ASSERT_TRUE(child.mbCreate(reg.hKey, "Empty", KEY_ALL_ACCESS));
  EXPECT_TRUE(child.mbIsEmpty());
  ASSERT_TRUE(child.mbSetString(nullptr, "default value"));
  EXPECT_FALSE(child.mbIsEmpty());

  Registry deep;
  ASSERT_TRUE(deep.mbCreate(reg.hKey, "Tree\\L1\\L2\\L3", KEY_ALL_ACCESS));
  ASSERT_TRUE(deep.mbSetString("v", "x"));
  ASSERT_TRUE(deep.mbCreate(reg.hKey, "Tree\\L1b", KEY_ALL_ACCESS));
  deep.mvClose();
  EXPECT_TRUE(reg.mbDeleteKeyTree("Tree"));
  EXPECT_FALSE(deep.mbOpen(reg.hKey, "Tree", KEY_READ));
  EXPECT_FALSE(reg.mbDeleteKeyTree("Tree"));

  std::string name;
  EXPECT_TRUE(reg.mbEnumKey(0, &name));
  EXPECT_EQ(name, "Empty");
  EXPECT_FALSE(reg.mbEnumKey(1, &name));
  EXPECT_EQ(reg.lastResult, ERROR_NO_MORE_ITEMS);
}

}  // namespace
