// The users file's plain records: the layouts against bytes built by Python's struct,
// round trips, older formats, damaged data and the foreign-accounts filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "BlobBytes.h"
#include "UsersFile.h"
#include "platform/ResultCodes.h"
#include "platform/testing/PythonBytes.h"

namespace {

using plat::testing::Bytes;
using plat::testing::hex;
using plat::testing::pythonBytes;

// A refused write is recorded with EXPECT, not ASSERT, so the helper still returns whatever the
// blob holds and the caller goes on to its own comparison.
Bytes written(const UsersFileContent& content) {
  Blob b;
  EXPECT_EQ(ghWriteUsersFileContent(content, b), S_OK);
  return bytesOf(b);
}

// The same three texts stand in kPyAdmin, so change both together. The name matters too: with
// connect type 8 the writer takes this user and answers E_INVALIDARG for kAna in its place.
const OwnUser kAdmin{"Admin", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "Adm1n"};
// The non-ASCII letters are UTF-8 bytes here and escapes in kPyAna: C3 85 is U+00C5, C3 B6 is
// U+00F6, C3 A4 is U+00E4.
const OwnUser kAna{"Ana \xc3\x85str\xc3\xb6m", "{0B1C2D3E-0000-4000-8000-000000000002}", "p\xc3\xa4ss"};
// An empty password is a valid value and must come back as an empty text, not count as a missing
// field.
const OwnUser kEmpty{"Bo", "{0B1C2D3E-0000-4000-8000-000000000003}", ""};
// "CORP\Domain Users" holds a space on purpose: splitting at spaces, as format 1 does, would make
// two entries of it. The lists have 2, 1 and 3 entries, so exchanged lists show up in a
// comparison.
const WindowsLists kLists{
    {"CORP\\Domain Users", "CORP\\Eng"}, {"OTHERPC\\Users"}, {"CORP\\ana", "CORP\\bo", "OTHERPC\\carl"}};

// formatVersion keeps its default. Without lists windowsLists stays empty, which is what a file
// without them must compare equal to.
UsersFileContent contentOf(DWORD connectType, std::vector<OwnUser> users, bool withLists) {
  UsersFileContent c;
  c.connectType = connectType;
  c.ownUsers = std::move(users);
  c.hasWindowsLists = withLists;
  if (withLists) c.windowsLists = kLists;
  return c;
}

// Python text of the lists as format 2 writes them: GroupsList, LocalGroupsList, UsersList.
const char* const kPyLists =
    "T('CORP\\\\Domain Users\\nCORP\\\\Eng') + T('OTHERPC\\\\Users') + T('CORP\\\\ana\\nCORP\\\\bo\\nOTHERPC\\\\carl')";
// The order within a user's record is name, identifier, password. The tag 1 is left out because it
// precedes a user only where both login kinds are set.
const char* const kPyAdmin = "T('Admin') + T('{6F9619FF-8B86-D011-B42D-00C04FC964FF}') + T('Adm1n')";
const char* const kPyAna =
    "T('Ana \\u00c5str\\u00f6m') + T('{0B1C2D3E-0000-4000-8000-000000000002}') + T('p\\u00e4ss')";
const char* const kPyBo = "T('Bo') + T('{0B1C2D3E-0000-4000-8000-000000000003}') + T('')";

// The cases serve three tests: the comparison with Python's bytes, the reading back and the
// cutting at every length.
struct LayoutCase {
  const char* name;
  UsersFileContent content;
  std::string python;  // the same file, built by struct
};

// Bits 4 and 8 of the connect type choose the layout. With both (12), the integer 1 precedes each
// user and 2 precedes the lists. With 4 alone, the users follow one another untagged. With 8
// alone, the three lists come first and the administrator last. Other bits are written but choose
// nothing: 0x108 & 12 is 8, so that case has the layout of 8.
std::vector<LayoutCase> layoutCases() {
  // The call is left open so that a case can add its connect type: head + "4)" packs -1, format 2
  // and connect type 4.
  const std::string head = "struct.pack('<iii', -1, 2, ";
  return {
      {"own users and Windows accounts", contentOf(12, {kAdmin, kAna, kEmpty}, true),
       head + "12) + struct.pack('<i', 1) + " + kPyAdmin + " + struct.pack('<i', 1) + " + kPyAna +
           " + struct.pack('<i', 1) + " + kPyBo + " + struct.pack('<i', 2) + " + kPyLists},
      {"both kinds without WinUsers", contentOf(12, {kAna}, false), head + "12) + struct.pack('<i', 1) + " + kPyAna},
      {"both kinds without VelloranUsers", contentOf(12, {}, true), head + "12) + struct.pack('<i', 2) + " + kPyLists},
      {"own users only", contentOf(4, {kAdmin, kAna, kEmpty}, false),
       head + "4) + " + kPyAdmin + " + " + kPyAna + " + " + kPyBo},
      {"own users only, none", contentOf(4, {}, false), head + "4)"},
      {"Windows accounts only", contentOf(8, {kAdmin}, true), head + "8) + " + kPyLists + " + " + kPyAdmin},
      {"Windows accounts with other bits", contentOf(0x108, {kAdmin}, true),
       head + "0x108) + " + kPyLists + " + " + kPyAdmin},
      {"Windows accounts, empty lists",
       [] {
         // contentOf fills in kLists, so they are cleared afterwards. hasWindowsLists stays true,
         // and three empty texts are still written.
         UsersFileContent c = contentOf(8, {kAdmin}, true);
         c.windowsLists = {};
         return c;
       }(),
       head + "8) + T('') + T('') + T('') + " + kPyAdmin},
  };
}

// The expected bytes come from outside the C++ code, so a mistake shared by writer and reader,
// which a round trip would not show, fails here.
TEST(UsersFile, Version2LayoutMatchesPythonStruct) {
  for (const LayoutCase& c : layoutCases()) EXPECT_EQ(hex(written(c.content)), hex(pythonBytes(c.python))) << c.name;
}

// ASSERT ends the whole test at the first case that cannot be read; the later cases are then not
// tried.
TEST(UsersFile, EachLayoutReadsBackAsWritten) {
  for (const LayoutCase& c : layoutCases()) {
    Blob b = blobOf(written(c.content));
    UsersFileContent read;
    ASSERT_EQ(ghReadUsersFileContent(b, read), S_OK) << c.name;
    EXPECT_EQ(read, c.content) << c.name;
  }
}

// A connect type with neither bit 4 nor bit 8 gives E_ZLC_BAD_LOGIN_TYPE: 0x13 & 12 is 0. Where a
// login kind is present but users or lists do not suit it, the result is E_INVALIDARG.
TEST(UsersFile, WriterRefusesContentThatDoesNotFitItsLayout) {
  // A newline separates entries in format 2, so "CORP\a<newline>b" would read back as the two
  // entries "CORP\a" and "b".
  UsersFileContent newlineEntry = contentOf(12, {kAna}, true);
  newlineEntry.windowsLists.users.push_back("CORP\\a\nb");
  const struct {
    const char* name;
    UsersFileContent content;
    HRESULT expected;
  } cases[] = {
      {"no login kind", contentOf(0, {kAna}, false), E_ZLC_BAD_LOGIN_TYPE},
      {"other bits only", contentOf(0x13, {kAna}, false), E_ZLC_BAD_LOGIN_TYPE},
      {"bit 8 only without administrator", contentOf(8, {}, true), E_INVALIDARG},
      {"bit 8 only with another user", contentOf(8, {kAna}, true), E_INVALIDARG},
      {"bit 8 only with two users", contentOf(8, {kAdmin, kAna}, true), E_INVALIDARG},
      {"bit 8 only without lists", contentOf(8, {kAdmin}, false), E_INVALIDARG},
      {"bit 4 only with lists", contentOf(4, {kAna}, true), E_INVALIDARG},
      {"an entry with a newline", newlineEntry, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    Blob b;
    EXPECT_EQ(ghWriteUsersFileContent(c.content, b), c.expected) << c.name;
  }
}

// Older files and odd but valid ones, built by Python.
struct OlderCase {
  const char* name;
  std::string python;
  // 0 stands for a file without the leading -1, which starts directly with its connect type.
  int32_t version;
  DWORD connectType;
  std::vector<OwnUser> users;
  // Kept apart from the lists because a file may have them and still yield none, as the case of
  // format 3 shows.
  bool hasLists;
  WindowsLists lists;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const OlderCase& c, std::ostream* os) { *os << c.name; }

class UsersFileOlderFormats : public ::testing::TestWithParam<OlderCase> {};

// The fields are compared one by one so that a failure names the one that differs.
TEST_P(UsersFileOlderFormats, Read) {
  const OlderCase& c = GetParam();
  Blob b = blobOf(pythonBytes(c.python));
  UsersFileContent read;
  ASSERT_EQ(ghReadUsersFileContent(b, read), S_OK);
  EXPECT_EQ(read.formatVersion, c.version);
  EXPECT_EQ(read.connectType, c.connectType);
  EXPECT_EQ(read.ownUsers, c.users);
  EXPECT_EQ(read.hasWindowsLists, c.hasLists);
  EXPECT_EQ(read.windowsLists, c.lists);
}

// The double and trailing spaces are deliberate: without a header, runs of spaces count as one
// separator and leave no empty entries, so this text gives two SIDs.
const std::string kSidGroups = "T('S-1-5-21-1-2-3-513  S-1-5-21-1-2-3-1100 ')";
const std::string kSidLocal = "T('S-1-5-32-545')";
const std::string kSidUsers = "T(' S-1-5-21-1-2-3-1001 S-1-22-1-1000')";
const WindowsLists kSidLists{
    {"S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-1100"}, {"S-1-5-32-545"}, {"S-1-5-21-1-2-3-1001", "S-1-22-1-1000"}};

// In format 1 every single space separates, so "CORP\a  CORP\b " gives four entries, two of them
// empty. The three texts of format 3 are dropped but must still be consumed, or the tag 1 behind
// them would not be found. The unknown tags 7 and 0 are skipped as bare integers, with no data of
// their own.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, UsersFileOlderFormats,
    ::testing::Values(
        OlderCase{"headerless own users and SIDs",
                  "struct.pack('<ii', 12, 1) + " + std::string(kPyAna) + " + struct.pack('<i', 2) + " + kSidGroups +
                      " + " + kSidLocal + " + " + kSidUsers,
                  0,
                  12,
                  {kAna},
                  true,
                  kSidLists},
        OlderCase{"headerless Windows accounts only",
                  "struct.pack('<i', 8) + " + kSidGroups + " + " + kSidLocal + " + " + kSidUsers + " + " + kPyAdmin,
                  0,
                  8,
                  {kAdmin},
                  true,
                  kSidLists},
        OlderCase{"headerless own users only",
                  "struct.pack('<i', 4) + " + std::string(kPyAna) + " + " + kPyBo,
                  0,
                  4,
                  {kAna, kEmpty},
                  false,
                  {}},
        OlderCase{"format 1 names",
                  "struct.pack('<iii', -1, 1, 8) + T('CORP\\\\g1 CORP\\\\g2') + T('') + T('CORP\\\\a  CORP\\\\b ') + " +
                      std::string(kPyAdmin),
                  1,
                  8,
                  {kAdmin},
                  true,
                  {{"CORP\\g1", "CORP\\g2"}, {}, {"CORP\\a", "", "CORP\\b", ""}}},
        OlderCase{"format 2 newline pieces",
                  "struct.pack('<iii', -1, 2, 8) + T('\\n') + T('A\\\\x\\n\\nB\\\\y') + T('C\\\\z') + " +
                      std::string(kPyAdmin),
                  2,
                  8,
                  {kAdmin},
                  true,
                  {{"", ""}, {"A\\x", "", "B\\y"}, {"C\\z"}}},
        OlderCase{"unknown format gives empty lists",
                  "struct.pack('<iii', -1, 3, 12) + struct.pack('<i', 2) + " + std::string(kPyLists) +
                      " + struct.pack('<i', 1) + " + kPyAna,
                  3,
                  12,
                  {kAna},
                  true,
                  {}},
        OlderCase{"unknown tags are passed over",
                  "struct.pack('<iiiii', -1, 2, 12, 7, 0) + struct.pack('<i', 1) + " + std::string(kPyAna),
                  2,
                  12,
                  {kAna},
                  false,
                  {}}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names and needs them unique,
      // so two cases must not differ in punctuation alone. "format 1 names" becomes
      // "format_1_names". The cast keeps isalnum from being given a negative value.
      std::string n;
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Data that ends too early is an I/O error, including a tag of two bytes instead of four, which
// must not pass for the end of the file. A text count far beyond the bytes left must fail in the
// same way.
TEST(UsersFile, MalformedDataFails) {
  const struct {
    const char* name;
    std::string python;
    HRESULT expected;
  } cases[] = {
      {"empty", "b''", E_ZLC_IO_ERROR},
      {"marker only", "struct.pack('<i', -1)", E_ZLC_IO_ERROR},
      {"no connect type", "struct.pack('<ii', -1, 2)", E_ZLC_IO_ERROR},
      {"no login kind", "struct.pack('<iii', -1, 2, 0)", E_ZLC_BAD_LOGIN_TYPE},
      {"headerless without login kind", "struct.pack('<i', 3) + T('x')", E_ZLC_BAD_LOGIN_TYPE},
      {"huge text count", "struct.pack('<iiiI', -1, 2, 4, 0x7fffffff) + b'ab'", E_ZLC_IO_ERROR},
      {"count all ones", "struct.pack('<iiiI', -1, 2, 8, 0xffffffff)", E_ZLC_IO_ERROR},
      {"tag cut short", "struct.pack('<iii', -1, 2, 12) + b'\\x01\\x00'", E_ZLC_IO_ERROR},
      {"bit 8 only without administrator", "struct.pack('<iii', -1, 2, 8) + " + std::string(kPyLists), E_ZLC_IO_ERROR},
      {"own user without password", "struct.pack('<iii', -1, 2, 4) + T('Ana') + T('{x}')", E_ZLC_IO_ERROR},
  };
  for (const auto& c : cases) {
    Blob b = blobOf(pythonBytes(c.python));
    UsersFileContent read;
    // Filled beforehand so that the last check proves the reader clears the content on failure; an
    // empty one would pass even if left untouched.
    read.ownUsers = {kAna};
    EXPECT_EQ(ghReadUsersFileContent(b, read), c.expected) << c.name;
    EXPECT_EQ(read, UsersFileContent{}) << c.name;
  }
}

// Cut at every length, each layout's file either fails, or ends exactly where a shorter
// file of the same layout would end and reads as that file: the format has no count of
// records, so a cut between records cannot be told from fewer records (the cipher's
// padding guards the encrypted file against that).
TEST(UsersFile, TruncatedAtEveryLengthFailsOrIsAShorterWholeFile) {
  for (const LayoutCase& c : layoutCases()) {
    const Bytes full = written(c.content);
    // The shorter whole files: the own users' records one by one, then the lists.
    std::vector<std::pair<size_t, UsersFileContent>> shorter;
    // For connect types 8 and 0x108 both flags are false, so no shorter file exists and every cut
    // must fail.
    const bool both = (c.content.connectType & 12) == 12, ownOnly = (c.content.connectType & 12) == 4;
    if (both || ownOnly) {
      // k includes the full number of users: with the lists cut away, that is a whole file too. If
      // the case has no lists, this last entry is as long as the full file, which the loop below
      // does not reach.
      for (size_t k = 0; k <= c.content.ownUsers.size(); ++k) {
        UsersFileContent s = c.content;
        s.ownUsers.resize(k);
        s.hasWindowsLists = false;
        s.windowsLists = {};
        shorter.emplace_back(written(s).size(), s);
      }
    }
    for (size_t length = 0; length < full.size(); ++length) {
      Blob b = blobOf(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
      UsersFileContent read;
      const HRESULT hr = ghReadUsersFileContent(b, read);
      const auto whole = std::find_if(shorter.begin(), shorter.end(), [&](const auto& s) { return s.first == length; });
      if (whole == shorter.end()) {
        EXPECT_EQ(hr, E_ZLC_IO_ERROR) << c.name << " cut at " << length;
        EXPECT_EQ(read, UsersFileContent{});
      } else {
        EXPECT_EQ(hr, S_OK) << c.name << " cut at " << length;
        EXPECT_EQ(read, whole->second) << c.name << " cut at " << length;
      }
    }
  }
}

// Format 0 splits at spaces and drops empty pieces, format 1 splits at each space and keeps them,
// format 2 does so at newlines, and other versions give nothing. An empty text has no entries,
// while a lone newline in format 2 has two.
TEST(UsersFile, SplitListTextByFormat) {
  const struct {
    std::string text;
    int32_t version;
    std::vector<std::string> entries;
  } cases[] = {
      {"", 0, {}},
      {"S-1-1-0", 0, {"S-1-1-0"}},
      {"  S-1-1-0   S-1-5-18 ", 0, {"S-1-1-0", "S-1-5-18"}},
      {"", 1, {}},
      {"A\\a B\\b", 1, {"A\\a", "B\\b"}},
      {"A\\a  B\\b ", 1, {"A\\a", "", "B\\b", ""}},
      {"A\\a B\\b", 2, {"A\\a B\\b"}},
      {"", 2, {}},
      {"\n", 2, {"", ""}},
      {"A\\a\nB\\b", 2, {"A\\a", "B\\b"}},
      {"A\\a\n\nB\\b\n", 2, {"A\\a", "", "B\\b", ""}},
      {"A\\a\nB\\b", 3, {}},
      {"A\\a", -1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitListText(c.text, c.version), c.entries) << c.version << " " << c.text;
}

// The text before the first backslash is compared whole and without case, so VAULTSRV2 and VAULTSR
// are other computers. An empty computer name drops the entry; an empty account name does not.
TEST(UsersFile, ForeignAccountsLeaveOutThisServerAndEntriesWithoutComputer) {
  const std::string server = "VAULTSRV";
  const struct {
    std::string entry;
    bool kept;
  } cases[] = {
      {"CORP\\ana", true},
      {"VAULTSRV\\local", false},
      {"vaultsrv\\local", false},
      {"VaultSrv\\Administrators", false},
      {"VAULTSRV2\\x", true},
      {"VAULTSR\\x", true},
      {"noslash", false},
      {"\\leading", false},
      {"", false},
      {"CORP\\a\\b", true},
      {"VAULTSRV\\", false},
      {"CORP\\", true},
      {"\xc3\x84RGER\\x", true},
      // SID texts kept where no name was found: a domain's and the well-known ones name
      // the same account everywhere and travel; this server's account ids do not.
      {"S-1-5-21-1-2-3-1001", true},
      {"s-1-5-32-544", true},
      {"S-1-1-0", true},
      {"S-1-22-1-1000", false},
      {"s-1-22-2-0", false},
      {"S-1-22-1-", false},
      {"S-1-", false},
      {"not-a-sid", false},
  };
  // Entries are filtered singly and then together; the second pass also checks that the kept ones
  // stay in order.
  std::vector<std::string> all, expected;
  for (const auto& c : cases) {
    all.push_back(c.entry);
    if (c.kept) expected.push_back(c.entry);
    EXPECT_EQ(foreignAccounts({c.entry}, server).size(), c.kept ? 1u : 0u) << c.entry;
  }
  EXPECT_EQ(foreignAccounts(all, server), expected);
}

TEST(UsersFile, ForeignAccountsCompareTheServerNameWithoutCase) {
  // C3 A4 and C3 84 are the small and capital forms of one letter, so folding ASCII letters alone
  // would wrongly keep this entry.
  EXPECT_TRUE(foreignAccounts({"\xc3\xa4rger\\x"}, "\xc3\x84RGER").empty());
}

}  // namespace
