// The directory client against a throwaway slapd with the standard data set (see
// TestDirectory.h): binds, searches with escaped filters, the size limit, sorted and
// paged answers, and a directory that went away.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DirectoryClient.h"
#include "platform/testing/TestDirectory.h"

namespace {

using plat::testing::TestDirectory;

const std::string kService = "cn=svc-corvane,ou=Service," + TestDirectory::baseDn();
const std::string kPeople = "ou=People," + TestDirectory::baseDn();

class DirectoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
  }
  DirectorySettings local() const {
    DirectorySettings s;
    s.uri = directory_.ldapiUri();
    s.operationTimeoutSeconds = 5;
    s.networkTimeoutSeconds = 3;
    return s;
  }
  static std::vector<std::string> accounts(const std::vector<DirectoryEntry>& entries) {
    std::vector<std::string> out;
    for (const DirectoryEntry& e : entries) out.push_back(e.mzFirst("sAMAccountName"));
    return out;
  }
  TestDirectory directory_;
};

TEST_F(DirectoryClientTest, BindsOnlyWithTheRightPassword) {
  DirectoryClient client(local());
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS) << client.mzLastError();
  EXPECT_TRUE(client.mbIsProtected());
  EXPECT_EQ(client.miBind(kService, "wrong"), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(client.miBind(kService, ""), LDAP_INAPPROPRIATE_AUTH);
  EXPECT_EQ(client.miBind(kService, "svc-pw-10"), LDAP_SUCCESS) << client.mzLastError();
}

// A filter built with the escaper matches the literal name only; the size limit keeps
// the entries that came before it.
TEST_F(DirectoryClientTest, EscapedFiltersAndTheSizeLimit) {
  DirectoryClient client(local());
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS);
  ASSERT_EQ(client.miBind(kService, "svc-pw-10"), LDAP_SUCCESS);
  const struct {
    std::string name;
    std::vector<std::string> found;
  } cases[] = {{"star*name", {"star*name"}}, {"*", {}}, {"*)(sAMAccountName=*", {}}, {"asmith", {"asmith"}}};
  for (const auto& c : cases) {
    DirectorySearch s;
    s.base = TestDirectory::baseDn();
    s.filter = "(sAMAccountName=" + gzEscapeFilterValue(c.name) + ")";
    s.attributes = {"sAMAccountName"};
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(client.miSearch(s, entries), LDAP_SUCCESS) << c.name << ": " << client.mzLastError();
    EXPECT_EQ(accounts(entries), c.found) << c.name;
  }
  DirectorySearch all;
  all.base = TestDirectory::baseDn();
  all.filter = "(objectCategory=person)";
  all.attributes = {"sAMAccountName"};
  std::vector<DirectoryEntry> cut;
  EXPECT_EQ(client.miSearch(all, cut), LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(cut.size(), static_cast<size_t>(TestDirectory::sizeLimit()));
}

// Sorted answers say so; pages get past the size limit, all ten users in order.
TEST_F(DirectoryClientTest, SortedAndPagedAnswers) {
  DirectoryClient client(local());
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS);
  ASSERT_EQ(client.miBind(kService, "svc-pw-10"), LDAP_SUCCESS);
  EXPECT_TRUE(client.mbSupportsControl(LDAP_CONTROL_SORTREQUEST));
  DirectorySearch s;
  s.base = kPeople;
  s.scope = SearchScope::OneLevel;
  s.filter = "(objectClass=user)";
  s.attributes = {"sAMAccountName"};
  s.sortAttribute = "sAMAccountName";
  std::vector<DirectoryEntry> first;
  bool sorted = false;
  EXPECT_EQ(client.miSearch(s, first, &sorted), LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_TRUE(sorted);
  EXPECT_EQ(accounts(first), (std::vector<std::string>{"asmith", "bjones", "cwhite"}));

  // A connection of its own: the sort overlay may still count the sort that the size
  // limit cut as running on the first one (it answers "busy" then).
  DirectoryClient pager(local());
  ASSERT_EQ(pager.miConnect(), LDAP_SUCCESS);
  ASSERT_EQ(pager.miBind(kService, "svc-pw-10"), LDAP_SUCCESS);
  DirectorySearch paged = s;
  paged.base = TestDirectory::baseDn();
  paged.scope = SearchScope::Subtree;
  paged.filter = "(objectCategory=person)";
  paged.pageSize = 2;
  std::vector<DirectoryEntry> all;
  ASSERT_EQ(pager.miSearch(paged, all, &sorted), LDAP_SUCCESS) << pager.mzLastError();
  std::vector<std::string> names = accounts(all);
  EXPECT_EQ(names.size(), 10u);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // each page sorted, the pages in order
}

// Pages handed over as they come: every user across the size limit, three a page; a
// caller that has enough stops the search; a search without paging is one answer; a
// lookup between two pages runs on the same connection.
TEST_F(DirectoryClientTest, PagesAsTheyCome) {
  DirectoryClient client(local());
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS);
  ASSERT_EQ(client.miBind(kService, "svc-pw-10"), LDAP_SUCCESS);
  DirectorySearch paged;
  paged.base = TestDirectory::baseDn();
  paged.filter = "(objectCategory=person)";
  paged.attributes = {"sAMAccountName"};
  paged.pageSize = 3;
  paged.timeLimitSeconds = 20;
  std::vector<size_t> sizes;
  std::vector<std::string> names;
  ASSERT_EQ(client.miSearchPages(paged,
                                 [&](std::vector<DirectoryEntry>& page) {
                                   sizes.push_back(page.size());
                                   for (const std::string& n : accounts(page)) names.push_back(n);
                                   DirectorySearch one;
                                   one.base = kService;
                                   one.scope = SearchScope::Base;
                                   std::vector<DirectoryEntry> service;
                                   EXPECT_EQ(client.miSearch(one, service), LDAP_SUCCESS);
                                   EXPECT_EQ(service.size(), 1u);
                                   return true;
                                 }),
            LDAP_SUCCESS)
      << client.mzLastError();
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1}));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"asmith", "bjones", "cwhite", "dlee", "ezola", "jdoe", "jdoe", "mgarcia",
                                             "star*name", "svc-corvane"}));

  int pages = 0;
  EXPECT_EQ(client.miSearchPages(paged, [&](std::vector<DirectoryEntry>&) { return ++pages < 2; }), LDAP_SUCCESS);
  EXPECT_EQ(pages, 2);

  DirectorySearch whole = paged;
  whole.pageSize = 0;
  whole.base = kPeople;
  whole.scope = SearchScope::OneLevel;
  whole.filter = "(sAMAccountName=jdoe)";
  pages = 0;
  EXPECT_EQ(client.miSearchPages(whole,
                                 [&](std::vector<DirectoryEntry>& page) {
                                   ++pages;
                                   EXPECT_EQ(page.size(), 1u);
                                   return true;
                                 }),
            LDAP_SUCCESS);
  EXPECT_EQ(pages, 1);
}

// A directory that is gone: connecting or searching ends with a failure, not a hang.
TEST_F(DirectoryClientTest, AStoppedDirectoryFails) {
  DirectorySettings s = local();
  s.uri = directory_.uri();
  s.startTls = DirectorySettings::StartTls::Off;
  s.allowPlainBind = true;
  DirectoryClient client(s);
  ASSERT_EQ(client.miConnect(), LDAP_SUCCESS);
  ASSERT_EQ(client.miBind(kService, "svc-pw-10"), LDAP_SUCCESS);
  directory_.stop();
  DirectorySearch search;
  search.base = kPeople;
  std::vector<DirectoryEntry> entries;
  EXPECT_NE(client.miSearch(search, entries), LDAP_SUCCESS);
  DirectoryClient fresh(s);
  EXPECT_TRUE(fresh.miConnect() != LDAP_SUCCESS || fresh.miBind(kService, "svc-pw-10") != LDAP_SUCCESS);
  EXPECT_FALSE(fresh.mzLastError().empty());
}

// StartTLS that the server does not offer: required fails, offered-if-possible goes on
// in clear and then refuses password binds.
TEST_F(DirectoryClientTest, StartTlsWhenTheServerHasNone) {
  DirectorySettings s = local();
  s.uri = directory_.uri();
  s.startTls = DirectorySettings::StartTls::Required;
  DirectoryClient required(s);
  EXPECT_NE(required.miConnect(), LDAP_SUCCESS);
  s.startTls = DirectorySettings::StartTls::IfOffered;
  DirectoryClient offered(s);
  ASSERT_EQ(offered.miConnect(), LDAP_SUCCESS) << offered.mzLastError();
  EXPECT_FALSE(offered.mbIsProtected());
  EXPECT_EQ(offered.miBind(kService, "svc-pw-10"), LDAP_CONFIDENTIALITY_REQUIRED);
}

}  // namespace
