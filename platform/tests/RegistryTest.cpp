// The registry store through its Win32-style calls and the plat:: helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "RegistryTestSupport.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/RegistryWatch.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FakeClock.h"

using namespace regtest;
using namespace std::literals;

namespace {

// Drives the registry store through its Win32-style calls and the plat:: helpers, from value bytes
// and name rules to rights, transactions, damaged files, versions and watches. Many tests loop
// over a table of cases that share one key, so a round may start from what the round before left.
// plat::resetRegistryForTests() closes the connection, which forces the next call to read the file
// again and makes open handles invalid. Tests with a second process fork a child that works on a
// connection of its own and reports through its exit code. Such a child leaves with _exit, so it
// does not run the parent's remaining test code, and pipes fix the order of steps where that
// matters.
class RegistryTest : public RegistryFixture {};

// Counts the index up until a call does not succeed. The end of the list and an error look alike
// here, so tests about errors call RegEnumKeyEx themselves. The key must not change during the
// walk, or the indexes shift.
std::vector<std::string> subKeyNames(HKEY key) {
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

// The same walk for values. The order is kept as the store gives it, so a test can compare the
// list with the order of first writes.
std::vector<std::string> valueNames(HKEY key) {
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumValue(key, i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

// Writes through an open handle, so the rights of that handle decide. The bytes go in as they are,
// without a terminator or a length check for the type.
LONG setBinary(HKEY key, std::string_view name, const Bytes& data, DWORD type = REG_BINARY) {
  return RegSetValueEx(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

TEST_F(RegistryTest, RegSetStringStoresUtf16leWithOneTerminator) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Path", "C:\\é€"), ERROR_SUCCESS);
  // Two bytes per UTF-16 unit, low byte first: U+00E9 is E9 00 and U+20AC is AC 20. The last two
  // zeros are the terminator.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Path"),
            value(REG_SZ, bytes({'C', 0, ':', 0, '\\', 0, 0xE9, 0, 0xAC, 0x20, 0, 0})));

  // A character outside the BMP is a surrogate pair.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Smile", "\xF0\x9F\x98\x80"), ERROR_SUCCESS);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00; each is stored low byte first.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Smile"),
            value(REG_SZ, bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0})));

  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Expand", "%X%", REG_EXPAND_SZ), ERROR_SUCCESS);
  // The sv suffix keeps the NUL written in the literal, which a plain pointer would cut off. The
  // expected bytes thus end in one terminator, and %X% is stored unexpanded.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Expand"), value(REG_EXPAND_SZ, utf16(u"%X%\0"sv)));

  std::string text;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, "Software\\Corvane", "Path", text), ERROR_SUCCESS);
  // The text comes back as UTF-8 and without the terminator.
  EXPECT_EQ(text, "C:\\é€");
}

TEST_F(RegistryTest, RegGetStringReadsUpToTheFirstNulAndOnlyTextTypes) {
  struct Case {
    const char* what;
    DWORD type;
    Bytes data;
    LONG rc;
    std::string text;
  } cases[] = {
      {"stops at the first NUL", REG_SZ, utf16(u"ab\0cd\0"sv), ERROR_SUCCESS, "ab"},
      {"expand text stays unexpanded", REG_EXPAND_SZ, utf16(u"%HOME%\\x\0"sv), ERROR_SUCCESS, "%HOME%\\x"},
      {"no terminator", REG_SZ, utf16(u"ab"sv), ERROR_SUCCESS, "ab"},
      {"odd trailing byte", REG_SZ, bytes({'a', 0, 'b'}), ERROR_SUCCESS, "a"},
      {"dword is not text", REG_DWORD, bytes({1, 0, 0, 0}), ERROR_DATATYPE_MISMATCH, ""},
      {"multi-string is not text", REG_MULTI_SZ, utf16(u"a\0\0"sv), ERROR_DATATYPE_MISMATCH, ""},
  };
  // Each round overwrites the same value, its type included. For the odd length, the bytes 61 00
  // 62 hold one whole unit, "a"; the lone third byte is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // regSetValue stores raw bytes, which allows text without a terminator or of odd length;
    // regSetString would add the terminator.
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, "Software\\Text", "v", c.type, c.data), ERROR_SUCCESS);
    std::string text;
    EXPECT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, "Software\\Text", "v", text), c.rc);
    // What the output string holds after an error is not part of the contract checked here.
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesExactly) {
  // The names must differ, since the values are first written together and then read back. The
  // empty name stands for the key's default value.
  struct Case {
    const char* name;
    DWORD type;
    Bytes data;
  } cases[] = {
      {"Multi", REG_MULTI_SZ, utf16(u"one\0two\0\0"sv)},
      {"NoTerminator", REG_SZ, utf16(u"abc"sv)},
      {"TwoTerminators", REG_SZ, utf16(u"abc\0\0"sv)},
      {"OddLength", REG_SZ, bytes({'A', 0, 'B'})},
      {"EmptyBinary", REG_BINARY, {}},
      {"None", REG_NONE, bytes({1, 2, 3})},
      {"Quad", REG_QWORD, bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"ShortDword", REG_DWORD, bytes({1, 2, 3})},
      {"OwnType", 0x12345, bytes({0xFF, 0x00})},
      {"", REG_SZ, utf16(u"default\0"sv)},
  };
  {
    // The block closes this handle before the connection is reset below, which would make it
    // invalid.
    Key key(HKEY_LOCAL_MACHINE, "Software\\Exact");
    ASSERT_EQ(key.rc(), ERROR_SUCCESS);
    for (const Case& c : cases) ASSERT_EQ(setBinary(key, c.name, c.data, c.type), ERROR_SUCCESS) << c.name;

    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      DWORD type = 0, size = 0;
      // Without a data buffer the call still succeeds and reports the type and the number of bytes
      // needed.
      ASSERT_EQ(RegQueryValueEx(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(size, c.data.size());
      // The buffer is four bytes longer than the value, so the call has to lower size to the real
      // length. OddLength passes 7 in and gets 3 back; got is then cut to that.
      Bytes got(c.data.size() + 4, 0xEE);
      size = static_cast<DWORD>(got.size());
      ASSERT_EQ(RegQueryValueEx(key, c.name, nullptr, &type, got.data(), &size), ERROR_SUCCESS);
      got.resize(size);
      EXPECT_EQ(got, c.data);
    }
  }
  // The same bytes come back from the file after the connection is reopened.
  plat::resetRegistryForTests();
  for (const Case& c : cases)
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Exact", c.name), value(c.type, c.data)) << c.name;
}

TEST_F(RegistryTest, RegGetDwordReadsBothByteOrders) {
  // 3030 is 0x0BD6, which is 11 * 256 + 214. The two orders store it as 00 00 0B D6 and D6 0B 00
  // 00.
  struct Case {
    const char* what;
    DWORD type;
    Bytes data;
    LONG rc;
    DWORD value;
  } cases[] = {
      {"big-endian", REG_DWORD_BIG_ENDIAN, bytes({0x00, 0x00, 0x0B, 0xD6}), ERROR_SUCCESS, 3030},
      {"little-endian", REG_DWORD, bytes({0xD6, 0x0B, 0x00, 0x00}), ERROR_SUCCESS, 3030},
      {"text", REG_SZ, utf16(u"3030\0"sv), ERROR_DATATYPE_MISMATCH, 0},
      {"qword", REG_QWORD, bytes({1, 0, 0, 0, 0, 0, 0, 0}), ERROR_DATATYPE_MISMATCH, 0},
      {"short dword", REG_DWORD, bytes({1, 2}), ERROR_INVALID_DATA, 0},
  };
  // The type decides before the length does: a qword holding 1 is a type mismatch although the
  // number would fit, while a dword of two bytes has the right type and is invalid data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, "Software\\Numbers", "n", c.type, c.data), ERROR_SUCCESS);
    DWORD v = 0;
    EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Numbers", "n", v), c.rc);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(v, c.value);
    }
  }
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Numbers", "w", 3030), ERROR_SUCCESS);
  // The helper writes the little-endian type, whatever type the value read last had.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Numbers", "w"), value(REG_DWORD, bytes({0xD6, 0x0B, 0, 0})));
}

TEST_F(RegistryTest, QueryValueReportsSizesAndMissingValues) {
  Key key(HKEY_LOCAL_MACHINE, "Software\\Query");
  ASSERT_EQ(setBinary(key, "v", bytes({1, 2, 3, 4, 5})), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 5u);

  // The buffer holds three of the five bytes. The call fails with ERROR_MORE_DATA and puts the
  // full length in size, so a caller can allocate and ask again.
  BYTE small[3] = {};
  size = sizeof small;
  type = 0;
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);

  // A buffer of exactly the value's length is enough; no spare byte is needed.
  BYTE exact[5] = {};
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(exact, exact + 5), bytes({1, 2, 3, 4, 5}));

  // A data pointer without a size says nothing about the room behind it, so it is refused as a bad
  // parameter.
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueEx(key, "missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The default value is a value of its own, unset until written.
  EXPECT_EQ(RegQueryValueEx(key, "", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Missing", "v").rc, ERROR_FILE_NOT_FOUND);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  // A failed open hands out no handle, so the caller has nothing to close.
  EXPECT_EQ(h, nullptr);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  DWORD disposition = 0;
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\CaseTest\\Foo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                           &disposition),
            ERROR_SUCCESS);
  // The disposition tells a new key from one that was there. The second call differs in spelling
  // alone, so it must report an existing key.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(h);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\casetest\\FOO", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                           &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(h);
  Key foo(HKEY_LOCAL_MACHINE, "software\\CASETEST\\foo", KEY_ALL_ACCESS, false);
  ASSERT_EQ(foo.rc(), ERROR_SUCCESS);

  Key parent(HKEY_LOCAL_MACHINE, "Software\\CaseTest", KEY_READ, false);
  // Two creations and one open under three spellings gave one key, listed as it was first written.
  EXPECT_EQ(subKeyNames(parent), std::vector<std::string>{"Foo"});

  // Beyond ASCII too.
  Key umlaut(HKEY_LOCAL_MACHINE, "Software\\CaseTest\\Ärger");
  Key umlautAgain(HKEY_LOCAL_MACHINE, "Software\\CaseTest\\äRGER", KEY_READ, false);
  EXPECT_EQ(umlautAgain.rc(), ERROR_SUCCESS);
  EXPECT_EQ(subKeyNames(parent), (std::vector<std::string>{"Foo", "Ärger"}));  // "ä" sorts after ASCII

  // A value written again under another spelling keeps its first name and place.
  ASSERT_EQ(setBinary(foo, "MyValue", bytes({1})), ERROR_SUCCESS);
  ASSERT_EQ(setBinary(foo, "Other", bytes({3})), ERROR_SUCCESS);
  // This changes the data from 1 to 2 but neither the name nor the position, although another
  // value was written in between.
  ASSERT_EQ(setBinary(foo, "MYVALUE", bytes({2})), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(foo), (std::vector<std::string>{"MyValue", "Other"}));
  EXPECT_EQ(getValue(foo, "", "myvalue"), value(REG_BINARY, bytes({2})));
}

TEST_F(RegistryTest, SubKeysEnumerateByFoldedNameWithTheNameLengthRule) {
  // Created out of order and in mixed case, so neither creation order nor a plain byte comparison
  // would give the expected list.
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "Éclair"}) {
    Key k(HKEY_LOCAL_MACHINE, std::string("Software\\Enum\\") + name);
    ASSERT_EQ(k.rc(), ERROR_SUCCESS);
  }
  Key key(HKEY_LOCAL_MACHINE, "Software\\Enum", KEY_READ, false);
  // Compared in folded form: "alpha" is a prefix of "alpha2" and comes first, and both come before
  // "beta". Sorted by raw bytes, "ALPHA2" would lead.
  EXPECT_EQ(subKeyNames(key), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma", "Éclair"}));
  std::string name = "unchanged";
  // Five keys have the indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(RegEnumKeyEx(key, 5, name), ERROR_NO_MORE_ITEMS);

  // A name of N characters needs a buffer of N + 1; characters are UTF-16 code units.
  struct Case {
    DWORD index;
    DWORD maxNameChars;
    LONG rc;
  } cases[] = {{0, 5, ERROR_MORE_DATA},
               {0, 6, ERROR_SUCCESS},
               {0, 0, ERROR_SUCCESS},
               {4, 6, ERROR_MORE_DATA},
               {4, 7, ERROR_SUCCESS}};
  // "Alpha" has 5 characters, so 5 is too small and 6 fits. "Éclair" needs 7: its first letter is
  // two bytes in UTF-8 but counts as one unit. A maximum of 0 means no limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " max " << c.maxNameChars);
    EXPECT_EQ(RegEnumKeyEx(key, c.index, name, c.maxNameChars), c.rc);
  }

  HKEY h = nullptr;
  // An empty sub-key gives another handle to the same key. It is needed because the handle above
  // has KEY_READ, which does not allow new sub-keys.
  ASSERT_EQ(RegCreateKeyEx(key, "", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyEx(h, "WithClass", 0, "MyClass", 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(h);
  std::string cls;
  ASSERT_EQ(RegEnumKeyEx(key, 4, name, 0, &cls), ERROR_SUCCESS);  // "withclass" sorts before "éclair"
  EXPECT_EQ(name, "WithClass");
  EXPECT_EQ(cls, "MyClass");
}

TEST_F(RegistryTest, ValuesEnumerateInFirstWriteOrder) {
  Key key(HKEY_LOCAL_MACHINE, "Software\\Order");
  for (const char* n : {"z", "a", "m"}) ASSERT_EQ(setBinary(key, n, bytes({1})), ERROR_SUCCESS);
  // The type and the length both change here, and the value still stays in first place.
  ASSERT_EQ(setBinary(key, "z", bytes({9, 9}), REG_NONE), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key), (std::vector<std::string>{"z", "a", "m"}));

  ASSERT_EQ(RegDeleteValue(key, "a"), ERROR_SUCCESS);
  // Once deleted, the name is free: writing it again makes a new value at the end, with the new
  // spelling "A".
  ASSERT_EQ(setBinary(key, "A", bytes({2})), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(key), (std::vector<std::string>{"z", "m", "A"}));

  std::string name;
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(RegEnumValue(key, 0, name, 0, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(data, bytes({9, 9}));
  // The rule of N + 1 characters holds for value names too: "z" needs a maximum of 2.
  EXPECT_EQ(RegEnumValue(key, 0, name, 1), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumValue(key, 0, name, 2), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumValue(key, 3, name), ERROR_NO_MORE_ITEMS);

  // Started at 99 so that the expected 0 can come from nowhere but the call.
  DWORD subKeys = 99, values = 99;
  ASSERT_EQ(RegQueryInfoKey(key, &subKeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 3u);
}

TEST_F(RegistryTest, SubKeyPathsAndNameLengths) {
  // The key exists with a known value, so the path spellings below can be shown to reach this key
  // and not a new one.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Paths\\A\\B", "v", 7), ERROR_SUCCESS);
  const std::string longest(255, 'k');
  std::string wide;
  // Gives 255 characters in 510 bytes, which tells a limit counted in characters from one counted
  // in bytes.
  for (int i = 0; i < 255; ++i) wide += "é";
  struct Case {
    std::string path;
    LONG rc;
  } cases[] = {
      {"Software\\Paths\\A\\B", ERROR_SUCCESS},
      {"Software\\Paths\\A\\B\\", ERROR_SUCCESS},            // a trailing separator is ignored
      {"Software\\\\Paths\\A\\\\B", ERROR_SUCCESS},          // so are doubled ones
      {"\\Software\\Paths\\A\\B", ERROR_INVALID_PARAMETER},  // a sub-key path is relative
      {"Software\\" + longest, ERROR_SUCCESS},
      {"Software\\" + longest + "k", ERROR_INVALID_PARAMETER},
      {"Software\\" + wide, ERROR_SUCCESS},  // 255 characters of two bytes each
      {"Software\\" + wide + "é", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition),
              c.rc);
    if (c.rc != ERROR_SUCCESS) continue;
    // Accepted paths under Paths must lead to the key made above. The long names are new keys, so
    // the two checks do not apply to them.
    if (c.path.find("Paths") != std::string::npos) {
      EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
      EXPECT_EQ(getValue(h, "", "v"), value(REG_DWORD, bytes({7, 0, 0, 0})));
    }
    RegCloseKey(h);
  }

  Key key(HKEY_LOCAL_MACHINE, "Software\\Paths");
  // Value names have a limit of their own, 16383 characters, far above the 255 of a key name.
  EXPECT_EQ(setBinary(key, std::string(16383, 'v'), bytes({1})), ERROR_SUCCESS);
  EXPECT_EQ(setBinary(key, std::string(16384, 'v'), bytes({1})), ERROR_INVALID_PARAMETER);
}

// A key lies at most 512 levels below its hive, whether the levels come in one path or
// below a handle that is already deep; the walks over a tree (export) then stay shallow.
TEST_F(RegistryTest, KeysAreAtMost512LevelsDeep) {
  // Joins n copies of the name with separators, none in front: levels(3, "d") gives d\d\d.
  auto levels = [](size_t n, const char* name) {
    std::string path;
    for (size_t i = 0; i < n; ++i) path += (i ? "\\" : "") + std::string(name);
    return path;
  };
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, levels(512, "d"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition),
      ERROR_SUCCESS);
  HKEY deeper = nullptr;
  // The path has a single level, but the handle is already at level 512, so the new key would be
  // at level 513. The depth of the handle has to be counted in.
  EXPECT_EQ(RegCreateKeyEx(h, "e", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, &disposition),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, levels(513, "x"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper,
                           &disposition),
            ERROR_INVALID_PARAMETER);
  // Nothing of the refused path was left behind; the deepest key opens again.
  HKEY none = nullptr;
  // The first of the 513 levels would have been valid by itself. Its absence shows that the
  // refusal came before, or undid, the creation of the upper levels.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "x", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  HKEY again = nullptr;
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, levels(512, "d"), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again,
                           &disposition),
            ERROR_SUCCESS);
  // The limit itself is allowed and does not stand in the way of opening what is already there.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);
  RegCloseKey(h);
}

TEST_F(RegistryTest, EmptySubKeyOpensASecondHandleToTheSameKey) {
  HKEY first = nullptr, second = nullptr;
  ASSERT_EQ(
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Twice", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &first, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(first, "", 0, KEY_READ, &second), ERROR_SUCCESS);
  // Two handles with their own lifetimes: closing the first must leave the second usable, which
  // the read after the close checks.
  EXPECT_NE(first, second);
  ASSERT_EQ(setBinary(first, "v", bytes({4})), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(first), ERROR_SUCCESS);
  EXPECT_EQ(getValue(second, "", "v"), value(REG_BINARY, bytes({4})));
  EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
  // A handle is good for one close; after that its number is refused here and in the call on the
  // closed handle below.
  EXPECT_EQ(RegCloseKey(second), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryInfoKey(second, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, DeleteValueKeyAndTree) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\A", "x", 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\A\\B", "y", 2), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\C", "z", 3), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del", "top", 4), ERROR_SUCCESS);

  {
    Key a(HKEY_LOCAL_MACHINE, "Software\\Del\\A");
    // The value was written as "x". Deleting "X" removes it, and the second attempt finds nothing.
    EXPECT_EQ(RegDeleteValue(a, "X"), ERROR_SUCCESS);
    EXPECT_EQ(getValue(a, "", "x").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(a, "x"), ERROR_FILE_NOT_FOUND);
  }

  // A key with sub-keys is not deleted by RegDeleteKey.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Del\\A"), ERROR_ACCESS_DENIED);
  // The refused deletion must not have removed the sub-key either.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Del\\A\\B", "y").rc, ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Del\\A\\B"), ERROR_SUCCESS);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Del\\A\\B", "y").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Del\\A\\B"), ERROR_FILE_NOT_FOUND);
  // Its last sub-key has just gone, so the key can be deleted now. The WOW64 flag selects no other
  // view: the key was created without it.
  EXPECT_EQ(RegDeleteKeyEx(HKEY_LOCAL_MACHINE, "Software\\Del\\A", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);

  // The handle's own key: needs DELETE access.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\Self", "v", 1), ERROR_SUCCESS);
  {
    // KEY_READ and KEY_WRITE together still lack the DELETE right, so the refusal shows that
    // writing to a key does not include removing it.
    Key readWrite(HKEY_LOCAL_MACHINE, "Software\\Del\\Self", KEY_READ | KEY_WRITE, false);
    EXPECT_EQ(RegDeleteKey(readWrite, ""), ERROR_ACCESS_DENIED);
    Key all(HKEY_LOCAL_MACHINE, "Software\\Del\\Self", KEY_ALL_ACCESS, false);
    EXPECT_EQ(RegDeleteKey(all, ""), ERROR_SUCCESS);
  }
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Del\\Self", "v").rc, ERROR_FILE_NOT_FOUND);

  // An empty sub-key empties the key but keeps it.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\C\\D\\E", "deep", 5), ERROR_SUCCESS);
  {
    Key del(HKEY_LOCAL_MACHINE, "Software\\Del");
    // Removes the value "top" and the branch C\D\E, while the handle stays valid for the count
    // that follows.
    EXPECT_EQ(RegDeleteTree(del, ""), ERROR_SUCCESS);
    DWORD subKeys = 99, values = 99;
    ASSERT_EQ(RegQueryInfoKey(del, &subKeys, &values), ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
  }
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Del\\C\\D\\E", "deep").rc, ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Del\\C\\D\\E", "deep", 5), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Del"), ERROR_SUCCESS);
  Key gone(HKEY_LOCAL_MACHINE, "Software\\Del", KEY_READ, false);
  EXPECT_EQ(gone.rc(), ERROR_FILE_NOT_FOUND);
  // A tree that is not there is an error, not a silent success.
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Del"), ERROR_FILE_NOT_FOUND);
  // Nothing of the deleted tree is left behind to show up again.
  Key again(HKEY_LOCAL_MACHINE, "Software\\Del\\C\\D\\E");
  // The path is created anew. If deleting the tree had left the value "deep" in the store, it
  // would be listed here.
  EXPECT_EQ(valueNames(again), std::vector<std::string>{});
}

TEST_F(RegistryTest, PredefinedRootsAreNotDeleted) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(root));
    EXPECT_EQ(RegDeleteKey(root, ""), ERROR_ACCESS_DENIED);
  }
  // A normal handle opened on the hive with full rights is refused as well, so the protection
  // belongs to the key and not to the predefined handle value.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    Key handle(root, "", KEY_ALL_ACCESS, false);
    EXPECT_EQ(RegDeleteKey(handle, ""), ERROR_ACCESS_DENIED);
  }
  // The refusal must also leave the contents alone, so the root gets a value to look for
  // afterwards.
  ASSERT_EQ(plat::regSetDword(HKEY_CLASSES_ROOT, "", "kept", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(getValue(HKEY_CLASSES_ROOT, "", "kept").rc, ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandlesRefuseWhatTheirAccessRightsDoNotAllow) {
  // The order ties three things together: the names in opNames, the columns of expected and the
  // switch below. A new operation goes before kOpCount and needs an entry in each.
  enum Op { kSet, kDeleteValue, kCreateNew, kCreateExisting, kQuery, kEnumKeys, kEnumValues, kInfo, kOpCount };
  const char* opNames[] = {"set",   "delete value", "create new",  "create existing",
                           "query", "enum keys",    "enum values", "info"};
  constexpr LONG OK = ERROR_SUCCESS, NO = ERROR_ACCESS_DENIED;
  struct Case {
    const char* what;
    REGSAM sam;
    LONG expected[kOpCount];
  } cases[] = {
      {"KEY_READ", KEY_READ, {NO, NO, NO, OK, OK, OK, OK, OK}},
      {"KEY_READ with a WOW64 flag", KEY_READ | KEY_WOW64_32KEY, {NO, NO, NO, OK, OK, OK, OK, OK}},
      {"KEY_WRITE", KEY_WRITE, {OK, OK, OK, OK, NO, NO, NO, NO}},
      {"KEY_SET_VALUE", KEY_SET_VALUE, {OK, OK, NO, OK, NO, NO, NO, NO}},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {NO, NO, OK, OK, NO, NO, NO, NO}},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {NO, NO, NO, OK, OK, NO, OK, OK}},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {NO, NO, NO, OK, NO, OK, NO, NO}},
      {"KEY_ALL_ACCESS with a WOW64 flag", KEY_ALL_ACCESS | KEY_WOW64_64KEY, {OK, OK, OK, OK, OK, OK, OK, OK}},
  };
  // Creating a key that exists is just an open, and its column is OK in every row. This key is
  // made once so that it is there for the whole table.
  Key existing(HKEY_LOCAL_MACHINE, "Software\\Rights\\Existing");
  // Gives each attempt at a new key an unused name. With a fixed name, the first success would
  // turn the later attempts into opens.
  int fresh = 0;
  for (const Case& c : cases) {
    for (int op = 0; op < kOpCount; ++op) {
      SCOPED_TRACE(std::string(c.what) + ": " + opNames[op]);
      // An earlier round may have changed or deleted the value, so it is put back first. The
      // helper does not use the limited handle under test.
      ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, "Software\\Rights", "v", REG_BINARY, bytes({1})), ERROR_SUCCESS);
      Key key(HKEY_LOCAL_MACHINE, "Software\\Rights", c.sam, false);
      ASSERT_EQ(key.rc(), ERROR_SUCCESS);
      std::string name;
      HKEY sub = nullptr;
      // This code stands in no row of the table, so an operation without a case in the switch
      // would fail the check.
      LONG rc = ERROR_INVALID_FUNCTION;
      switch (op) {
        case kSet:
          rc = setBinary(key, "v", bytes({2}));
          break;
        case kDeleteValue:
          rc = RegDeleteValue(key, "v");
          break;
        case kCreateNew:
          rc = RegCreateKeyEx(key, "New" + std::to_string(++fresh), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
          break;
        case kCreateExisting:
          rc = RegCreateKeyEx(key, "Existing", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
          break;
        case kQuery:
          // With no output pointers the call just asks whether the value exists and may be read.
          rc = RegQueryValueEx(key, "v", nullptr, nullptr, nullptr, nullptr);
          break;
        case kEnumKeys:
          rc = RegEnumKeyEx(key, 0, name);
          break;
        case kEnumValues:
          rc = RegEnumValue(key, 0, name);
          break;
        case kInfo:
          rc = RegQueryInfoKey(key, nullptr, nullptr);
          break;
      }
      if (sub) RegCloseKey(sub);
      EXPECT_EQ(rc, c.expected[op]);
      // The checks below apply to refused calls. A granted one may have changed the store, which
      // the next round sets right.
      if (rc != ERROR_ACCESS_DENIED) continue;
      // What was refused left the store as it was.
      if (op == kSet) {
        EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Rights", "v"), value(REG_BINARY, bytes({1})));
      } else if (op == kDeleteValue) {
        EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Rights", "v").rc, ERROR_SUCCESS);
      } else if (op == kCreateNew) {
        // Looks for the name the refused call has just used. Opening without creating keeps the
        // check from making the key itself.
        EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, "Software\\Rights\\New" + std::to_string(fresh), KEY_READ, false).rc(),
                  ERROR_FILE_NOT_FOUND);
      }
    }
  }
}

TEST_F(RegistryTest, HandleToADeletedKeyGivesKeyDeleted) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Doomed\\Child", "v", 1), ERROR_SUCCESS);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Doomed\\Child", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Doomed"), ERROR_SUCCESS);

  // Run twice, before and after a new key appears at the same path, so the answers must not depend
  // on what the path holds now.
  auto checkDeleted = [&] {
    std::string name;
    HKEY sub = nullptr;
    EXPECT_EQ(RegQueryValueEx(h, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(setBinary(h, "v", bytes({2})), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValue(h, "v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyEx(h, 0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValue(h, 0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKey(h, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyEx(h, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyEx(h, "", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
  };
  checkDeleted();
  // A new key at the same path is a different key.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Doomed\\Child", "v", 3), ERROR_SUCCESS);
  // A handle that found its key by path would now read 3 from the new one. ERROR_KEY_DELETED shows
  // that it is bound to the key it was opened on.
  checkDeleted();
  // The attempts to create Sub through the old handle must not have landed in the new key.
  EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, "Software\\Doomed\\Child\\Sub", KEY_READ, false).rc(), ERROR_FILE_NOT_FOUND);
  // The key is gone, but the handle still has to be closed and accepts it.
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ClassesRootAndCurrentUserAreViewsOfHiveKeys) {
  // Before anything was written, both are there and empty.
  std::string name;
  EXPECT_EQ(RegEnumKeyEx(HKEY_CURRENT_USER, 0, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyEx(HKEY_CLASSES_ROOT, 0, name), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(plat::regSetString(HKEY_CLASSES_ROOT, ".cvx", "", "Corvane.Vault"), ERROR_SUCCESS);
  std::string text;
  // Written below HKEY_CLASSES_ROOT, the value is found under Software\Classes of
  // HKEY_LOCAL_MACHINE, where that root has its keys.
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\.cvx", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "Corvane.Vault");

  // The other direction, with the path in other letter case: the view has to reach the same keys
  // by their folded names.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\CLASSES\\CLSID\\{1}\\InprocServer32", "", "lib.so"),
            ERROR_SUCCESS);
  Key clsid(HKEY_CLASSES_ROOT, "CLSID\\{1}\\InprocServer32", KEY_READ | KEY_WOW64_32KEY, false);
  ASSERT_EQ(clsid.rc(), ERROR_SUCCESS);
  ASSERT_EQ(plat::regGetString(clsid, "", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "lib.so");

  ASSERT_EQ(plat::regSetDword(HKEY_CURRENT_USER, "Software\\Corvane", "X", 7), ERROR_SUCCESS);
  DWORD v = 0;
  // HKEY_CURRENT_USER is the key in HKEY_USERS named after the numeric user id. For uid 1000 the
  // path is 1000\Software\Corvane.
  ASSERT_EQ(plat::regGetDword(HKEY_USERS, std::to_string(::getuid()) + "\\Software\\Corvane", "X", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
}

TEST_F(RegistryTest, NewStateRootSwitchesStoreAndOldHandlesBecomeInvalid) {
  const std::string first = rootPath();
  // The two stores get different numbers under the same name, 1 here and 2 in the second, so a
  // later read tells which store answered.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Roots", "where", 1), ERROR_SUCCESS);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Roots", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);

  TempDir second;
  plat::setStateRoot(second.path());
  EXPECT_EQ(plat::registryPath(), second.path() + "/registry.db");
  // The old handle belongs to the first store and must not fall through to the key of the same
  // name in the second.
  EXPECT_EQ(RegQueryValueEx(h, "where", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(setBinary(h, "where", bytes({2})), ERROR_INVALID_HANDLE);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Roots", "where").rc, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Roots", "where", 2), ERROR_SUCCESS);
  struct stat st {};
  EXPECT_EQ(::stat((second.path() + "/registry.db").c_str(), &st), 0);

  plat::setStateRoot(first);
  // Going back to the first root opens its store again but does not revive handles from before the
  // switch.
  EXPECT_EQ(RegQueryValueEx(h, "where", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  DWORD where = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Roots", "where", where), ERROR_SUCCESS);
  // Still 1: neither the refused write through the old handle nor the 2 written to the other store
  // reached this file.
  EXPECT_EQ(where, 1u);

  // Closing the connection invalidates handles as well.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Roots", 0, KEY_READ, &again), ERROR_SUCCESS);
  plat::resetRegistryForTests();
  EXPECT_EQ(RegQueryInfoKey(again, nullptr, nullptr), ERROR_INVALID_HANDLE);
  plat::resetRegistryForTests();
}

TEST_F(RegistryTest, TransactionKeepsAllOrNothing) {
  const char* key = "Software\\Tx";
  auto has = [&](const char* name) { return getValue(HKEY_LOCAL_MACHINE, key, name).rc == ERROR_SUCCESS; };
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(txn.result(), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "a", 1), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "b", 2), ERROR_SUCCESS);
    EXPECT_TRUE(has("a"));  // the writing thread sees its own writes
    EXPECT_EQ(txn.rollback(), ERROR_SUCCESS);
  }
  EXPECT_FALSE(has("a"));
  EXPECT_FALSE(has("b"));
  // The key was created by the first write inside the transaction, so the rollback takes it away
  // along with its values.
  EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, key, KEY_READ, false).rc(), ERROR_FILE_NOT_FOUND);
  {
    plat::RegistryTransaction txn;
    // The transaction leaves its scope without a commit, and its destructor rolls it back. An
    // early return thus keeps nothing.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "a", 1), ERROR_SUCCESS);
  }  // not committed
  EXPECT_FALSE(has("a"));
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "a", 1), ERROR_SUCCESS);
    {
      // A nested transaction covers just what is written during its own scope, so losing "b" must
      // leave "a" pending in the outer one.
      plat::RegistryTransaction inner;
      ASSERT_EQ(inner.result(), ERROR_SUCCESS);
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "b", 2), ERROR_SUCCESS);
    }  // the inner one rolls back alone
    // A failed call inside the transaction does not undo the calls before it.
    Key readOnly(HKEY_LOCAL_MACHINE, key, KEY_READ, false);
    // Refused for the rights of this handle. The error concerns this call alone, and the commit
    // that follows still succeeds.
    EXPECT_EQ(setBinary(readOnly, "c", bytes({3})), ERROR_ACCESS_DENIED);
    EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
    // A finished transaction cannot be committed again; the second call reports that and does not
    // repeat the first success.
    EXPECT_EQ(txn.commit(), ERROR_INVALID_STATE);
  }
  EXPECT_TRUE(has("a"));
  EXPECT_FALSE(has("b"));
  EXPECT_FALSE(has("c"));
}

TEST_F(RegistryTest, TransactionMakesOtherThreadsWait) {
  // Set by one thread and read by the other, so it has to be atomic.
  std::atomic<bool> written{false};
  // Declared outside the block because it is joined after the transaction has ended. Joining
  // inside would wait for a thread that is itself waiting for the transaction.
  std::thread other;
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(txn.result(), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Threads", "first", 1), ERROR_SUCCESS);
    other = std::thread([&] {
      EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Threads", "second", 2), ERROR_SUCCESS);
      written = true;
    });
    // Gives the other thread time to reach the store and block there. Without the pause, written
    // could be false just because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written);
    EXPECT_EQ(txn.rollback(), ERROR_SUCCESS);
  }
  other.join();
  EXPECT_TRUE(written);
  // The second write was not drawn into the open transaction: the rollback took "first" away and
  // left "second".
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Threads", "first").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Threads", "second"), value(REG_DWORD, bytes({2, 0, 0, 0})));
}

// Its time moves when a test assigns now, so write times can be compared for equality. The
// realtime value is in nanoseconds and the monotonic one stays at 0.
class FixedClock : public plat::Clock {
 public:
  uint64_t monotonicMs() override { return 0; }
  int64_t realtimeNs() override { return now; }
  int64_t now = 0;
};

TEST_F(RegistryTest, LastWriteTimesFollowWritesToTheKey) {
  FixedClock fake;
  // Declared after the clock it refers to, so it is destroyed first and does not outlast it.
  const plat::testing::ClockInstalled installed(fake);
  // Seconds to nanoseconds: 1600000000 becomes 1.6e18, which still fits a signed 64-bit number.
  auto at = [](int64_t seconds) { return seconds * 1000000000; };
  // Opens the key for reading, so asking for the time does not itself count as a write.
  auto lastWrite = [](HKEY key, std::string_view sub) {
    Key k(key, sub, KEY_READ, false);
    FILETIME ft;
    EXPECT_EQ(RegQueryInfoKey(k, nullptr, nullptr, &ft), ERROR_SUCCESS);
    return plat::fileTimeToU64(ft);
  };

  fake.now = at(1600000000);
  Key key(HKEY_LOCAL_MACHINE, "Software\\Times\\K");
  EXPECT_EQ(lastWrite(HKEY_LOCAL_MACHINE, "Software\\Times\\K"), plat::unixNsToFileTime(at(1600000000)));

  fake.now = at(1600000100);
  ASSERT_EQ(setBinary(key, "v", bytes({1})), ERROR_SUCCESS);
  EXPECT_EQ(lastWrite(HKEY_LOCAL_MACHINE, "Software\\Times\\K"), plat::unixNsToFileTime(at(1600000100)));
  // A value set in K moves the time of K but not that of its parent, which still shows when K was
  // created.
  EXPECT_EQ(lastWrite(HKEY_LOCAL_MACHINE, "Software\\Times"), plat::unixNsToFileTime(at(1600000000)));

  fake.now = at(1600000200);
  Key sub(key, "Sub");
  // A new sub-key counts as a write to the key that holds it, even though none of its values
  // changed.
  EXPECT_EQ(lastWrite(HKEY_LOCAL_MACHINE, "Software\\Times\\K"), plat::unixNsToFileTime(at(1600000200)));
  Key times(HKEY_LOCAL_MACHINE, "Software\\Times", KEY_READ, false);
  std::string name;
  FILETIME ft;
  ASSERT_EQ(RegEnumKeyEx(times, 0, name, 0, nullptr, &ft), ERROR_SUCCESS);
  // Enumerating the parent reports the time of the sub-key, the same one that RegQueryInfoKey gave
  // for it.
  EXPECT_EQ(plat::fileTimeToU64(ft), plat::unixNsToFileTime(at(1600000200)));

  fake.now = at(1600000300);
  ASSERT_EQ(RegDeleteValue(key, "v"), ERROR_SUCCESS);
  EXPECT_EQ(lastWrite(HKEY_LOCAL_MACHINE, "Software\\Times\\K"), plat::unixNsToFileTime(at(1600000300)));
}

TEST(RegistryExpandTest, ExpandsKnownVariablesAndKeepsTheRest) {
  ::setenv("CV_REG_TEST_DIR", "/opt/corvane", 1);
  ::unsetenv("CV_REG_TEST_UNSET");
  // A name between two percent signs is replaced if the variable is set. An unset name keeps its
  // signs, and so do an empty name, as in "100%% sure", and a lone sign, as in "50% off".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%CV_REG_TEST_DIR%/bin", "/opt/corvane/bin"},
      {"%CV_REG_TEST_DIR%%CV_REG_TEST_DIR%", "/opt/corvane/opt/corvane"},
      {"x%CV_REG_TEST_UNSET%y", "x%CV_REG_TEST_UNSET%y"},
      {"100%% sure", "100%% sure"},
      {"50% off", "50% off"},
      {"%", "%"},
      {"", ""},
      {"no variables", "no variables"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvironmentStrings(c.in), c.out) << c.in;
  ::unsetenv("CV_REG_TEST_DIR");
}

// ---- damaged and unusable stores ----

std::string readAll(const std::string& path) {
  std::string b;
  // A failed read is reported with the path but does not stop the test; the caller gets whatever
  // was read.
  EXPECT_EQ(plat::readFile(path, b), 0) << path;
  return b;
}

TEST_F(RegistryTest, DamagedStoreGivesRegistryCorruptFromEveryCall) {
  const std::string db = rootPath() + "/registry.db";
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;  // changes a good store's bytes
  } cases[] = {
      {"not a database", [](std::string& b) { b = std::string(8192, 'x'); }},
      {"pages overwritten",
       [](std::string& b) {
         // Makes sure that there is something behind the first 4096 bytes. Those stay as they
         // were, so the file still begins like a SQLite database and the damage shows up further
         // in.
         ASSERT_GT(b.size(), 4096u);
         std::fill(b.begin() + 4096, b.end(), '\xA5');
       }},
      {"a SQLite file of another program", [](std::string& b) { b[68] = 0x12; }},  // its application id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Data", "n", 1), ERROR_SUCCESS);
    plat::resetRegistryForTests();  // writes everything back into the main file
    std::string good = readAll(db);
    std::string damaged = good;
    c.damage(damaged);
    // The connection was closed above, so the next call opens this file and cannot answer from
    // pages it had read before.
    ASSERT_EQ(plat::writeFileAtomic(db, damaged, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);

    HKEY h = nullptr;
    std::string name;
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Data", 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Data", "n", 2), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(plat::regGetValue(HKEY_LOCAL_MACHINE, "Software\\Data", "n", type, data), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name), ERROR_REGISTRY_CORRUPT);
    DWORD count = 0;
    EXPECT_EQ(RegQueryInfoKey(HKEY_LOCAL_MACHINE, &count, &count), ERROR_REGISTRY_CORRUPT);
    // The predefined views depend on the same store, so they have to report the damage and not an
    // empty key.
    EXPECT_EQ(RegEnumValue(HKEY_CURRENT_USER, 0, name), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(plat::regImport("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:1\n"),
              ERROR_REGISTRY_CORRUPT);
    // The connection is closed before the file is compared, so anything written while closing
    // would show up too.
    plat::resetRegistryForTests();
    EXPECT_EQ(readAll(db), damaged) << "the damaged file was changed";

    // Start the next case from a new store.
    ASSERT_EQ(::unlink(db.c_str()), 0);
    ::unlink((db + "-wal").c_str());
    ::unlink((db + "-shm").c_str());
  }
}

TEST_F(RegistryTest, UnusableStateRootGivesAccessDeniedOrIoFailure) {
  ASSERT_EQ(plat::writeFileAtomic(rootPath() + "/plain-file", "x", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  // The parent of this root is a plain file, so no directory can be made below it, whoever runs
  // the test.
  std::vector<std::string> roots{rootPath() + "/plain-file/below"};
  if (::geteuid() != 0) {  // permissions do not stop root
    // Mode 0500 lets the owner list and enter the folder but not create files in it, so a new
    // store cannot be made there.
    ASSERT_EQ(::mkdir((rootPath() + "/locked").c_str(), 0500), 0);
    roots.push_back(rootPath() + "/locked");
  }
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    plat::setStateRoot(root);
    HKEY h = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    // Which of the two codes comes back depends on how the root is unusable, so either is
    // accepted; success or "not found" is not.
    EXPECT_TRUE(rc == ERROR_ACCESS_DENIED || rc == ERROR_REGISTRY_IO_FAILED) << rc;
    rc = getValue(HKEY_LOCAL_MACHINE, "Software\\X", "v").rc;
    EXPECT_TRUE(rc == ERROR_ACCESS_DENIED || rc == ERROR_REGISTRY_IO_FAILED) << rc;
  }
  plat::setStateRoot(rootPath());
  // A usable root works again at once: the failures before it leave no lasting state behind.
  EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\X", "v", 1), ERROR_SUCCESS);
}

// ---- several processes ----

TEST_F(RegistryTest, ForkedChildWritesAndParentReadsThroughItsOpenConnection) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Shared", "before", 1), ERROR_SUCCESS);
  plat::resetRegistryForTests();  // the child must not inherit an open connection
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(go[1]);
    // Waits until the parent has its own connection open. The child has closed its copy of the
    // write end, so if the parent goes away, read returns 0 and the child exits with 2.
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    ::_exit(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Shared", "fromChild", "hi") == ERROR_SUCCESS ? 0 : 1);
  }
  ::close(go[0]);
  Key key(HKEY_LOCAL_MACHINE, "Software\\Shared", KEY_READ, false);  // opens this process's connection
  ASSERT_EQ(key.rc(), ERROR_SUCCESS);
  // Asked once before the child writes. The later success through the same handle then shows that
  // a missing value is looked up afresh.
  EXPECT_EQ(RegQueryValueEx(key, "fromChild", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The handle dates from before the child's commit and still sees it, without being opened again.
  EXPECT_EQ(getValue(key, "", "fromChild"), value(REG_SZ, utf16(u"hi\0"sv)));
}

// Reading the version keeps every lock this process's connection holds on the store's
// WAL index. Another process asks (F_GETLK) whether anyone holds a byte of the "-shm"
// file: once nobody does, the next process to open the store starts the index again
// under this connection, which then dies of SIGBUS at its next commit (a server killed
// that way at its start, while a tool polled the store) or loses commits from the index.
TEST_F(RegistryTest, ReadingTheVersionKeepsTheConnectionsLocksOnTheWalIndex) {
  // A write makes sure that the connection is in use, so there is a lock on the index file to look
  // for.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Versioned", "flag", 1), ERROR_SUCCESS);
  const std::string shm = rootPath() + "/registry.db-shm";
  // Whether another process finds a lock of this one on the index file.
  auto lockedFromOutside = [&] {
    // The question has to come from another process: F_GETLK does not report locks of the asking
    // process. Opening and closing the file here would also drop this process's own locks on it.
    pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) ::_exit(2);
      struct flock probe {};
      // A write lock conflicts with shared and exclusive locks alike, so asking for one finds both
      // kinds.
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = 0;
      probe.l_len = 0;  // the whole file
      // F_GETLK sets the type to F_UNLCK if nothing is in the way and otherwise describes the lock
      // it met. The child then exits with 0 for locked and 1 for free.
      if (::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(3);
      ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
    }
    int status = 0;
    // Exit codes 2 and 3 mean that the probe itself failed. They count as "not locked", so a
    // broken probe fails the test instead of passing it.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(lockedFromOutside()) << "the connection holds no lock on " << shm << " after a write";
  for (int i = 0; i < 3; ++i) {
    // Zero stands for "no version to rely on", so it would not show that the version was really
    // read.
    EXPECT_NE(plat::registryVersion(), 0u);
    EXPECT_TRUE(lockedFromOutside()) << "reading the version dropped the connection's locks on " << shm;
  }
}

// The version a reader keeps what it read under: the same while nothing changes (reads
// included), another one after each commit, whichever process made it.
TEST_F(RegistryTest, VersionChangesWithEveryCommitOfThisOrAnotherProcessOnly) {
  const std::string key = "Software\\Versioned";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 0), ERROR_SUCCESS);
  // A write in a child process, the child's own connection: as an administrator's tool.
  auto childWrites = [&](DWORD value) {
    pid_t pid = ::fork();
    if (pid == 0) {
      plat::resetRegistryForTests();  // a connection of its own, not the inherited one
      ::_exit(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", value) == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool()> act;
    bool changes;
  };
  // The cases run in this order on one value. Writing 2 again still counts as a change, because
  // the version follows commits and not contents. The rolled-back 9 counts as none, and the flag
  // ends at 3.
  const Case cases[] = {
      {"nothing", [] { return true; }, false},
      {"reads", [&] { return getValue(HKEY_LOCAL_MACHINE, key, "flag").rc == ERROR_SUCCESS; }, false},
      {"a write of this process", [&] { return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 1) == 0; }, true},
      {"a write of another process", [&] { return childWrites(2); }, true},
      {"the same value written again", [&] { return childWrites(2); }, true},
      {"a rolled-back transaction",
       [&] {
         plat::RegistryTransaction txn;
         return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 9) == 0 && txn.rollback() == 0;
       },
       false},
      {"a committed transaction",
       [&] {
         plat::RegistryTransaction txn;
         return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 3) == 0 && txn.commit() == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    const uint64_t before = plat::registryVersion();
    ASSERT_NE(before, 0u) << c.what;
    ASSERT_TRUE(c.act()) << c.what;
    const uint64_t after = plat::registryVersion();
    EXPECT_NE(after, 0u) << c.what;
    // Versions are compared for equality; nothing here relies on a later one being larger.
    EXPECT_EQ(after != before, c.changes) << c.what;
  }
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "flag"), value(REG_DWORD, bytes({3, 0, 0, 0})));

  // Each commit of another process whose connection stays open (nothing of its close
  // tells this one): seen before the next.
  int done[2], go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  const uint64_t start = plat::registryVersion();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child drops what it inherited and keeps its new connection open over both writes.
    plat::resetRegistryForTests();
    char c = 0;
    bool ok = plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 5) == ERROR_SUCCESS;
    ok = ok && ::write(done[1], "1", 1) == 1 && ::read(go[0], &c, 1) == 1;
    ok = ok && plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 6) == ERROR_SUCCESS;
    // The second wait keeps the child, and with it the connection, alive until the parent has read
    // the second version.
    ok = ok && ::write(done[1], "2", 1) == 1 && ::read(go[0], &c, 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  const uint64_t once = plat::registryVersion();
  EXPECT_NE(once, start);
  // Asked again with nothing committed in between, the version holds still although another
  // process has the store open.
  EXPECT_EQ(plat::registryVersion(), once);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "flag"), value(REG_DWORD, bytes({5, 0, 0, 0})));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  const uint64_t twice = plat::registryVersion();
  EXPECT_NE(twice, once);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "flag"), value(REG_DWORD, bytes({6, 0, 0, 0})));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {done[0], done[1], go[0], go[1]}) ::close(fd);

  // Inside an open transaction the store holds what is not committed: nothing to keep.
  {
    plat::RegistryTransaction txn;
    // Zero tells a caller not to keep what it reads now, since a rollback could still take it
    // back.
    EXPECT_EQ(plat::registryVersion(), 0u);
  }
  // Another store (another state root) never gives the number of the first one.
  const uint64_t first = plat::registryVersion();
  plat::testing::TempStateRoot other;
  plat::setStateRoot(other.path());
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 3), ERROR_SUCCESS);
  // The second store has had its own commits, so without a distinction between stores the two
  // numbers could meet and values kept from the first would seem current.
  EXPECT_NE(plat::registryVersion(), first);
  plat::setStateRoot(rootPath());
  EXPECT_NE(plat::registryVersion(), first);  // the first store's connection was closed meanwhile
}

// A setting read again and again while nothing changes asks the store once (a server
// reads the same settings on every request, from many threads, behind the store's one
// lock); every commit, of this process or another one, is seen by the next read; and a
// handle reads with its own rights, whatever another handle of the key read before.
TEST_F(RegistryTest, UnchangedSettingsAreReadFromTheStoreOnceAndEveryCommitIsSeen) {
  const std::string key = "Software\\Kept";
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 1), ERROR_SUCCESS);
  // A change in a child process, on the child's own connection: as an administrator's
  // tool.
  auto inChild = [](const std::function<bool()>& change) {
    pid_t pid = ::fork();
    if (pid == 0) {
      plat::resetRegistryForTests();
      ::_exit(change() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The three ways of reading: a path and a name, a handle and a name, a handle opened.
  auto byPath = [&] {
    DWORD v = 0;
    const LONG rc = plat::regGetDword(HKEY_LOCAL_MACHINE, key, "flag", v);
    // Folds both outcomes into one number: the flag if it was read, otherwise the negated error. A
    // missing value gives -2, which no flag in this test can equal.
    return rc == ERROR_SUCCESS ? static_cast<LONG>(v) : -rc;
  };
  auto byHandle = [&] {
    // Opens the key anew for each call, so the opening is measured along with the read of the
    // value.
    Key k(HKEY_LOCAL_MACHINE, key, KEY_READ, false);
    if (k.rc() != ERROR_SUCCESS) return -k.rc();
    DWORD v = 0, type = 0, size = sizeof v;
    const LONG rc = RegQueryValueEx(k, "flag", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(v) : -rc;
  };
  struct Case {
    const char* what;
    std::function<bool()> change;
    LONG expected;  // the flag, or minus the error
  };
  // Each change starts from the state the case before it left: the value goes, comes back, and
  // then its key goes. Deleted values and keys are included because a "not found" has to be kept
  // and dropped like a value.
  const Case cases[] = {
      {"nothing", [] { return true; }, 1},
      {"a write of this process", [&] { return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 2) == 0; }, 2},
      {"a write of another process",
       [&] { return inChild([&] { return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 3) == 0; }); }, 3},
      {"the value deleted by another process",
       [&] {
         return inChild([&] {
           Key k(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, false);
           return RegDeleteValue(k, "flag") == ERROR_SUCCESS;
         });
       },
       -ERROR_FILE_NOT_FOUND},
      {"the value written again by another process",
       [&] { return inChild([&] { return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 4) == 0; }); }, 4},
      {"the key deleted by another process",
       [&] { return inChild([&] { return RegDeleteTree(HKEY_LOCAL_MACHINE, key) == ERROR_SUCCESS; }); },
       -ERROR_FILE_NOT_FOUND},
      {"the key made again by a committed transaction",
       [&] {
         plat::RegistryTransaction txn;
         return plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 5) == 0 && txn.commit() == 0;
       },
       5},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.change()) << c.what;
    // Taken after the change, so whatever store reads the change itself needed are not counted.
    const uint64_t before = plat::registryStoreReadsForTests();
    // Twenty rounds of two reads each are forty questions, against at most three that may reach
    // the store.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(byPath(), c.expected) << c.what;
      EXPECT_EQ(byHandle(), c.expected) << c.what;
    }
    // The first round asks the store (the path read, the key's opening and its value's
    // read); the 19 others are answered from it.
    EXPECT_LE(plat::registryStoreReadsForTests() - before, 3u) << c.what;
  }
  // A handle without the right to read values is refused, also right after a handle
  // with it read the same value.
  ASSERT_EQ(byHandle(), 5);
  Key writeOnly(HKEY_LOCAL_MACHINE, key, KEY_SET_VALUE, false);
  DWORD v = 0, size = sizeof v;
  EXPECT_EQ(RegQueryValueEx(writeOnly, "flag", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_ACCESS_DENIED);
  // Inside a transaction of this thread its own writes are read, before they commit.
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "flag", 6), ERROR_SUCCESS);
    // The kept value is still 5 at this point, so the open transaction has to be read past it.
    EXPECT_EQ(byPath(), 6);
    EXPECT_EQ(byHandle(), 6);
    ASSERT_EQ(txn.rollback(), ERROR_SUCCESS);
  }
  // The uncommitted 6 must not have been kept; after the rollback both ways of reading give 5
  // again.
  EXPECT_EQ(byPath(), 5);
  EXPECT_EQ(byHandle(), 5);
}

TEST_F(RegistryTest, WriterWaitsForAnotherProcessesTransaction) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Busy", "before", 1), ERROR_SUCCESS);
  // Closed before the fork, so the child starts without a connection taken over from this process.
  plat::resetRegistryForTests();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Timed from before the child starts: it holds its transaction for 600 ms after its
  // signal, however late this process gets to run.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    plat::RegistryTransaction txn;
    // The write comes before the signal, so the parent finds a transaction that is open and
    // already holds a change.
    if (txn.result() != ERROR_SUCCESS ||
        plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Busy", "child", 1) != ERROR_SUCCESS)
      ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::_exit(txn.commit() == ERROR_SUCCESS ? 0 : 3);
  }
  ::close(ready[1]);
  char c;
  // Waits for the child's signal. Without it the parent could write before the child's transaction
  // had begun, and there would be nothing to wait for.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Readers are not held up, and see nothing of the open transaction.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Busy", "child").rc, ERROR_FILE_NOT_FOUND);
  // Blocks until the child commits and then succeeds; the caller gets no "busy" error to handle.
  EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Busy", "parent", 2), ERROR_SUCCESS);
  auto waited = std::chrono::steady_clock::now() - start;
  // The child holds on for 600 ms. Asking for half of that leaves room for timing differences and
  // still rules out a write that did not wait.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Both writes stand: the one that waited neither overwrote nor undid the one it waited for.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Busy", "child").rc, ERROR_SUCCESS);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Busy", "parent").rc, ERROR_SUCCESS);
}

// The watch wakes its waiter for a commit of another process (the kernel reports the
// store's files written), and not while nothing is written: reads of this process and
// time going by do not end the wait, and neither does another process that only reads it.
TEST_F(RegistryTest, AWatchIsSetByAnotherProcessesCommitAndNotByReads) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "before", 1), ERROR_SUCCESS);
  plat::RegistryWatch watch;
  // Without an active watch the timeouts below would prove nothing, so the test stops here.
  ASSERT_TRUE(watch.active());
  // With no events given, the wait covers the store alone. It runs its 300 ms and reports the
  // timeout.
  EXPECT_EQ(watch.waitForAny({}, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "woken with nothing written";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Watched", "before").rc, ERROR_SUCCESS);
  EXPECT_EQ(watch.waitForAny({}, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "woken by reads";
  // A child process with a connection of its own (an administrator's tool), while this
  // process keeps its own open (as the server does).
  auto child = [&](const std::function<bool()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
      plat::resetRegistryForTests();  // not the inherited connection
      ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // It opens the store (for writing, as every reader does), reads and closes it.
  ASSERT_TRUE(child([] {
    DWORD value = 0;
    return plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "before", value) == ERROR_SUCCESS;
  }));
  EXPECT_EQ(watch.waitForAny({}, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "woken by another process's read";
  ASSERT_TRUE(child([] { return plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "child", 2) == 0; }));
  // The commit was made before this wait began, so the watch has to hold on to it until somebody
  // waits. With an empty list the store has index 0.
  EXPECT_EQ(watch.waitForAny({}, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "another process's commit not seen";
  // This process's own commit too.
  EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "after", 3), ERROR_SUCCESS);
  EXPECT_EQ(watch.waitForAny({}, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "this process's commit not seen";
}

// A transaction of another process that has written the store's log (more than its page
// cache holds) and not yet committed: the kernel reports the write, but the watch tells
// it only once the transaction has committed, so the waiter reads the new value at once.
// The writer is SQLite's own shell, which holds its transaction for a second.
TEST_F(RegistryTest, AWatchTellsAnotherProcessesWriteOnlyOnceItIsCommitted) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "before", 1), ERROR_SUCCESS);
  // Set up before the writer starts, so no part of its write can come too early to be seen.
  plat::RegistryWatch watch;
  ASSERT_TRUE(watch.active());
  // A value of 2 MB under HKEY_LOCAL_MACHINE (key 1), as the store keeps values; a page
  // cache of 8 pages makes SQLite write most of it to the log before the commit.
  const std::string script =
      "PRAGMA cache_size=8;\n"
      "BEGIN IMMEDIATE;\n"
      "INSERT INTO vals(key, name, folded, type, data) VALUES(1, 'Big', '" +
      plat::foldCase("Big") +
      "', 3, randomblob(2000000));\n"
      ".shell sleep 1\n"
      "COMMIT;\n";
  std::string out;
  // Written by the writer thread and read after the join; -1 makes a command that did not run
  // count as failed.
  int status = -1;
  std::thread writer([&] {
    // The format '%s' passes the script on unchanged, -bail ends the shell at its first error, and
    // the errors go into out for the message below.
    status = plat::testing::run("printf '%s' " + plat::testing::shellQuoted(script) + " | sqlite3 -bail " +
                                    plat::testing::shellQuoted(plat::registryPath()) + " 2>&1",
                                &out);
  });
  // The time limit is far above the second for which the transaction is held, so a timeout here
  // means that the commit was not told.
  const DWORD told = watch.waitForAny({}, 20000);
  std::vector<uint8_t> data;
  DWORD type = REG_NONE;
  // Read right after the wake-up and before the join. If the watch had told of the write early,
  // the transaction would still be open and the value would not be found.
  const LONG read = plat::regGetValue(HKEY_LOCAL_MACHINE, "", "Big", type, data);
  writer.join();
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(told, static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(read, ERROR_SUCCESS) << "told of a write that was not committed yet";
  // The full length shows that the whole value was visible at the wake-up.
  EXPECT_EQ(data.size(), 2000000u);
}

// The threads of this process, as the kernel lists them.
size_t threadsOfThisProcess() {
  size_t count = 0;
  // Each thread has one numbered entry in this folder; "." and ".." are skipped. If the folder
  // cannot be opened the count stays 0, which the caller checks for.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
  }
  return count;
}

// The watch starts no thread of its own: its waiter's one wait covers its events and the
// store. A stop set by another thread ends that wait at once, and before a write that is
// reported at the same time; the write is still told to the next wait.
TEST_F(RegistryTest, AWatchStartsNoThreadAndItsWaitEndsForTheStopFirst) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "before", 1), ERROR_SUCCESS);
  // Counted before the watch exists, so an equal count afterwards means that it started no thread.
  const size_t before = threadsOfThisProcess();
  ASSERT_GT(before, 0u);
  plat::RegistryWatch watch;
  ASSERT_TRUE(watch.active());
  EXPECT_EQ(threadsOfThisProcess(), before);
  // The event stays set after a wait has seen it, which the second wait below relies on, until it
  // is reset.
  plat::Event stop(true);
  std::thread stopper([&] { stop.set(); });
  // The events come first in the numbering and the store after them: with one event, the stop is
  // index 0 and the store index 1.
  EXPECT_EQ(watch.waitForAny({&stop}, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  stopper.join();
  EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Watched", "after", 2), ERROR_SUCCESS);
  // Both are ready now and the lower index is reported, so a waiter asked to stop does not first
  // handle a change.
  EXPECT_EQ(watch.waitForAny({&stop}, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0)) << "the stop comes first";
  // With the stop out of the way, the write reported earlier is the one thing left that can end
  // the wait.
  stop.reset();
  // No new write was made since, so this wait ends only if the one before it left the write
  // pending.
  EXPECT_EQ(watch.waitForAny({&stop}, INFINITE), WAIT_OBJECT_0 + 1) << "the write was lost";
}

}  // namespace
