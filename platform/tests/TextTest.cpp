/*
 * Checks text conversions and comparisons, with Python as the independent reference for UTF-16LE
 * bytes, GUID layout, UTF-8 validity and printable characters. runPython runs a program and
 * returns what it prints, which the tests compare as hex text or as a string with one verdict per
 * sample. Verdicts are matched to samples by position alone, so both sides must go through the
 * same samples in the same order, and the lengths are compared before any indexing. The other
 * tests use fixed expected values, chosen mostly at the edges: empty input, missing terminators,
 * odd lengths and letters outside ASCII.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PythonBytes.h"

namespace {

// Line ends at the end of the output are cut off, so a program whose last line feeds matter cannot
// be checked this way.
std::string runPython(const std::string& code) {
  std::string out = plat::testing::pythonOutput(code);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

using plat::testing::hex;

TEST(Text, Utf16leBytesMatchPythonEncoder) {
  const char* samples[] = {"", "Corvane", "pässwörd€", "𝄞 clef", "日本語"};
  for (const char* s : samples) {
    // The sample is pasted into a Python string literal as it is, so samples must not contain a
    // double quote or a backslash.
    std::string expect =
        runPython(std::string("import sys; sys.stdout.write(\"") + s + "\".encode(\"utf-16-le\").hex())");
    EXPECT_EQ(hex(plat::toUtf16le(s)), expect) << s;
    EXPECT_EQ(plat::fromUtf16le(plat::toUtf16le(s)), s);
  }
  EXPECT_EQ(hex(plat::toUtf16le("A", true)), "41000000");
  // The clef lies beyond U+FFFF and takes a surrogate pair, so the count is 2 + 1 units.
  EXPECT_EQ(plat::utf16Length("𝄞a"), 3u);
}

TEST(Text, CaseInsensitiveCompareFoldsBeyondAscii) {
  // Equal texts may differ in length: folding turns ß into ss, so straße matches STRASSE. It also
  // joins the two small sigmas, which lets the final ς of Σίσυφος match Σ.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Vaults", "VAULTS", true},   {"straße", "STRASSE", true}, {"ÄRGER", "ärger", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true}, {"vault1", "vault2", false}, {"", "", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  // Holds only with case folded: as plain bytes "a" (0x61) comes after "B" (0x42).
  EXPECT_LT(plat::icompare("alpha", "BETA"), 0);
  EXPECT_EQ(plat::toUpper("vault ä"), "VAULT Ä");
}

TEST(Text, CodePageConversion) {
  std::string out;
  ASSERT_TRUE(plat::fromCodePage("windows-1252", std::string("\x80 caf\xe9"), out));
  EXPECT_EQ(out, "€ café");
  ASSERT_TRUE(plat::toCodePage("windows-1252", "€ café", out));
  EXPECT_EQ(out, std::string("\x80 caf\xe9"));
  EXPECT_FALSE(plat::fromCodePage("no-such-codepage", "x", out));
  // Characters the code page lacks make the conversion fail; they are not replaced by a question
  // mark.
  EXPECT_FALSE(plat::toCodePage("windows-1252", "日本", out));
}

TEST(Text, GuidTextAndLayoutMatchPythonUuid) {
  const std::string text = "eb0d0e45-779f-4cc5-84e6-0f30777bf6df";
  GUID g;
  ASSERT_TRUE(plat::guidFromString("{" + text + "}", g));
  // Looks at the 16 bytes as they lie in memory. The first three fields are little-endian, so
  // eb0d0e45 is stored as 45 0e 0d eb, while the last eight bytes keep the order of the text.
  // Python calls this layout bytes_le.
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<const uint8_t*>(&g) + 16);
  EXPECT_EQ(hex(bytes), runPython("import uuid,sys; sys.stdout.write(uuid.UUID(\"" + text + "\").bytes_le.hex())"));
  EXPECT_EQ(plat::guidToString(g), "{EB0D0E45-779F-4CC5-84E6-0F30777BF6DF}");
  EXPECT_EQ(plat::guidToString(g, false, false), text);

  for (const char* bad : {"", "{eb0d0e45-779f-4cc5-84e6-0f30777bf6df", "eb0d0e45-779f-4cc5-84e6-0f30777bf6d",
                          "eb0d0e45x779f-4cc5-84e6-0f30777bf6df", "zb0d0e45-779f-4cc5-84e6-0f30777bf6df",
                          "(eb0d0e45-779f-4cc5-84e6-0f30777bf6df)"})
    EXPECT_FALSE(plat::guidFromString(bad, g)) << bad;

  GUID a = plat::newGuid(), b = plat::newGuid();
  EXPECT_FALSE(a == b);
  GUID back;
  ASSERT_TRUE(plat::guidFromString(plat::guidToString(a, false, false), back));
  EXPECT_TRUE(a == back);
}

}  // namespace

namespace {

// A Python program that reads hex lines and prints 1 for each that strict UTF-8
// decoding accepts, 0 otherwise.
std::string pythonVerdicts(const std::vector<std::string>& samples) {
  char path[] = "/tmp/cvutf8-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  std::string lines;
  // One line per sample, even for an empty one: its blank line decodes to an empty text and gets a
  // 1, so verdicts and samples stay aligned.
  for (const std::string& s : samples) lines += hex(std::vector<uint8_t>(s.begin(), s.end())) + "\n";
  FILE* f = ::fdopen(fd, "w");
  std::fputs(lines.c_str(), f);
  // Closing writes out the buffered lines, which has to happen before Python opens the file; it
  // also closes fd.
  std::fclose(f);
  std::string verdicts =
      runPython(std::string("import sys\n"
                            "out = []\n"
                            "for line in open(\"") +
                path +
                "\"):\n"
                "    try:\n"
                "        bytes.fromhex(line.strip()).decode(\"utf-8\", \"strict\"); out.append(\"1\")\n"
                "    except UnicodeDecodeError:\n"
                "        out.append(\"0\")\n"
                "sys.stdout.write(\"\".join(out))");
  ::unlink(path);
  return verdicts;
}

}  // namespace

TEST(Text, Utf8ValidityAgreesWithPythonsStrictDecoder) {
  std::vector<std::string> samples = {
      "",
      "plain",
      "pässwörd€",
      "𝄞",
      "\xEF\xBF\xBD",
      std::string("a\0b", 3),
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // a high surrogate
      "\xED\xBF\xBF",      // a low surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\x80",
      "abc\xE2\x82",  // cut short
      "\xE2\x28\xA1",
      "\xF4\x8F\xBF\xBF",  // U+10FFFF itself
  };
  // And random short byte strings, biased towards lead and continuation bytes.
  uint32_t seed = 12345;
  // A fixed seed and unsigned wrap-around give the same samples in every run, so a failure can be
  // repeated.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    size_t n = next() % 6;
    for (size_t k = 0; k < n; ++k) {
      uint32_t r = next() >> 8;
      // By the remainder, a byte is a continuation byte (0x80 to 0xBF), one from 0xC0 to 0xFF, or
      // any byte at all. With (r >> 4) % 0x40 equal to 0x2F the first two give 0xAF and 0xEF.
      s.push_back(static_cast<char>(r % 3 == 0   ? 0x80 | (r >> 4) % 0x40
                                    : r % 3 == 1 ? 0xC0 | (r >> 4) % 0x40
                                                 : r >> 4));
    }
    samples.push_back(s);
  }
  const std::string verdicts = pythonVerdicts(samples);
  ASSERT_EQ(verdicts.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::vector<uint8_t> b(samples[i].begin(), samples[i].end());
    EXPECT_EQ(plat::isValidUtf8(samples[i]), verdicts[i] == '1') << hex(b);
    // Exactly the valid texts survive a trip through UTF-16 unchanged.
    EXPECT_EQ(plat::isValidUtf8(samples[i]), plat::utf16ToUtf8(plat::utf8ToUtf16(samples[i])) == samples[i]) << hex(b);
  }
}

// Every code point of the Basic Multilingual Plane and some beyond, alone, against
// Python's Unicode database: printable unless a control, private-use, surrogate or
// unassigned one, a noncharacter or U+FFFD. Code points that Python's (older) database
// leaves unassigned may be assigned in ICU's; they are not compared. Lone and reversed
// surrogate units are refused, a pair taken.
TEST(Text, PrintableTextAgreesWithPythonsUnicodeDatabase) {
  const std::string verdicts = runPython(
      "import sys, unicodedata\n"
      "cps = list(range(0x10000)) + list(range(0x10000, 0x110000, 97))\n"
      "def v(c):\n"
      "    cat = unicodedata.category(chr(c))\n"
      "    if cat == 'Cn': return '?'\n"
      "    bad = cat in ('Cc', 'Co', 'Cs') or c == 0xFFFD or 0xFDD0 <= c <= 0xFDEF or (c & 0xFFFE) == 0xFFFE\n"
      "    return '0' if bad else '1'\n"
      "sys.stdout.write(''.join(v(c) for c in cps))\n");
  std::vector<char32_t> cps;
  for (char32_t c = 0; c < 0x10000; ++c) cps.push_back(c);
  // The start and the step of 97 repeat those in the Python program; if they differed, verdicts
  // would be held against the wrong code points.
  for (char32_t c = 0x10000; c < 0x110000; c += 97) cps.push_back(c);
  ASSERT_EQ(verdicts.size(), cps.size());
  size_t compared = 0, refused = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    std::u16string text;
    if (c < 0x10000) {
      // The letters on both sides leave a surrogate unit without a partner, so it is tested as a
      // lone one.
      text = u"a" + std::u16string(1, static_cast<char16_t>(c)) + u"b";
    } else {
      // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 that surrogate pairs leave out.
      // For U+10061, c >> 10 is 0x40, giving the units 0xD800 and 0xDC61.
      text = {u'a', static_cast<char16_t>(0xD7C0 + (c >> 10)), static_cast<char16_t>(0xDC00 | (c & 0x3FF)), u'b'};
    }
    if (verdicts[i] == '?') {
      if (c >= 0xD800 && c < 0xE000) ADD_FAILURE() << "a surrogate unassigned";
      continue;
    }
    ++compared;
    refused += verdicts[i] == '0';
    EXPECT_EQ(plat::isPrintableText(text), verdicts[i] == '1') << std::hex << static_cast<uint32_t>(c);
  }
  // Guards against a run that passes because nearly everything was skipped as unassigned.
  EXPECT_GT(compared, 60000u);
  EXPECT_GT(refused, 8000u);  // controls, private use and surrogates of the plane at least
  EXPECT_FALSE(plat::isPrintableText(std::u16string{u'a', 0xDC00, 0xD800}));  // a pair reversed
  EXPECT_FALSE(plat::isPrintableText(std::u16string{0xD800}));                // a lead at the end
  EXPECT_TRUE(plat::isPrintableText(u""));
}

TEST(Text, MultiStringData) {
  using List = std::vector<std::string>;
  auto bytes = [](std::u16string_view units) { return plat::toUtf16le(units); };
  // Six units: a and its terminator, b, c and their terminator, then the one that ends the list.
  EXPECT_EQ(hex(plat::toMultiString({"a", "bc"})), "610000006200630000000000");
  EXPECT_EQ(hex(plat::toMultiString({})), "0000");
  // The units are built with explicit lengths, because a plain literal would end at its first NUL.
  struct Case {
    std::u16string units;
    List expect;
  } cases[] = {
      {std::u16string(u"a\0bc\0\0", 6), {"a", "bc"}},
      {std::u16string(u"a\0\0b\0\0", 6), {"a"}},   // the list ends at its empty text
      {std::u16string(u"\0a\0\0", 4), {"", "a"}},  // the first text is always taken
      {std::u16string(u"a\0b", 3), {"a", "b"}},    // no final terminator
      {std::u16string(u"\u00e4\0", 2), {"\xC3\xA4"}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = bytes(c.units);
    EXPECT_EQ(plat::fromMultiString(data), c.expect) << hex(data);
    EXPECT_EQ(plat::fromMultiString(std::u16string_view(c.units)), c.expect) << hex(data);
  }
  const List round{"one", "zwei", "три"};
  EXPECT_EQ(plat::fromMultiString(plat::toMultiString(round)), round);
}

TEST(Text, RegistryStringDataEndsAtItsFirstNul) {
  EXPECT_EQ(plat::fromUtf16leToNul(plat::toUtf16le("value", true)), "value");
  EXPECT_EQ(plat::fromUtf16leToNul(plat::toUtf16le("value", false)), "value");
  EXPECT_EQ(plat::fromUtf16leToNul(plat::toUtf16le(std::u16string_view(u"ab\0cd", 5))), "ab");
  // Three bytes are one whole unit and half of another; the half is dropped.
  const std::vector<uint8_t> odd{'a', 0, 'b'};
  EXPECT_EQ(plat::fromUtf16leToNul(odd), "a");
  EXPECT_EQ(plat::utf16leUnits(odd.data(), odd.size()), u"a");
}

TEST(Text, AsciiCaseLeavesOtherLettersAlone) {
  EXPECT_EQ(plat::asciiLower("HEX:Ä"), "hex:Ä");
  EXPECT_EQ(plat::asciiUpper("corvane-ä"), "CORVANE-ä");
  EXPECT_TRUE(plat::asciiIEquals("DWORD", "dword"));
  EXPECT_FALSE(plat::asciiIEquals("Ä", "ä"));
  EXPECT_TRUE(plat::asciiStartsWithNoCase("Hex(7):00", "hex("));
  EXPECT_FALSE(plat::asciiStartsWithNoCase("he", "hex"));
  const std::string digits = "0123456789abcdefABCDEF";
  // The capitals stand at positions 16 to 21, so taking off 6 gives 10 to 15, as for the small
  // letters at 10 to 15.
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(plat::hexDigitValue(digits[i]), i < 16 ? int(i) : int(i) - 6);
  // Most of these are neighbours of the digit and letter ranges, where a bound that is off by one
  // would show. The last byte is negative where char is signed.
  for (char c : std::string("gG/:@`\xC3")) EXPECT_EQ(plat::hexDigitValue(c), -1) << c;
}

TEST(Text, LineListsAreCutAtEachLineFeed) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;
  };
  // A line feed ends an entry and does not open another, so "a\n" gives one entry, "\n" a single
  // empty one and an empty text none.
  for (const Case& c :
       std::vector<Case>{{"", {}}, {"a\n", {"a"}}, {"a\nb", {"a", "b"}}, {"a\n\nb\n", {"a", "", "b"}}, {"\n", {""}}}) {
    EXPECT_EQ(plat::splitLines(c.text), c.entries) << c.text;
  }
}
