/*
 * Pins down how the registry helpers format key paths, open and enumerate keys, and read and write
 * values. Values with unusual bytes are written raw through setRaw and then read with a helper;
 * values written by a helper are read back raw, so neither side can hide an error of the other.
 * Three styles of reader are compared: those that throw a result code, those that return a given
 * default, and the quiet ones that answer false or an empty list. They differ in how strictly they
 * treat missing terminators and odd lengths. A failed call must leave the caller's key, text,
 * number or list as it was.
 */
#include <gtest/gtest.h>

#include "RegistryHelpers.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/ComResult.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::codeOf;

const char* kTestKey = "Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";

// Gives each case a freshly created key with full access under its own state root.
class RegistryHelpers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kTestKey, KEY_ALL_ACCESS), ERROR_SUCCESS); }
  // Writes exactly these bytes under this type, which is how values without a terminator or with
  // half a character get into the registry.
  void setRaw(const char* name, DWORD type, std::vector<uint8_t> bytes) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  }
  // Reads the stored bytes without interpreting them. It uses EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  std::vector<uint8_t> raw(const char* name, DWORD* typeOut = nullptr) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(plat::regGetValue(key, "", name, type, data), ERROR_SUCCESS);
    if (typeOut) *typeOut = type;
    return data;
  }

  // Declared before the key: members are destroyed in reverse order, so the key is closed while
  // the root still exists.
  plat::testing::TempStateRoot root;
  CRegKey key;
};

TEST_F(RegistryHelpers, KeyPathFormatTakesArgumentsLiterally) {
  // Percent signs inside an argument are copied, not formatted again, so a vault name such as
  // "vault%s%d" comes through whole.
  EXPECT_EQ(gzFormatKeyPath("%s\\Corvane\\Vaults\\%s", "P", "vault%s%d"), "P\\Corvane\\Vaults\\vault%s%d");
  EXPECT_EQ(gzFormatKeyPath("ArchiveTable%x", 15), "ArchiveTablef");
  EXPECT_EQ(gzFormatKeyPath("100%% %d %u", -1, 7u), "100% -1 7");
  // A std::string can be passed for %s directly, without c_str().
  EXPECT_EQ(gzFormatKeyPath("%s", std::string("x")), "x");
}

TEST_F(RegistryHelpers, OpenFailureKeepsTheHeldKey) {
  CRegKey holder;
  gvOpenKeyFOrThrow(holder, HKEY_LOCAL_MACHINE, KEY_READ | KEY_WRITE, "%s", kTestKey);
  // The marker is what later proves that the holder still refers to this key after two failed
  // opens.
  gvSetString(holder, "Marker", std::string("kept"));
  EXPECT_FALSE(gbOpenKeyF(holder, HKEY_LOCAL_MACHINE, KEY_READ, "%s\\Missing", kTestKey));
  EXPECT_EQ(codeOf([&] { gvOpenKeyFOrThrow(holder, HKEY_LOCAL_MACHINE, KEY_READ, "%s\\Missing", kTestKey); }),
            E_ZLC_CANT_OPEN_REGISTRY);
  EXPECT_EQ(gzQueryString(holder, "Marker"), "kept");
  // An empty format opens a second handle to the parent itself.
  CRegKey second;
  ASSERT_TRUE(gbOpenKeyF(second, holder.m_hKey, KEY_READ, ""));
  EXPECT_EQ(gzQueryString(second, "Marker"), "kept");
}

TEST_F(RegistryHelpers, StringReadsFollowTheStoredBytes) {
  // The reference is returned as it is stored; nothing is expanded.
  setRaw("Expand", REG_EXPAND_SZ, plat::toUtf16le("%HOME%\\x", true));
  setRaw("Empty", REG_SZ, {});
  setRaw("NoTerminator", REG_SZ, plat::toUtf16le("abc", false));
  // One whole character followed by half of another.
  setRaw("OddBytes", REG_SZ, {'a', 0, 0});
  setRaw("EmbeddedNul", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0});
  gvSetDword(key, "Number", 7);

  EXPECT_EQ(gzQueryString(key, "Expand"), "%HOME%\\x");
  EXPECT_EQ(gzQueryString(key, "Empty"), "");
  EXPECT_EQ(gzQueryString(key, "EmbeddedNul"), "a");
  // The throwing reader and the one with a default refuse the same values: no zero at the end, an
  // odd byte count, another type or no value. A value of zero bytes is accepted above as empty
  // text.
  for (const char* bad : {"NoTerminator", "OddBytes", "Number", "Missing"}) {
    EXPECT_EQ(codeOf([&] { gzQueryString(key, bad); }), E_ZLC_CANT_READ_REGISTRY) << bad;
    EXPECT_EQ(gzQueryStringOr(key, bad, "dflt"), "dflt") << bad;
  }
}

TEST_F(RegistryHelpers, DwordReadsNeedARealDword) {
  gvSetDword(key, "Port", 3030);
  // 3030 is 0x0BD6, stored with the low byte first.
  EXPECT_EQ(raw("Port"), (std::vector<uint8_t>{0xD6, 0x0B, 0, 0}));
  EXPECT_EQ(guiQueryDword(key, "Port"), 3030u);
  gvSetString(key, "Text", std::string("3030"));
  // Holds 3030 as well, but as a big-endian type; it is refused by its type, not converted.
  setRaw("Big", REG_DWORD_BIG_ENDIAN, {0, 0, 0x0B, 0xD6});
  EXPECT_EQ(guiQueryDwordOr(key, "Text", 5), 5u);
  EXPECT_EQ(guiQueryDwordOr(key, "Big", 5), 5u);
  EXPECT_EQ(codeOf([&] { guiQueryDword(key, "Missing"); }), E_ZLC_CANT_READ_REGISTRY);
}

// The quiet readers take what the stored bytes hold and answer false, leaving the output
// as it was, for a missing value, another type and a null key.
TEST_F(RegistryHelpers, QuietReadersOfSzValues) {
  setRaw("Plain", REG_SZ, {'l', 0, 'd', 0, 'a', 0, 'p', 0, 0, 0});
  setRaw("NoTerminator", REG_SZ, {'a', 0, 'b', 0, 'c', 0});
  setRaw("OddBytes", REG_SZ, {'a', 0, 0});
  setRaw("EmbeddedNul", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0});
  setRaw("Empty", REG_SZ, {});
  setRaw("Expand", REG_EXPAND_SZ, {'x', 0, 0, 0});
  setRaw("Number", REG_DWORD, {1, 0, 0, 0});
  setRaw("List", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0});

  // These readers are more lenient than gzQueryString: text without a terminator is taken to its
  // end, and a trailing half character is dropped.
  const std::pair<const char*, const char*> read[] = {
      {"Plain", "ldap"}, {"NoTerminator", "abc"}, {"OddBytes", "a"}, {"EmbeddedNul", "a"}, {"Empty", ""}};
  for (const auto& [name, expected] : read) {
    std::string text = "before";
    EXPECT_TRUE(gbReadSzValue(key, name, text)) << name;
    EXPECT_EQ(text, expected) << name;
  }
  // An expandable string is refused here although gzQueryString accepts it.
  for (const char* bad : {"Expand", "Number", "List", "Missing"}) {
    std::string text = "before";
    EXPECT_FALSE(gbReadSzValue(key, bad, text)) << bad;
    EXPECT_EQ(text, "before") << bad;
  }
  std::string text = "before";
  EXPECT_FALSE(gbReadSzValue(nullptr, "Plain", text));
  EXPECT_EQ(text, "before");
}

TEST_F(RegistryHelpers, QuietReadersOfDwordValues) {
  setRaw("Port", REG_DWORD, {0xD6, 0x0B, 0, 0});
  // Four different bytes make a wrong byte order visible: 78 56 34 12 must read as 0x12345678.
  setRaw("High", REG_DWORD, {0x78, 0x56, 0x34, 0x12});
  setRaw("Long", REG_DWORD, {1, 2, 0, 0, 9, 9, 9, 9});  // the first four bytes count
  setRaw("Short", REG_DWORD, {1, 2, 3});
  setRaw("Big", REG_DWORD_BIG_ENDIAN, {0, 0, 0x0B, 0xD6});
  setRaw("Quad", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
  setRaw("Text", REG_SZ, {'7', 0, 0, 0});

  // "Long" holds 01 02 00 00 in its first four bytes, which is 0x201; the rest is ignored.
  const std::pair<const char*, DWORD> read[] = {{"Port", 3030}, {"High", 0x12345678}, {"Long", 0x201}};
  for (const auto& [name, expected] : read) {
    DWORD value = 5;
    EXPECT_TRUE(gbReadDwordValue(key, name, value)) << name;
    EXPECT_EQ(value, expected) << name;
  }
  // Three bytes are too few for a number. The 64-bit value is refused although its content, 1,
  // would fit.
  for (const char* bad : {"Short", "Big", "Quad", "Text", "Missing"}) {
    DWORD value = 5;
    EXPECT_FALSE(gbReadDwordValue(key, bad, value)) << bad;
    EXPECT_EQ(value, 5u) << bad;
  }
  DWORD value = 5;
  EXPECT_FALSE(gbReadDwordValue(nullptr, "Port", value));
  EXPECT_EQ(value, 5u);
}

TEST_F(RegistryHelpers, QuietReadersOfMultiSzEntriesAndValueInfo) {
  setRaw("Two", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
  // An empty entry at the start is skipped, while one after the first text ends the list;
  // "EndsEarly" therefore gives "a" and its "z" is never reached.
  setRaw("LeadingEmpty", REG_MULTI_SZ, {0, 0, 'x', 0, 0, 0, 0, 0});
  setRaw("EndsEarly", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0, 'z', 0, 0, 0, 0, 0});
  setRaw("NoTerminator", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0});
  setRaw("OneNul", REG_MULTI_SZ, {0, 0});
  setRaw("Text", REG_SZ, {'a', 0, 0, 0});

  EXPECT_EQ(gzReadMultiSzEntries(key, "Two"), (StringList{"a", "b"}));
  EXPECT_EQ(gzReadMultiSzEntries(key, "LeadingEmpty"), StringList{"x"});
  EXPECT_EQ(gzReadMultiSzEntries(key, "EndsEarly"), StringList{"a"});
  // The last entry counts even when the data stops right after it.
  EXPECT_EQ(gzReadMultiSzEntries(key, "NoTerminator"), (StringList{"a", "b"}));
  for (const char* none : {"OneNul", "Text", "Missing"}) EXPECT_TRUE(gzReadMultiSzEntries(key, none).empty()) << none;
  EXPECT_TRUE(gzReadMultiSzEntries(nullptr, "Two").empty());

  // 99 is a value no successful query here returns, so untouched outputs can be recognised; it is
  // set again before the failing calls.
  DWORD type = 99, size = 99;
  ASSERT_TRUE(gbQueryValueInfo(key, "Two", type, size));
  EXPECT_EQ(type, REG_MULTI_SZ);
  // The size is in bytes and includes the terminators: a, zero, b, zero, zero are five units of
  // two bytes.
  EXPECT_EQ(size, 10u);
  ASSERT_TRUE(gbQueryValueInfo(key, "OneNul", type, size));
  EXPECT_EQ(size, 2u);
  setRaw("Empty", REG_SZ, {});
  ASSERT_TRUE(gbQueryValueInfo(key, "Empty", type, size));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 0u);
  type = size = 99;
  EXPECT_FALSE(gbQueryValueInfo(key, "Missing", type, size));
  EXPECT_FALSE(gbQueryValueInfo(nullptr, "Two", type, size));
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(size, 99u);
}

// Checks the exact bytes of each list and what they read back as. The two differ for an empty
// list: it is stored as a single zero character and returns as a list with one empty entry, the
// same result as for a list that really has one.
TEST_F(RegistryHelpers, StringListsInTheirWindowsForm) {
  struct Case {
    StringList list;
    std::vector<uint8_t> bytes;
    StringList readBack;
  } cases[] = {
      {{}, {0, 0}, {""}},
      {{""}, {0, 0, 0, 0}, {""}},
      {{"a", "b"}, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, {"a", "b"}},
      {{"", "x"}, {0, 0, 'x', 0, 0, 0, 0, 0}, {"", "x"}},
  };
  for (const auto& c : cases) {
    gvSetStringList(key, "List", c.list);
    DWORD type;
    EXPECT_EQ(raw("List", &type), c.bytes);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The query appends, so the entry already present has to stay in front.
    StringList got{"before"};
    gvQueryStringList(key, "List", got);
    StringList expect{"before"};
    expect.insert(expect.end(), c.readBack.begin(), c.readBack.end());
    EXPECT_EQ(got, expect);
  }
}

// An empty entry between others would look like the end of the list, and a reader could lose
// "bob". The write is refused before anything is stored, so the old list is still there.
TEST_F(RegistryHelpers, ListWithAnEmptyMiddleEntryIsRefusedNotCut) {
  gvSetStringList(key, "Accounts", {"old"});
  EXPECT_EQ(codeOf([&] { gvSetStringList(key, "Accounts", {"alice", "", "bob"}); }), E_ZLC_CANT_WRITE_TO_REGISTRY);
  StringList got;
  gvQueryStringList(key, "Accounts", got);
  EXPECT_EQ(got, StringList{"old"});
}

TEST_F(RegistryHelpers, MalformedListsAreRejectedAndLeaveTheListAlone) {
  // One zero ends the entry but not the list, so the throwing reader rejects it, although
  // gzReadMultiSzEntries would be content with less.
  setRaw("OneLetterSingleNul", REG_MULTI_SZ, {'a', 0, 0, 0});
  setRaw("OneLetterDoubleNul", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0});
  setRaw("OneNul", REG_MULTI_SZ, {0, 0});
  setRaw("Zero", REG_MULTI_SZ, {});
  setRaw("Odd", REG_MULTI_SZ, {'a', 0, 0, 0, 0});
  gvSetString(key, "Text", std::string("x"));

  StringList list{"keep"};
  for (const char* bad : {"OneLetterSingleNul", "Zero", "Odd", "Text", "Missing"}) {
    EXPECT_EQ(codeOf([&] { gvQueryStringList(key, bad, list); }), E_ZLC_CANT_READ_REGISTRY) << bad;
    EXPECT_EQ(list, StringList{"keep"}) << bad;
  }
  // Valid counterparts of the rejected values: text with both zeros, and the single zero that an
  // empty list is stored as, which adds one empty entry.
  gvQueryStringList(key, "OneLetterDoubleNul", list);
  gvQueryStringList(key, "OneNul", list);
  EXPECT_EQ(list, (StringList{"keep", "a", ""}));
  // The raw form keeps both terminators, hence three units; the length must be given or the
  // expected string would end at the first zero.
  EXPECT_EQ(gzQueryMultiString(key, "OneLetterDoubleNul"), std::u16string(u"a\0\0", 3));
}

TEST_F(RegistryHelpers, WritesAndNullText) {
  gvSetString(key, "Name", std::string("Corvane"));
  EXPECT_EQ(raw("Name"), plat::toUtf16le("Corvane", true));
  // A null text is reported as a failed write, and the query below confirms that no value was
  // created on the way.
  EXPECT_EQ(codeOf([&] { gvSetString(key, "Null", static_cast<const char*>(nullptr)); }), E_ZLC_CANT_WRITE_TO_REGISTRY);
  DWORD type, size;
  EXPECT_EQ(RegQueryValueEx(key, "Null", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

  CRegKey readOnly;
  // A second handle to the same key with read access alone: the refusal comes from the rights of
  // the handle, not from the key.
  ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(codeOf([&] { gvSetDword(readOnly, "X", 1); }), E_ZLC_CANT_WRITE_TO_REGISTRY);
  // The result tells whether there was a value to delete; deleting an absent one is no error.
  EXPECT_TRUE(gvDeleteValue(key, "Name"));
  EXPECT_FALSE(gvDeleteValue(key, "Name"));
}

TEST_F(RegistryHelpers, EnumerationAndTreeDeletion) {
  CRegKey sub;
  // The third path creates its intermediate keys as well. The names are created out of order and
  // in mixed case to test the sorting below.
  for (const char* name : {"Vaults\\B", "Vaults\\a", "Vaults\\C\\Deep\\Deeper"})
    gvCreateKeyF(sub, key.m_hKey, "%s", name);
  CRegKey vaults;
  gvOpenKeyFOrThrow(vaults, key.m_hKey, KEY_ALL_ACCESS, "Vaults");
  std::vector<std::string> names;
  std::string name;
  // The index runs until the helper answers false. The names come back sorted without regard to
  // case, so "a" stands before "B".
  for (DWORD i = 0; gvEnumSubKey(vaults, i, name); ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "C"}));
  EXPECT_FALSE(gvEnumSubKey(vaults, 3, name));

  // A sub-key name of 260 characters does not fit the enumeration buffer.
  gvCreateKeyF(sub, vaults.m_hKey, "%s", std::string(255, 'n'));
  // The long name sorts after "C", so index 3, past the end a moment ago, now refers to it. Only
  // the absence of an exception is required.
  EXPECT_NO_THROW(gvEnumSubKey(vaults, 3, name));

  gvSetDword(vaults, "V1", 1);
  EXPECT_TRUE(gvEnumValueName(vaults, 0, name));
  EXPECT_EQ(name, "V1");
  EXPECT_FALSE(gvEnumValueName(vaults, 1, name));

  // Finds "C" in spite of the case and removes it with everything below it; the second call
  // reports that nothing was there.
  EXPECT_TRUE(gbDeleteKeyTree(vaults, "c"));
  EXPECT_FALSE(gbDeleteKeyTree(vaults, "c"));
  EXPECT_FALSE(gbOpenKeyF(sub, vaults.m_hKey, KEY_READ, "C\\Deep"));

  gvCloseKey(vaults);
  // Closing must also clear the handle, so that the object does not go on to use or close it
  // again.
  EXPECT_EQ(vaults.m_hKey, nullptr);
}

}  // namespace
