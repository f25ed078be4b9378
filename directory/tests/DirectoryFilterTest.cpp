// Filter values and directory addresses: the escaping against OpenLDAP's own escaper,
// and the addresses the settings turn into.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <string>

#include "DirectoryClient.h"
#include "platform/Text.h"

namespace {

// OpenLDAP's escaping of a filter value, the reference.
std::string libraryEscape(const std::string& value) {
  berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0) return "<failed>";
  std::string text(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return text;
}

TEST(DirectoryFilter, EscapesLikeTheDirectoryLibrary) {
  const std::string cases[] = {
      "jdoe", "*", "*)(uid=*", "a(b)c", "back\\slash", std::string("nul\0byte", 8), "Grüße", "(|(cn=*))", "", "x*",
  };
  for (const std::string& c : cases) {
    const std::string ours = gzEscapeFilterValue(c);
    // OpenLDAP also escapes every byte above 0x7F; both forms mean the same value. Ours
    // keeps valid UTF-8 as it is, so compare on the ASCII cases and check the others
    // by their special characters.
    if (std::all_of(c.begin(), c.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
      EXPECT_EQ(plat::asciiLower(ours), plat::asciiLower(libraryEscape(c))) << c;
    }
    EXPECT_EQ(ours.find_first_of("*()"), std::string::npos) << c;
  }
  EXPECT_EQ(gzEscapeFilterValue("Grüße"), "Grüße");
  EXPECT_EQ(gzEscapeFilterValue(std::string("\xff\xfe", 2)), "\\ff\\fe");  // not UTF-8
  EXPECT_EQ(gzEscapeFilterValue("*)(uid=*"), "\\2a\\29\\28uid=\\2a");
}

// A DN value escaped by us and read back by OpenLDAP's DN parser is the value itself,
// and the DN has the one RDN of the name before the context.
TEST(DirectoryFilter, DnValuesReadBackByTheDirectoryLibrary) {
  const std::string cases[] = {
      "John Doe", "Doe, John", "a+b",         "#hash",   " lead",
      "trail ",   "q\"uote",   "back\\slash", "<x>;y=z", std::string("nul\0byte", 8),
      "Grüße",    "x",
  };
  for (const std::string& c : cases) {
    const std::string dn = "cn=" + gzEscapeDnValue(c) + ",ou=People,dc=corvane,dc=test";
    LDAPDN parsed = nullptr;
    ASSERT_EQ(ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << dn;
    int rdns = 0;
    while (parsed[rdns]) ++rdns;
    EXPECT_EQ(rdns, 4) << dn;
    ASSERT_TRUE(parsed[0][0] && !parsed[0][1]) << dn;  // one attribute in the first RDN
    const berval& value = parsed[0][0]->la_value;
    EXPECT_EQ(std::string(value.bv_val, value.bv_len), c) << dn;
    ldap_dnfree(parsed);
  }
}

TEST(DirectoryFilter, AddressesOfHostAndPort) {
  EXPECT_EQ(gzDirectoryUri("dc1.example.test", 389), "ldap://dc1.example.test:389");
  EXPECT_EQ(gzDirectoryUri("dc1", 636), "ldaps://dc1:636");
  EXPECT_EQ(gzDirectoryUri("gc", 3269), "ldaps://gc:3269");
  EXPECT_EQ(gzDirectoryUri("::1", 3268), "ldap://[::1]:3268");
}

// Without a server nothing is sent: an empty password and a password in clear are
// refused before any network traffic, and an unusable address says so.
TEST(DirectoryClientRules, RefusesWhatMustNotBeSent) {
  DirectorySettings plain;
  plain.uri = "ldap://127.0.0.1:1";
  plain.startTls = DirectorySettings::StartTls::Off;
  DirectoryClient client(plain);
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS);  // the library connects lazily
  EXPECT_EQ(client.miBind("cn=x", ""), LDAP_INAPPROPRIATE_AUTH);
  EXPECT_EQ(client.miBind("cn=x", "secret"), LDAP_CONFIDENTIALITY_REQUIRED);
  EXPECT_EQ(client.mzLastError().find("secret"), std::string::npos);

  DirectorySettings bad;
  bad.uri = "http://example.test/";
  DirectoryClient other(bad);
  EXPECT_NE(other.miConnect(), LDAP_SUCCESS);
  EXPECT_NE(other.mzLastError().find("http://example.test/"), std::string::npos);
}

// A DN value escaped by us reads back, through OpenLDAP's DN parser, as the one value
// it was, in a name of exactly two components.
TEST(DirectoryFilter, DnValuesParseBackAsOneValue) {
  const std::string cases[] = {"jdoe",  "Doe, John", "a+b",    "x=y,cn=admin", " lead", "trail ",
                               "#hash", "q\"uote",   "back\\", "<a>;b",        "Grüße", std::string("n\0l", 3)};
  for (const std::string& c : cases) {
    const std::string name = "cn=" + gzEscapeDnValue(c) + ",dc=corvane,dc=test";
    LDAPDN dn = nullptr;
    ASSERT_EQ(ldap_str2dn(name.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << name;
    int components = 0;
    while (dn[components]) ++components;
    EXPECT_EQ(components, 3) << name;
    ASSERT_NE(dn[0][0], nullptr);
    EXPECT_EQ(dn[0][1], nullptr) << name;  // one value, no "+" split
    EXPECT_EQ(std::string(dn[0][0]->la_value.bv_val, dn[0][0]->la_value.bv_len), c) << name;
    ldap_dnfree(dn);
  }
}

}  // namespace
