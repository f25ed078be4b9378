// The profile-file reader against files written by python3's configparser and by hand.
#include "ProfileFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

// Parses bytes straight from memory, so the line rules can be tested without files, including byte
// sequences that a text writer would not produce.
ProfileFile parsed(const std::string& bytes) {
  ProfileFile f;
  f.mvParse(bytes);
  return f;
}

TEST(ProfileFile, ReadsWhatPythonConfigparserWrote) {
  plat::testing::TempDir dir;
  // The generated file puts [Other] first, with a Server key of its own; a search that ignored
  // sections would return "wrong" for General.
  const std::string path = dir.file("Parts.keshdb");
  // configparser keeps the case of the keys (optionxform=str), writes "key = value"
  // lines and UTF-8.
  plat::testing::pythonOutput(
      "import configparser\n"
      "c = configparser.ConfigParser()\n"
      "c.optionxform = str\n"
      "c['Other'] = {'Server': 'wrong'}\n"
      "c['General'] = {'Server': 'db.example.com,5433', 'SQLDbName': 'parts_db', 'FileVersion': '9.0',\n"
      "                'Title': 'Teile \\u00fc\\u00df \\U0001d11e', 'Empty': ''}\n"
      "with open('" +
      path + "', 'w', encoding='utf-8') as f: c.write(f)\n");
  ProfileFile file;
  // Zero means success; any other result is an errno value, and the file's content is then added
  // to the failure message.
  ASSERT_EQ(file.mhLoad(path), 0) << plat::testing::readWhole(path);
  EXPECT_EQ(file.moFind("General", "Server"), "db.example.com,5433");
  // Section and key are asked for in another case than the file has them.
  EXPECT_EQ(file.moFind("general", "sqldbname"), "parts_db");
  EXPECT_EQ(file.moFind("General", "FileVersion"), "9.0");
  EXPECT_EQ(file.moFind("General", "Title"), "Teile \u00fc\u00df \U0001d11e");
  // A key with nothing after the equals sign yields an empty string, while an absent key yields no
  // value at all.
  EXPECT_EQ(file.moFind("General", "Empty"), "");
  EXPECT_EQ(file.moFind("General", "Missing"), std::nullopt);
  EXPECT_EQ(file.moFind("Other", "Server"), "wrong");
}

TEST(ProfileFile, ReadsUtf16WithByteOrderMarkAsPythonWritesIt) {
  plat::testing::TempDir dir;
  const std::string path = dir.file("u.keshdb");
  // Python's utf-16 codec puts a byte order mark in front, and the newline argument turns each \n
  // into CR LF. The reader must therefore decode first and split into lines afterwards.
  plat::testing::pythonOutput("open('" + path +
                              "', 'w', encoding='utf-16', newline='\\r\\n').write('[General]\\nServer=(local)\\n"
                              "SQLDbName=Vault \\u00c5.db\\n')\n");
  ProfileFile file;
  ASSERT_EQ(file.mhLoad(path), 0);
  EXPECT_EQ(file.moFind("General", "Server"), "(local)");
  EXPECT_EQ(file.moFind("General", "SQLDbName"), "Vault \u00c5.db");
}

// One file text, one query and its answer; no expected value means that the key must not be found.
struct Case {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(ProfileFile, LineRulesOfTheProfileFunctions) {
  // Blanks are trimmed before one matching pair of quotes is removed, so blanks inside the quotes
  // survive. Sections of the same name are not merged: once the first [General] lacks the key, the
  // search ends. A lone byte E9 is not valid UTF-8, so that file is read as windows-1252 and
  // yields U+00E9.
  const Case cases[] = {
      {"blanks around names and values", "  [ General ]  \n  Server  =  host a  \n", "General", "Server", "host a"},
      {"double quotes dropped", "[General]\nServer=\"  q  \"\n", "General", "Server", "  q  "},
      {"single quotes dropped", "[General]\nServer='x'\n", "General", "Server", "x"},
      {"unmatched quotes kept", "[General]\nServer=\"x'\n", "General", "Server", "\"x'"},
      {"lone quote kept", "[General]\nServer=\"\n", "General", "Server", "\""},
      {"first key of a name wins", "[General]\nServer=a\nSERVER=b\n", "General", "server", "a"},
      {"first section of a name wins", "[General]\nA=1\n[general]\nServer=b\n", "General", "Server", std::nullopt},
      {"comment line is no key", "[General]\n;Server=a\n", "General", ";Server", std::nullopt},
      {"line without equals is no key", "[General]\nServer\n", "General", "Server", std::nullopt},
      {"keys before any section belong to none", "Server=a\n[General]\n", "General", "Server", std::nullopt},
      {"value keeps further equals signs", "[General]\nServer=a=b\n", "General", "Server", "a=b"},
      {"CR LF line ends", "[General]\r\nServer=a\r\nSQLDbName=b\r\n", "General", "SQLDbName", "b"},
      {"CR line ends", "[General]\rServer=a\rSQLDbName=b", "General", "SQLDbName", "b"},
      {"text after the bracket ignored", "[General] ; c\nServer=a\n", "General", "Server", "a"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[General]\nServer=a\n", "General", "Server", "a"},
      {"windows-1252 when not UTF-8", "[General]\nServer=caf\xE9\n", "General", "Server", "caf\u00e9"},
      {"key names ignore Unicode case", "[General]\n\u00c4rger=1\n", "General", "\u00e4rger", "1"},
      {"empty file", "", "General", "Server", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.file).moFind(c.section, c.key), c.expected) << c.what;
}

// The size counts UTF-16 units and includes the terminator, so 4 leaves room for "abc" and 0
// leaves room for nothing.
TEST(ProfileFile, BufferAndDefaultAsGetPrivateProfileString) {
  ProfileFile f = parsed("[General]\nServer=abcdef\nWide=ab\U0001d11e\n");
  EXPECT_EQ(f.mzGetString("General", "Server", "x", 1023), "abcdef");
  EXPECT_EQ(f.mzGetString("General", "Server", "x", 4), "abc");
  EXPECT_EQ(f.mzGetString("General", "Server", "x", 0), "");
  // The default text loses its trailing blanks too.
  EXPECT_EQ(f.mzGetString("General", "Missing", "Not Found!  ", 1023), "Not Found!");
  // A surrogate pair counts two units and is never split.
  EXPECT_EQ(f.mzGetString("General", "Wide", "", 5), "ab\U0001d11e");
  // The value takes four units, two of them for the pair. Size 5 holds it all; size 4 has room for
  // three, and as the third would be half of the pair, the result ends at "ab".
  EXPECT_EQ(f.mzGetString("General", "Wide", "", 4), "ab");
  // Far longer than the buffer: with a size of 1023, 1022 characters remain.
  const std::string longValue(2000, 'v');
  EXPECT_EQ(parsed("[General]\nK=" + longValue + "\n").mzGetString("General", "K", "", 1023),
            longValue.substr(0, 1022));
}

TEST(ProfileFile, LoadFailuresAreTheirErrno) {
  plat::testing::TempDir dir;
  ProfileFile f;
  EXPECT_EQ(f.mhLoad(dir.file("missing.keshdb")), ENOENT);
  // The section line comes on top of kMaxProfileFileSize filler characters, so the file is just
  // over the limit and must be refused instead of being read in part.
  const std::string big = dir.file("big.keshdb");
  plat::testing::pythonOutput("open('" + big + "', 'w').write('[General]\\n' + 'x' * " +
                              std::to_string(kMaxProfileFileSize) + ")\n");
  EXPECT_EQ(f.mhLoad(big), EFBIG);
}

}  // namespace
