// The string table and its language-file loader. Language files are made at test time
// with iconv from UTF-8 texts: UTF-16LE behind the byte-order mark FF FE, windows-1252
// for the ANSI form, and UTF-16LE without a mark.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SettingsLight.h"
#include "base/StrFile.h"
#include "platform/Registry.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;

// The loader table runs with the first two; the form without a mark serves the test that such a
// file is refused.
enum class Encoding { Utf16Bom, Ansi, Utf16NoBom };

// The names go into gtest names as well as traces, so they must stay free of blanks and
// punctuation.
const char* encodingName(Encoding e) {
  switch (e) {
    case Encoding::Utf16Bom:
      return "Utf16Bom";
    case Encoding::Ansi:
      return "Ansi";
    case Encoding::Utf16NoBom:
      return "Utf16NoBom";
  }
  return "?";
}

// Reads in binary mode so that no byte is changed. A file that cannot be opened gives an empty
// string, which the caller has to check for.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a UTF-8 text through iconv into `path` in the given encoding.
void writeLanguageFile(const std::string& path, const std::string& utf8, Encoding encoding) {
  // The UTF-8 source lies beside the target and is removed after a successful conversion.
  const std::string source = path + ".utf8";
  {
    // The inner scope closes the stream, so the whole text is on disk before iconv opens it.
    std::ofstream out(source, std::ios::binary);
    out << utf8;
  }
  std::string command;
  switch (encoding) {
    case Encoding::Utf16Bom:
      // For UTF-16LE iconv writes no byte-order mark, so printf creates the file with FF FE, given
      // in octal, and iconv appends to it. The paths stand in single quotes and must not contain
      // one themselves.
      command = "printf '\\377\\376' > '" + path + "' && iconv -f UTF-8 -t UTF-16LE '" + source + "' >> '" + path + "'";
      break;
    case Encoding::Ansi:
      // A character that windows-1252 does not have makes iconv fail, which the check of the exit
      // status below reports.
      command = "iconv -f UTF-8 -t WINDOWS-1252 '" + source + "' > '" + path + "'";
      break;
    case Encoding::Utf16NoBom:
      command = "iconv -f UTF-8 -t UTF-16LE '" + source + "' > '" + path + "'";
      break;
  }
  // A failed assertion leaves just this helper; the calling test goes on with whatever file is
  // there.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(source);
}

using plat::testing::TempDir;

std::string text(const StrFile& table, const char* section, int32_t number) {
  const std::string* t = table.mpzLookup(section, number);
  return t ? *t : "<none>";
}

// gtest makes a new fixture object for each test, so no test sees the files another one left in
// dir_.
class StrFileTest : public ::testing::Test {
 protected:
  // Loading twice under the default name overwrites the first file, but what the table has already
  // read stays. Tests with several files pass names of their own.
  int load(StrFile& table, const std::string& utf8, Encoding encoding = Encoding::Utf16Bom,
           const std::string& name = "test.Lan") {
    std::string path = dir_.file(name);
    writeLanguageFile(path, utf8, encoding);
    return table.miLoadFile(path);
  }

  plat::testing::TempStateRoot root_;
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Loader results, in both encodings.

struct LoaderCase {
  const char* name;
  std::string content;
  // The code from miLoadFile(). In these rows 0 means read to the end, 3 something that does not
  // fit the grammar, 4 a number the section already has, 5 the end inside a comment, and 6 the end
  // straight after an entry's number.
  int result;
};

// The grammar behind the rows: "§ [name]" opens a section, and its entries are "number [text]" or
// the reference "number (number) [section]". Blanks and {comments} may stand between tokens, but a
// number must be followed by a blank or the end: "17 [Hello]" loads, while "17[Hello]" and "17{c}
// [Hello]" give 3.
std::vector<LoaderCase> loaderCases() {
  // The limits are tried from both sides. A token holds at most 4095 characters, digits included:
  // 4094 zeros and a 7 still load, one zero more does not. Numbers go up to 2147483647, the
  // largest int32_t. A comment is no token, so 10000 characters in one are accepted.
  return {
      {"Entry", "§[TS] 17 [Hello]", 0},
      {"EmptyFile", "", 0},
      {"OnlyComment", "{nothing here\nat all}\n", 0},
      {"CommentsBetweenTokens", "{a} § {b} [TS] {c} 1 {d} [x] {e} 2 {f} (1) {g} [TS]", 0},
      {"NumberGluedToBracket", "§[TS] 17[Hello]", 3},
      {"NumberGluedToComment", "§[TS] 17{c} [Hello]", 3},
      {"EndsWithNumberAndSpace", "§[TS] 17 ", 6},
      {"EndsDirectlyAfterNumber", "§[TS] 17", 6},
      {"EndsInsideComment", "§[TS] 17 [a] {open\ncomment", 5},
      {"NumberOutsideSection", "17 [Hello]", 3},
      {"NumberTwice", "§[TS] 1 [a] 2 [b] 1 [c]", 4},
      {"NumberTwiceAsReference", "§[TS] 1 [a] 1 (2) [TS]", 4},
      {"SectionMarkWithoutName", "§ TS", 3},
      {"SectionMarkAtEnd", "§", 3},
      {"SectionMarkThenOpenComment", "§ {open", 5},
      {"BracketWhereEntryMustStart", "§[TS] [Hello]", 3},
      {"ParenthesisWhereEntryMustStart", "§[TS] (1) [TS]", 3},
      {"SectionMarkAfterNumber", "§[TS] 1 §[TS]", 3},
      {"NumberAfterNumber", "§[TS] 1 2 [x]", 3},
      {"UnclosedBracket", "§[TS] 1 [never closed", 3},
      {"UnclosedParenthesis", "§[TS] 1 (2 [TS]", 3},
      {"UnclosedSectionName", "§[TS", 3},
      {"ReferenceWithoutSection", "§[TS] 1 (2) 3", 3},
      {"ReferenceAtEnd", "§[TS] 1 (2)", 3},
      {"ReferenceNotANumber", "§[TS] 1 (two) [TS]", 3},
      {"ReferenceNegative", "§[TS] 1 (-2) [TS]", 3},
      {"NumberTooLarge", "§[TS] 2147483648 [x]", 3},
      {"LargestNumber", "§[TS] 2147483647 [x]", 0},
      {"StrayClosingBrace", "§[TS] 1 [a] }", 3},
      {"Letter", "§[TS] x", 3},
      {"NegativeNumber", "§[TS] -1 [x]", 3},
      {"LongestToken", "§[TS] 1 [" + std::string(4095, 'a') + "]", 0},
      {"TokenTooLong", "§[TS] 1 [" + std::string(4096, 'a') + "]", 3},
      {"LongestNumberToken", "§[TS] " + std::string(4094, '0') + "7 [x]", 0},
      {"NumberTokenTooLong", "§[TS] " + std::string(4095, '0') + "7 [x]", 3},
      {"LongComment", "{" + std::string(10000, 'c') + "} §[TS] 1 [x]", 0},
  };
}

// Takes load() and the folder from StrFileTest and adds the parameter, a pair of table row and
// encoding.
class StrFileLoader : public StrFileTest, public ::testing::WithParamInterface<std::tuple<LoaderCase, Encoding>> {};

TEST_P(StrFileLoader, Result) {
  const auto& [c, encoding] = GetParam();
  StrFile table("");
  EXPECT_EQ(load(table, c.content, encoding), c.result);
}

// Runs each row in both encodings with the same expected code, which shows that the token limit
// counts characters and not bytes: 4095 letters are twice as many bytes in UTF-16. New rows must
// therefore be limited to characters windows-1252 has. A resulting name is "Entry_Utf16Bom".
INSTANTIATE_TEST_SUITE_P(StrFileLoaderCases, StrFileLoader,
                         ::testing::Combine(::testing::ValuesIn(loaderCases()),
                                            ::testing::Values(Encoding::Utf16Bom, Encoding::Ansi)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  encodingName(std::get<1>(info.param));
                         });

TEST_F(StrFileTest, MissingFileCannotBeOpened) {
  StrFile table("");
  EXPECT_EQ(table.miLoadFile(dir_.file("absent.Lan")), StrFile::kCannotOpen);
}

// On Linux a folder can be opened for reading, and it is the read that fails, so this reaches a
// different code than a missing file.
TEST_F(StrFileTest, FolderOpensButCannotBeRead) {
  StrFile table("");
  fs::create_directory(dir_.file("folder.Lan"));
  EXPECT_EQ(table.miLoadFile(dir_.file("folder.Lan")), StrFile::kCannotRead);
}

TEST_F(StrFileTest, EntriesBeforeAnErrorStay) {
  StrFile table("");
  // Loading stops at "3[" and undoes nothing: entries 1 and 2 stay, and 4 is not reached. The
  // current number is still 2, since the glued 3 was refused as a token before it could become
  // current.
  EXPECT_EQ(load(table, "§[TS] 1 [one] 2 [two] 3[three] 4 [four]"), 3);
  EXPECT_EQ(text(table, "TS", 1), "one");
  EXPECT_EQ(text(table, "TS", 2), "two");
  EXPECT_EQ(text(table, "TS", 4), "<none>");
  EXPECT_EQ(table.miGetCurrentNumber(), 2);
}

TEST_F(StrFileTest, LineCountFollowsLineFeedsInTokensAndComments) {
  StrFile table("");
  EXPECT_EQ(load(table, "{one\ntwo}\n§[TS]\r\n1 [a\nb]\n(x)"), 3);
  EXPECT_EQ(table.miGetLine(), 6);
  EXPECT_EQ(text(table, "TS", 1), "a\nb");
  // The next load starts counting again.
  EXPECT_EQ(load(table, "§[TS] 2 [x]", Encoding::Utf16Bom, "b.Lan"), 0);
  EXPECT_EQ(table.miGetLine(), 1);
}

// ---------------------------------------------------------------------------
// Texts and encodings.

TEST_F(StrFileTest, SectionTSNumber17) {
  StrFile table("");
  ASSERT_EQ(load(table, "§[TS]\n17 [The text of seventeen]\n"), 0);
  EXPECT_TRUE(table.mbHasSection("TS"));
  // Section names are compared with regard to case.
  EXPECT_FALSE(table.mbHasSection("ts"));
  EXPECT_EQ(text(table, "TS", 17), "The text of seventeen");
  EXPECT_EQ(text(table, "ts", 17), "<none>");
  EXPECT_EQ(text(table, "TS", 18), "<none>");
}

TEST_F(StrFileTest, BracketTextEndsAtTheFirstClosingBracket) {
  StrFile table("");
  // Brackets do not nest: the text is "a [b" and "c]" that follows starts no token.
  EXPECT_EQ(load(table, "§[TS] 1 [a [b] c]"), 3);
  EXPECT_EQ(text(table, "TS", 1), "a [b");
}

TEST_F(StrFileTest, BracketTextKeepsLineBreaksAndBlanks) {
  StrFile table("");
  // Between brackets the text is taken as it stands: braces open no comment, and blanks, tabs and
  // CR LF are kept. Empty brackets make an entry with an empty text, not a missing one.
  ASSERT_EQ(load(table, "§[TS] 1 [ a {not a comment}\r\n\tc ] 2 [] 3 [(x)]"), 0);
  EXPECT_EQ(text(table, "TS", 1), " a {not a comment}\r\n\tc ");
  EXPECT_EQ(text(table, "TS", 2), "");
  EXPECT_EQ(text(table, "TS", 3), "(x)");
}

// Texts beyond Latin-1 that windows-1252 holds in 0x80..0x9F ("€" 0x80, "–" 0x96) show
// that the ANSI form is decoded with that code page.
TEST_F(StrFileTest, NonAsciiTextsInBothEncodings) {
  const std::string content = "§[Grüße] 1 [Grüße – 5 €, § 3]";
  for (Encoding e : {Encoding::Utf16Bom, Encoding::Ansi}) {
    SCOPED_TRACE(encodingName(e));
    StrFile table("");
    // The lookup below names the section in UTF-8, so section names must be decoded from the
    // file's encoding just like texts.
    ASSERT_EQ(load(table, content, e), 0);
    EXPECT_EQ(text(table, "Grüße", 1), "Grüße – 5 €, § 3");
  }
  // Both passes wrote test.Lan, and the ANSI one came last, so these are its bytes.
  std::string ansi = readBytes(dir_.file("test.Lan"));
  ASSERT_GE(ansi.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(ansi[0]), 0xA7);  // the section mark as one byte
}

TEST_F(StrFileTest, TextOutsideTheBasicPlaneInUtf16) {
  StrFile table("");
  // This character, U+1F4C1, takes two UTF-16 units, D83D and DCC1, which must be joined into one
  // four-byte UTF-8 sequence. windows-1252 does not have it, so the test uses UTF-16 alone.
  ASSERT_EQ(load(table, "§[TS] 1 [\xF0\x9F\x93\x81 folder]"), 0);
  EXPECT_EQ(text(table, "TS", 1), "\xF0\x9F\x93\x81 folder");
}

TEST_F(StrFileTest, Utf16WithoutByteOrderMarkIsReadAsAnsiAndFails) {
  StrFile table("");
  // Without the mark the bytes are read one by one: § is A7 00, and the zero byte after the
  // section mark is no token. The same holds for the blanks in the second file, where a zero byte
  // follows the first blank.
  EXPECT_EQ(load(table, "§[TS] 17 [Hello]", Encoding::Utf16NoBom), 3);
  EXPECT_FALSE(table.mbHasSection("TS"));
  // Even one that starts with blanks does not load as an empty file.
  StrFile other("");
  EXPECT_EQ(load(other, "  \r\n§[TS] 17 [Hello]", Encoding::Utf16NoBom, "b.Lan"), 3);
}

TEST_F(StrFileTest, Utf8ByteOrderMarkIsNotAToken) {
  StrFile table("");
  std::string path = dir_.file("utf8.Lan");
  // Written directly, not through iconv, to put the UTF-8 mark in front. Read as windows-1252, its
  // three bytes are ordinary characters that start no token, so loading stops at once.
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF§[TS] 1 [x]";
  EXPECT_EQ(table.miLoadFile(path), 3);
}

TEST_F(StrFileTest, NulCharacters) {
  struct Case {
    const char* name;
    std::string bytes;  // written as they are
    int result;
  };
  const std::string bom = "\xFF\xFE";
  // Widens each byte to a UTF-16LE unit by adding a zero high byte. That is right for characters
  // below 256, where the code equals the byte, such as A7 for §.
  auto u16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // In these files two zero bytes are one NUL character. NULs at the very end are ignored as
  // padding, but one with text after it stops the loading: between tokens or in a bracket text
  // with 3, in a comment with 5, as if the comment had not been closed. A single byte left over at
  // the end is half a unit and is dropped.
  const Case cases[] = {
      {"TrailingNulsArePadding", bom + u16("\xA7[TS] 1 [x]") + std::string(4, '\0'), 0},
      {"NulBetweenTokens", bom + u16("\xA7[TS] 1 [x]") + std::string(2, '\0') + u16(" 2 [y]"), 3},
      {"NulInsideBracketText", bom + u16("\xA7[TS] 1 [x") + std::string(2, '\0') + u16("y]"), 3},
      {"NulInsideComment", bom + u16("{a") + std::string(2, '\0') + u16("b} \xA7[TS] 1 [x]"), 5},
      {"OddTrailingByteIgnored", bom + u16("\xA7[TS] 1 [x]") + "\x20", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file(std::string(c.name) + ".Lan");
    std::ofstream(path, std::ios::binary) << c.bytes;
    StrFile table("");
    EXPECT_EQ(table.miLoadFile(path), c.result);
  }
}

// ---------------------------------------------------------------------------
// References.

TEST_F(StrFileTest, ReferencesAreFollowed) {
  StrFile table("");
  // Loading succeeds although 8 and 9 point nowhere, because targets are looked for in the lookup
  // and not in the loader. Entry 7 goes to Other 1 and from there to TS 17; blanks inside the
  // parentheses are allowed.
  ASSERT_EQ(load(table,
                 "§[TS] 17 [seventeen] 5 (17) [TS] 6 (5) [TS] 7 ( 1 ) [Other] 8 (99) [TS] 9 (1) [Nowhere]\n"
                 "§[Other] 1 (17) [TS]\n"),
            0);
  EXPECT_EQ(text(table, "TS", 5), "seventeen");
  EXPECT_EQ(text(table, "TS", 6), "seventeen");  // a chain of two
  EXPECT_EQ(text(table, "TS", 7), "seventeen");  // through another section and back
  EXPECT_EQ(text(table, "Other", 1), "seventeen");
  EXPECT_EQ(text(table, "TS", 8), "<none>");  // a number that does not exist
  EXPECT_EQ(text(table, "TS", 9), "<none>");  // a section that does not exist
}

TEST_F(StrFileTest, ReferenceCyclesGiveNoText) {
  StrFile table("");
  ASSERT_EQ(load(table,
                 "§[TS] 5 (5) [TS]\n"                        // to itself
                 "1 (2) [TS] 2 (1) [TS]\n"                   // two entries to each other
                 "10 (11) [TS] 11 (12) [TS] 12 (11) [TS]\n"  // into a cycle that misses the start
                 "20 (1) [B]\n"
                 "§[B] 1 (20) [TS]\n"),  // across sections
            0);
  // A lookup has to end from any of these. From 10 it runs 11, 12, 11 and does not come back to
  // 10, so comparing with the starting entry alone would not stop it.
  for (int32_t n : {5, 1, 2, 10, 11, 12, 20}) EXPECT_EQ(text(table, "TS", n), "<none>") << n;
  EXPECT_EQ(text(table, "B", 1), "<none>");
}

TEST_F(StrFileTest, ReferenceToALaterFileIsFollowedOnceLoaded) {
  StrFile table("");
  ASSERT_EQ(load(table, "§[TS] 1 (7) [Shared]", Encoding::Utf16Bom, "app.Lan"), 0);
  // The failed lookup must not be remembered: the same entry has a text as soon as the second file
  // brings the section.
  EXPECT_EQ(text(table, "TS", 1), "<none>");
  ASSERT_EQ(load(table, "§[Shared] 7 [from the shared file]", Encoding::Ansi, "shared.Lan"), 0);
  EXPECT_EQ(text(table, "TS", 1), "from the shared file");
}

// ---------------------------------------------------------------------------
// A second file.

TEST_F(StrFileTest, SecondFileContinuesASection) {
  StrFile table("");
  ASSERT_EQ(load(table, "§[TS] 1 [one] 2 [two]", Encoding::Utf16Bom, "a.Lan"), 0);
  // Naming an existing section again opens it for more entries; it neither replaces the section
  // nor counts as an error.
  ASSERT_EQ(load(table, "§[TS] 3 [three] §[New] 1 [new one]", Encoding::Ansi, "b.Lan"), 0);
  EXPECT_EQ(text(table, "TS", 1), "one");
  EXPECT_EQ(text(table, "TS", 3), "three");
  EXPECT_EQ(text(table, "New", 1), "new one");
}

TEST_F(StrFileTest, SecondFileRedefiningANumberStopsWithFour) {
  StrFile table("");
  ASSERT_EQ(load(table, "§[TS] 1 [one] 2 [two]", Encoding::Utf16Bom, "a.Lan"), 0);
  // Entry 3 is stored before the repeated 2 stops the loading, the first text of 2 is kept, and 4
  // is not reached.
  EXPECT_EQ(load(table, "§[TS] 3 [three] 2 [second two] 4 [four]", Encoding::Utf16Bom, "b.Lan"), 4);
  EXPECT_EQ(text(table, "TS", 2), "two");
  EXPECT_EQ(text(table, "TS", 3), "three");
  EXPECT_EQ(text(table, "TS", 4), "<none>");
}

TEST_F(StrFileTest, SecondFileStartsWithoutACurrentSection) {
  StrFile table("");
  ASSERT_EQ(load(table, "§[TS] 1 [one]", Encoding::Utf16Bom, "a.Lan"), 0);
  // The current section does not carry over from one load to the next. If it did, this entry would
  // silently land in TS.
  EXPECT_EQ(load(table, "2 [two]", Encoding::Utf16Bom, "b.Lan"), 3);
  EXPECT_EQ(text(table, "TS", 2), "<none>");
}

// ---------------------------------------------------------------------------
// The product display name.

const std::string kContentWithWord =
    "§[TS] 1 [Welcome to Velloran. Velloran, Velloran!] 2 (1) [Velloran] §[Velloran] 1 [x]";

TEST_F(StrFileTest, VelloranIsReplacedByTheMachineDisplayName) {
  // The empty value name addresses the key's default value. Both hives have one here, and the
  // machine's wins.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "", "Quillmont Tarq"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_CURRENT_USER, kProductKey, "", "User Name"), ERROR_SUCCESS);
  StrFile table;
  EXPECT_EQ(table.mzGetReplacement(), "Quillmont Tarq");
  ASSERT_EQ(load(table, kContentWithWord), 0);
  // All three occurrences in the text are replaced, not just the first.
  EXPECT_EQ(text(table, "TS", 1), "Welcome to Quillmont Tarq. Quillmont Tarq, Quillmont Tarq!");
  // Section names are names, not texts.
  EXPECT_EQ(text(table, "Velloran", 1), "x");
  EXPECT_EQ(text(table, "TS", 2), "x");  // the reference names section "Velloran" as written
}

TEST_F(StrFileTest, UserDisplayNameWhenTheMachineHasAnEmptyOne) {
  // An empty machine value counts as none, so the user's is taken.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "", ""), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_CURRENT_USER, kProductKey, "", "Tarq for me"), ERROR_SUCCESS);
  StrFile table;
  ASSERT_EQ(load(table, kContentWithWord), 0);
  EXPECT_EQ(text(table, "TS", 1), "Welcome to Tarq for me. Tarq for me, Tarq for me!");
}

TEST_F(StrFileTest, NoDisplayNameKeepsTheTextAsWritten) {
  // The key exists but has no default value; another type than REG_SZ does not count.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "Location", "/opt/x"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_CURRENT_USER, kProductKey, "", 7), ERROR_SUCCESS);
  StrFile table;
  EXPECT_EQ(table.mzGetReplacement(), "");
  ASSERT_EQ(load(table, kContentWithWord), 0);
  EXPECT_EQ(text(table, "TS", 1), "Welcome to Velloran. Velloran, Velloran!");
}

TEST_F(StrFileTest, ReplacementThatHoldsTheWordIsNotReplacedAgain) {
  // The constructor takes the replacement directly, without the registry. This one contains the
  // word itself, so the search has to go on behind the inserted text; starting again at its
  // beginning would not end.
  StrFile table("Velloran Velloran");
  ASSERT_EQ(load(table, "§[TS] 1 [Velloran!]"), 0);
  EXPECT_EQ(text(table, "TS", 1), "Velloran Velloran!");
}

// ---------------------------------------------------------------------------
// The tokenizer on its own.

TEST(StrFileTokens, Kinds) {
  struct Case {
    std::u16string text;
    int result;
    StrFile::Token kind;
    std::u16string token;
    // Where reading stopped. After a token this is just behind it: in the first row two blanks,
    // {c}, a tab and [a b] make 11. The blank after a number is not consumed, so "42 " gives 2. On
    // a bad character the offset points at it, as in "42x" with 2.
    size_t offset;
  };
  const Case cases[] = {
      {u"  {c}\t[a b] rest", 0, StrFile::Token::BracketText, u"a b", 11},
      {u"(12)", 0, StrFile::Token::ParenText, u"12", 4},
      {u"\u00A7[TS]", 0, StrFile::Token::SectionMark, u"", 1},
      {u"42 ", 0, StrFile::Token::Number, u"42", 2},
      {u"42", 0, StrFile::Token::Number, u"42", 2},
      {u" \r\n ", 2, StrFile::Token::SectionMark, u"", 4},
      {u"{a}{b}", 2, StrFile::Token::SectionMark, u"", 6},
      {u"x", 3, StrFile::Token::SectionMark, u"", 0},
      {u"42x", 3, StrFile::Token::SectionMark, u"", 2},
      {u"{never", 5, StrFile::Token::SectionMark, u"", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offset));
    StrFile table("");
    StrFile::Position pos{c.text, 0};
    // Preset so that the section mark's row, which expects an empty token, shows that an old value
    // is cleared.
    std::u16string token = u"old";
    StrFile::Token kind = StrFile::Token::SectionMark;
    EXPECT_EQ(table.miNextToken(pos, token, kind), c.result);
    // On failure kind and token are not compared; the values in those rows are fillers.
    if (c.result == 0) {
      EXPECT_EQ(kind, c.kind);
      EXPECT_TRUE(token == c.token);
    }
    EXPECT_EQ(pos.offset, c.offset);
  }
}

TEST(StrFileTokens, OpenSectionNeedsABracketText) {
  StrFile table("");
  std::u16string token;
  // miOpenSection() continues behind the section mark, so the text begins with what follows it.
  // Blanks and comments before the name are skipped.
  std::u16string good = u" {c} [Mine] 1 [x]";
  StrFile::Position pos{good, 0};
  EXPECT_EQ(table.miOpenSection(pos, token), 0);
  EXPECT_TRUE(table.mbHasSection("Mine"));
  // A token of another kind gives 3, and so does the end of the text, although miNextToken() has
  // code 2 for running out of tokens.
  for (std::u16string bad : {u"(Mine)", u"12 ", u"", u"\u00A7"}) {
    StrFile::Position p{bad, 0};
    EXPECT_EQ(table.miOpenSection(p, token), 3);
  }
}

// ---------------------------------------------------------------------------
// The string manager's start.

class StrFileInit : public StrFileTest {
 protected:
  // Writes into dir_ unless another folder is given, which is created with its parents. The files
  // are named application, underscore, language and ".Lan", the form gvInitStringManager() looks
  // for.
  void file(const std::string& name, const std::string& content, const std::string& in = "") {
    std::string folder = in.empty() ? dir_.path() : in;
    fs::create_directories(folder);
    writeLanguageFile(folder + "/" + name, content, Encoding::Utf16Bom);
  }
};

TEST_F(StrFileInit, LoadsTheApplicationFileAndTheSharedFile) {
  file("Corvane_DE.Lan", "§[TS] 1 [Anwendung]");
  file("StrWnd_DE.Lan", "§[Wnd] 1 [Gemeinsam]");
  file("Corvane_GB.Lan", "§[TS] 1 [Application]");
  // A folder may be given with no, one or two slashes at its end. The GB file is there to show
  // that the language picks the file.
  for (std::string folder : {dir_.path(), dir_.path() + "/", dir_.path() + "//"}) {
    SCOPED_TRACE(folder);
    StrFile table("");
    EXPECT_TRUE(gvInitStringManager(&table, "Corvane", folder.c_str(), false, "DE"));
    EXPECT_EQ(text(table, "TS", 1), "Anwendung");
    EXPECT_EQ(text(table, "Wnd", 1), "Gemeinsam");
  }
}

TEST_F(StrFileInit, ResultIsTheApplicationFileOnly) {
  file("StrWnd_GB.Lan", "§[Wnd] 1 [shared]");
  file("Broken_GB.Lan", "§[TS] 1 [ok] 2[glued]");
  StrFile table("");
  // The application file is missing, so the result is false, but the shared file is loaded all the
  // same.
  EXPECT_FALSE(gvInitStringManager(&table, "Missing", dir_.path().c_str(), false, "GB"));
  EXPECT_EQ(text(table, "Wnd", 1), "shared");
  StrFile other("");
  // Here the file exists and fails at "2[glued]". The result is false, yet the entry before the
  // error can be used.
  EXPECT_FALSE(gvInitStringManager(&other, "Broken", dir_.path().c_str(), false, "GB"));
  EXPECT_EQ(text(other, "TS", 1), "ok");
  // A broken shared file does not matter.
  file("Fine_FR.Lan", "§[TS] 1 [bien]");
  file("StrWnd_FR.Lan", "{open");
  StrFile third("");
  EXPECT_TRUE(gvInitStringManager(&third, "Fine", dir_.path().c_str(), false, "FR"));
}

TEST_F(StrFileInit, LanguageComesFromTheUserWhenNotGiven) {
  file("App_GB.Lan", "§[TS] 1 [english]");
  file("App_FR.Lan", "§[TS] 1 [français]");
  file("App_ABCDEFGHIJ.Lan", "§[TS] 1 [ten]");
  struct Case {
    const char* userValue;  // null: none
    const char* expected;
  };
  // The language becomes part of a file name, so a value with path characters is not taken, nor is
  // one longer than 10 characters: ABCDEFGHIJ just fits. In those cases, and when the value is
  // empty or absent, GB is used.
  const Case cases[] = {
      {nullptr, "english"},  {"FR", "français"},         {"", "english"},
      {"ABCDEFGHIJ", "ten"}, {"ABCDEFGHIJK", "english"},  // more than 10 characters
      {"../FR", "english"},                               // not a usable file name part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userValue ? c.userValue : "(none)");
    Registry user;
    ASSERT_TRUE(user.mbCreate(HKEY_CURRENT_USER, kProductKey, KEY_ALL_ACCESS));
    // The key lives on from one pass to the next, so a row without a value has to delete it rather
    // than just leave it unset.
    if (c.userValue)
      ASSERT_TRUE(user.mbSetString("Language", c.userValue));
    else
      RegDeleteValue(user.hKey, "Language");
    StrFile table("");
    gvInitStringManager(&table, "App", dir_.path().c_str(), false, "");
    EXPECT_EQ(text(table, "TS", 1), c.expected);
  }
}

TEST_F(StrFileInit, LanguageArgumentWinsOverTheUser) {
  file("App_IT.Lan", "§[TS] 1 [italiano]");
  // There is no FR file in the folder, so preferring the user's value would make the call fail.
  ASSERT_EQ(plat::regSetString(HKEY_CURRENT_USER, kProductKey, "Language", "FR"), 0);
  StrFile table("");
  EXPECT_TRUE(gvInitStringManager(&table, "App", dir_.path().c_str(), false, "IT"));
  EXPECT_EQ(text(table, "TS", 1), "italiano");
}

TEST_F(StrFileInit, ProductFoldersGiveTheLanguageFileFolder) {
  const std::string shared = dir_.path() + "/shared";
  file("Corvane_GB.Lan", "§[TS] 1 [from LanFiles]", shared + "/LanFiles");
  file("Corvane_GB.Lan", "§[TS] 1 [from LanFileDir]", dir_.path() + "/lan");
  file("Corvane_GB.Lan", "§[TS] 1 [from the folder argument]");
  // With the flag set, the language folder comes from the registry. LanFiles under SharedLocation
  // goes before the folder argument, although that folder has a matching file too.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "SharedLocation", shared), 0);
  {
    StrFile table("");
    EXPECT_TRUE(gvInitStringManager(&table, "Corvane", dir_.path().c_str(), true, "GB"));
    EXPECT_EQ(text(table, "TS", 1), "from LanFiles");
  }
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, "LanFileDir", dir_.path() + "/lan"), 0);
  {
    StrFile table("");
    // LanFileDir in turn goes before SharedLocation, which is still set. The folder argument may
    // be null here because the registry names a folder.
    EXPECT_TRUE(gvInitStringManager(&table, "Corvane", nullptr, true, "GB"));
    EXPECT_EQ(text(table, "TS", 1), "from LanFileDir");
  }
}

TEST_F(StrFileInit, UndeterminedProductFolderFallsBackToTheFolderArgument) {
  file("Corvane_GB.Lan", "§[TS] 1 [from the folder argument]");
  StrFile table("");
  // The flag is set but this test has stored no folder in the registry, so the argument is used
  // instead of failing.
  EXPECT_TRUE(gvInitStringManager(&table, "Corvane", dir_.path().c_str(), true, "GB"));
  EXPECT_EQ(text(table, "TS", 1), "from the folder argument");
}

TEST_F(StrFileInit, ApplicationNameDefaultsToTheExecutable) {
  // On Linux this link leads to the running program, whose file name the call below has to find
  // out for itself when the application name is null.
  std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  size_t dot = exe.find_last_of('.');
  // Cuts the last extension; a name whose only dot is its first character stays whole.
  if (dot != std::string::npos && dot > 0) exe.resize(dot);
  file(exe + "_GB.Lan", "§[TS] 1 [mine]");
  StrFile table("");
  EXPECT_TRUE(gvInitStringManager(&table, nullptr, dir_.path().c_str(), false, "GB"));
  EXPECT_EQ(text(table, "TS", 1), "mine");
}

// ---------------------------------------------------------------------------
// The process-wide table and gpzTranslate.

TEST_F(StrFileTest, TranslateLooksInSectionTSOfTheProcessTable) {
  // This table lives as long as the process, and its entries stay after the test. A test that
  // loads into it needs numbers nobody else uses there, since a number already present stops
  // loading with 4.
  StrFile* table = gpoGetStrFile();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(load(*table, "§[TS] 880001 [translated] 880002 (880002) [TS] §[Other] 880003 [elsewhere]"), 0);
  EXPECT_EQ(gpzTranslate(880001, "default"), "translated");
  EXPECT_EQ(gpzTranslate(880002, "default"), "default");  // a reference to itself
  EXPECT_EQ(gpzTranslate(880003, "default"), "default");  // not in section "TS"
  EXPECT_EQ(gpzTranslate(880004, "default"), "default");
  // A null default comes back as an empty text.
  EXPECT_EQ(gpzTranslate(880004, nullptr), "");
}

TEST(StrFileProcessTable, OneTableForAllThreads) {
  std::vector<StrFile*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer changes size, so no lock is
  // needed. The elements are read after the joins.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = gpoGetStrFile(); });
  for (auto& t : threads) t.join();
  for (StrFile* s : seen) EXPECT_EQ(s, seen[0]);
}

// Lookups may run while a later file loads: texts already found stay valid.
TEST_F(StrFileTest, LookupsWhileLoading) {
  StrFile table("");
  // Entry 2 is a reference, so the readers below follow it through the table while the table
  // grows.
  ASSERT_EQ(load(table, "§[TS] 1 [first] 2 (1) [TS]", Encoding::Utf16Bom, "a.Lan"), 0);
  std::string big = "§[TS] ";
  // Makes the 1990 entries from "10 [t10]" to "1999 [t1999]", enough for lookups to overlap with
  // loading.
  for (int n = 10; n < 2000; ++n) big += std::to_string(n) + " [t" + std::to_string(n) + "] ";
  std::string bigPath = dir_.file("big.Lan");
  writeLanguageFile(bigPath, big, Encoding::Utf16Bom);

  std::atomic<bool> done{false};
  // The readers count their mismatches here, and the test checks the sum once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done) {
        const std::string* t = table.mpzLookup("TS", 2);
        if (!t || *t != "first") ++wrong;
        // This entry may still be missing while the file loads, so null is allowed; once found, it
        // must have its full text.
        const std::string* later = table.mpzLookup("TS", 1500);
        if (later && *later != "t1500") ++wrong;
        std::this_thread::yield();
      }
    });
  // This check does not leave the test on failure, so done is still set and the readers are
  // joined. Destroying a thread that can still be joined would end the process.
  EXPECT_EQ(table.miLoadFile(bigPath), 0);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(text(table, "TS", 1999), "t1999");
}

}  // namespace
