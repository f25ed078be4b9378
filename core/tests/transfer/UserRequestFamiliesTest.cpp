// The order of plain and encrypted units on the wire for each family of user requests,
// spoken by python3 from the bytes alone (login_peer.py): the status words stay plain,
// the record, the lists and the data blobs travel encrypted after the key exchange.
#include "LsaPasswordStore.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

class UserRequestFamilies : public TransferTest {
 protected:
  void configure() override {
    // Own users, with listings and single-point log-in allowed (bit 1).
    setOwnUsersVault(5, "Adm1n-secret");
  }
  std::string peer(int op, const std::string& program) { return runLoginPeer(port_, op, program); }
};

std::string hr(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(code));
  return text;
}

TEST_P(UserRequestFamilies, UnitsComeInTheirOrder) {
  const std::string sql = R"("domain":"vaultsql","sqlpassword":"sql-secret")";
  const std::string emptyText = "blob 00000000";  // an automation text of no characters
  struct Case {
    const char* what;
    int op;
    std::string program;
    std::string expected;
  } cases[] = {
      {"user type of the administrator: no second status word", 202,
       R"({"record":{"user":"Admin"},"expect":["record"]})", "word 0\nrecord 0 1 Admin\nend\n"},
      {"user type of a name nobody has", 202, R"({"record":{"user":"nobody"},"expect":["record"]})",
       "word 0\nrecord 0 8 nobody\nend\n"},
      {"user type of an empty name: nothing comes back", 202, R"({"record":{},"expect":[]})", "word 0\nend\n"},
      {"own users listed between two records, for a caller that logs in", 203,
       R"({"record":{"user":"Admin","password":"Adm1n-secret","usertype":1},"expect":["word","record","list","record"]})",
       "word 0\nword 0\nrecord 0 1 Admin\nlist Admin\nrecord 0 1 Admin\nend\n"},
      {"no list for a caller whose password is wrong", 203,
       R"({"record":{"user":"Admin","password":"wrong","usertype":1},"expect":["word","record"]})",
       "word 0\nword 0\nrecord " + hr(E_ACCESSDENIED) + " 1 Admin\nend\n"},
      {"no list for a record without a caller", 203, R"({"record":{"usertype":1},"expect":["word","record"]})",
       "word 0\nword 0\nrecord " + hr(E_ACCESSDENIED) + " 1 -\nend\n"},
      {"an unknown user type lists nothing", 203,
       R"({"record":{"user":"Admin","password":"Adm1n-secret","usertype":3},"expect":["word","record","list","record"]})",
       "word 0\nword 0\nrecord " + hr(E_ZLC_INVALID_OPERATION) + " 3 Admin\nlist -\nrecord " +
           hr(E_ZLC_INVALID_OPERATION) + " 3 Admin\nend\n"},
      {"full name after the record", 201,
       R"({"record":{"user":"Admin",)" + sql + R"(},"expect":["word","record","blob"]})",
       "word 0\nword 0\nrecord 0 0 Admin\nblob -\nend\n"},
      {"full name with a wrong SQL login: only the record", 201,
       R"({"record":{"user":"Admin","domain":"vaultsql","sqlpassword":"x"},"expect":["word","record"]})",
       "word 0\nword 0\nrecord " + hr(E_ACCESSDENIED) + " 0 Admin\nend\n"},
      {"groups: a text in, the kind's own answer out", 250, R"({"texts":["g"],"expect":["word","blob"]})",
       "word 0\nword 0\nblob -\nend\n"},
      {"a system-account listing: text and record in, record and text out", 251,
       R"({"texts":["x"],"record":{"user":"Admin"},"expect":["word","record","blob"]})",
       "word 0\nword 0\nrecord " + hr(E_NOTIMPL) + " 0 Admin\n" + emptyText + "\nend\n"},
      {"the two-text listing", 254,
       R"({"texts":["x","y"],"record":{"user":"Admin"},"expect":["word","record","blob"]})",
       "word 0\nword 0\nrecord " + hr(E_NOTIMPL) + " 0 Admin\n" + emptyText + "\nend\n"},
      {"single-point log-in: the kind's 0, then the status word, then the record", 101,
       R"({"record":{"user":"bob"},"expect":["blob","word","record"]})",
       "word 0\nblob -\nword 0\nrecord " + hr(E_NOTIMPL) + " 0 bob\nend\n"},
      {"single-point log-in of Admin is refused before any exchange", 101,
       R"({"record":{"user":"Admin"},"expect":["word","record"]})",
       "word 0\nword 0\nrecord " + hr(E_KESH_LOGIN_FAILED) + " 0 Admin\nend\n"},
      {"cancel: the status word alone", 258, R"({"exchange":false,"expect":[]})", "word 0\nend\n"},
      {"the SQL login for a caller that logs in: its record back without its password", 259,
       R"({"record":{"user":"Admin","password":"Adm1n-secret"},"expect":["word","sqlrecord"]})",
       "word 0\nword 0\nsqlrecord 0 vaultsql sql-secret -\nend\n"},
      {"no SQL login for a caller whose password is wrong: the refusal alone", 259,
       R"({"record":{"user":"Admin","password":"wrong"},"expect":["word"]})",
       "word 0\nword " + hr(E_ACCESSDENIED) + "\nend\n"},
      {"no SQL login for a record without a caller", 259, R"({"record":{},"expect":["word"]})",
       "word 0\nword " + hr(E_ACCESSDENIED) + "\nend\n"},
      {"no SQL login for a user the vault does not have", 259,
       R"({"record":{"user":"mallory","password":"x"},"expect":["word"]})",
       "word 0\nword " + hr(E_ACCESSDENIED) + "\nend\n"},
  };
  // The order of units is what is checked here; the delay after failed log-ins has cases
  // of its own (LoginRequestsTest, ParallelGuessingTest), and each wrong password below
  // would otherwise wait it out.
  DelayWatch noDelay(nullptr);
  for (const Case& c : cases) EXPECT_EQ(peer(c.op, c.program), c.expected) << c.what;
}

// The second single-point form sends the vault information after the record, and a
// vault without bit 1 refuses the token log-in.
TEST_P(UserRequestFamilies, SinglePointLogInWithVaultInformationAndWithoutTheBit) {
  const std::string out = peer(108, R"({"record":{"user":"Admin"},"expect":["word","record","blob"]})");
  EXPECT_EQ(out.substr(0, 38), "word 0\nword 0\nrecord " + hr(E_KESH_LOGIN_FAILED) + " 0 Admin\n") << out;
  EXPECT_NE(out.find("blob 84030000"), std::string::npos) << out;  // format version 900, then 2 and the id
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "ConnectType", 4),
            ERROR_SUCCESS);
  EXPECT_EQ(peer(101, R"({"record":{"user":"bob"},"expect":["word","record"]})"),
            "word 0\nword 0\nrecord " + hr(E_ZLC_INVALID_OPERATION) + " 0 bob\nend\n");
}

INSTANTIATE_TEST_SUITE_P(Current, UserRequestFamilies, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
