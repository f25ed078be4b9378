// Import and export of ".reg" text.
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/Text.h"

using namespace regtest;
using namespace std::literals;

namespace {

class RegFileTest : public RegistryFixture {};

// Written exactly as export writes it, so import followed by export must give it back.
const std::string kGolden =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile]\n"
    "@=\"Default text\"\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Corvane \\\"Server\\\"\"\n"
    "\"Unicode\"=\"Grüße €\"\n"
    "\"Empty\"=\"\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\n"
    "\"None\"=hex(0):\n"
    "\"Expand\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\n"
    "\"Big\"=hex(5):00,00,0b,d6\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"Quad\"=hex(b):08,07,06,05,04,03,02,01\n"
    "\"Odd\"=hex(1):41,00,42\n"
    "\"Custom\"=hex(4d2):ff\n"
    "\"ShortDword\"=hex(4):01,02\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile\\alpha]\n"
    "\"X\"=dword:00000001\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile\\Beta]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegFile\\Beta\\Deep]\n"
    "\"Tab\"=\"a\tb\"\n"
    "\n";

// Uses EXPECT because an ASSERT can't return from a function with a result. A failed export marks
// the test as failed and still returns whatever text there is.
std::string exported(std::string_view key) {
  std::string text;
  EXPECT_EQ(plat::regExport(key, text), ERROR_SUCCESS) << key;
  return text;
}

// Checks the stored bytes between import and export, since a mistake made the same way in both
// directions would survive a comparison of text alone. The values come back in the order of the
// file, not sorted by name.
TEST_F(RegFileTest, ImportThenExportGivesBackTheSameText) {
  std::string error;
  ASSERT_EQ(plat::regImport(kGolden, &error), ERROR_SUCCESS) << error;

  const char* key = "Software\\RegFile";
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Path"),
            value(REG_SZ, plat::toUtf16le("C:\\Program Files\\Corvane \"Server\"", true)));
  // "@" in the text is the value with the empty name.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, ""), value(REG_SZ, utf16(u"Default text\0"sv)));
  // An empty string is not empty data: its two bytes are the terminator.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Empty"), value(REG_SZ, bytes({0, 0})));
  // dword text is the number with its highest digit first, while the stored bytes are
  // little-endian: 0000002a becomes 2a 00 00 00.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Count"), value(REG_DWORD, bytes({0x2a, 0, 0, 0})));
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "None"), value(REG_NONE, {}));
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Multi"), value(REG_MULTI_SZ, utf16(u"a\0b\0\0"sv)));
  // Typed hex is stored byte for byte. Three bytes are no whole number of UTF-16 units, yet
  // nothing is padded or terminated, and export must fall back to hex for them.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Odd"), value(REG_SZ, bytes({0x41, 0, 0x42})));
  // The number in hex(N) is itself hexadecimal, and a type without a name of its own is kept as it
  // is.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Custom"), value(0x4d2, bytes({0xff})));
  // Bytes 00 to 27 hex make 40, spread over two lines joined by the trailing backslash.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Blob").data.size(), 40u);
  DWORD big = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, key, "Big", big), ERROR_SUCCESS);
  // Type 5 holds its number big-endian: 00 00 0b d6 is 0x0bd6, or 3030.
  EXPECT_EQ(big, 3030u);

  EXPECT_EQ(exported("HKEY_LOCAL_MACHINE\\Software\\RegFile"), kGolden);
  // Names are written as they are stored, whatever spelling the caller used.
  EXPECT_EQ(exported("hklm\\SOFTWARE\\regfile\\"), kGolden);
}

// The quoted form is used only when reading it back gives the same bytes: valid UTF-16, exactly
// one terminator at the end, no NUL inside and no line break. Anything else goes out as hex(1). A
// tab is allowed in quotes, and the pair D83D DE00 becomes the four UTF-8 bytes F0 9F 98 80.
TEST_F(RegFileTest, StringsThatAreNotPlainTextExportAsHexAndComeBackExactly) {
  struct Case {
    const char* what;
    Bytes data;
    const char* line;  // the export's line for the value
  } cases[] = {
      {"plain", utf16(u"ab\0"sv), "\"v\"=\"ab\""},
      {"tab", utf16(u"a\tb\0"sv), "\"v\"=\"a\tb\""},
      {"surrogate pair", bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), "\"v\"=\"\xF0\x9F\x98\x80\""},
      {"no terminator", utf16(u"ab"sv), "\"v\"=hex(1):61,00,62,00"},
      {"two terminators", utf16(u"ab\0\0"sv), "\"v\"=hex(1):61,00,62,00,00,00,00,00"},
      {"embedded NUL", utf16(u"a\0b\0"sv), "\"v\"=hex(1):61,00,00,00,62,00,00,00"},
      {"odd length", bytes({0x61, 0, 0x62}), "\"v\"=hex(1):61,00,62"},
      {"line break", utf16(u"a\nb\0"sv), "\"v\"=hex(1):61,00,0a,00,62,00,00,00"},
      {"lone surrogate", bytes({0x00, 0xD8, 0, 0}), "\"v\"=hex(1):00,d8,00,00"},
      {"empty", {}, "\"v\"=hex(1):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, "Software\\Strings", "v", REG_SZ, c.data), ERROR_SUCCESS);
    std::string text = exported("HKLM\\Software\\Strings");
    EXPECT_EQ(text, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Strings]\n" +
                        std::string(c.line) + "\n\n");
    // The key must go first, or the check after the import could be met by the value set above.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Strings"), ERROR_SUCCESS);
    std::string error;
    ASSERT_EQ(plat::regImport(text, &error), ERROR_SUCCESS) << error;
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Strings", "v"), value(REG_SZ, c.data));
  }
}

// Collects spellings that export never writes but import accepts: CRLF line ends, a comment line,
// upper-case DWORD, a one-digit dword, blanks around "=" and between bytes, a one-digit byte, and
// continuations indented by spaces or a tab. It also deletes a value, a key and a key that doesn't
// exist.
const std::string kHandWritten =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; settings of the test server\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Hand]\r\n"
    "\"Name\"=\"Grüße\"\r\n"
    "@=\"default\"\r\n"
    "\"Flags\"=DWORD:0000ABCD\r\n"
    "\"List\"=hex(7):61,00,62,00,00,00,\\\r\n"
    "    63,00,00,00,\\\r\n"
    "\t00,00\r\n"
    "\"Spaced\" = hex: 01 , 02 ,3\r\n"
    "\"Gone\"=-\r\n"
    "\r\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\Hand\\Old]\r\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\NeverThere]\r\n"
    "[HKCU\\Software\\Hand]\r\n"
    "\"User\"=dword:1\r\n";

TEST_F(RegFileTest, HandWrittenFileImportsInEveryEncoding) {
  // FF FE is the byte-order mark of little-endian UTF-16.
  std::string utf16WithBom = "\xFF\xFE";
  for (uint8_t b : plat::toUtf16le(kHandWritten)) utf16WithBom.push_back(static_cast<char>(b));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-8", kHandWritten},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + kHandWritten},
      {"UTF-16LE with byte-order mark", utf16WithBom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both hives are emptied so that no encoding can pass on values left by the one before it.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, ""), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(HKEY_USERS, ""), ERROR_SUCCESS);
    // Seeds what the file deletes. Old gets a subkey, so its removal has to take the whole tree.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Hand", "Gone", 1), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Hand\\Old\\Deeper", "v", 1), ERROR_SUCCESS);

    std::string error;
    ASSERT_EQ(plat::regImport(c.bytes, &error), ERROR_SUCCESS) << error;
    const char* key = "Software\\Hand";
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Name"), value(REG_SZ, utf16(u"Grüße\0"sv)));
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, ""), value(REG_SZ, utf16(u"default\0"sv)));
    // 0000ABCD is stored lowest byte first, as CD AB 00 00.
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Flags"), value(REG_DWORD, bytes({0xCD, 0xAB, 0, 0})));
    // The three continued lines join to the units a, b, 0, c, 0, 0: two strings and the closing
    // terminator.
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "List"), value(REG_MULTI_SZ, utf16(u"ab\0c\0\0"sv)));
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Spaced"), value(REG_BINARY, bytes({1, 2, 3})));
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, key, "Gone").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, "Software\\Hand\\Old", KEY_READ, false).rc(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, key, "User"), value(REG_DWORD, bytes({1, 0, 0, 0})));
  }
}

// Import is all or nothing. Each text starts with valid changes, so a reader that wrote line by
// line would leave traces that the comparison with the earlier export reveals.
TEST_F(RegFileTest, SyntaxErrorWritesNothingAndNamesTheLine) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Before", "Keep", 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Before\\Sub", "Inner", "x"), ERROR_SUCCESS);
  // Taken after both seeds, as the state that every failed import below has to leave behind.
  const std::string before = exported("HKEY_LOCAL_MACHINE\\Software");

  // Lines 1-7 change the store; line 8 is wrong.
  const std::string prelude =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Before]\n"
      "\"Keep\"=dword:00000002\n"
      "\"Added\"=\"new\"\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Before\\Sub]\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Before\\New]\n";
  struct Case {
    std::string text;
    int line;
    const char* fragment;
  } cases[] = {
      {prelude + "\"D\"=dword:xyz\n", 8, "dword"},
      {prelude + "\"D\"=dword:123456789\n", 8, "dword"},
      {prelude + "\"B\"=hex:01,0g\n", 8, "0g"},
      {prelude + "\"B\"=hex:01,\n", 8, "expected a byte"},
      {prelude + "\"B\"=hex:01,\\\n", 8, "expected a byte"},  // continued into the end of the file
      {prelude + "\"B\"=hex(zz):00\n", 8, "hex(N)"},
      {prelude + "\"A\"=\"abc\n", 8, "missing closing quote"},
      {prelude + "\"A\"=\"a\\qb\"\n", 8, "escape"},
      {prelude + "\"A\" \"b\"\n", 8, "\"=\""},
      {prelude + "\"A\"=\"b\" x\n", 8, "after the closing quote"},
      {prelude + "\"A\"=str:x\n", 8, "unknown value data"},
      {prelude + "[HKEY_NOWHERE\\X]\n", 8, "unknown root key \"HKEY_NOWHERE\""},
      {prelude + "[HKEY_LOCAL_MACHINE\\Software\n", 8, "]"},
      {prelude + "hello\n", 8, "unexpected text"},
      {prelude + "[-HKEY_LOCAL_MACHINE\\Software\\Before\\New]\n\"A\"=\"b\"\n", 9, "outside of a key"},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Before]\n", 1, "Windows Registry Editor Version 5.00"},
      {"\n\nWindows Registry Editor Version 4.00\n", 3, "Windows Registry Editor Version 5.00"},
      {"Windows Registry Editor Version 5.00\n\n\"A\"=\"b\"\n", 3, "outside of a key"},
  };
  for (const Case& c : cases) {
    // The prelude is the same in most cases, so the trace shows just the last 40 characters, where
    // they differ.
    SCOPED_TRACE(c.text.substr(c.text.size() > 40 ? c.text.size() - 40 : 0));
    std::string error;
    EXPECT_EQ(plat::regImport(c.text, &error), ERROR_INVALID_DATA);
    // rfind with position 0 looks only at the start, so the message has to begin with the line
    // number.
    EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    // Had the prelude been applied, Keep would be 2, Added would exist and Sub would be gone.
    EXPECT_EQ(exported("HKEY_LOCAL_MACHINE\\Software"), before);
  }

  // A change that the store refuses undoes the lines before it as well.
  std::string error;
  // This line is well formed, so it fails only when applied: a root key can't be deleted. The
  // different code tells a refusal by the store from a syntax error, and the message still names
  // the line.
  EXPECT_EQ(plat::regImport(prelude + "[-HKEY_LOCAL_MACHINE]\n", &error), ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.rfind("line 8: ", 0), 0u) << error;
  EXPECT_EQ(exported("HKEY_LOCAL_MACHINE\\Software"), before);
}

// Import and export agree on what a name may hold: a line break has no text form, so
// export refuses it and import refuses a line that would store one. (Import used to take
// a carriage return inside a key or value name; export then failed for every key above.)
TEST_F(RegFileTest, NamesWithALineBreakAreRefusedByImportAsByExport) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Before", "Keep", 1), ERROR_SUCCESS);
  const std::string before = exported("HKEY_LOCAL_MACHINE\\Software");
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n";
  struct Case {
    std::string text;
    int line;
    const char* fragment;
  } cases[] = {
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A\rB]\r\n", 3, "key name"},
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A\rB]\n", 3, "key name"},
      {head + "[-HKEY_LOCAL_MACHINE\\Software\\A\rB]\n", 3, "key name"},
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Na\rme\"=dword:1\n", 4, "value name"},
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"Na\rme\"=-\n", 4, "value name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    // The check alone must give the same verdict as the import. The message is cleared afterwards
    // so that the text examined below comes from regImport.
    EXPECT_EQ(plat::regCheckImport(c.text, &error), ERROR_INVALID_DATA);
    error.clear();
    EXPECT_EQ(plat::regImport(c.text, &error), ERROR_INVALID_DATA);
    EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    EXPECT_NE(error.find("line break"), std::string::npos) << error;
    // Covers both calls above: neither the check nor the refused import may change the store.
    EXPECT_EQ(exported("HKEY_LOCAL_MACHINE\\Software"), before);
  }

  // Export refuses the same names when they come through the registry's own calls.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Odd", "Na\rme", 1), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software\\Odd", text), ERROR_INVALID_DATA);
  // Removed so that the next failure can come only from the key name.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Odd"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\A\rB", "V", 1), ERROR_SUCCESS);
  // The bad name is in a subkey, and one such name fails the export of the key above it.
  EXPECT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software", text), ERROR_INVALID_DATA);

  // A carriage return in the data is no name: it imports and comes back exactly.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\A\rB"), ERROR_SUCCESS);
  const std::string data = head + "[HKEY_LOCAL_MACHINE\\Software\\Data]\r\n\"Text\"=\"a\rb\"\r\n";
  std::string error;
  ASSERT_EQ(plat::regImport(data, &error), ERROR_SUCCESS) << error;
  // Only the carriage return that belongs to a CRLF ends a line; the one between the quotes is
  // kept as data.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Data", "Text"), value(REG_SZ, plat::toUtf16le("a\rb", true)));
  EXPECT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software", text), ERROR_SUCCESS);
}

// Root names match in any letter case, in full or abbreviated, but only as the whole first part of
// the path: HKLMX is not HKLM with something after it. A root alone is valid and leaves an empty
// rest.
TEST_F(RegFileTest, RootNamesAndAbbreviations) {
  struct Case {
    const char* path;
    bool ok;
    HKEY root;
    const char* rest;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\Software\\X", true, HKEY_LOCAL_MACHINE, "Software\\X"},
      {"hklm\\Software", true, HKEY_LOCAL_MACHINE, "Software"},
      {"HKLM", true, HKEY_LOCAL_MACHINE, ""},
      {"HKEY_CURRENT_USER\\A", true, HKEY_CURRENT_USER, "A"},
      {"HkCu\\A", true, HKEY_CURRENT_USER, "A"},
      {"HKEY_CLASSES_ROOT\\.txt", true, HKEY_CLASSES_ROOT, ".txt"},
      {"HKCR\\CLSID", true, HKEY_CLASSES_ROOT, "CLSID"},
      {"HKEY_USERS\\1000", true, HKEY_USERS, "1000"},
      {"hku", true, HKEY_USERS, ""},
      {"HKLMX\\Software", false, nullptr, ""},
      {"Software\\X", false, nullptr, ""},
      {"", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HKEY root = nullptr;
    std::string rest;
    ASSERT_EQ(plat::splitRootPath(c.path, root, rest), c.ok);
    // After a refusal the two outputs carry no promise and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST_F(RegFileTest, ExportNamesTheHiveItWasAskedFor) {
  ASSERT_EQ(plat::regSetDword(HKEY_CURRENT_USER, "Software\\U", "a", 5), ERROR_SUCCESS);
  // Asked for in lower case with a short root, the key comes out as stored and the root in full.
  // It stays HKEY_CURRENT_USER and is not rewritten as a path under HKEY_USERS.
  const std::string text = exported("HKCU\\software\\u");
  EXPECT_EQ(text, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\U]\n\"a\"=dword:00000005\n\n");
  // The value is removed first, so the import alone can bring it back.
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Software"), ERROR_SUCCESS);
  // The error argument may be left out.
  ASSERT_EQ(plat::regImport(text), ERROR_SUCCESS);
  EXPECT_EQ(getValue(HKEY_CURRENT_USER, "Software\\U", "a"), value(REG_DWORD, bytes({5, 0, 0, 0})));

  std::string out = "unchanged";
  // A missing key and an unknown root give different codes, and neither failure touches the
  // caller's string.
  EXPECT_EQ(plat::regExport("HKLM\\Software\\Missing", out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::regExport("HKXX\\Software", out), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out, "unchanged");
  std::string error;
  EXPECT_EQ(plat::regImportFile(rootPath() + "/missing.reg", &error), ERROR_FILE_NOT_FOUND);
  // A file that can't be found has no line to report, so the message has to name the file.
  EXPECT_NE(error.find("missing.reg"), std::string::npos) << error;
}

}  // namespace
