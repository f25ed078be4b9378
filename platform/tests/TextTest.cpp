#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PythonBytes.h"

namespace {

std::string runPython(const std::string& code) {
  std::string out = plat::testing::pythonOutput(code);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

using plat::testing::hex;

TEST(Text, Utf16leBytesMatchPythonEncoder) {
  const char* samples[] = {"", "Corvane", "pässwörd€", "𝄞 clef", "日本語"};
  for (const char* s : samples) {
    std::string expect = runPython(std::string("import sys; sys.stdout.write(\"") + s +
                                   "\".encode(\"utf-16-le\").hex())");
    EXPECT_EQ(hex(plat::toUtf16le(s)), expect) << s;
    EXPECT_EQ(plat::fromUtf16le(plat::toUtf16le(s)), s);
  }
  EXPECT_EQ(hex(plat::toUtf16le("A", true)), "41000000");
  EXPECT_EQ(plat::utf16Length("𝄞a"), 3u);
}

TEST(Text, CaseInsensitiveCompareFoldsBeyondAscii) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Vaults", "VAULTS", true},     {"straße", "STRASSE", true}, {"ÄRGER", "ärger", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},   {"vault1", "vault2", false}, {"", "", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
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
  EXPECT_FALSE(plat::toCodePage("windows-1252", "日本", out));
}

TEST(Text, GuidTextAndLayoutMatchPythonUuid) {
  const std::string text = "eb0d0e45-779f-4cc5-84e6-0f30777bf6df";
  GUID g;
  ASSERT_TRUE(plat::guidFromString("{" + text + "}", g));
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
