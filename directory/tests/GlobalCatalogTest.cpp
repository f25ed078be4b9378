// User look-ups in the global catalog, against a throwaway directory (the directory
// cases carry the integration label), and the local accounts of this computer as the
// fallback.
#include "GlobalCatalog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "TestCatalog.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/TestKdc.h"

namespace {

using plat::testing::TestDirectory;

const std::string kServiceDn = "cn=svc-corvane,ou=Service," + TestDirectory::baseDn();
const std::string kServicePassword = "svc-pw-10";
const std::string kPeople = "ou=People," + TestDirectory::baseDn();
const std::string kStaff = "ou=Staff," + TestDirectory::baseDn();

std::string settingsKey() { return std::string(kServerKey) + "\\" + kGlobalCatalogKey; }

// Writes the catalog's settings: the service account, no TLS (the test directory has
// none) with the plain bind allowed, a short time-out and the given domain map.
void configure(const std::string& uri, const std::vector<std::string>& domains,
               const std::string& password = kServicePassword) {
  ASSERT_TRUE(gbConfigureTestCatalog(uri, kServiceDn, password, domains));
}

// A record whose every field says it was not touched.
ADUserInfo untouched() {
  ADUserInfo info;
  info.fields.fill("untouched");
  return info;
}

// The running account and, when /etc/passwd has one, an account whose GECOS field
// starts with a full name other than its account name.
struct LocalAccount {
  std::string name, fullName;
};
LocalAccount runningAccount() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) return {};
  const std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  return {pw->pw_name, gecos.substr(0, gecos.find(','))};
}
LocalAccount accountWithFullName() {
  LocalAccount found;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    const std::string full = gecos.substr(0, gecos.find(','));
    if (!full.empty() && full != pw->pw_name) {
      found = {pw->pw_name, full};
      break;
    }
  }
  ::endpwent();
  return found;
}

// ---------------------------------------------------------------------------------
// Pure parts

TEST(GlobalCatalogText, RecordResetKeepsTheProxyPlaceholders) {
  ADUserInfo info = untouched();
  info.mvReset();
  for (int f = 0; f < ADUserInfo::kFieldCount; ++f) {
    SCOPED_TRACE(f);
    const bool proxy = f == ADUserInfo::ProxyAddresses || f == ADUserInfo::ProxyAddresses1;
    EXPECT_EQ(info.fields[f], proxy ? "@" : "");
  }
  EXPECT_STREQ(gpPropertyName(ADUserInfo::Office), "physicalDeliveryOfficeName");
  EXPECT_STREQ(gpPropertyName(ADUserInfo::Domain), "");
}

// The line order of a user's record names every field once, asks for the attributes up
// to the initials first and ends with the domain, which no attribute gives.
TEST(GlobalCatalogText, TheLineOrderHoldsEveryFieldOnce) {
  std::set<int> seen;
  for (ADUserInfo::Field f : kUserLineOrder) EXPECT_TRUE(seen.insert(f).second) << f;
  EXPECT_EQ(seen.size(), static_cast<size_t>(ADUserInfo::kFieldCount));
  EXPECT_EQ(kUserLineOrder.front(), ADUserInfo::AccountName);
  EXPECT_EQ(kUserLineOrder[kUserLineRequested - 1], ADUserInfo::Initials);
  EXPECT_EQ(kUserLineOrder.back(), ADUserInfo::Domain);
  EXPECT_EQ(gaUserAttributeFields().size(), static_cast<size_t>(ADUserInfo::kFieldCount) - 1);
  for (ADUserInfo::Field f : gaUserAttributeFields()) EXPECT_NE(f, ADUserInfo::Domain);
}

TEST(GlobalCatalogText, SplitMappingAndPlaceholders) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } splits[] = {
      {"", {}}, {"a", {"a"}}, {"a;", {"a"}}, {"a;;b", {"a", "", "b"}}, {";a", {"", "a"}},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.text);
    std::vector<std::string> pieces{"kept"};
    gvSplitString(s.text, ';', pieces);
    pieces.erase(pieces.begin());
    EXPECT_EQ(pieces, s.pieces);
  }

  const auto pairs = gvParsePropertyMapping("MAIL,otherMailbox;Userdata,employeeID;mail,second;title");
  const struct {
    const char* property;
    const char* attribute;
  } cases[] = {
      {"mail", "otherMailbox"},  // the first pair, without regard to case
      {"Userdata", "employeeID"},
      {"userdata2", ""},
      {"Userdata3", ""},             // no default attribute
      {"title", ""},                 // a pair without attribute
      {"department", "department"},  // unmapped: its own name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(gzDropPlaceholderValue(c.property, pairs), c.attribute);
  }
  EXPECT_EQ(gzSingleLineText("one\ntwo\n\nthree"), "one two  three");
}

TEST(GlobalCatalogText, DomainEntries) {
  const auto domains = gvParseDirectoryDomains({"CORVANE=dc=corvane,dc=test", "noequals", "=dc=x", "EMPTY=", "X=o=y"});
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].netbiosName, "CORVANE");
  EXPECT_EQ(domains[0].namingContext, "dc=corvane,dc=test");
  EXPECT_EQ(domains[1].netbiosName, "X");
  EXPECT_EQ(domains[1].namingContext, "o=y");
}

// ---------------------------------------------------------------------------------
// Settings and the fallback without a directory

class GlobalCatalogLocal : public ::testing::Test {
 protected:
  plat::testing::TempStateRoot state_;
};

TEST_F(GlobalCatalogLocal, IncompleteSettingsAreNotConfigured) {
  std::unique_ptr<GlobalCatalog> catalog;
  EXPECT_EQ(ghGetGlobalCatalog(catalog), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  configure("ldap://127.0.0.1:1", {"CORVANE=dc=corvane,dc=test"});
  GlobalCatalogSettings settings;
  ASSERT_TRUE(gbReadGlobalCatalogSettings(settings));
  EXPECT_EQ(settings.directory.operationTimeoutSeconds, 5);
  EXPECT_TRUE(settings.directory.allowPlainBind);
  EXPECT_EQ(settings.directory.startTls, DirectorySettings::StartTls::Off);
  ASSERT_EQ(settings.domains.size(), 1u);
  // No bind name (an anonymous search) or no password: not configured.
  for (const char* value : {"Username", "PWGuid", "Uri"}) {
    SCOPED_TRACE(value);
    configure("ldap://127.0.0.1:1", {});
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, settingsKey(), value, ""), ERROR_SUCCESS);
    EXPECT_FALSE(gbReadGlobalCatalogSettings(settings));
    EXPECT_EQ(ghGetGlobalCatalog(catalog), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(catalog);
  }
}

// Without a catalog, accounts of this computer are answered from the local account
// database, and the local flag says so; an account of another domain has no answer.
TEST_F(GlobalCatalogLocal, FallbackToTheLocalAccounts) {
  std::vector<LocalAccount> accounts{runningAccount()};
  const LocalAccount named = accountWithFullName();
  if (named.name.empty())
    std::printf(
        "[  NOTE    ] no account of this machine has a full name in its GECOS field; "
        "only the running account is checked\n");
  else
    accounts.push_back(named);
  ASSERT_FALSE(accounts.front().name.empty());
  for (const LocalAccount& account : accounts) {
    std::vector<std::string> references{"\\" + account.name, "\\.\\" + account.name, "\\BUILTIN\\" + account.name,
                                        "\\builtin\\" + account.name};
    if (!ComputerName::gzGetName().empty())
      references.push_back("\\" + ComputerName::gzGetName() + "\\" + account.name);
    for (const std::string& reference : references) {
      SCOPED_TRACE(reference);
      bool local = false;
      std::string fullName = "stale", mail = "untouched";
      gzGetAccountFullName(fullName, reference, &local, &mail);
      EXPECT_EQ(fullName, account.fullName);
      EXPECT_TRUE(local);
      EXPECT_EQ(mail, "untouched");
    }
    bool local = false;
    EXPECT_EQ(gzGetFullName(account.name, &local), account.fullName);
    EXPECT_TRUE(local);
  }

  const struct {
    std::string reference, fullName;
  } others[] = {
      {"OTHERDOMAIN\\" + accounts.front().name, "OTHERDOMAIN\\" + accounts.front().name},  // not a reference
      {"\\OTHERDOMAIN\\" + accounts.front().name, ""},                                     // another domain: no source
      {"\\no-such-account-here", ""},
      {"", ""},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.reference);
    bool local = false;
    std::string fullName = "stale";
    gzGetAccountFullName(fullName, o.reference, &local, nullptr);
    EXPECT_EQ(fullName, o.fullName);
  }
  bool local = false;
  std::string fullName;
  ghFindUserInGlobalCatalog(fullName, "OTHERDOMAIN\\" + accounts.front().name, &local, nullptr);
  EXPECT_EQ(fullName, "");
  EXPECT_FALSE(local);
}

// ---------------------------------------------------------------------------------
// Against the directory

class GlobalCatalogDirectory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TestDirectory();
    std::string output;
    if (!directory_->start()) {
      failure_ = "the test directory did not start: " + directory_->log();
      return;
    }
    if (!directory_->populateStandard(&output)) {
      failure_ = "the standard data set was not loaded: " + output;
      return;
    }
    // A title over two lines for Bob.
    if (!directory_->modify("dn: cn=Bob Jones,ou=People," + TestDirectory::baseDn() +
                                "\nchangetype: modify\nadd: title\ntitle:: SGVhZCBvZgpUZXN0aW5n\n",
                            &output))
      failure_ = "Bob's title was not set: " + output;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  static std::string uri() { return directory_->uri(); }

  plat::testing::TempStateRoot state_;
  static TestDirectory* directory_;
  static std::string failure_;
};
TestDirectory* GlobalCatalogDirectory::directory_ = nullptr;
std::string GlobalCatalogDirectory::failure_;

// Two domains side by side: CORVANE holds ou=People, STAFF holds ou=Staff.
const std::vector<std::string> kTwoDomains{"CORVANE=" + kPeople, "STAFF=" + kStaff};
// Nested: STAFF's context lies inside CORVANE's.
const std::vector<std::string> kNestedDomains{"CORVANE=" + TestDirectory::baseDn(), "STAFF=" + kStaff};

TEST_F(GlobalCatalogDirectory, ReadsTheRecordOfADomainUser) {
  configure(uri(), kTwoDomains);
  ADUserInfo info = untouched();
  ASSERT_TRUE(ghReadUserAttributes("CORVANE\\jdoe", nullptr, &info));
  std::vector<std::string> expected(ADUserInfo::kFieldCount, "");
  expected[ADUserInfo::AccountName] = "jdoe";
  expected[ADUserInfo::DisplayName] = "John Doe";
  expected[ADUserInfo::FirstName] = "John";
  expected[ADUserInfo::Surname] = "Doe";
  expected[ADUserInfo::Mail] = "john.doe@corvane.test";
  expected[ADUserInfo::ProxyAddresses] = "SMTP:john.doe@corvane.test;smtp:jdoe@corvane.test;";
  expected[ADUserInfo::ProxyAddresses1] = "@";  // no such attribute: the placeholder stays
  expected[ADUserInfo::Telephone] = "+1 555 0101";
  expected[ADUserInfo::UserPrincipalName] = "jdoe@corvane.test";
  expected[ADUserInfo::Domain] = "CORVANE";
  EXPECT_EQ(std::vector<std::string>(info.fields.begin(), info.fields.end()), expected);

  // The same account name in the other domain, a bare name that one user principal
  // name matches, and a name the domain part picks by case-blind comparison.
  const struct {
    const char* name;
    const char* display;
    const char* upn;
    const char* domain;
  } rows[] = {
      {"STAFF\\jdoe", "Jane Doe", "jdoe@staff.corvane.test", "STAFF"},
      {"jdoe@staff.corvane.test", "Jane Doe", "jdoe@staff.corvane.test", "STAFF"},
      {"staff\\JDOE", "Jane Doe", "jdoe@staff.corvane.test", "STAFF"},
      {"CORVANE\\dlee", "Dan Lee", "dlee@corvane.test", "CORVANE"},  // in a sub-container
      {"ezola", "\xC3\x89mile Zola", "ezola@corvane.test", "CORVANE"},
      {"star*name", "paren(s)", "star*name@corvane.test", "CORVANE"},  // the name taken as text
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ADUserInfo row = untouched();
    ASSERT_TRUE(ghReadUserAttributes(r.name, nullptr, &row));
    EXPECT_EQ(row[ADUserInfo::DisplayName], r.display);
    EXPECT_EQ(row[ADUserInfo::UserPrincipalName], r.upn);
    EXPECT_EQ(row[ADUserInfo::Domain], r.domain);
  }
  EXPECT_TRUE(ghReadUserAttributes("STAFF\\mgarcia", nullptr, nullptr));
}

// Names that no single user of the searched contexts answers leave the record alone.
TEST_F(GlobalCatalogDirectory, UnknownAmbiguousAndInjectedNamesFindNobody) {
  const struct {
    std::vector<std::string> domains;
    const char* name;
  } rows[] = {
      {kTwoDomains, "jdoe"},                                      // John and Jane: ambiguous
      {{"CORVANE=" + TestDirectory::baseDn()}, "CORVANE\\jdoe"},  // both in one domain
      {{}, "jdoe"},                                               // no map: every naming context
      {kTwoDomains, "CORVANE\\mgarcia"},                          // Maria is in STAFF
      {kTwoDomains, "CORVANE\\nobody"},
      {kTwoDomains, "CORVANE\\"},
      {kTwoDomains, "*"},
      {kTwoDomains, "j*"},
      {kTwoDomains, "*)(sAMAccountName=*"},
      {kTwoDomains, "CORVANE\\*)(|(sAMAccountName=*"},
      {kTwoDomains, "asmith)(objectClass=*"},
      // Each of these would match Alice alone if it changed the filter.
      {kTwoDomains, "as*"},
      {kTwoDomains, "CORVANE\\a*h"},
      {kTwoDomains, "nobody)(sAMAccountName=asmith"},
      {kTwoDomains, "svc-corvane\\"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    configure(uri(), r.domains);
    ADUserInfo info = untouched();
    EXPECT_FALSE(ghReadUserAttributes(r.name, nullptr, &info));
    EXPECT_EQ(info[ADUserInfo::AccountName], "untouched");
    EXPECT_EQ(info[ADUserInfo::ProxyAddresses], "untouched");
  }
  // Without a map, one user found in the announced naming context has no domain.
  configure(uri(), {});
  ADUserInfo info;
  ASSERT_TRUE(ghReadUserAttributes("asmith", nullptr, &info));
  EXPECT_EQ(info[ADUserInfo::DisplayName], "Alice Smith");
  EXPECT_EQ(info[ADUserInfo::Domain], "");
}

TEST_F(GlobalCatalogDirectory, MappingRedirectsProperties) {
  configure(uri(), kNestedDomains);
  const struct {
    const char* name;
    const char* mapping;
    ADUserInfo::Field field;
    const char* value;
  } rows[] = {
      {"asmith", "mail,userPrincipalName;Userdata,employeeID", ADUserInfo::Mail, "asmith@corvane.test"},
      {"asmith", "mail,userPrincipalName;Userdata,employeeID", ADUserInfo::UserPrincipalName, "asmith@corvane.test"},
      {"asmith", "mail,userPrincipalName;Userdata,employeeID", ADUserInfo::Userdata, "1002"},
      {"asmith", "mail,userPrincipalName;Userdata,employeeID", ADUserInfo::Userdata2, ""},
      {"asmith", "", ADUserInfo::Userdata, ""},  // no pair: employeeID is not read
      // Two properties from one attribute.
      {"asmith", "USERDATA2,employeeID;userdata3,EmployeeId", ADUserInfo::Userdata2, "1002"},
      {"asmith", "USERDATA2,employeeID;userdata3,EmployeeId", ADUserInfo::Userdata3, "1002"},
      {"asmith", "title,displayName", ADUserInfo::Title, "Alice Smith"},
      {"asmith", "title,displayName", ADUserInfo::DisplayName, "Alice Smith"},
      // Redirected proxy addresses: the other attribute's value, like any field.
      {"asmith", "proxyAddresses,mail", ADUserInfo::ProxyAddresses, "alice.smith@corvane.test"},
      {"asmith", "", ADUserInfo::ProxyAddresses, "SMTP:alice.smith@corvane.test;smtp:asmith@corvane.test;"},
      // A user without proxy addresses keeps the placeholder.
      {"svc-corvane", "", ADUserInfo::ProxyAddresses, "@"},
      {"svc-corvane", "", ADUserInfo::Mail, ""},
      // Line feeds become blanks.
      {"bjones", "", ADUserInfo::Title, "Head of Testing"},
      {"bjones", "Userdata,title", ADUserInfo::Userdata, "Head of Testing"},
      // A nested domain owns its users.
      {"mgarcia", "", ADUserInfo::Domain, "STAFF"},
      {"bjones", "", ADUserInfo::Domain, "CORVANE"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " / " + r.mapping + " / " + gpPropertyName(r.field));
    ADUserInfo info = untouched();
    ASSERT_TRUE(ghReadUserAttributes(r.name, r.mapping, &info));
    EXPECT_EQ(info[r.field], r.value);
  }
  ADUserInfo info;
  ASSERT_TRUE(ghReadUserAttributes("CORVANE\\jdoe", "", &info));  // Jane belongs to STAFF
  EXPECT_EQ(info[ADUserInfo::DisplayName], "John Doe");
}

TEST_F(GlobalCatalogDirectory, TranslatesNamesBothWays) {
  for (const auto* domains : {&kTwoDomains, &kNestedDomains}) {
    configure(uri(), *domains);
    std::unique_ptr<GlobalCatalog> catalog;
    ASSERT_EQ(ghGetGlobalCatalog(catalog), S_OK);
    const struct {
      const char* nt4;
      std::string dn;
    } names[] = {
        {"CORVANE\\jdoe", "cn=John Doe," + kPeople},
        {"STAFF\\jdoe", "cn=Jane Doe," + kStaff},
        {"corvane\\DLEE", "cn=Dan Lee,ou=Sub," + kPeople},
        {"STAFF\\mgarcia", "cn=Maria Garcia," + kStaff},
    };
    for (const auto& n : names) {
      SCOPED_TRACE(n.nt4);
      std::string dn;
      ASSERT_TRUE(catalog->mbDnOfNt4Name(n.nt4, dn));
      EXPECT_TRUE(plat::iequals(dn, n.dn)) << dn;
      std::string back;
      ASSERT_TRUE(catalog->mbNt4NameOfDn(dn, back));
      EXPECT_TRUE(plat::iequals(back, n.nt4)) << back;
    }
    // Another spelling of a DN is the same name.
    std::string nt4;
    ASSERT_TRUE(catalog->mbNt4NameOfDn("CN=Jane Doe, OU=Staff, DC=Corvane, DC=Test", nt4));
    EXPECT_EQ(nt4, "STAFF\\jdoe");
    for (const char* name : {"CORVANE\\mgarcia", "OTHER\\jdoe", "jdoe", "CORVANE\\*", "CORVANE\\as*", "\\jdoe",
                             "CORVANE\\nobody)(sAMAccountName=asmith"}) {
      SCOPED_TRACE(name);
      std::string dn = "untouched";
      EXPECT_FALSE(catalog->mbDnOfNt4Name(name, dn));
      EXPECT_EQ(dn, "untouched");
    }
  }
  configure(uri(), kTwoDomains);
  std::unique_ptr<GlobalCatalog> catalog;
  ASSERT_EQ(ghGetGlobalCatalog(catalog), S_OK);
  // Outside every domain of the map, or not a DN at all.
  const std::vector<std::string> outside{kServiceDn, "cn=John Doe,ou=People,dc=elsewhere", "not a dn",
                                         "cn=x\\,ou=Staff,dc=corvane,dc=test"};
  for (const std::string& dn : outside) {
    SCOPED_TRACE(dn);
    std::string name = "untouched", domain;
    EXPECT_FALSE(catalog->mbNt4NameOfDn(dn, name));
    EXPECT_EQ(name, "untouched");
    EXPECT_FALSE(catalog->mbDomainOfDn(dn, domain));
  }
}

TEST_F(GlobalCatalogDirectory, FullNamesFromTheCatalogThenTheLocalAccounts) {
  configure(uri(), kTwoDomains);
  const struct {
    const char* reference;
    const char* fullName;
    const char* mail;
  } rows[] = {
      {"\\CORVANE\\jdoe", "John Doe", "john.doe@corvane.test"},
      {"\\STAFF\\jdoe", "Jane Doe", "jane.doe@corvane.test"},
      {"\\corvane\\ezola", "\xC3\x89mile Zola", "emile.zola@corvane.test"},
      {"\\CORVANE\\nobody", "", "untouched"},     // a domain user the catalog lacks
      {"\\CORVANE\\engineers", "", "untouched"},  // not a user
      {"\\CORVANE\\*", "", "untouched"},
      {"\\CORVANE\\as*", "", "untouched"},
      {"jdoe", "jdoe", "untouched"},  // not a reference: unchanged
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reference);
    bool local = false;
    std::string fullName = "stale", mail = "untouched";
    gzGetAccountFullName(fullName, r.reference, &local, &mail);
    EXPECT_EQ(fullName, r.fullName);
    EXPECT_EQ(mail, r.mail);
    EXPECT_FALSE(local);
  }
  bool local = false;
  std::string fullName, mail;
  ghFindUserInGlobalCatalog(fullName, "STAFF\\mgarcia", &local, &mail);
  EXPECT_EQ(fullName, "Maria Garcia");
  EXPECT_EQ(mail, "maria.garcia@corvane.test");
  ghFindUserInGlobalCatalog(fullName, "STAFF\\mgarcia", nullptr, nullptr);
  EXPECT_EQ(fullName, "Maria Garcia");

  // The running account is not in the directory: this computer answers.
  const LocalAccount me = runningAccount();
  if (!ComputerName::gzGetName().empty()) {
    mail = "untouched";
    ghFindUserInGlobalCatalog(fullName, ComputerName::gzGetName() + "\\" + me.name, &local, &mail);
    EXPECT_EQ(fullName, me.fullName);
    EXPECT_TRUE(local);
    EXPECT_EQ(mail, "untouched");
  }
}

// A wrong service password or a missing secret opens nothing, and the password is
// never part of the error text.
TEST_F(GlobalCatalogDirectory, BadServiceCredentials) {
  configure(uri(), kTwoDomains, "wrong-secret-pw");
  std::unique_ptr<GlobalCatalog> catalog;
  std::string error;
  EXPECT_EQ(ghGetGlobalCatalog(catalog, &error), E_FAIL);
  EXPECT_FALSE(catalog);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("wrong-secret-pw"), std::string::npos) << error;
  EXPECT_FALSE(ghReadUserAttributes("CORVANE\\jdoe", nullptr, nullptr));

  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, settingsKey(), "PWGuid", "11111111-2222-3333-4444-555555555555"),
            ERROR_SUCCESS);
  EXPECT_EQ(ghGetGlobalCatalog(catalog), E_ZLC_BAD_USER_ACCOUNT);

  // Without encryption and without consent the password is not sent.
  configure(uri(), kTwoDomains);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, settingsKey(), "AllowPlainBind", 0), ERROR_SUCCESS);
  EXPECT_EQ(ghGetGlobalCatalog(catalog, &error), E_FAIL);
  // Over the local socket it is.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, settingsKey(), "Uri", directory_->ldapiUri()), ERROR_SUCCESS);
  EXPECT_EQ(ghGetGlobalCatalog(catalog, &error), S_OK) << error;
}

// A directory of its own: the domain map read from Active Directory's partition
// entries, then the look-ups once the directory has stopped.
TEST(GlobalCatalogOwnDirectory, DiscoversTheDomainsThenAnswersNothingWhenStopped) {
  plat::testing::TempStateRoot state;
  TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string output;
  ASSERT_TRUE(directory.populateStandard(&output)) << output;
  // The cross-reference attributes are not in the test directory's schema: add them
  // through the configuration database, then the partition entries.
  const std::string schema =
      "dn: cn=crossref,cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: crossref\n"
      "olcAttributeTypes: ( 1.3.6.1.4.1.99999.1.3.1 NAME 'nETBIOSName' EQUALITY caseIgnoreMatch "
      "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
      "olcAttributeTypes: ( 1.3.6.1.4.1.99999.1.3.2 NAME 'nCName' EQUALITY distinguishedNameMatch "
      "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
      "olcObjectClasses: ( 1.3.6.1.4.1.99999.1.4.1 NAME 'crossRef' AUXILIARY MAY ( nETBIOSName $ nCName ) )\n";
  const std::string file = directory.folder() + "/crossref.ldif";
  const std::string passwordFile = directory.folder() + "/config.pw";
  ASSERT_EQ(
      plat::testing::run("printf %s " + plat::testing::shellQuoted(schema) + " > " + plat::testing::shellQuoted(file) +
                         " && printf %s " + plat::testing::shellQuoted(directory.adminPassword()) + " > " +
                         plat::testing::shellQuoted(passwordFile)),
      0);
  ASSERT_EQ(plat::testing::run(TestDirectory::toolPrefix() + "ldapadd -x -H " +
                                   plat::testing::shellQuoted(directory.ldapiUri()) + " -D " +
                                   plat::testing::shellQuoted(TestDirectory::configAdminDn()) + " -y " +
                                   plat::testing::shellQuoted(passwordFile) + " -f " + plat::testing::shellQuoted(file),
                               &output),
            0)
      << output;
  const std::string b = TestDirectory::baseDn();
  ASSERT_TRUE(directory.addLdif(
      "dn: cn=Configuration," + b + "\nobjectClass: applicationProcess\ncn: Configuration\n\n" +
          "dn: cn=Partitions,cn=Configuration," + b +
          "\nobjectClass: applicationProcess\ncn: Partitions\n\n"
          "dn: cn=CORVANE,cn=Partitions,cn=Configuration," +
          b + "\nobjectClass: applicationProcess\nobjectClass: crossRef\ncn: CORVANE\n" +
          "nETBIOSName: CORVANE\nnCName: " + b + "\n\n" + "dn: cn=STAFF,cn=Partitions,cn=Configuration," + b +
          "\nobjectClass: applicationProcess\nobjectClass: crossRef\ncn: STAFF\n" +
          "nETBIOSName: STAFF\nnCName: " + kStaff + "\n",
      &output))
      << output;

  configure(directory.uri(), {});
  {
    std::unique_ptr<GlobalCatalog> catalog;
    ASSERT_EQ(ghGetGlobalCatalog(catalog), S_OK);
    ASSERT_EQ(catalog->mvDomains().size(), 2u);
    std::string domain;
    ASSERT_TRUE(catalog->mbDomainOfDn("cn=Jane Doe," + kStaff, domain));
    EXPECT_EQ(domain, "STAFF");
  }
  ADUserInfo info;
  ASSERT_TRUE(ghReadUserAttributes("CORVANE\\jdoe", nullptr, &info));
  EXPECT_EQ(info[ADUserInfo::DisplayName], "John Doe");
  EXPECT_EQ(info[ADUserInfo::Domain], "CORVANE");
  std::string fullName;
  gzGetAccountFullName(fullName, "\\STAFF\\jdoe", nullptr, nullptr);
  EXPECT_EQ(fullName, "Jane Doe");

  // Once the directory is gone every look-up returns (within the configured time-out)
  // and answers nothing, except this computer's own accounts.
  directory.stop();
  std::unique_ptr<GlobalCatalog> catalog;
  EXPECT_EQ(ghGetGlobalCatalog(catalog), E_FAIL);
  info = untouched();
  EXPECT_FALSE(ghReadUserAttributes("CORVANE\\jdoe", nullptr, &info));
  EXPECT_EQ(info[ADUserInfo::DisplayName], "untouched");
  bool local = false;
  std::string mail = "untouched";
  gzGetAccountFullName(fullName, "\\STAFF\\jdoe", &local, &mail);
  EXPECT_EQ(fullName, "");
  EXPECT_EQ(mail, "untouched");
  EXPECT_FALSE(local);
  const LocalAccount me = runningAccount();
  EXPECT_EQ(gzGetFullName(me.name, &local), me.fullName);
  EXPECT_TRUE(local);
}

// The catalog bound with Kerberos: the caller's ticket, else the keys of a client
// keytab; no password is stored or sent.
TEST(GlobalCatalogKerberos, BindsWithATicketOrAKeytab) {
  plat::testing::TempStateRoot state;
  plat::testing::TestKdc kdc;
  ASSERT_TRUE(kdc.start()) << kdc.log();
  std::string out;
  const std::string ldapKeytab = kdc.folder() + "/ldap.keytab";
  ASSERT_TRUE(kdc.addRandomKeyPrincipal(TestDirectory::kerberosPrincipal(), &out)) << out;
  ASSERT_TRUE(kdc.keytab({TestDirectory::kerberosPrincipal()}, ldapKeytab, &out)) << out;
  TestDirectory directory;
  directory.useKerberos(plat::testing::TestKdc::realm(), ldapKeytab, kdc.environment());
  ASSERT_TRUE(directory.start()) << directory.log();
  ASSERT_TRUE(directory.populateStandard(&out)) << out;

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  auto setEnv = [&](const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  setEnv("KRB5_CONFIG", kdc.configFile());
  setEnv("KRB5CCNAME", "FILE:" + kdc.folder() + "/empty-cache");
  setEnv("KRB5RCACHEDIR", kdc.folder());
  setEnv("KRB5_CLIENT_KTNAME", "FILE:" + kdc.folder() + "/no-such.keytab");

  const std::string key = settingsKey();
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Uri", directory.uri()), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "KerberosBind", 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "StartTls", 0), ERROR_SUCCESS);
  ASSERT_EQ(
      plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Domains", REG_MULTI_SZ, plat::toMultiString({"CORVANE=" + kPeople})),
      ERROR_SUCCESS);
  std::unique_ptr<GlobalCatalog> catalog;
  std::string error;
  // Neither a ticket nor keys: refused, with the mechanism's reason.
  EXPECT_EQ(ghGetGlobalCatalog(catalog, &error), E_FAIL);
  EXPECT_NE(error.find("Kerberos bind"), std::string::npos) << error;

  // Alice's ticket.
  const plat::testing::TestKdc::KinitResult k =
      kdc.kinit("alice", plat::testing::TestKdc::alicePassword(), kdc.folder() + "/alice-cache");
  ASSERT_TRUE(k.ok) << k.output;
  ::setenv("KRB5CCNAME", ("FILE:" + kdc.folder() + "/alice-cache").c_str(), 1);
  ASSERT_EQ(ghGetGlobalCatalog(catalog, &error), S_OK) << error;
  ADUserInfo info;
  ASSERT_TRUE(ghReadUserAttributes("CORVANE\\jdoe", nullptr, &info));
  EXPECT_EQ(info[ADUserInfo::DisplayName], "John Doe");

  // The service's keys, with no ticket at all.
  ::setenv("KRB5CCNAME", ("FILE:" + kdc.folder() + "/service-cache").c_str(), 1);
  ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + kdc.serviceKeytab()).c_str(), 1);
  EXPECT_EQ(ghGetGlobalCatalog(catalog, &error), S_OK) << error;
  // The directory saw both identities.
  std::string log;
  plat::testing::run("cat " + plat::testing::shellQuoted(kdc.logFile()), &log);
  EXPECT_NE(log.find("alice@" + plat::testing::TestKdc::realm()), std::string::npos);

  catalog.reset();
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace
