// The directory user record's helpers as tables: initials, the mail-address tests (the
// e-mail pattern checked against Python's re.fullmatch of the same expression), the
// proxy split, the property-mapping text and the user line text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirsync/DirectoryRecord.h"
#include "platform/testing/Commands.h"

namespace {

TEST(DirectoryRecord, ResetLeavesOnlyTheTwoAddressesAsPlaceholders) {
  ADUserInfo info;
  // Every field starts non-empty, so one that the reset leaves out still holds "x" and fails
  // below.
  for (std::string& f : info.fields) f = "x";
  info.mvReset();
  for (int f = 0; f < ADUserInfo::kFieldCount; ++f) {
    // "@" in an address field means that no address is given; the proxy split below takes it as
    // free to fill.
    const bool address = f == ADUserInfo::ProxyAddresses || f == ADUserInfo::ProxyAddresses1;
    EXPECT_EQ(info.fields[f], address ? "@" : "") << f;
  }
}

// Each word gives its first letter in upper case. Repeated and trailing blanks add nothing, but a
// leading blank is kept as if it were an initial: " leading" gives " L".
TEST(DirectoryRecord, Initials) {
  const struct {
    const char* name;
    const char* initials;
  } cases[] = {
      {"", ""},
      {"john ronald tolkien", "JRT"},
      {"two  blanks", "TB"},
      {"trailing ", "T"},
      {" leading", " L"},
      {"one", "O"},
      {"a   ", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(gzGetInitials(c.name), c.initials) << '"' << c.name << '"';
}

TEST(DirectoryRecord, SplitAndMappingText) {
  // The piece already in the list shows that the split appends; a caller that reuses a list has to
  // clear it first.
  std::vector<std::string> pieces{"before"};
  gvSplitString("a;;b;", ';', pieces);
  // A separator ends a piece instead of starting one: "a;;b;" adds "a", an empty piece and "b",
  // with no fourth piece after the last semicolon.
  EXPECT_EQ(pieces, (std::vector<std::string>{"before", "a", "", "b"}));
  pieces.clear();
  gvSplitString(";", ';', pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{""}));
  pieces.clear();
  gvSplitString("", ';', pieces);
  EXPECT_TRUE(pieces.empty());

  // The first text of each triple does not reach the result; the second and third become
  // "name,value;", and an empty third one keeps its comma so that the parser still returns the
  // pair.
  const std::string text = gzGetPropertyMappingText({{"V", "mail", "X"}, {"W", "Userdata", ""}});
  EXPECT_EQ(text, "mail,X;Userdata,;");
  const auto pairs = gvParsePropertyMapping(text);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"mail", "X"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"Userdata", ""}));

  EXPECT_EQ(gzDropPlaceholderValue("mail", {}), "mail");
  // With no pair for it, a Userdata name in whatever case yields nothing, while an ordinary name
  // such as "mail" comes back unchanged.
  EXPECT_EQ(gzDropPlaceholderValue("USERDATA2", {}), "");
  EXPECT_EQ(gzDropPlaceholderValue("userdata", {{"Userdata", "X"}}), "X");
  EXPECT_EQ(gzDropPlaceholderValue("mail", {{"mail", "A"}, {"MAIL", "B"}}), "A");
  EXPECT_EQ(gzSingleLineText("one\ntwo"), "one two");
  // Just the line feed turns into a blank; the carriage return before it stays in the text.
  EXPECT_EQ(gzSingleLineText("one\r\ntwo"), "one\r two");
}

TEST(DirectoryRecord, ProxySplit) {
  const struct {
    const char* what;
    const char* list;
    const char* email;
    const char* secondIn;
    const char* first;
    const char* second;
  } cases[] = {
      {"three prefixed, the first is the mail", "SMTP:a@x.com;smtp:b@x.com;smtp:c@x.com;", "a@x.com", "@", "b@x.com",
       "c@x.com"},
      {"a single value without an at sign stays as it is", "X400:c=US", "a@x.com", "@", "X400:c=US", ""},
      {"a single address that is the mail", "SMTP:A@X.COM", "a@x.com", "@", "", ""},
      {"two at signs pass the test but not the pattern", "smtp:a@@x.com", "", "@", "", ""},
      {"a given third address is kept", "SMTP:a@x.com;smtp:b@x.com;", "a@x.com", "t@x.com", "b@x.com", "t@x.com"},
      {"non-addresses are passed over", "X400:c=US;smtp:b@x.com;", "", "@", "b@x.com", ""},
      {"the second may not repeat the first", "smtp:b@x.com;smtp:B@x.com;", "", "@", "b@x.com", ""},
      {"nothing", "", "a@x.com", "@", "", ""},
  };
  for (const auto& c : cases) {
    std::string first = "junk", second = c.secondIn;
    gvSplitAccountText(c.list, c.email, first, second);
    EXPECT_EQ(first, c.first) << c.what;
    EXPECT_EQ(second, c.second) << c.what;
  }
}

// The pattern against Python's re.fullmatch of the same expression: a second, unrelated
// regular-expression engine.
TEST(DirectoryRecordReference, EmailPatternAgreesWithPython) {
  // Both engines have to agree on refusals as well as matches, so the list mixes plain addresses
  // with missing parts, blanks and doubled at signs.
  const std::vector<std::string> texts = {
      "john.doe+tag@mail-host.example",
      "a@b.cd",
      "a@bc",
      "a@b",
      "a@b.c.",
      "@b.cd",
      "a@b@c.de",
      "a b@c.de",
      "a@bxcd",
      "a_b@c-d.e-f",
      "a@b.",
      "UPPER@HOST.ORG",
      "a@b.c d",
      "x@y.z",
  };
  std::string program =
      "import re,sys\np=re.compile(r'^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+.[a-zA-Z0-9-.]+$')\n"
      "for t in sys.argv[1:]: print(1 if p.fullmatch(t) else 0)\n";
  std::string command = "python3 -c " + plat::testing::shellQuoted(program);
  for (const std::string& t : texts) command += " " + plat::testing::shellQuoted(t);
  const std::string answers = plat::testing::outputOf(command);
  std::string ours;
  for (const std::string& t : texts) ours += gbIsValidEmail(t) ? "1\n" : "0\n";
  EXPECT_EQ(ours, answers);
  EXPECT_TRUE(gbLooksLikeMailAddress("a@b.c"));
  // The dot has to follow the at sign; one in front of it does not count.
  EXPECT_FALSE(gbLooksLikeMailAddress("a.b@c"));
  EXPECT_EQ(gzExtractMailAddress("SMTP:a@x.com"), "a@x.com");
  EXPECT_EQ(gzExtractMailAddress("x400:nothing"), "");
}

TEST(DirectoryRecord, FiftySixLinesAreTwoRecords) {
  std::string text;
  for (int user = 0; user < 2; ++user)
    for (int line = 1; line <= 28; ++line) {
      // Each value names its user and its line counted from 1, so a field filled from a
      // neighbouring line shows up at once.
      std::string value = "u" + std::to_string(user) + "l" + std::to_string(line);
      if (line == 3) value = "main" + std::to_string(user) + "@x.com";
      if (line == 21) value = "SMTP:main" + std::to_string(user) + "@x.com;smtp:second@x.com;smtp:third@x.com;";
      if (line == 22) value = "@";
      text += value + "\n";
    }
  std::vector<ADUserInfo> records;
  ghCollectUserAttributes(text, records);
  ASSERT_EQ(records.size(), 2u);
  for (int user = 0; user < 2; ++user) {
    const ADUserInfo& r = records[user];
    const std::string u = "u" + std::to_string(user);
    EXPECT_EQ(r[ADUserInfo::AccountName], u + "l1");
    EXPECT_EQ(r[ADUserInfo::DisplayName], u + "l2");
    EXPECT_EQ(r[ADUserInfo::Mail], "main" + std::to_string(user) + "@x.com");
    EXPECT_EQ(r[ADUserInfo::FirstName], u + "l20");
    EXPECT_EQ(r[ADUserInfo::ProxyAddresses], "second@x.com");
    EXPECT_EQ(r[ADUserInfo::ProxyAddresses1], "third@x.com");
    EXPECT_EQ(r[ADUserInfo::Initials], u + "l23");
    EXPECT_EQ(r[ADUserInfo::UserPrincipalName], u + "l27");
    EXPECT_EQ(r[ADUserInfo::Domain], u + "l28");
  }
  records.clear();
  ghCollectUserAttributes("", records);
  EXPECT_TRUE(records.empty());
  // Both users' texts are equally long, so half the size ends exactly after the first user. Five
  // more characters are "u1l1" and its line feed: one line of 28, which makes no record.
  ghCollectUserAttributes(text.substr(0, text.size() / 2 + 5), records);  // a cut second user
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
