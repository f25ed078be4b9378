// The log-in requests of the client: the record's bytes against python3's struct, and
// each request against a scripted peer that plays the server's half with the protocol
// classes only (CHeader, CryptSocket::mvInitServer, plain and encrypted int32 words).
// An encrypted message is read with the exact size it was sent with, so a unit of the
// wrong size or in the wrong place fails the exchange; every script ends by checking
// that the client closed the conversation without sending anything more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "CHeader.h"
#include "CryptSocket.h"
#include "LoginClient.h"
#include "Operations.h"
#include "ScriptedListener.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"

using namespace cvclient;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::pythonBytes;

namespace {

// As signed 32-bit values these codes are negative: 0x80040200 becomes -2147220992. The cast keeps
// the bit pattern, so the same four bytes go over the wire whether the code travels in a record's
// result field or as a status word.
constexpr HRESULT kLoginFailed = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kNoSqlAccount = static_cast<HRESULT>(0x80040404u);

using testsupport::readWord;
using testsupport::writeWord;

// The server's half of one conversation on a listener of its own.
class ScriptedPeer : public testsupport::ScriptedListener {
 public:
  // The scheme goes to the base class, and exchange() takes it from there as oldScheme_, so a test
  // chooses it once, here.
  explicit ScriptedPeer(bool oldScheme = false) : ScriptedListener(oldScheme) {}

  // The two callbacks are the two halves of one conversation: the script gets the accepted control
  // socket, and client makes the calls that it answers. Whatever either one captures by reference
  // has to stay alive until run() is done.
  void run(const std::function<void(CWinSocket& control)>& script, const std::function<void()>& client) {
    runOnAccepted(script, client);
  }

  // The request header and the dispatcher's status word 0.
  static void acceptRequest(CWinSocket& control, int32_t operation, const std::string& vault) {
    // The checks are EXPECTs, so a wrong operation, flag or vault is reported and the status word
    // is still written. The script then goes on instead of leaving the client without an answer.
    // The flags value 2 holds for every request scripted here.
    CHeader h;
    h.mvReceiveHeader(control, 10);
    EXPECT_EQ(h.miGetOperation(), operation);
    EXPECT_EQ(h.miGetFlags(), 2);
    EXPECT_EQ(h.mzGetVault(), vault);
    writeWord(control, 0);
  }

  // The server side of the key exchange on the control socket's handle.
  std::unique_ptr<CryptSocket> exchange(CWinSocket& control) const {
    // The CryptSocket works on the same handle as the control socket, so a script can mix the two:
    // words and records sent through control go plain, those through the returned object go
    // encrypted. The handle has to be set before mvInitServer, which talks to the client over it.
    auto c = std::make_unique<CryptSocket>(oldScheme_);
    c->mvSetHandle(control.miGetHandle());
    c->mvInitServer();
    return c;
  }

  // Takes the base socket type, so one helper reads a plain record from the control socket and an
  // encrypted one from a CryptSocket. It asks for exactly kSize bytes, the size the client has to
  // send in one unit.
  static LoginStruct readRecord(CWinSocket& s) {
    LoginStruct r;
    s.mvRead(r.mpGetData(), static_cast<int>(LoginStruct::kSize), 10);
    return r;
  }
  static void sendRecord(CWinSocket& s, const LoginStruct& r) {
    s.miWrite(r.mpGetData(), static_cast<int>(LoginStruct::kSize), 10);
  }
  // The length word and the bytes are two separate units. An empty blob is the word 0 alone, with
  // no second unit of size zero.
  static void sendBlob(CWinSocket& s, const Bytes& bytes) {
    writeWord(s, static_cast<int32_t>(bytes.size()));
    if (!bytes.empty()) s.miWrite(bytes.data(), static_cast<int>(bytes.size()), 10);
  }
  // The length word counts bytes, not characters. Word 0 ends a list (see the GetUsersEx script),
  // so an entry must never have length 0.
  static void sendListEntry(CWinSocket& s, const std::string& text) {
    const Bytes units = plat::toUtf16le(text, true);
    writeWord(s, static_cast<int32_t>(units.size()));
    s.miWrite(units.data(), static_cast<int>(units.size()), 10);
  }
  // The client has closed the conversation and sent nothing more.
  static void expectClosed(CWinSocket& control, CryptSocket* crypt = nullptr) {
    // Both objects hold the same handle. Taking it away from the CryptSocket leaves control as its
    // one holder for the last raw read, and for whatever happens when the two objects are
    // destroyed.
    if (crypt) crypt->mvSetHandle(INVALID_SOCKET);
    uint8_t b = 0;
    // A result of 0 is the client's close. If the client had sent even one byte too many, the read
    // would return 1 and the check would fail.
    EXPECT_EQ(control.miReceive(&b, 1, 10), 0);
  }
};

// An automation text: int32 character count, then UTF-16LE.
Bytes automationText(const std::string& text) {
  // The count is half the byte length and leaves itself out: "a\nB\n" gives count 4, then 8 bytes,
  // 12 in all. Sent through sendBlob, the text gets a further word in front with the byte length
  // 12.
  const Bytes units = plat::toUtf16le(text);
  Bytes out(4 + units.size());
  plat::storeLittleEndian<int32_t>(out.data(), static_cast<int32_t>(units.size() / 2));
  std::copy(units.begin(), units.end(), out.begin() + 4);
  return out;
}

}  // namespace

// ---- layouts ----

TEST(LoginRecordLayout, RecordMatchesPythonStruct) {
  LoginStruct r;
  // The u-umlaut is two bytes in UTF-8 but one UTF-16 unit, so a record that copied bytes instead
  // of converting the text would differ from the expected one here.
  r.mvSetText(LoginStruct::Field::UserName, "J\xC3\xBCrgen");
  r.mvSetText(LoginStruct::Field::Password, "pw1");
  r.mvSetText(LoginStruct::Field::Domain, "Admin");
  r.mvSetText(LoginStruct::Field::SqlPassword, "adminpw");
  r.mvSetConnectType(0x25);
  r.mvSetResult(kLoginFailed);
  r.mvSetUserType(8);
  // The Python expression calls the first lambda with the second as f, which encodes a text and
  // pads it with zeros to n units. The texts take 2 * (257 + 128 + 257 + 128) = 1540 bytes and the
  // three integers 12, so 1552 in all. The result is packed as unsigned because 0x80040200 does
  // not fit a signed 'i'.
  const Bytes expected = pythonBytes(
      "(lambda f: f('J\\u00fcrgen', 257) + f('pw1', 128) + f('Admin', 257) + f('adminpw', 128)"
      " + struct.pack('<iIi', 0x25, 0x80040200, 8))"
      "(lambda s, n: s.encode('utf-16-le').ljust(2 * n, b'\\0'))");
  // Stops at a size mismatch, since the comparison below reads kSize bytes and would only show two
  // long, differing hex strings.
  ASSERT_EQ(expected.size(), LoginStruct::kSize);
  EXPECT_EQ(hex(Bytes(r.mpGetData(), r.mpGetData() + LoginStruct::kSize)), hex(expected));
}

// Of the answer, just Domain and SqlPassword may pass into the new record. The user name comes
// from the argument, and "someone", "secret" and connect type 5 are there to be dropped: the
// expected record has an empty password and three zero integers.
TEST(LoginRecordLayout, SqlLoginRecordTakesOnlyTheSqlFields) {
  LoginStruct answer;
  answer.mvSetText(LoginStruct::Field::UserName, "someone");
  answer.mvSetText(LoginStruct::Field::Password, "secret");
  answer.mvSetText(LoginStruct::Field::Domain, "sa");
  answer.mvSetText(LoginStruct::Field::SqlPassword, "sqlpw");
  answer.mvSetConnectType(5);
  const LoginStruct r = gSqlLoginRecord("bob", answer);
  const Bytes expected = pythonBytes(
      "(lambda f: f('bob', 257) + f('', 128) + f('sa', 257) + f('sqlpw', 128) + struct.pack('<iii', 0, 0, 0))"
      "(lambda s, n: s.encode('utf-16-le').ljust(2 * n, b'\\0'))");
  EXPECT_EQ(hex(Bytes(r.mpGetData(), r.mpGetData() + LoginStruct::kSize)), hex(expected));
}

TEST(LoginRecordLayout, NamesBlobIsAnAutomationTextWithLineFeeds) {
  // The names are joined by line feeds with none after the last one. Three one-character names and
  // two line feeds make the count 5, although the last name is two bytes long in UTF-8.
  const Bytes blob = gaNamesBlob({"a", "B", "\xC3\x9C"});
  const Bytes expected = pythonBytes("struct.pack('<i', 5) + 'a\\nB\\n\\u00dc'.encode('utf-16-le')");
  EXPECT_EQ(hex(blob), hex(expected));
  // Splitting skips empty pieces, so neither a doubled line feed nor one at the end yields an
  // empty name.
  EXPECT_EQ(gaSplitNames("a\n\nB\n"), (std::vector<std::string>{"a", "B"}));
}

// ---- conversations ----

TEST(LoginConversation, IdentifyReadsTwoWords) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_Identify, "V");
        // This is the second of the two words; the first is the status 0 that acceptRequest has
        // already written. There is no key exchange in this conversation, so both are plain.
        writeWord(control, static_cast<int32_t>(0x5A17C0DEu));
        ScriptedPeer::expectClosed(control);
      },
      [&] {
        EXPECT_EQ(client.Identify("V"), S_OK);
        EXPECT_EQ(client.last().identification, 0x5A17C0DEu);
      });
}

TEST(LoginConversation, ConnectTypeTravelsPlain) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_GetConnectType, "Vault A");
        LoginStruct r = ScriptedPeer::readRecord(control);
        // The client sends a record with all bytes zero. That matters because this request has no
        // key exchange: anything filled in would be readable on the wire.
        EXPECT_EQ(hex(Bytes(r.mpGetData(), r.mpGetData() + LoginStruct::kSize)), hex(Bytes(LoginStruct::kSize, 0)));
        r.mvSetResult(0);
        r.mvSetConnectType(0x25);
        ScriptedPeer::sendRecord(control, r);
        ScriptedPeer::expectClosed(control);
      },
      [&] {
        EXPECT_EQ(client.GetConnectType("Vault A"), S_OK);
        EXPECT_EQ(client.last().record.miGetConnectType(), 0x25);
      });
}

// The parameter is the oldScheme flag given to ScriptedPeer, so the same script runs once with
// each key exchange.
class LoginConversationSchemes : public ::testing::TestWithParam<bool> {};

TEST_P(LoginConversationSchemes, SimpleConnect2AfterAUsersFileReplication) {
  ScriptedPeer peer(GetParam());
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_SimpleConnect2, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        EXPECT_EQ(r.mzGetUserName(), "bob");
        EXPECT_EQ(r.mzGetPassword(), "b0b's pw");
        EXPECT_EQ(r.mzGetDomain(), "");
        // These words go plain through control although the records before and after them are
        // encrypted. The started word is followed by its estimate, 120, while the wait word stands
        // alone. The client has to keep reading until the 0, and only then expect the record.
        writeWord(control, kReplicationStartedWord);
        writeWord(control, 120);
        writeWord(control, kWaitWord);
        writeWord(control, 0);
        r.mvSetResult(0);
        r.mvSetText(LoginStruct::Field::Domain, "sa");
        r.mvSetText(LoginStruct::Field::SqlPassword, "sqlpw");
        ScriptedPeer::sendRecord(*crypt, r);
        // Three little-endian 32-bit words: 7 comes out as the format version, 2 as the tag and 3
        // as the server id. The different values would expose fields read in the wrong order.
        Bytes info(12);
        plat::storeLittleEndian<uint32_t>(info.data(), 7);
        plat::storeLittleEndian<uint32_t>(info.data() + 4, 2);
        plat::storeLittleEndian<uint32_t>(info.data() + 8, 3);
        ScriptedPeer::sendBlob(*crypt, info);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        // The last argument selects the operation: true sends Op_SimpleConnect2, false sends
        // Op_SimpleConnect as in the refused log-in below.
        EXPECT_EQ(client.SimpleConnect("V", "bob", "b0b's pw", true), S_OK);
        const LoginOutcome& out = client.last();
        EXPECT_EQ(out.replicationNotices, 1);
        EXPECT_EQ(out.replicationEstimate, 120);
        EXPECT_TRUE(out.haveVaultInfo);
        EXPECT_EQ(out.vaultFormatVersion, 7u);
        EXPECT_EQ(out.vaultInfoTag, 2u);
        EXPECT_EQ(out.serverId, 3u);
        // The request carried an empty domain, so "sa" here shows that the outcome holds the
        // server's record and not the one that was sent.
        EXPECT_EQ(out.record.mzGetDomain(), "sa");
      });
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, LoginConversationSchemes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Old" : "Current"; });

TEST(LoginConversation, RefusedLogInGivesTheRecordResult) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_SimpleConnect, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        // The status word is 0 even though the log-in fails: this refusal travels in the record's
        // result field. No vault information follows such a record, so the client must close
        // without waiting for it.
        writeWord(control, 0);
        r.mvSetResult(kLoginFailed);
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        EXPECT_EQ(client.SimpleConnect("V", "bob", "wrong-pw", false), kLoginFailed);
        EXPECT_FALSE(client.last().text.empty());
        // The error text must be there but must not repeat the password the caller gave.
        EXPECT_EQ(client.last().text.find("wrong-pw"), std::string::npos);
        EXPECT_FALSE(client.last().haveVaultInfo);
      });
}

TEST(LoginConversation, GetUsersExReadsTheListToItsEnd) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  LoginStruct answer;
  answer.mvSetText(LoginStruct::Field::Domain, "sa");
  answer.mvSetText(LoginStruct::Field::SqlPassword, "sqlpw");
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_GetUsersEx, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        EXPECT_EQ(r.mzGetUserName(), "bob");
        EXPECT_EQ(r.mzGetPassword(), "");
        EXPECT_EQ(r.mzGetDomain(), "sa");
        EXPECT_EQ(r.mzGetSqlPassword(), "sqlpw");
        writeWord(control, 0);
        // The reply reuses the received record, so the SQL login is blanked before it goes back.
        // The result field is still 0 from the request, which the client takes as success.
        r.mvClearText(LoginStruct::Field::Domain);
        r.mvClearText(LoginStruct::Field::SqlPassword);
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::sendListEntry(*crypt, "Admin\n");
        ScriptedPeer::sendListEntry(*crypt,
                                    "b\xC3\xB6"
                                    "b\n");
        // The word that ends the list is encrypted like the entries, unlike the status word before
        // the record, which is plain.
        writeWord(*crypt, 0);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        EXPECT_EQ(client.GetUsers("V", gSqlLoginRecord("bob", answer), true), S_OK);
        // The entries were sent with a line feed at the end, and the names come out without it.
        EXPECT_EQ(client.last().users, (std::vector<std::string>{"Admin",
                                                                 "b\xC3\xB6"
                                                                 "b"}));
        // The details run parallel to the users: two entries without details still give two empty
        // strings, so one index fits both lists.
        EXPECT_EQ(client.last().userDetails, (std::vector<std::string>{"", ""}));
      });
}

TEST(LoginConversation, GetUsersRefusedEndsWithTheRecord) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_GetUsers, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        writeWord(control, 0);
        r.mvSetResult(kAccessDenied);
        // After a refusing record nothing more is sent, not even the 0 that ends a list. A client
        // that went on to read a list would find no data.
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        EXPECT_EQ(client.GetUsers("V", LoginStruct(), false), kAccessDenied);
        EXPECT_TRUE(client.last().users.empty());
      });
}

TEST(LoginConversation, AddUserCarriesTheActingUser) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_AddUser, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        // The record carries two logins at once: the new user in UserName and Password, the acting
        // user in Domain and SqlPassword.
        EXPECT_EQ(r.mzGetUserName(), "carol");
        EXPECT_EQ(r.mzGetPassword(), "new pw");
        EXPECT_EQ(r.mzGetDomain(), "Admin");
        EXPECT_EQ(r.mzGetSqlPassword(), "admin pw");
        EXPECT_EQ(r.mhGetResult(), 0);
        writeWord(control, 0);
        r.mvClearText(LoginStruct::Field::Domain);
        r.mvClearText(LoginStruct::Field::SqlPassword);
        r.mvSetResult(S_OK);
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] { EXPECT_EQ(client.AddUser("V", "carol", "new pw", "Admin", "admin pw"), S_OK); });
}

TEST(LoginConversation, UserExistsSendsTheNamesAfterTheStatusWord) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_UserExists, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        EXPECT_EQ(r.mzGetDomain(), "sa");
        // The client holds the names back until this word arrives. Reading them before writing it
        // would leave both sides waiting for each other.
        writeWord(control, 0);
        const int32_t n = readWord(*crypt);
        const Bytes expected = automationText("a\nB\nb\nAdmin");
        // The text has 11 characters, so n should be 4 + 22 = 26. ASSERT leaves the script on a
        // mismatch, because reading with a wrong size cannot succeed.
        ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
        Bytes names(static_cast<size_t>(n));
        crypt->mvRead(names.data(), n, 10);
        EXPECT_EQ(hex(names), hex(expected));
        r.mvSetResult(S_OK);
        ScriptedPeer::sendRecord(*crypt, r);
        // The unknown names come back in the same layout, here with a line feed at the end that
        // must not turn into a third, empty name.
        ScriptedPeer::sendBlob(*crypt, automationText("a\nB\n"));
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        LoginStruct answer;
        answer.mvSetText(LoginStruct::Field::Domain, "sa");
        // "B" and "b" are both passed on: the client does not merge names that differ only in
        // case.
        EXPECT_EQ(client.UserExists("V", gSqlLoginRecord("bob", answer), {"a", "B", "b", "Admin"}), S_OK);
        EXPECT_EQ(client.last().unknownNames, (std::vector<std::string>{"a", "B"}));
      });
}

TEST(LoginConversation, UserExistsRefusedSendsNoNames) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_UserExists, "V");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        writeWord(control, 0);
        const int32_t n = readWord(*crypt);
        Bytes names(static_cast<size_t>(n));
        // The names are on their way before the client can know of the refusal, so the script has
        // to read them off; otherwise expectClosed would meet them as unexpected data.
        if (n > 0) crypt->mvRead(names.data(), n, 10);
        r.mvSetResult(kAccessDenied);
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        EXPECT_EQ(client.UserExists("V", LoginStruct(), {"x"}), kAccessDenied);
        EXPECT_TRUE(client.last().unknownNames.empty());
      });
}

// The SQL login comes only after the caller's own log-in: the exchange and the caller's
// record first, then the handler's status word and the record with the SQL login.
TEST(LoginConversation, SqlLoginAfterTheCallersLogIn) {
  ScriptedPeer peer;
  LoginClient client(peer.options());
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_GetSqlCredentials, "V");
        auto crypt = peer.exchange(control);
        LoginStruct caller = ScriptedPeer::readRecord(*crypt);
        EXPECT_EQ(caller.mzGetUserName(), "bob");
        EXPECT_EQ(caller.mzGetPassword(), "Bob-pw");
        writeWord(control, 0);
        // The reply is a fresh record rather than the caller's own one with changes, so the
        // caller's name and password are not sent back.
        LoginStruct r;
        r.mvSetText(LoginStruct::Field::Domain, "sa");
        r.mvSetText(LoginStruct::Field::SqlPassword, "sqlpw");
        ScriptedPeer::sendRecord(*crypt, r);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        EXPECT_EQ(client.GetSqlCredentials("V", "bob", "Bob-pw"), S_OK);
        EXPECT_EQ(client.last().record.mzGetDomain(), "sa");
        EXPECT_EQ(client.last().record.mzGetSqlPassword(), "sqlpw");
      });
}

TEST(LoginConversation, SqlLoginRefusalIsAStatusWordWithoutRecord) {
  // Each conversation ends with a close, so every refusal needs a peer and a client of its own.
  // Two different codes show that the client returns the word it got and not one fixed error.
  for (const HRESULT refusal : {kAccessDenied, kNoSqlAccount}) {
    ScriptedPeer peer;
    LoginClient client(peer.options());
    peer.run(
        [&](CWinSocket& control) {
          ScriptedPeer::acceptRequest(control, Op_GetSqlCredentials, "V");
          auto crypt = peer.exchange(control);
          // The record's content does not matter here, but it must be taken off the connection
          // before expectClosed can see the close.
          ScriptedPeer::readRecord(*crypt);
          // Here the refusal is the status word itself, and no record follows. In the log-in and
          // user requests above, the word is 0 and the refusal sits in the record.
          writeWord(control, refusal);
          ScriptedPeer::expectClosed(control, crypt.get());
        },
        [&] {
          EXPECT_EQ(client.GetSqlCredentials("V", "bob", "guess"), refusal);
          EXPECT_FALSE(client.last().haveRecord);
        });
  }
}

// ---- the command ----

namespace {
// Runs a shell command line; its standard output and error together.
std::string runCommand(const std::string& line, int& status) {
  std::string out;
  status = plat::testing::run(line, &out);
  return out;
}
}  // namespace

TEST(LoginConversation, CommandLogsInWithThePasswordFromStandardInput) {
  ScriptedPeer peer;
  // The command sets the status inside the client callback. Starting from -1, the check for 0
  // cannot pass if the command was never run.
  int status = -1;
  std::string output;
  peer.run(
      [&](CWinSocket& control) {
        ScriptedPeer::acceptRequest(control, Op_SimpleConnect2, "Demo");
        auto crypt = peer.exchange(control);
        LoginStruct r = ScriptedPeer::readRecord(*crypt);
        EXPECT_EQ(r.mzGetUserName(), "bob");
        // printf ends the line with a line feed that must not become part of the password, while
        // the space inside it has to survive.
        EXPECT_EQ(r.mzGetPassword(), "Pw-of-bob 42");
        writeWord(control, 0);
        r.mvSetResult(S_OK);
        r.mvSetText(LoginStruct::Field::Domain, "sa");
        r.mvSetText(LoginStruct::Field::SqlPassword, "Sql-secret-7");
        ScriptedPeer::sendRecord(*crypt, r);
        Bytes info(12);
        plat::storeLittleEndian<uint32_t>(info.data(), 9);
        plat::storeLittleEndian<uint32_t>(info.data() + 4, 2);
        plat::storeLittleEndian<uint32_t>(info.data() + 8, 1);
        ScriptedPeer::sendBlob(*crypt, info);
        ScriptedPeer::expectClosed(control, crypt.get());
      },
      [&] {
        output =
            runCommand("printf 'Pw-of-bob 42\\n' | " + plat::testing::binPath("cvlogin") + " --host 127.0.0.1 --port " +
                           std::to_string(peer.port) + " --vault Demo login --user bob --password-file -",
                       status);
      });
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("user 'bob' logged in to vault 'Demo'"), std::string::npos) << output;
  EXPECT_NE(output.find("SQL user: sa"), std::string::npos) << output;
  EXPECT_NE(output.find("vault format version: 9"), std::string::npos) << output;
  // The output may name the user and the SQL user but neither password. Searching for the first
  // part of each also catches a password that was printed cut short.
  EXPECT_EQ(output.find("Pw-of-bob"), std::string::npos) << output;
  EXPECT_EQ(output.find("Sql-secret"), std::string::npos) << output;
}

TEST(LoginConversation, CommandRefusesAPasswordOption) {
  int status = -1;
  // Some of these are beginnings of the real options --password-file and --admin-password-file, so
  // a parser that completes shortened names would accept them.
  for (const char* option : {"--password", "--password=", "--pass", "--admin-password"}) {
    // The form ending in '=' takes its value in the same word, the others in the next one.
    const std::string sep = std::string(option).back() == '=' ? "" : " ";
    const std::string output = runCommand(
        plat::testing::binPath("cvlogin") + " --port 1 --vault V add-user --user u " + option + sep + "Hunter2-pw",
        status);
    EXPECT_NE(status, 0) << option;
    // The refusal must not repeat the value either, whether it was joined to the option or stood
    // alone.
    EXPECT_EQ(output.find("Hunter2"), std::string::npos) << output;
  }
  // The full names pass (the file is missing: a usage error without its name).
  const std::string full = runCommand(plat::testing::binPath("cvlogin") +
                                          " --port 1 --vault V add-user --user u --admin Admin "
                                          "--password-file /nonexistent/a --admin-password-file /nonexistent/b",
                                      status);
  // This message shows that the options were accepted and the command got as far as opening a
  // file, so the refusals above come from the option names and not from the rest of the line.
  EXPECT_NE(full.find("cannot read the password file"), std::string::npos) << full;
  // A password file that cannot be read is not named either.
  const std::string output = runCommand(
      plat::testing::binPath("cvlogin") + " --port 1 --vault V login --user u --password-file Hunter2-pw", status);
  // The argument stands for a password typed where a file name belongs, which is why the error
  // must not quote it.
  EXPECT_NE(status, 0);
  EXPECT_EQ(output.find("Hunter2"), std::string::npos) << output;
}
