// The list and text types of the library, and how connection data become the
// driver's connection text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConnectionString.h"
#include "platform/Files.h"
#include "querrow/Lst.h"
#include "querrow/SpStr.h"

TEST(Lst, KeepsOrderAndPositions) {
  Lst<int> list;
  EXPECT_TRUE(list.IsEmpty());
  list.AddTail(2);
  LstPosition three = list.AddTail(3);
  list.AddHead(1);
  EXPECT_EQ(list.GetCount(), 3u);
  std::vector<int> seen;
  // GetNext hands back the element at p and moves p on; after the tail p is null, which ends the
  // loop.
  for (LstPosition p = list.GetHeadPosition(); p;) seen.push_back(list.GetNext(p));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.Find(3), three);
  // The search starts behind the given position, so the only 3, which sits at that position, is
  // not found again.
  EXPECT_EQ(list.Find(3, three), nullptr);
  EXPECT_EQ(list.Find(9), nullptr);
  list.RemoveAt(list.Find(2));
  EXPECT_EQ(list.GetAt(list.GetHeadPosition()), 1);
  // The copy owns its own elements: emptying the list afterwards leaves 1 and 3 in it.
  Lst<int> copy = list;
  EXPECT_EQ(list.RemoveHead(), 1);
  EXPECT_EQ(list.RemoveHead(), 3);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(copy.GetCount(), 2u);
  copy.RemoveAll();
  EXPECT_EQ(copy.GetHeadPosition(), nullptr);
  EXPECT_EQ(copy.GetTailPosition(), nullptr);
}

TEST(SpStr, HoldsACopyOfTheText) {
  std::string source = "Vault ä";
  SpStr s(source);
  // Emptying the source shows that SpStr does not merely refer to the caller's buffer.
  source.clear();
  EXPECT_EQ(s.str(), "Vault ä");
  EXPECT_EQ(std::string_view(s), "Vault ä");
  EXPECT_EQ(SpStr(nullptr).str(), "");
}

// A comma or a lone colon separates the port, and blanks around both parts are dropped. Several
// colons without brackets are an IPv6 address, so "::1" is all host and needs "[::1]:5433" to
// carry a port. Ports 0 and 70000 lie outside 1 to 65535.
TEST(ConnectionText, ServerTextSplitsIntoHostAndPort) {
  struct Case {
    const char* server;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"db.example", true, "db.example", ""},
      {"db.example,5433", true, "db.example", "5433"},
      {"db.example:5433", true, "db.example", "5433"},
      {" db , 5433 ", true, "db", "5433"},
      {"::1", true, "::1", ""},
      {"[::1]:5433", true, "::1", "5433"},
      {"db:0", false, "", ""},
      {"db:70000", false, "", ""},
      {"db,x", false, "", ""},
      {",5432", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(querrow::detail::splitServer(c.server, host, port), c.ok) << c.server;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.server;
      EXPECT_EQ(port, c.port) << c.server;
    }
  }
  // Empty text and "(Local)" choose the SQLite file, while "localhost" remains a network host
  // name.
  EXPECT_TRUE(querrow::detail::isLocalServer(""));
  EXPECT_TRUE(querrow::detail::isLocalServer("(Local)"));
  EXPECT_FALSE(querrow::detail::isLocalServer("localhost"));
}

TEST(ConnectionText, ValuesAreQuotedByLibpqRules) {
  EXPECT_EQ(querrow::detail::libpqQuoted("plain"), "'plain'");
  EXPECT_EQ(querrow::detail::libpqQuoted("it's a\\b = c"), "'it\\'s a\\\\b = c'");
  // libpq drops the backslash inside a quoted value, so the value is unchanged, but SOCI, which
  // splits the text at blanks, no longer sees its own SingleRows option.
  EXPECT_EQ(querrow::detail::libpqQuoted("a SingleRows=true"), "'a \\SingleRows=true'");
  querrow::detail::ConnectionString out;
  std::string error;
  ASSERT_TRUE(querrow::detail::makeConnectionString("h,5", "d b", "u", "p'w", "", out, error));
  EXPECT_EQ(out.backend, SpMgr::Backend::Postgres);
  ASSERT_TRUE(out.passwordFile);
  const std::string passfile = out.passwordFile->path();
  EXPECT_EQ(out.text, "host='h' port='5' dbname='d b' user='u' passfile='" + passfile + "' application_name='Querrow'");
  // The password stands only in the private file, as libpq reads it.
  struct stat st {};
  ASSERT_EQ(::stat(passfile.c_str(), &st), 0);
  // libpq ignores a password file that group or others can access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string contents;
  ASSERT_EQ(plat::readFile(passfile, contents), 0);
  // The four asterisks match any host, port, database and user.
  EXPECT_EQ(contents, "*:*:*:*:p'w\n");
  ASSERT_TRUE(querrow::detail::makeConnectionString("h", "d", "u", "a:b\\c", "", out, error));
  ASSERT_EQ(plat::readFile(out.passwordFile->path(), contents), 0);
  // A colon separates the fields of this file, so colons and backslashes in the password are
  // escaped.
  EXPECT_EQ(contents, "*:*:*:*:a\\:b\\\\c\n");
  out.passwordFile.reset();
  EXPECT_NE(::access(passfile.c_str(), F_OK), 0) << "the file goes with its connection";
  // An entry is one line, so a password with a line break is refused, and the error must not
  // repeat it.
  EXPECT_FALSE(querrow::detail::makeConnectionString("h", "d", "u", "two\nlines", "", out, error));
  EXPECT_EQ(error.find("two"), std::string::npos);
  ASSERT_TRUE(querrow::detail::makeConnectionString("", "v.db", "", "", "/srv/a b", out, error));
  EXPECT_EQ(out.backend, SpMgr::Backend::Sqlite);
  EXPECT_EQ(out.text, "db=\"/srv/a b/v.db\" timeout=30");
  // Without a local folder the SQLite file has no place, so this fails.
  EXPECT_FALSE(querrow::detail::makeConnectionString("", "v.db", "", "", "", out, error));
}
