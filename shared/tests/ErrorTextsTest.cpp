// Error texts: the code table, the fallbacks, the composed texts, the text-lookup
// object, COM errors with descriptions and path normalisation.
#include "ErrorTexts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "platform/testing/TempStateRoot.h"

namespace {

// Every case runs with its own empty state root, so no text-lookup object is
// registered unless the case registers one.
class ErrorTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is reset before a new root is made and again before that root goes away, so no
    // registration made by one case is still there in the next.
    plat::resetRegistryForTests();
    state_.emplace();
    root_ = state_->path();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    plat::resetRegistryForTests();
    state_.reset();
  }
  // Optional, so that SetUp and TearDown decide when the root is made and removed relative to the
  // registry resets.
  std::optional<plat::testing::TempStateRoot> state_;
  std::string root_;
};

// Codes with the top bit set do not fit a signed HRESULT as positive numbers; the cast keeps the
// bits, so 0x80040407 becomes a negative value that still compares equal to the constant.
HRESULT hr(uint32_t code) { return static_cast<HRESULT>(code); }

TEST_F(ErrorTexts, EnglishTextWithoutLookupObject) {
  EXPECT_EQ(gzVaultErrorText(hr(0x80040407u)), "Error accessing a file on the Corvane.");
  EXPECT_EQ(gzVaultErrorText(E_ZLC_WAIT),
            "The Corvane is occupied at the moment. Please wait and try the operation again.");
  EXPECT_EQ(gzVaultErrorText(S_OK), "The method was successfully executed.");
  EXPECT_EQ(gzVaultErrorText(E_FAIL), "An unspecified error occurred.");  // the table comes before the system
  EXPECT_EQ(gzVaultErrorText(E_KESH_DATABASE_ACCESS), "Could not access the item in the database.");
}

// The number in the text is the distance from 0x80040432: 0x80040433 gives 1 and 0x800404C4 gives
// 0x92, which is 146. The hexadecimal part is compared literally, with the zero that stands before
// the eight digits.
TEST_F(ErrorTexts, RevisionControlRange) {
  EXPECT_EQ(gzVaultErrorText(hr(0x80040433u)), "Corvane revision control error 1 (0x080040433)");
  EXPECT_EQ(gzVaultErrorText(hr(0x80040432u)), "Corvane revision control error 0 (0x080040432)");
  EXPECT_EQ(gzVaultErrorText(hr(0x800404C4u)), "Corvane revision control error 146 (0x0800404C4)");
}

TEST_F(ErrorTexts, WinInetTexts) {
  EXPECT_EQ(gzVaultErrorText(hr(0x80072EE7u)), "The server name could not be resolved.");
  // A WinINet code without a text of its own shows its low 16 bits in decimal: 0x2EE8 is 12008,
  // and 0x2FA0 further down is 12192.
  EXPECT_EQ(gzVaultErrorText(hr(0x80072EE8u)), "A WinINet error occured (code=12008).");
  EXPECT_EQ(gzWinInetErrorText(hr(0x80072EFDu)), "The attempt to connect to the server failed.");
  EXPECT_EQ(gzWinInetErrorText(hr(0x80072EFEu)), "The connection with the server has been terminated.");
  EXPECT_EQ(gzWinInetErrorText(hr(0x80072EFFu)), "The connection with the server has been reset.");
  EXPECT_EQ(gzWinInetErrorText(hr(0x80072F83u)), "The Internet connection has been lost");
  EXPECT_EQ(gzVaultErrorText(hr(0x80072FA0u)), "A WinINet error occured (code=12192).");
}

TEST_F(ErrorTexts, SystemMessages) {
  const std::string text = gzVaultErrorText(E_ACCESSDENIED);
  EXPECT_EQ(text, "Access is denied.");
  // System messages commonly end in a line break, which must be gone before the text is joined
  // into other messages or shown.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // 0x2746 is 10054, a socket error. It shares the Win32 facility with the WinINet codes but lies
  // outside their range, so the system text is used.
  EXPECT_EQ(gzVaultErrorText(hr(0x80072746u)), "An existing connection was forcibly closed by the remote host.");
}

TEST_F(ErrorTexts, Fallbacks) {
  // Each fallback is reached only when the system has no message for the code, so that is asserted
  // first; otherwise a wrong text would be hard to trace to its cause.
  std::string none;
  ASSERT_FALSE(plat::systemMessage(hr(0x8004FFF0u), none));
  // For codes of the 0x8004 facility the number counts from 0x200: 0xFFF0 - 0x200 is 65008, and
  // 0x217 - 0x200 below is 23. Codes of other facilities, such as 0xC0000001, are printed whole.
  EXPECT_EQ(gzVaultErrorText(hr(0x8004FFF0u)), "IDispatch error #65008");
  ASSERT_FALSE(plat::systemMessage(hr(0xC0000001u), none));
  EXPECT_EQ(gzVaultErrorText(hr(0xC0000001u)), "Unknown error 0xC0000001");
  // A gap in the product range without a row.
  ASSERT_EQ(plat::findResultCode(hr(0x80040217u)), nullptr);
  EXPECT_EQ(gzVaultErrorText(hr(0x80040217u)), "IDispatch error #23");
}

TEST_F(ErrorTexts, UnsupportedOsHasFourLines) {
  EXPECT_EQ(gzVaultErrorText(E_KESH_UNSUPPORTED_OS),
            "The operating system version is not supported\n"
            "The following is the minimum requirement:\n"
            "Windows XP Service Pack 2\n"
            "Windows Server 2003 Service Pack 1");
  // The list starts with an entry to show that the requirements are appended and the caller's
  // content stays in front.
  std::vector<std::string> list{"first"};
  gvGetOsRequirements(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], "Windows XP Service Pack 2");
  EXPECT_EQ(list[2], "Windows Server 2003 Service Pack 1");
}

TEST_F(ErrorTexts, UnsupportedSqlServerVersion) {
  EXPECT_EQ(gzVaultErrorText(E_KESH_SQLSERVER_UNSUPPORTED_VERSION),
            "The SQL Server version is not supported by Velloran.\n\n"
            "Supported versions:\n"
            "  SQL Server 2019 or later.\n"
            "  For SQL Server 2019 Cumulative Update 22 or later.");
}

TEST_F(ErrorTexts, SpecialRows) {
  // The text of this row is the constant's own name.
  EXPECT_EQ(gzVaultErrorText(E_KESH_GET_KESHFORMATROUTER), "E_KESH_GET_KESHFORMATROUTER");
  EXPECT_EQ(gzVaultErrorText(hr(0x80040312u)),
            "QUILLMONT file is updated for compatibility with the Halcyra platform.");
  EXPECT_EQ(gzVaultErrorText(E_KESH_SERVER_NOT_FOUND),
            "The QUILLMONT Tarq Database Server cannot be found.\nMake Sure the service is installed and started.");
  EXPECT_EQ(gzVaultErrorText(E_KESH_DATASOURCE_NOT_FOUND), "The ODBC data source was not found.");
}

// The database variant has its own default: E_FAIL gives the general database text here, while
// gzVaultErrorText gives "An unspecified error occurred." for the same code.
TEST_F(ErrorTexts, DatabaseTable) {
  EXPECT_EQ(gzDatabaseErrorText(hr(0x80040206u)), "The database could not be opened.");
  EXPECT_EQ(gzDatabaseErrorText(hr(0x80040221u)), "The database could not be opened.");
  EXPECT_EQ(gzDatabaseErrorText(hr(0x80040222u)), "The ODBC data source was not found.");
  EXPECT_EQ(gzDatabaseErrorText(E_FAIL), "Could not access the item in the database.");
}

// ---- the text-lookup object ----

struct LookupLog {
  // Counts constructions, so a case can tell whether one message made one object or reused an
  // earlier one.
  int created = 0;
  // Set by a case after SetUp, since SetUp replaces the whole log.
  bool failOpen = false;
  std::string product, group, section;
  unsigned number = 0;
};
// Global because the class factory makes the lookup objects out of the test's reach; this is how a
// case steers them and sees what they were asked.
LookupLog g_log;

class FakeLookup : public plat::ComObject<FakeLookup, ITextLookup> {
 public:
  FakeLookup() { ++g_log.created; }
  // The names are noted before the result is chosen, so they can be checked after a failed open as
  // well.
  HRESULT OpenTexts(const std::string& product, const std::string& group) override {
    g_log.product = product;
    g_log.group = group;
    return g_log.failOpen ? E_FAIL : S_OK;
  }
  // Answers four numbers and fails for the rest without touching the text. That failure is what
  // drives the code under test back to its English text.
  HRESULT GetText(const std::string& section, unsigned number, std::string& text) override {
    g_log.section = section;
    g_log.number = number;
    switch (number) {
      case 80:
        text = "Fehler beim Zugriff auf eine Datei des Corvane.";
        return S_OK;
      case 209:
        text = "Die ODBC-Datenquelle wurde nicht gefunden.";
        return S_OK;
      case 388:
        text = "TS 388";
        return S_OK;
      case 274:
        text = "Betriebssystem nicht unterstützt";
        return S_OK;
      default:
        return E_FAIL;
    }
  }
};

// Adds a registered text-lookup class to the empty environment, and checks after each case that no
// COM object made during it is still alive.
class ErrorTextsWithLookup : public ErrorTexts {
 protected:
  void SetUp() override {
    // The base must run first: its registry reset and new root are the ground on which the class
    // is then registered.
    ErrorTexts::SetUp();
    g_log = LookupLog{};
    // Taken before the factory exists, so after the revocation the count must come back to exactly
    // this value.
    baseline_ = plat::comObjectCount();
    auto* factory = new plat::ClassFactory<FakeLookup>();
    ASSERT_EQ(plat::registerClassObject(CLSID_TextLookup, factory, &cookie_), S_OK);
    // The registration holds its own reference; this gives up the one from new, so that revoking
    // the class frees the factory.
    factory->Release();
  }
  void TearDown() override {
    // Revoking comes before the count is compared, as the registered factory would otherwise still
    // be alive. A reference left behind by a message builder shows up as a higher count.
    EXPECT_EQ(plat::revokeClassObject(cookie_), S_OK);
    EXPECT_EQ(plat::comObjectCount().load(), baseline_);
    ErrorTexts::TearDown();
  }
  DWORD cookie_ = 0;
  long baseline_ = 0;
};

TEST_F(ErrorTextsWithLookup, TranslatedTextIsUsed) {
  EXPECT_EQ(gzVaultErrorText(hr(0x80040407u)), "Fehler beim Zugriff auf eine Datei des Corvane.");
  // The log shows the whole path of one look-up: the product and group go to OpenTexts, then the
  // section and the row's number, 80 for this code, go to GetText.
  EXPECT_EQ(g_log.product, "QUILLMONT Tarq");
  EXPECT_EQ(g_log.group, "KeshInterface");
  EXPECT_EQ(g_log.section, "ErrorCodes");
  EXPECT_EQ(g_log.number, 80u);
  EXPECT_EQ(g_log.created, 1);

  // A number without a translation gives the English text; each message makes a new object.
  EXPECT_EQ(gzVaultErrorText(E_ZLC_WAIT),
            "The Corvane is occupied at the moment. Please wait and try the operation again.");
  // The fake was asked for 106 and failed, which proves that the English text is a fallback after
  // a real request.
  EXPECT_EQ(g_log.number, 106u);
  EXPECT_EQ(g_log.created, 2);
}

TEST_F(ErrorTextsWithLookup, GroupsAndSections) {
  // The row decides the group and section, so the same public function reaches different text
  // sets: "Database" here, "RefDlg" and "KeshInterface" below.
  EXPECT_EQ(gzVaultErrorText(E_KESH_DATASOURCE_NOT_FOUND), "Die ODBC-Datenquelle wurde nicht gefunden.");
  EXPECT_EQ(g_log.group, "Database");
  EXPECT_EQ(g_log.section, "Error Messages");
  EXPECT_EQ(g_log.number, 209u);
  EXPECT_EQ(gzDatabaseErrorText(hr(0x80040206u)), "The database could not be opened.");  // no translation
  EXPECT_EQ(g_log.number, 208u);

  EXPECT_EQ(gzVaultErrorText(hr(0x80040312u)), "TS 388");
  EXPECT_EQ(g_log.group, "RefDlg");
  EXPECT_EQ(g_log.section, "TS");

  // Only the first line comes from the lookup object (number 274); the names of the operating
  // systems are appended untranslated.
  EXPECT_EQ(gzVaultErrorText(E_KESH_UNSUPPORTED_OS),
            "Betriebssystem nicht unterstützt\nWindows XP Service Pack 2\nWindows Server 2003 Service Pack 1");
  EXPECT_EQ(g_log.group, "KeshInterface");
}

TEST_F(ErrorTextsWithLookup, FailingOpenGivesEnglish) {
  g_log.failOpen = true;
  EXPECT_EQ(gzVaultErrorText(hr(0x80040407u)), "Error accessing a file on the Corvane.");
  // The object was made and then refused to open, which is a different path from a class that
  // cannot be created at all.
  EXPECT_EQ(g_log.created, 1);
  EXPECT_EQ(g_log.section, "");  // no text was asked for
  // Number 80 has a translation in the fake, so "english" can come back only because the failed
  // open was respected.
  EXPECT_EQ(gzBuildErrorMessage(80, "english", "KeshInterface", "ErrorCodes"), "english");
}

// Here the class is registered but its module file does not exist, so creating the object fails
// and the message must still be built.
TEST_F(ErrorTexts, LookupObjectWithMissingModuleGivesEnglish) {
  ASSERT_EQ(plat::registerInprocServer(CLSID_TextLookup, "Text lookup", root_ + "/missing.so"), S_OK);
  EXPECT_EQ(gzVaultErrorText(hr(0x80040407u)), "Error accessing a file on the Corvane.");
  // Clears the thread's COM error object, so nothing the failed creation may have left there
  // reaches a later case.
  SetErrorInfo(0, nullptr);
}

// ---- COM errors ----

TEST_F(ErrorTexts, MakeErrorInfo) {
  plat::ComPtr<IErrorInfo> info = gpoMakeErrorInfo("described");
  ASSERT_TRUE(info);
  std::string text;
  info->GetDescription(text);
  EXPECT_EQ(text, "described");
}

TEST_F(ErrorTexts, ThrowComErrorCarriesTheDescription) {
  try {
    gvThrowComError(E_ZLC_CANT_READ_REGISTRY, gzVaultErrorText(E_ZLC_CANT_READ_REGISTRY));
    // Reached only when nothing was thrown. FAIL records the failure and returns rather than
    // throwing, so the handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), E_ZLC_CANT_READ_REGISTRY);
    EXPECT_EQ(e.Description(), "The Corvane could not find the server location in the Registry.");
  }
}

// ---- the code table ----

TEST(ResultCodeTable, HasEveryRowOnce) {
  size_t count = 0;
  const plat::ResultCodeRow* rows = plat::resultCodeTable(count);
  // Adding or removing a row means changing this count and, for the special kinds, the counts
  // below.
  ASSERT_EQ(count, 332u);
  std::map<plat::ResultCodeKind, int> kinds;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].code, rows[i].code);  // ordered, so every code is there once
    }
    // Compares addresses: the finder has to return the row inside the table, not merely one with
    // equal content.
    EXPECT_EQ(plat::findResultCode(rows[i].code), &rows[i]);
    ++kinds[rows[i].kind];
  }
  // Indexing the map creates a zero for a kind that never occurred, so a vanished kind fails the
  // comparison. These kinds are the few rows whose text is looked up or built differently.
  EXPECT_EQ(kinds[plat::ResultCodeKind::Database], 2);
  EXPECT_EQ(kinds[plat::ResultCodeKind::Composed], 2);
  EXPECT_EQ(kinds[plat::ResultCodeKind::Literal], 1);
  EXPECT_EQ(kinds[plat::ResultCodeKind::RefDlg], 1);
}

TEST(ResultCodeTable, EachNameHasOneValue) {
  size_t count = 0;
  const plat::ResultCodeRow* rows = plat::resultCodeTable(count);
  // Collects the codes under each name, so a name used by two rows shows as a set of two. Rows
  // with an empty name are left out, as they would all fall together.
  std::map<std::string, std::set<HRESULT>> values;
  for (size_t i = 0; i < count; ++i) {
    if (*rows[i].name) values[rows[i].name].insert(rows[i].code);
  }
  for (const auto& [name, codes] : values) {
    if (name == "E_KESH_CANT_OPEN_DATABASE") {
      // The one name that two rows share; its constant is the first of them.
      EXPECT_EQ(codes, (std::set<HRESULT>{hr(0x80040206u), hr(0x80040221u)}));
    } else {
      EXPECT_EQ(codes.size(), 1u) << name;
    }
  }
  // Ties the constants used in code to the values in the table.
  EXPECT_EQ(E_KESH_CANT_OPEN_DATABASE, hr(0x80040206u));
  EXPECT_EQ(E_ZLC_WAIT, hr(0x80040426u));
  EXPECT_EQ(E_KESH_UNSUPPORTED_OS, hr(0x800402D3u));
  EXPECT_STREQ(plat::resultCodeName(E_ZLC_WAIT), "E_ZLC_WAIT");
}

// ---- paths ----

TEST(NormalizePath, Forms) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      // drive paths
      {"C:/data//vault/", "C:\\data\\vault"},
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"C://", "C:\\"},
      {"d:\\a\\\\b", "d:\\a\\b"},
      // network paths, in either spelling
      {"\\\\server//share\\", "\\\\server\\share"},
      {"//host/share/rest/", "\\\\host\\share\\rest"},
      {"\\/host\\/share", "\\\\host\\share"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir"},
      // local POSIX paths
      {"/", "/"},
      {"/srv///vault", "/srv/vault"},
      {"/srv//vault/", "/srv/vault"},
      {"/srv/vault", "/srv/vault"},
      {"relative/dir/", "relative/dir"},
      {"data\\vault", "data/vault"},
      {"name", "name"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(gzNormalizePath(r.in), r.out) << r.in;
  // The cast selects the overload for C strings, where null counts as an empty path.
  EXPECT_EQ(gzNormalizePath(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(gzNormalizePath(std::string("C:/x/")), "C:\\x");
}

}  // namespace
